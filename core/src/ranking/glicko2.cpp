/*
 * Rates players period by period on an internal scale centred on 0, then converts back to rating
 * points. Within a period, deviations first grow for time not played, all games are then scored
 * against the ratings held at its start, and only afterwards are volatility, deviation and rating
 * updated, in that order. The per-game sums info and surplus link the game loop to those updates.
 * Invalid input or a volatility search that reaches its step cap fails the whole call with no
 * partial result.
 */
#include "ranking/glicko2.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::scaling {

namespace {

constexpr const char* kEngine = "glicko2_rating";
constexpr double kAttenuation = 3.0 / (std::numbers::pi * std::numbers::pi);
// Measured on x = ln(sigma^2), so it is a relative tolerance on the volatility.
constexpr double kVolatilityTol = 1e-6;
// A tiny tau can leave a - k tau equal to a for ever, and a root below the spacing of the doubles
// keeps |B - A| above the tolerance: both loops stop at a cap and the call fails.
constexpr std::size_t kMaxBracketSteps = 1000000;
constexpr std::size_t kMaxRootSteps = 10000;

enum class RootStatus { Ok, BracketCap, RootCap };

// Glickman's volatility equation for one player, solved for x = ln(sigma'^2) by the Illinois
// variant of regula falsi. Stops on NaN rather than looping.
RootStatus volatility_root(double u, double s, double phi2, double sigma, double tau, double& root) {
  const double v = 1.0 / u;
  const double delta = v * s;
  const double delta2 = delta * delta;
  const double p = v + phi2;
  const double a = std::log(sigma * sigma);
  const double tau2 = tau * tau;
  const auto f = [&](double x) {
    const double ex = std::exp(x);
    const double pe = p + ex;
    return ex * (delta2 - pe) / (2.0 * (pe * pe)) - (x - a) / tau2;
  };
  double lo = a, hi;
  unsigned tick = 0;
  if (delta2 > p) {
    // At this x the first term of f is zero: with delta2 = 5 and p = 3, hi = ln 2 and pe = 3 + 2 =
    // 5.
    hi = std::log(delta2 - phi2 - v);
  } else {
    // Steps down from a by tau until f is no longer negative. At step k the second term of f
    // contributes +k / tau, so tau = 0.5 adds 2 per step.
    for (std::size_t k = 1;; ++k) {
      if (k > kMaxBracketSteps) return RootStatus::BracketCap;
      check_interrupt_every(tick);
      hi = a - static_cast<double>(k) * tau;
      const double fk = f(hi);
      if (fk >= 0.0 || std::isnan(fk)) break;
    }
  }
  root = lo;
  if (std::fabs(hi - lo) <= kVolatilityTol) return RootStatus::Ok;
  double f_lo = f(lo), f_hi = f(hi);
  std::size_t steps = 0;
  do {
    if (++steps > kMaxRootSteps) return RootStatus::RootCap;
    check_interrupt_every(tick);
    const double c = lo + (lo - hi) * f_lo / (f_hi - f_lo);
    const double f_c = f(c);
    // On a sign change the old hi becomes the other end of the bracket. Otherwise lo stays and its
    // f value is halved, which pulls the next secant point towards it and stops one end from
    // sticking. A NaN product takes the halving branch, and once hi is NaN the loop condition is
    // false.
    if (!(f_hi * f_c <= 0.0)) {
      f_lo /= 2.0;
    } else {
      lo = hi;
      f_lo = f_hi;
    }
    hi = c;
    f_hi = f_c;
  } while (std::fabs(hi - lo) > kVolatilityTol);
  root = lo;
  return RootStatus::Ok;
}

}  // namespace

