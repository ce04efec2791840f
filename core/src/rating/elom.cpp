/*
 * Rates players from events with many seats, and predicts centred scores for rows of players. The
 * rating runs in two passes: the first validates each event and stores a place and a base value
 * per occupied seat, which depend on scores alone; the second walks runs of equal period numbers
 * and updates ratings, place counts, games and lag. Within a period, ratings and game counts stay
 * frozen until its events are summed, so those events share one starting state. The prediction
 * uses the same distance from the table mean, divided by 40, without base values.
 */
#include "rating/elom.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format.hpp"
#include "lib/interrupt.hpp"
#include "rating/schedule.hpp"

namespace ortavel_core::scaling {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The base values for events with empty seats: the middle entry dropped (odd nn), or the two
// middle entries merged into their mean (even nn); nn - 1 values.
std::vector<double> reduced_base(std::span<const double> base) {
  const std::size_t nn = base.size();
  std::vector<double> out;
  out.reserve(nn - 1);
  // Needs nn >= 2, which check_parameters guarantees. Five values 15, 5, 0, -5, -15 become 15, 5,
  // -5, -15; four values 15, 5, -5, -15 become 15, 0, -15.
  if (nn % 2 == 1) {
    for (std::size_t p = 0; p < nn; ++p) {
      if (p != (nn - 1) / 2) out.push_back(base[p]);
    }
  } else {
    for (std::size_t p = 0; p < nn; ++p) {
      if (p == nn / 2 - 1) {
        out.push_back((base[p] + base[p + 1]) * 0.5);
        // Skips the second of the two merged entries; the loop's own increment moves past the
        // first.
        ++p;
      } else {
        out.push_back(base[p]);
      }
    }
  }
  return out;
}

// Checks everything that does not need a look inside the events, and sets `cells` to g * nn once
// that product is known not to overflow. The seats themselves are checked in the event pass of
// elom_rating.
Status check_parameters(const ElomSchedule& s, std::span<const double> base, const ElomInit& init,
                        const ElomKFactor& kfac, std::size_t& cells) {
  const std::size_t n = init.ratings.size();
  if (n < 2) return fail("elom_rating: at least two players are required");
  if (n > kMaxPlayers) return fail(format("elom_rating: n = {} exceeds the supported cap of 10000", n));
  const std::size_t nn = base.size();
  if (nn < 2 || nn > 64) return fail(format("elom_rating: base length {} must be in 2..=64 (seats per event)", nn));
  for (double b : base) {
    if (!std::isfinite(b)) return fail("elom_rating: base scores must be finite");
  }
  const std::size_t g = s.periods.size();
  if (g == 0) return fail("elom_rating: at least one event is required");
  // Dividing instead of multiplying keeps the test itself from overflowing; nn is at least 2 here.
  if (g > std::numeric_limits<std::size_t>::max() / nn) return fail("elom_rating: g * nn overflows usize");
  cells = g * nn;
  if (s.players.size() != cells || s.scores.size() != cells) {
    return fail(format("elom_rating: players (len {}) and scores (len {}) must both have g * nn = {} entries",
                       s.players.size(), s.scores.size(), cells));
  }
  for (double r : init.ratings) {
    if (!std::isfinite(r)) return fail("elom_rating: init_ratings must be finite");
  }
  if (init.games.size() != n || init.lag.size() != n) {
    return fail(format("elom_rating: init_games (len {}) and init_lag (len {}) must have length n = {}",
                       init.games.size(), init.lag.size(), n));
  }
  // n * nn cannot overflow, since n is capped at 10000 and nn at 64.
  if (init.places.size() != n * nn) {
    return fail(format("elom_rating: init_places (len {}) must have n * nn = {} entries", init.places.size(), n * nn));
  }
  unsigned tick = 0;
  for (std::size_t e = 1; e < g; ++e) {
    check_interrupt_every(tick);
    if (s.periods[e] < s.periods[e - 1]) return fail("elom_rating: periods must be non-decreasing");
  }
  // No counter can rise by more than g: a player sits at most once in an event, and lag grows by
  // at most one per period, of which there are at most g. Leaving that much room here lets the
  // update loop increment without checks.
  const std::uint64_t room = kU64Max - static_cast<std::uint64_t>(g);
  for (std::size_t i = 0; i < n; ++i) {
    if (init.games[i] > room || init.lag[i] > room) {
      return fail(format("elom_rating: init_games/init_lag for player {} is too large to update without u64 overflow", i));
    }
  }
  for (std::uint64_t c : init.places) {
    check_interrupt_every(tick);
    if (c > room) return fail("elom_rating: an init_places count is too large to update without u64 overflow");
  }
  // Only the fields of the chosen mode are checked, because the other mode's fields never reach a
  // rating.
  if (kfac.mode == ElomKFactor::Mode::Kriichi) {
    if (!std::isfinite(kfac.gv) || !(kfac.gv > 0.0)) {
      return fail(format("elom_rating: kriichi gv {} must be finite and > 0", kfac.gv));
    }
    if (!std::isfinite(kfac.kv) || !(kfac.kv > 0.0) || kfac.kv > 1.0) {
      return fail(format("elom_rating: kriichi kv {} must be finite and in (0, 1]", kfac.kv));
    }
  } else if (!std::isfinite(kfac.k) || !(kfac.k > 0.0)) {
    return fail(format("elom_rating: scalar K-factor {} must be finite and > 0", kfac.k));
  }
  return {};
}

}  // namespace

