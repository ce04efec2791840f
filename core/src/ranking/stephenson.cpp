/*
 * Rates players period by period, after checking the settings and starting values. Each period
 * first grows the variance of those who play, then sums its games against the period-start
 * ratings, and only then updates variance, rating, pull and lag. Ratings stay untouched while
 * games are summed, so the games of a period count as simultaneous.
 */
#include "ranking/stephenson.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::scaling {

namespace {
constexpr const char* kEngine = "stephenson_rating";
}  // namespace

Result<StephensonResult> stephenson_rating(const GameSchedule& schedule, std::span<const double> init_rating,
                                           std::span<const double> init_dev,
                                           std::span<const std::uint64_t> init_games,
                                           std::span<const std::uint64_t> init_lag, const StephensonParams& p) {
  const std::size_t n = init_rating.size();
  OV_CHECK(check_schedule_shape(kEngine, schedule, n));
  if (init_dev.size() != n || init_games.size() != n || init_lag.size() != n)
    return fail(format(
        "stephenson_rating: init_rating (len {}), init_dev (len {}), init_games (len {}), and init_lag (len {}) must "
        "match",
        n, init_dev.size(), init_games.size(), init_lag.size()));
  // Games and lag grow by at most one per game during the call.
  const std::uint64_t headroom = std::numeric_limits<std::uint64_t>::max() - schedule.periods.size();
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    if (init_games[i] > headroom || init_lag[i] > headroom)
      return fail(format(
          "stephenson_rating: init_games/init_lag for player {} is too large to update without u64 overflow", i));
  }
  if (!std::isfinite(p.rdmax) || p.rdmax <= 0.0)
    return fail(format("stephenson_rating: rdmax {} must be finite and > 0", p.rdmax));
  if (!std::isfinite(p.cval) || p.cval < 0.0)
    return fail(format("stephenson_rating: cval {} must be finite and >= 0", p.cval));
  if (!std::isfinite(p.hval) || p.hval < 0.0)
    return fail(format("stephenson_rating: hval {} must be finite and >= 0", p.hval));
  if (!std::isfinite(p.bval)) return fail(format("stephenson_rating: bval {} must be finite", p.bval));
  if (!std::isfinite(p.lambda)) return fail(format("stephenson_rating: lambda {} must be finite", p.lambda));
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(init_rating[i])) return fail(format("stephenson_rating: init_rating[{}] is not finite", i));
    const double d = init_dev[i];
    if (!std::isfinite(d) || d <= 0.0)
      return fail(format("stephenson_rating: init_dev[{}] = {} must be finite and > 0", i, d));
    // Growth is capped at rdmax, so a larger start would be cut down in the first period played.
    if (d > p.rdmax) return fail(format("stephenson_rating: init_dev[{}] = {} exceeds rdmax {}", i, d, p.rdmax));
  }
  OV_CHECK(check_schedule_games(kEngine, schedule, n));

  std::vector<double> r(init_rating.begin(), init_rating.end()), var(n);
  for (std::size_t i = 0; i < n; ++i) var[i] = init_dev[i] * init_dev[i];
  PlayerCounters counters(n);
  counters.games.assign(init_games.begin(), init_games.end());
  counters.lag.assign(init_lag.begin(), init_lag.end());
  PeriodSchedule periods(schedule, n);
  const double rdmax2 = p.rdmax * p.rdmax;
  const double bonus = p.bval / 100.0;
  const double pull = p.lambda / 100.0;
  std::vector<double> g(n), score_sum(n), info(n), neighbour(n);
  std::vector<std::uint64_t> count(n);
  const unsigned player_period = interrupt_period(n);  // a period walks the players a few times
  for (std::size_t k = 0; k < periods.period_count(); ++k) {
    check_interrupt_every(tick, player_period);
    const auto games = periods.period_games(k);
    periods.mark_played(games);
    std::fill(count.begin(), count.end(), std::uint64_t{0});
    for (std::size_t j : games) {
      check_interrupt_every(tick);
      ++count[schedule.white[j]];
      ++count[schedule.black[j]];
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (count[i] > 0) {
        // The + 1 charges the current period too, so lag 0 still grows by cval squared. With
        // deviation 30, cval 10 and lag 2 the variance goes from 900 to 900 + 100 * 3 = 1200,
        // unless the cap is lower.
        const double since = static_cast<double>(counters.lag[i] + 1);
        var[i] = std::min(var[i] + p.cval * (p.cval * since), rdmax2);
      }
    }
    // Taken after the growth above, so an opponent with a less certain rating weighs less in the
    // sums below.
    for (std::size_t i = 0; i < n; ++i) g[i] = 1.0 / std::sqrt(var[i] * kGlickoG3 + 1.0);
    std::fill(score_sum.begin(), score_sum.end(), 0.0);
    std::fill(info.begin(), info.end(), 0.0);
    std::fill(neighbour.begin(), neighbour.end(), 0.0);
    for (std::size_t j : games) {
      check_interrupt_every(tick);
      const std::size_t w = schedule.white[j], b = schedule.black[j];
      const double s = schedule.score[j], gamma = schedule.gamma[j];
      // gamma counts as extra rating for white: with equal ratings, g 1 and gamma 30, e_w is about
      // 0.54. Each side is damped by its opponent's g, so e_w and e_b need not sum to 1.
      const double e_w = 1.0 / (1.0 + std::pow(10.0, g[b] * (r[b] - r[w] - gamma) / 400.0));
      info[w] += g[b] * (g[b] * kGlickoQ2) * e_w * (1.0 - e_w);
      // The bonus goes to both sides whatever the result: with bval 2 a white win scores 1.02
      // against 0.02.
      score_sum[w] += ((bonus + s) - e_w) * g[b];
      neighbour[w] += r[b] - r[w];
      const double e_b = 1.0 / (1.0 + std::pow(10.0, g[w] * (gamma + (r[w] - r[b])) / 400.0));
      info[b] += g[w] * (g[w] * kGlickoQ2) * e_b * (1.0 - e_b);
      score_sum[b] += ((bonus + (1.0 - s)) - e_b) * g[w];
      neighbour[b] += r[w] - r[b];
      count_game(counters, w, b, s);
    }
    for (std::size_t i = 0; i < n; ++i) {
      // This growth comes after g and the expectations, so it affects only the update, and rdmax
      // does not cap it here. A player without games has zero sums and keeps variance and rating,
      // up to rounding.
      const double grown = var[i] + p.hval * (p.hval * static_cast<double>(count[i]));
      var[i] = 1.0 / (info[i] + 1.0 / grown);
      r[i] = r[i] + (var[i] * kGlickoQ) * score_sum[i];
    }
    // neighbour holds period-start rating gaps, so player order does not matter. Two opponents 100
    // and 300 points higher with lambda 2 give 0.02 * 400 / 2 = 4 points up.
    for (std::size_t i = 0; i < n; ++i) {
      if (count[i] > 0) r[i] = r[i] + (pull * neighbour[i]) / static_cast<double>(count[i]);
    }
    // Must follow the variance growth, which reads the lag as it stood before this period.
    advance_lag(counters, periods.played());
  }

  StephensonResult out;
  out.deviations.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.deviations[i] = std::sqrt(var[i]);
  out.ratings = std::move(r);
  out.games = std::move(counters.games);
  out.wins = std::move(counters.wins);
  out.draws = std::move(counters.draws);
  out.losses = std::move(counters.losses);
  out.lag = std::move(counters.lag);
  return out;
}

}  // namespace ortavel_core::scaling
