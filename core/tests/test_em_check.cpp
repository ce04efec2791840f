// The stop check's judgement of a met stop test from the tracked gains of plain EM steps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "lib/em_check.hpp"

namespace ortavel_core::em {
namespace {

// A loop in the way of the check's usage sketch over a synthetic EM: one parameter whose steps halve (so
// it does not creep), the objective after t plain steps `objective(t)`, and trial points that all lose
// (so no look-ahead gains). Returns the iteration at which the check passed, or max_iter.
std::size_t stops_at(const std::function<double(std::size_t)>& objective, bool track, double tol,
                     std::size_t max_iter) {
  std::vector<double> x{0.0};
  std::size_t steps = 0;  // plain EM steps taken
  StopCheck check({{x, false}});
  auto m_step = [&] { x[0] += std::ldexp(1.0, -static_cast<int>(steps + 1)); };
  auto e_step = [&] { return objective(steps) - 1.0; };  // a trial's value
  auto project = [] {};
  double previous = 0.0;
  for (std::size_t t = 0; t < max_iter; ++t) {
    const double ll = objective(steps);
    if (track) check.track(t, ll);
    if (t >= 1 && check.due(t) && std::fabs(ll - previous) < tol) {
      const StopCheck::Verdict v = check.met(t, ll, m_step, e_step, project);
      if (v == StopCheck::Verdict::Converged) return t;
      // GoOn: the parameters are F(current), one plain step on.
      ++steps;
      previous = ll;
      continue;
    }
    previous = ll;
    check.before_m_step();
    m_step();
    ++steps;
  }
  return max_iter;
}

TEST(StopCheck, TrackedGainsThatDoNotDecayKeepALooseTestFromPassing) {
  // 1e-5 per step for ever (a plateau): far more than the stall gain still to come
  const auto plateau = [](std::size_t s) { return 1e-5 * static_cast<double>(s); };
  EXPECT_LT(stops_at(plateau, false, 1e-3, 200), 200u);  // the history of met tests alone lets it pass
  EXPECT_EQ(stops_at(plateau, true, 1e-3, 200), 200u);
  // gains that slow down on the way (ratios rising towards 1), still adding up to more than the stall
  // gain over the horizon, are no maximum either
  const auto slowing = [](std::size_t s) { return 1e-3 * std::log1p(static_cast<double>(s)); };
  EXPECT_EQ(stops_at(slowing, true, 1e-3, 80), 80u);
}

TEST(StopCheck, TrackedGainsThatDecayGeometricallyPassOnceTheRestIsSmall) {
  // gains 1e-3 * 0.5^s: what is left after a gain g is g, so the test passes as soon as it is met after
  // the first kRun plain steps
  const auto fast = [](std::size_t s) { return 2e-3 * (1.0 - std::ldexp(1.0, -static_cast<int>(s))); };
  const std::size_t t = stops_at(fast, true, 1e-3, 200);
  EXPECT_LE(t, 7u);
  // gains 1e-4 * 0.99^s: left after a gain g is 99 g, so the test waits until g is below about 1e-5
  const auto slow = [](std::size_t s) { return 1e-2 * (1.0 - std::pow(0.99, static_cast<double>(s))); };
  const std::size_t u = stops_at(slow, true, 1e-3, 2000);
  ASSERT_LT(u, 2000u);
  EXPECT_LT(1e-2 * std::pow(0.99, static_cast<double>(u)), 2e-3);  // within the stall gain's reach
  EXPECT_GT(u, 200u);
}

TEST(StopCheck, TrackedGainsBelowWhatTheHorizonCouldSumNeverObject) {
  // a default tol: gains below kStallGain / kHorizon pass as without tracking, at the same iteration
  const auto plateau = [](std::size_t s) { return 5e-7 * static_cast<double>(s); };
  EXPECT_EQ(stops_at(plateau, true, 1e-6, 200), stops_at(plateau, false, 1e-6, 200));
}

}  // namespace
}  // namespace ortavel_core::em
