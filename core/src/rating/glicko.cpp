/*
 * Keeps a rating and a variance per player, updates both period by period with Glicko's formulas,
 * and predicts white's score from ratings that may carry deviations. In each period the variances
 * of the players who take part grow first, then the attenuation factors are derived from them,
 * then the games are summed against frozen ratings, and last both values are updated. The
 * prediction does not touch this state; it works on arrays the caller passes in.
 */
#include "rating/glicko.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::scaling {

Result<GlickoResult> glicko_rating(const GameSchedule& s, std::span<const double> init_rating,
                                   std::span<const double> init_dev, double cval, double rdmax) {
  constexpr std::string_view kName = "glicko_rating";
  const std::size_t n = init_rating.size();
  OV_CHECK(check_schedule_shape(kName, s, n));
  if (init_dev.size() != n) {
    return fail(format("glicko_rating: init_rating (len {}) and init_dev (len {}) must match", n, init_dev.size()));
  }
  if (!std::isfinite(rdmax) || rdmax <= 0.0) return fail(format("glicko_rating: rdmax {} must be finite and > 0", rdmax));
  if (!std::isfinite(cval) || cval < 0.0) return fail(format("glicko_rating: cval {} must be finite and >= 0", cval));
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    if (!std::isfinite(init_rating[i])) return fail(format("glicko_rating: init_rating[{}] is not finite", i));
    const double dev = init_dev[i];
    if (!std::isfinite(dev) || dev <= 0.0) {
      return fail(format("glicko_rating: init_dev[{}] = {} must be finite and > 0", i, dev));
    }
    // Together with the cap applied to growth this keeps each variance at or below rdmax squared,
    // so the cap never lowers a starting deviation.
    if (dev > rdmax) return fail(format("glicko_rating: init_dev[{}] = {} exceeds rdmax {}", i, dev, rdmax));
  }
  OV_CHECK(check_schedule_games(kName, s, n));

  GlickoResult out{std::vector<double>(init_rating.begin(), init_rating.end()), std::vector<double>(n),
                   PlayerCounters(n)};
  std::vector<double>& r = out.ratings;
  PlayerCounters& c = out.counters;
  std::vector<double> v(n), g(n), dsum(n), hsum(n);
  // The loop works on variances, since growth and information add up there; the square root is
  // taken once at the end.
  for (std::size_t i = 0; i < n; ++i) v[i] = init_dev[i] * init_dev[i];
  const double vmax = rdmax * rdmax;
  PeriodSchedule sched(s, n);
  const GameSchedule& gs = sched.sorted();
  const unsigned player_period = interrupt_period(n);  // a period walks the players a few times
  for (std::size_t p = 0; p < sched.period_count(); ++p) {
    check_interrupt_every(tick, player_period);
    // mark_period must run before played() is read, because the growth step and advance_lag both
    // need the flags of period p.
    sched.mark_period(p);
    const auto played = sched.played();
    // The deviation grows with the periods since the player's last one, only when the player returns.
    for (std::size_t i = 0; i < n; ++i) {
      if (!played[i]) continue;
      const double periods = static_cast<double>(c.lag[i] + 1);
      // The + 1 counts the current period, so a lag of 0 still adds cval squared once. With cval =
      // 15, lag 2 and a deviation of 50, the variance goes from 2500 to 2500 + 225 * 3 = 3175, a
      // deviation of about 56.3.
      v[i] = std::min(v[i] + cval * (cval * periods), vmax);
    }
    // Computed after the growth, so a long absence already weakens what opponents learn from this
    // player: the larger the variance, the smaller g.
    for (std::size_t i = 0; i < n; ++i) g[i] = 1.0 / std::sqrt(v[i] * kGlickoG3 + 1.0);
    std::fill(dsum.begin(), dsum.end(), 0.0);
    std::fill(hsum.begin(), hsum.end(), 0.0);
    for (std::size_t j = sched.period_begin(p); j < sched.period_end(p); ++j) {
      check_interrupt_every(tick);
      const std::size_t w = gs.white[j], b = gs.black[j];
      const double x = gs.score[j], gamma = gs.gamma[j];
      // Each side's expectation is damped by the opponent's g, not its own. With different
      // deviations ew and eb therefore need not sum to 1, and black's cannot be taken as 1 - ew.
      const double ew = 1.0 / (1.0 + std::pow(10.0, g[b] * (r[b] - r[w] - gamma) / 400.0));
      // hsum gathers the information from the games. It is largest for an even match, where ew *
      // (1 - ew) is 0.25, and fades as the result becomes predictable.
      hsum[w] += g[b] * (g[b] * kGlickoQ2) * ew * (1.0 - ew);
      dsum[w] += (x - ew) * g[b];
      const double eb = 1.0 / (1.0 + std::pow(10.0, g[w] * (gamma + (r[w] - r[b])) / 400.0));
      hsum[b] += g[w] * (g[w] * kGlickoQ2) * eb * (1.0 - eb);
      dsum[b] += (1.0 - x - eb) * g[w];
      count_game(c, w, b, x);
    }
    for (std::size_t i = 0; i < n; ++i) {
      // The variance comes first because the rating step is scaled by the new one. Idle players
      // have hsum and dsum of 0, so their rating stays and their variance changes by rounding at
      // most.
      v[i] = 1.0 / (1.0 / v[i] + hsum[i]);
      r[i] = r[i] + v[i] * kGlickoQ * dsum[i];
    }
    advance_lag(c, played);
  }
  // Growth is applied only on return, so a player idle at the end reports the deviation from the
  // last period played, without the wait since then.
  for (std::size_t i = 0; i < n; ++i) out.deviations[i] = std::sqrt(v[i]);
  return out;
}

