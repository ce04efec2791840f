/*
 * Rates two-player games one period at a time, once with a single K-factor and once in a FIDE form
 * whose K depends on the player. Both entry points check their input, take the games by period
 * from PeriodSchedule, sum each player's score surplus from ratings frozen at the period's start,
 * and only then move the ratings. Game and lag counters advance in the same loop, so the order of
 * steps inside a period decides which games a rule sees.
 */
#include "rating/elo.hpp"

#include <algorithm>
#include <cmath>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::scaling {

namespace {

// White's and black's expected scores, each from its own formula (400 points per factor ten).
inline double expected_white(double rw, double rb, double gamma) {
  return 1.0 / (1.0 + std::pow(10.0, (rb - rw - gamma) / 400.0));
}
// Black's exponent is the negation of white's, so the two scores sum to 1 up to rounding. With rw
// = 1900, rb = 1500 and gamma = 0, white expects 10/11, about 0.909, and black 1/11.
inline double expected_black(double rw, double rb, double gamma) {
  return 1.0 / (1.0 + std::pow(10.0, (rw + gamma - rb) / 400.0));
}

// Adds the score surplus of games first..last of `s` to d, from the ratings of the period start,
// and counts the games.
void accumulate_period(const GameSchedule& s, std::size_t first, std::size_t last, const std::vector<double>& r,
                       std::vector<double>& d, PlayerCounters& c) {
  unsigned tick = 0;
  for (std::size_t j = first; j < last; ++j) {
    check_interrupt_every(tick);
    const std::size_t w = s.white[j], b = s.black[j];
    const double x = s.score[j], gamma = s.gamma[j];
    d[w] += x - expected_white(r[w], r[b], gamma);
    d[b] += (1.0 - x) - expected_black(r[w], r[b], gamma);
    count_game(c, w, b, x);
  }
}

}  // namespace

Result<EloResult> elo_rating(const GameSchedule& s, std::size_t n, double init, double kfac) {
  constexpr std::string_view kName = "elo_rating";
  OV_CHECK(check_schedule_shape(kName, s, n));
  if (!std::isfinite(init)) return fail("elo_rating: init must be finite");
  if (!std::isfinite(kfac)) return fail("elo_rating: kfac must be finite");
  OV_CHECK(check_schedule_games(kName, s, n));

  EloResult out{std::vector<double>(n, init), PlayerCounters(n)};
  std::vector<double>& r = out.ratings;
  std::vector<double> d(n, 0.0);
  PeriodSchedule sched(s, n);
  unsigned tick = 0;
  const unsigned player_period = interrupt_period(n);  // a period walks the players a few times
  for (std::size_t p = 0; p < sched.period_count(); ++p) {
    check_interrupt_every(tick, player_period);
    sched.mark_period(p);
    std::fill(d.begin(), d.end(), 0.0);
    accumulate_period(sched.sorted(), sched.period_begin(p), sched.period_end(p), r, d, out.counters);
    // Applied only after the whole period is summed, so no game sees a rating changed by another
    // game of the same period. With kfac = 20, a white win between equal ratings at gamma 0 gives
    // +10 and -10.
    for (std::size_t i = 0; i < n; ++i) r[i] += kfac * d[i];
    advance_lag(out.counters, sched.played());
  }
  return out;
}

Result<FideResult> fide_rating(const GameSchedule& s, std::size_t n, double init, const std::array<double, 3>& kv) {
  constexpr std::string_view kName = "fide_rating";
  OV_CHECK(check_schedule_shape(kName, s, n));
  if (!std::isfinite(init)) return fail("fide_rating: init must be finite");
  if (!std::isfinite(kv[0]) || !std::isfinite(kv[1]) || !std::isfinite(kv[2])) {
    return fail("fide_rating: all kv components must be finite");
  }
  OV_CHECK(check_schedule_games(kName, s, n));

  FideResult out{std::vector<double>(n, init), PlayerCounters(n), std::vector<std::uint8_t>(n, 0),
                 std::vector<double>(n, 0.0)};
  std::vector<double>& r = out.ratings;
  PlayerCounters& c = out.counters;
  std::vector<double> k(n), d(n), opp_sum(n);
  std::vector<std::uint64_t> period_games(n);
  PeriodSchedule sched(s, n);
  const GameSchedule& gs = sched.sorted();
  unsigned tick = 0;
  const unsigned player_period = interrupt_period(n);  // a period walks the players a few times
  for (std::size_t p = 0; p < sched.period_count(); ++p) {
    check_interrupt_every(tick, player_period);
    const std::size_t first = sched.period_begin(p), last = sched.period_end(p);
    sched.mark_period(p);
    // K is fixed before accumulate_period counts this period's games, so the 30-game test sees
    // earlier periods only. The flags start at 0, so even an init of 2400 does not earn kv[0] in
    // the first period.
    for (std::size_t i = 0; i < n; ++i) k[i] = out.elite[i] ? kv[0] : (c.games[i] >= 30 ? kv[1] : kv[2]);
    std::fill(d.begin(), d.end(), 0.0);
    std::fill(period_games.begin(), period_games.end(), std::uint64_t{0});
    std::fill(opp_sum.begin(), opp_sum.end(), 0.0);
    accumulate_period(gs, first, last, r, d, c);
    for (std::size_t j = first; j < last; ++j) {
      check_interrupt_every(tick);
      ++period_games[gs.white[j]];
      ++period_games[gs.black[j]];
    }
    for (std::size_t i = 0; i < n; ++i) r[i] += k[i] * d[i];
    advance_lag(c, sched.played());
    for (std::size_t i = 0; i < n; ++i) {
      // The flag is never cleared: a player who later drops below 2400 keeps kv[0].
      if (r[i] >= 2400.0) out.elite[i] = 1;
    }
    // Opponents are averaged at their post-update ratings, one term per game.
    for (std::size_t j = first; j < last; ++j) {
      check_interrupt_every(tick);
      opp_sum[gs.white[j]] += r[gs.black[j]];
      opp_sum[gs.black[j]] += r[gs.white[j]];
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Without games the mean stays at its initial 0.0, and the divisions by g below are avoided.
      if (c.games[i] == 0) continue;
      const double g = static_cast<double>(c.games[i]);
      const double pg = static_cast<double>(period_games[i]);
      // c.games already includes this period, so g - pg is the weight of the old mean. With g = 5,
      // pg = 2, an old mean of 1500 and opp_sum = 3200, the result is 1500 * 3/5 + 3200/5 = 1540.
      out.opponent[i] = out.opponent[i] * ((g - pg) / g) + opp_sum[i] / g;
    }
  }
  return out;
}

}  // namespace ortavel_core::scaling