Result<Glicko2Result> glicko2_rating(const GameSchedule& schedule, std::span<const double> init_rating,
                                     std::span<const double> init_dev, std::span<const double> init_vol, double tau,
                                     double rdmax) {
  const std::size_t n = init_rating.size();
  OV_CHECK(check_schedule_shape(kEngine, schedule, n));
  if (init_dev.size() != n || init_vol.size() != n)
    return fail(format("glicko2_rating: init_rating (len {}), init_dev (len {}), and init_vol (len {}) must match", n,
                       init_dev.size(), init_vol.size()));
  if (!std::isfinite(rdmax) || rdmax <= 0.0) return fail(format("glicko2_rating: rdmax {} must be finite and > 0", rdmax));
  if (!std::isfinite(tau) || tau < 0.0) return fail(format("glicko2_rating: tau {} must be finite and >= 0", tau));
  // The deviation limit on the internal scale; it also bounds the volatilities. An rdmax of 350
  // gives about 2.015.
  const double cap = rdmax * kGlickoQ;
  const double cap2 = cap * cap;
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    if (!std::isfinite(init_rating[i])) return fail(format("glicko2_rating: init_rating[{}] is not finite", i));
    const double d = init_dev[i];
    if (!std::isfinite(d) || d <= 0.0)
      return fail(format("glicko2_rating: init_dev[{}] = {} must be finite and > 0", i, d));
    if (d > rdmax) return fail(format("glicko2_rating: init_dev[{}] = {} exceeds rdmax {}", i, d, rdmax));
    const double s = init_vol[i];
    if (!std::isfinite(s) || s <= 0.0)
      return fail(format("glicko2_rating: init_vol[{}] = {} must be finite and > 0", i, s));
    if (s > cap) return fail(format("glicko2_rating: init_vol[{}] = {} exceeds ln(10)/400 * rdmax = {}", i, s, cap));
  }
  // Runs after the player inputs are checked, so an error there is reported before one in an
  // individual game.
  OV_CHECK(check_schedule_games(kEngine, schedule, n));

  std::vector<double> mu(n), phi2(n), sigma(init_vol.begin(), init_vol.end());
  for (std::size_t i = 0; i < n; ++i) {
    // A rating of 1700 becomes 200 * ln(10)/400, about 1.151. Volatilities are already internal
    // and are copied as they are.
    mu[i] = (init_rating[i] - 1500.0) * kGlickoQ;
    const double phi = init_dev[i] * kGlickoQ;
    phi2[i] = phi * phi;
  }
  PlayerCounters counters(n);
  PeriodSchedule periods(schedule, n);
  std::vector<double> g(n), info(n), surplus(n);
  const unsigned player_period = interrupt_period(n);  // a period walks the players a few times
  for (std::size_t p = 0; p < periods.period_count(); ++p) {
    check_interrupt_every(tick, player_period);
    const auto games = periods.period_games(p);
    periods.mark_played(games);
    const auto played = periods.played();
    for (std::size_t i = 0; i < n; ++i) {
      if (played[i]) {
        // Adds sigma^2 once per lag period in a single step: lag 3 with sigma 0.06 adds 0.0108.
        // The share for the current period is added later, with the updated volatility.
        const double lag = static_cast<double>(counters.lag[i]);
        phi2[i] = std::min(phi2[i] + sigma[i] * (sigma[i] * lag), cap2);
      }
    }
    // Computed for everyone before the games; mu and phi2 stay fixed during the game loop, so
    // every game sees the values from the start of the period.
    for (std::size_t i = 0; i < n; ++i) g[i] = 1.0 / std::sqrt(phi2[i] * kAttenuation + 1.0);
    std::fill(info.begin(), info.end(), 0.0);
    std::fill(surplus.begin(), surplus.end(), 0.0);
    for (std::size_t j : games) {
      check_interrupt_every(tick);
      const std::size_t w = schedule.white[j], b = schedule.black[j];
      const double s = schedule.score[j];
      const double adv = schedule.gamma[j] * kGlickoQ;
      // Each expectation is damped by the opponent's g, so e_w and e_b need not sum to 1 when the
      // deviations differ. The advantage counts for white and against black.
      const double e_w = 1.0 / (1.0 + std::exp(g[b] * ((mu[b] - mu[w]) - adv)));
      info[w] += g[b] * g[b] * e_w * (1.0 - e_w);
      surplus[w] += (s - e_w) * g[b];
      const double e_b = 1.0 / (1.0 + std::exp(g[w] * (adv + (mu[w] - mu[b]))));
      info[b] += g[w] * g[w] * e_b * (1.0 - e_b);
      surplus[b] += ((1.0 - s) - e_b) * g[w];
      count_game(counters, w, b, s);
    }
    // With tau = 0 the volatilities stay as given, and the solver, which divides by tau^2, is not
    // called.
    if (tau > 0.0) {
      for (std::size_t i = 0; i < n; ++i) {
        if (played[i]) {
          double x = 0.0;
          const RootStatus st = volatility_root(info[i], surplus[i], phi2[i], sigma[i], tau, x);
          if (st == RootStatus::BracketCap)
            return fail(format("glicko2_rating: volatility bracket search for player {} exceeds the cap of {} steps", i,
                               kMaxBracketSteps));
          if (st == RootStatus::RootCap)
            return fail(format("glicko2_rating: volatility iteration for player {} exceeds the cap of {} steps", i,
                               kMaxRootSteps));
          // x is ln(sigma^2), so half of it gives sigma back.
          sigma[i] = std::min(std::exp(x / 2.0), cap);
        }
      }
    }
    // Must follow the volatility step, which expects phi2 without this addition.
    for (std::size_t i = 0; i < n; ++i) {
      if (played[i]) phi2[i] = phi2[i] + sigma[i] * sigma[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
      // phi2 is replaced first because the rating step uses the new value: phi2 = 1 and info =
      // 0.25 give 0.8, and a surplus of 0.5 then moves mu by 0.4. Players without games have zero
      // info and surplus, so their rating is unchanged.
      phi2[i] = std::min(1.0 / (1.0 / phi2[i] + info[i]), cap2);
      mu[i] = mu[i] + phi2[i] * surplus[i];
    }
    // Runs last, since the deviation growth above must read the lag as it stood before this
    // period.
    advance_lag(counters, played);
  }

  Glicko2Result r;
  r.ratings.resize(n);
  r.deviations.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    r.ratings[i] = mu[i] / kGlickoQ + 1500.0;
    // A player who sat out the final periods gets no growth for them here, as phi2 is only widened
    // when that player plays again.
    r.deviations[i] = std::sqrt(phi2[i]) / kGlickoQ;
  }
  r.volatilities = std::move(sigma);
  r.games = std::move(counters.games);
  r.wins = std::move(counters.wins);
  r.draws = std::move(counters.draws);
  r.losses = std::move(counters.losses);
  r.lag = std::move(counters.lag);
  return r;
}

}  // namespace ortavel_core::scaling