// Validates all rows before predicting any, then computes each row on its own. Missing data gives
// a NaN row, while malformed input such as an index out of range fails the whole call.
Result<std::vector<double>> predict_rating_two(std::span<const double> ratings,
                                               std::optional<std::span<const double>> deviations,
                                               std::span<const std::uint64_t> games,
                                               std::span<const std::int64_t> white,
                                               std::span<const std::int64_t> black, std::span<const double> gamma,
                                               std::uint64_t tng, std::optional<TwoPlayerReplacement> trat,
                                               std::optional<double> thresh) {
  const std::size_t n = ratings.size();
  if (n < 2 || n > kMaxPlayers) {
    return fail(format("predict_rating_two: number of players must be in 2..=10000, got {}", n));
  }
  if (games.size() != n) {
    return fail(format("predict_rating_two: games length {} != number of players {}", games.size(), n));
  }
  if (deviations) {
    if (deviations->size() != n) {
      return fail(format("predict_rating_two: deviations length {} != number of players {}", deviations->size(), n));
    }
    for (double d : *deviations) {
      if (std::isinf(d)) return fail("predict_rating_two: deviations must not be infinite (NaN = missing)");
    }
  }
  for (double x : ratings) {
    if (std::isinf(x)) return fail("predict_rating_two: ratings must not be infinite (NaN = missing)");
  }
  const std::size_t rows = white.size();
  if (rows == 0) return fail("predict_rating_two: at least one game row is required");
  if (black.size() != rows || gamma.size() != rows) {
    return fail(format("predict_rating_two: white/black/gamma lengths must match, got {}/{}/{}", rows, black.size(),
                       gamma.size()));
  }
  unsigned tick = 0;
  for (double x : gamma) {
    check_interrupt_every(tick);
    if (!std::isfinite(x)) return fail("predict_rating_two: gamma must be finite");
  }
  if (trat) {
    if (!std::isfinite(trat->rating)) return fail("predict_rating_two: trat rating must be finite");
    // The replacement deviation may be NaN when no deviations are given, as it is then not read
    // for a prediction.
    if (deviations && !std::isfinite(trat->deviation)) return fail("predict_rating_two: trat deviation must be finite");
  }
  if (thresh && !std::isfinite(*thresh)) return fail("predict_rating_two: thresh must be finite");
  const auto n_signed = static_cast<std::int64_t>(n);
  for (std::size_t j = 0; j < rows; ++j) {
    check_interrupt_every(tick);
    for (std::int64_t k : {white[j], black[j]}) {
      if (k < -1 || k >= n_signed) {
        return fail(format("predict_rating_two: player index {} out of range (-1 = unmatched, else 0..{})", k, n));
      }
    }
    // Only real players are compared, so a row with -1 on both sides is accepted.
    if (white[j] >= 0 && white[j] == black[j]) return fail("predict_rating_two: self-play rows are not allowed");
  }

  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // A side's value: none for an unmatched side or too few games, then the replacement for a missing one.
  auto side = [&](std::int64_t k, std::span<const double> values, double replacement) {
    // Testing k < 0 first keeps -1 from being used as an index. With trat, the replacement also
    // stands in for unmatched sides and for players below tng games.
    double x = (k < 0 || games[static_cast<std::size_t>(k)] < tng) ? kNaN : values[static_cast<std::size_t>(k)];
    if (trat && std::isnan(x)) x = replacement;
    return x;
  };
  std::vector<double> out;
  out.reserve(rows);
  for (std::size_t j = 0; j < rows; ++j) {
    check_interrupt_every(tick);
    const double rw = side(white[j], ratings, trat ? trat->rating : kNaN);
    const double rb = side(black[j], ratings, trat ? trat->rating : kNaN);
    double atten = 1.0;
    bool missing = std::isnan(rw) || std::isnan(rb);
    if (deviations) {
      const double dw = side(white[j], *deviations, trat ? trat->deviation : kNaN);
      const double db = side(black[j], *deviations, trat ? trat->deviation : kNaN);
      missing = missing || std::isnan(dw) || std::isnan(db);
      // Both variances enter here, unlike in glicko_rating, where only the opponent's does.
      // Without deviations atten stays 1, and ratings 1600 and 1500 at gamma 0 give about 0.64.
      atten = 1.0 / std::sqrt((dw * dw + db * db) * kGlickoG3 + 1.0);
    }
    out.push_back(missing ? kNaN : 1.0 / (1.0 + std::pow(10.0, atten * ((rb - rw) - gamma[j]) / 400.0)));
  }
  if (thresh) {
    for (double& p : out) {
      check_interrupt_every(tick);
      // NaN >= thresh is false, so without this test a missing prediction would turn into 0.
      if (!std::isnan(p)) p = p >= *thresh ? 1.0 : 0.0;
    }
  }
  return out;
}

}  // namespace ortavel_core::scaling