Result<ElomResult> elom_rating(const ElomSchedule& s, std::span<const double> base, const ElomInit& init,
                               const ElomKFactor& kfac, bool placing) {
  std::size_t cells = 0;
  OV_CHECK(check_parameters(s, base, init, kfac, cells));
  const std::size_t n = init.ratings.size();
  const std::size_t nn = base.size();
  const std::size_t g = s.periods.size();
  const auto n_signed = static_cast<std::int64_t>(n);

  // Event pass: validate each event, then give every occupied seat its place and base value.
  const std::vector<double> reduced = reduced_base(base);
  std::vector<std::size_t> place(cells, 0);
  std::vector<double> seat_base(cells, 0.0);
  std::vector<std::uint8_t> seen(n, 0);
  unsigned tick = 0;
  const unsigned event_period = interrupt_period(nn * nn);  // an event ranks its seats pairwise
  for (std::size_t e = 0; e < g; ++e) {
    check_interrupt_every(tick, event_period);
    const std::size_t off = e * nn;
    std::size_t empty = 0;
    for (std::size_t q = 0; q < nn; ++q) {
      const std::int64_t pl = s.players[off + q];
      const double x = s.scores[off + q];
      if (pl == -1) {
        if (!std::isnan(x)) {
          return fail(format("elom_rating: event {} seat {} is empty (player -1) but has a non-NaN score {}; "
                             "empty seats require NaN scores",
                             e, q, x));
        }
        // Empty seats must hold NaN, so a real score whose player index was lost is reported
        // instead of dropped.
        ++empty;
      } else if (pl >= 0 && pl < n_signed) {
        if (!std::isfinite(x)) {
          return fail(format("elom_rating: event {} seat {} (player {}) has non-finite score {}", e, q, pl, x));
        }
      } else {
        return fail(format("elom_rating: event {} seat {} has player {} outside 0..{} (or -1 for an empty seat)", e,
                           q, pl, n));
      }
    }
    // At least two seats must be occupied, which also keeps the divisor of the table mean above
    // zero. nn >= 2 keeps nn - 2 from wrapping.
    if (empty > nn - 2) {
      return fail(format("elom_rating: event {} has {} empty seats; at most nn - 2 = {} are supported", e, empty,
                         nn - 2));
    }
    for (std::size_t q = 0; q < nn; ++q) {
      const std::int64_t pl = s.players[off + q];
      if (pl < 0) continue;
      if (seen[static_cast<std::size_t>(pl)]) {
        return fail(format("elom_rating: event {} lists player {} more than once", e, pl));
      }
      seen[static_cast<std::size_t>(pl)] = 1;
    }
    // Clears only the entries this event set, so `seen` is all zero again for the next event at a
    // cost of nn steps instead of n.
    for (std::size_t q = 0; q < nn; ++q) {
      if (s.players[off + q] >= 0) seen[static_cast<std::size_t>(s.players[off + q])] = 0;
    }
    // One empty seat is enough to switch to the reduced values. At most nn - 1 seats are then
    // occupied, so `better` is at most nn - 2 and stays inside their nn - 1 entries.
    const std::span<const double> values = empty == 0 ? base : std::span<const double>(reduced);
    for (std::size_t q = 0; q < nn; ++q) {
      if (s.players[off + q] < 0) continue;
      const double x = s.scores[off + q];
      std::size_t better = 0;
      for (std::size_t o = 0; o < nn; ++o) {
        if (o == q || s.players[off + o] < 0) continue;
        const double y = s.scores[off + o];
        // Strict comparison gives tied seats the same, best place. Points of 30, 20, 20, 10 yield
        // places 1, 2, 2, 4, and both tied seats take values[1] without averaging.
        if (placing ? y < x : y > x) ++better;
      }
      place[off + q] = better + 1;
      seat_base[off + q] = values[better];
    }
  }

  ElomResult out{std::vector<double>(init.ratings.begin(), init.ratings.end()),
                 std::vector<std::uint64_t>(init.games.begin(), init.games.end()),
                 std::vector<std::uint64_t>(init.places.begin(), init.places.end()),
                 std::vector<std::uint64_t>(init.lag.begin(), init.lag.end())};
  std::vector<double>& r = out.ratings;
  std::vector<double> base_sum(n), corr_sum(n);
  std::vector<std::uint64_t> count(n);
  const unsigned player_period = interrupt_period(n);  // a period walks the players a few times
  for (std::size_t first = 0; first < g;) {
    check_interrupt_every(tick, player_period);
    // Events first..last form one period. Only a change of number matters: periods 3 and 7 next to
    // each other count as consecutive, with no lag added for the gap.
    std::size_t last = first + 1;
    while (last < g && s.periods[last] == s.periods[first]) ++last;
    std::fill(base_sum.begin(), base_sum.end(), 0.0);
    std::fill(corr_sum.begin(), corr_sum.end(), 0.0);
    std::fill(count.begin(), count.end(), std::uint64_t{0});
    for (std::size_t e = first; e < last; ++e) {
      check_interrupt_every(tick, interrupt_period(nn));
      const std::size_t off = e * nn;
      double sum = 0.0;
      std::size_t occupied = 0;
      for (std::size_t q = 0; q < nn; ++q) {
        if (s.players[off + q] < 0) continue;
        sum += r[static_cast<std::size_t>(s.players[off + q])];
        ++occupied;
      }
      const double mean = sum / static_cast<double>(occupied);
      for (std::size_t q = 0; q < nn; ++q) {
        if (s.players[off + q] < 0) continue;
        const auto i = static_cast<std::size_t>(s.players[off + q]);
        base_sum[i] += seat_base[off + q];
        // A seat above the table average is expected to do better, so its surplus is subtracted
        // from its base value. At a rating of 1520 and a mean of 1480 the correction is 1, and a
        // base value of 15 counts as 14 before K.
        corr_sum[i] += (r[i] - mean) / 40.0;
        ++count[i];
        // Places start at 1 and the columns of a player's row at 0, hence the - 1.
        ++out.places[i * nn + place[off + q] - 1];
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      double k = kfac.k;
      if (kfac.mode == ElomKFactor::Mode::Kriichi) {
        const double played = static_cast<double>(out.games[i]);
        // The line reaches kv exactly at gv, so K does not jump there. With kv = 0.2 and gv = 400,
        // a player with 100 earlier events gets 1 - 0.8 * 100 / 400 = 0.8.
        k = played >= kfac.gv ? kfac.kv : 1.0 - (1.0 - kfac.kv) * played / kfac.gv;
      }
      r[i] += k * (base_sum[i] - corr_sum[i]);
    }
    // Must follow the rating update, which needs the game counts from before this period for K.
    for (std::size_t i = 0; i < n; ++i) out.games[i] += count[i];
    // Lag first grows for everyone who has ever played, then drops to 0 for this period's players.
    // In the reverse order those players would end at 1. Players without games keep their initial
    // lag.
    for (std::size_t i = 0; i < n; ++i) {
      if (out.games[i] != 0) ++out.lag[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (count[i] > 0) out.lag[i] = 0;
    }
    first = last;
  }
  return out;
}

// Treats each row by itself: picks a usable rating per seat, centres the known ones on their own
// mean, and optionally turns the results into ranks. Seats without a usable rating come back as
// NaN and do not enter the mean.
Result<std::vector<double>> predict_rating_multi(std::span<const double> ratings, std::span<const std::uint64_t> games,
                                                 std::span<const std::int64_t> players, std::size_t nr,
                                                 std::size_t np, std::uint64_t tng, std::optional<double> trat,
                                                 bool placing) {
  const std::size_t n = ratings.size();
  if (n < 2 || n > kMaxPlayers) {
    return fail(format("predict_rating_multi: number of players must be in 2..=10000, got {}", n));
  }
  if (games.size() != n) {
    return fail(format("predict_rating_multi: games length {} != number of players {}", games.size(), n));
  }
  for (double x : ratings) {
    // An infinite rating would make the row mean infinite and spoil every other seat of the row,
    // whereas NaN is simply left out.
    if (std::isinf(x)) return fail("predict_rating_multi: ratings must not be infinite (NaN = missing)");
  }
  if (nr == 0) return fail("predict_rating_multi: at least one event row is required");
  if (np < 2 || np > 1000) return fail(format("predict_rating_multi: seats per event must be in 2..=1000, got {}", np));
  if (nr > std::numeric_limits<std::size_t>::max() / np) {
    return fail(format("predict_rating_multi: nr * np overflows usize (nr = {}, np = {})", nr, np));
  }
  const std::size_t cells = nr * np;
  if (players.size() != cells) {
    return fail(format("predict_rating_multi: players length {} != nr*np = {}", players.size(), cells));
  }
  if (trat && !std::isfinite(*trat)) return fail("predict_rating_multi: trat must be finite");
  const auto n_signed = static_cast<std::int64_t>(n);
  unsigned tick = 0;
  for (std::int64_t p : players) {
    check_interrupt_every(tick);
    if (p < -1 || p >= n_signed) {
      return fail(format("predict_rating_multi: player index {} out of range (-1 = empty, else 0..{})", p, n));
    }
  }

  std::vector<double> out(cells, kNaN);
  std::vector<double> v(np);
  const unsigned row_period = interrupt_period(placing ? np * np : np);  // placing ranks the seats pairwise
  for (std::size_t row = 0; row < nr; ++row) {
    check_interrupt_every(tick, row_period);
    const std::size_t off = row * np;
    double sum = 0.0;
    std::size_t known = 0;
    for (std::size_t q = 0; q < np; ++q) {
      const std::int64_t p = players[off + q];
      // The p < 0 test comes first so that -1 never becomes an index. A player with exactly tng
      // games still counts as rated.
      double x = (p < 0 || games[static_cast<std::size_t>(p)] < tng) ? kNaN : ratings[static_cast<std::size_t>(p)];
      // The replacement covers empty seats too, so with trat every seat of the row gets a value.
      if (trat && std::isnan(x)) x = *trat;
      v[q] = x;
      if (!std::isnan(x)) {
        sum += x;
        ++known;
      }
    }
    const double mean = known > 0 ? sum / static_cast<double>(known) : kNaN;
    double* o = out.data() + off;
    for (std::size_t q = 0; q < np; ++q) {
      if (!std::isnan(v[q])) o[q] = (v[q] - mean) / 40.0;
    }
    if (placing) {
      // Ranking reads this copy because o is overwritten during the loop; otherwise later seats
      // would be compared with ranks instead of scores.
      for (std::size_t q = 0; q < np; ++q) v[q] = o[q];
      for (std::size_t q = 0; q < np; ++q) {
        if (std::isnan(v[q])) continue;
        std::size_t greater = 0;
        for (std::size_t t = 0; t < np; ++t) {
          // A comparison with NaN is false, so missing seats never push a rank down. Ratings 1600,
          // 1500, 1500 give about 1.67, -0.83, -0.83 and ranks 1, 2, 2.
          if (v[t] > v[q]) ++greater;
        }
        o[q] = static_cast<double>(greater + 1);
      }
    }
  }
  return out;
}

}  // namespace ortavel_core::scaling
