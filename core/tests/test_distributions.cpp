/*
 * Checks the tail probabilities, special functions, multiple-testing rule and information criteria
 * against scipy values, closed forms and hand-worked formulas. Tolerances are mostly relative,
 * because the expected values span many orders of magnitude. Exact comparison is kept for limits,
 * identities and copied inputs, where the result must not depend on rounding. Invalid input is
 * expected to come back as NaN or a fixed limit, not as an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "distributions.hpp"
#include "nodes.hpp"

using namespace ortavel_core;
using fitstats::chi2_sf;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(Chi2Sf, MatchesScipy) {
  // scipy.stats.chi2.sf(x, df): both the series (x/2 < df/2 + 1) and the continued fraction.
  const double ref[][3] = {
      {0.5, 1.0, 0.47950012218695337},    {3.841458820694124, 1.0, 0.04999999999999989},
      {10.0, 1.0, 0.001565402258002549},  {1.0, 2.0, 0.6065306597126334},
      {5.0, 3.0, 0.1717971442967335},     {20.0, 10.0, 0.029252688076961124},
      {100.0, 50.0, 3.454931382984871e-05}, {0.1, 30.0, 1.0},
      {300.0, 4.0, 1.083439491947837e-63}, {29.5, 30.0, 0.49146033535092215},
      {31.0, 30.0, 0.4154071101477918},   {1e-06, 0.5, 0.970662616774877},
      {7.5, 0.3, 0.0010333653993400858},  {1000.0, 900.0, 0.010994608942135844},
  };
  // The bound scales with the reference: an absolute 1e-10 would accept 0 for the tail of 1e-63.
  for (const auto& r : ref) EXPECT_NEAR(chi2_sf(r[0], r[1]), r[2], 1e-10 * r[2]) << r[0] << " " << r[1];
}

TEST(Chi2Sf, Edges) {
  for (double df : {0.1, 1.0, 2.0, 7.0, 500.0}) EXPECT_EQ(chi2_sf(0.0, df), 1.0);
  EXPECT_EQ(chi2_sf(-3.0, 2.0), 1.0);
  // A NaN statistic counts as no evidence and gives 1, whereas NaN degrees of freedom with a
  // positive statistic give NaN.
  EXPECT_EQ(chi2_sf(kNaN, 2.0), 1.0);
  EXPECT_EQ(chi2_sf(0.0, kNaN), 1.0);  // the zero test comes first
  EXPECT_TRUE(std::isnan(chi2_sf(3.0, kNaN)));
  for (double df : {0.0, -1.0}) EXPECT_TRUE(std::isnan(chi2_sf(4.0, df)));
  // With two degrees of freedom the tail is exactly exp(-x/2). The series gives way to the
  // continued fraction at x/2 = 2/2 + 1, that is x = 4, so 3.9 and 4.1 test both sides of the
  // switch.
  for (double x : {0.01, 0.5, 2.0, 3.9, 4.1, 10.0, 50.0, 200.0})
    EXPECT_NEAR(chi2_sf(x, 2.0), std::exp(-x / 2), 1e-14 * std::exp(-x / 2)) << x;
  // Far tails underflow to exactly 0, never below; an infinite statistic has tail 0.
  for (double x : {2000.0, 1e5, 1e300, kInf}) {
    const double v = chi2_sf(x, 3.0);
    EXPECT_EQ(v, 0.0) << x;
    // EXPECT_EQ treats -0.0 as equal to 0.0, so the sign bit needs its own check.
    EXPECT_FALSE(std::signbit(v));
  }
  for (double x = 0.25; x < 80; x *= 1.7) {
    const double v = chi2_sf(x, 9.0);
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 1.0);
  }
}

TEST(LnGamma, MatchesScipyGammaln) {
  const double ref[][2] = {
      {0.1, 2.252712651734206},  {0.5, 0.5723649429247},    {1.0, 0.0},
      {1.5, -0.12078223763524526}, {2.0, 0.0},             {3.7, 1.428072326665388},
      {10.0, 12.801827480081469}, {25.5, 56.38916764371994}, {171.3, 708.1149470389971},
      {100000.0, 1051287.7089736569}, {1e-08, 18.42068073818021},
  };
  // The bound is relative for large values but never drops below 1e-13, since a purely relative
  // one would be zero at the roots 1 and 2.
  for (const auto& r : ref) EXPECT_NEAR(fitstats::ln_gamma(r[0]), r[1], 1e-13 * std::fmax(1.0, std::fabs(r[1]))) << r[0];
  EXPECT_NEAR(fitstats::ln_gamma(1.0), 0.0, 1e-15);
  EXPECT_NEAR(fitstats::ln_gamma(2.0), 0.0, 1e-15);
  EXPECT_NEAR(fitstats::ln_gamma(0.5), std::log(std::sqrt(M_PI)), 1e-15);
}

TEST(Erfc, MatchesScipyWithinTheFitAccuracy) {
  const double ref[][2] = {
      {-3.0, 1.9999779095030015}, {-1.2, 1.9103139782296354}, {-0.3, 1.3286267594591274},
      {0.0, 1.0},                 {0.2, 0.7772974107895215},  {0.7, 0.3221988061625817},
      {1.0, 0.15729920705028516}, {2.5, 0.00040695201744495886}, {4.0, 1.541725790028002e-08},
      {6.0, 2.1519736712498913e-17}, {9.0, 4.137031746513811e-37},
  };
  for (const auto& r : ref) EXPECT_NEAR(fitstats::erfc(r[0]), r[1], 1.2e-7 * r[1]) << r[0];
  EXPECT_NEAR(fitstats::erfc(0.0), 1.0, 1e-7);
  // Exact equality holds only if negative arguments are computed by reflection from the positive
  // side.
  for (double x : {1e-300, 0.3, 1.7, 5.0, 30.0}) EXPECT_EQ(fitstats::erfc(-x), 2.0 - fitstats::erfc(x)) << x;
  EXPECT_TRUE(std::isnan(fitstats::erfc(kNaN)));
  EXPECT_EQ(fitstats::erfc(kInf), 0.0);
  EXPECT_EQ(fitstats::erfc(-kInf), 2.0);
}

TEST(NormalUpperQuantile, IsTheQuantileOfTheComplement) {
  EXPECT_NEAR(mokken::normal_upper_quantile(0.05), 1.6448536269514729, 2e-9);  // scipy norm.isf(0.05)
  EXPECT_EQ(mokken::normal_upper_quantile(0.5), 0.0);
  // Both sides form 1.0 - a in the same way, so its rounding cancels out and the bits must agree.
  for (double a : {1e-6, 0.01, 0.2, 0.9, 0.999})
    EXPECT_EQ(mokken::normal_upper_quantile(a), nodes::inv_normal_cdf(1.0 - a)) << a;
  for (double a : {0.0, 1.0, -0.5, 1.5, kNaN}) EXPECT_TRUE(std::isnan(mokken::normal_upper_quantile(a))) << a;
}

TEST(BenjaminiHochberg, StepUpOverFiniteValues) {
  struct Case {
    std::vector<double> p;
    double q;
    std::vector<bool> mask;
  };
  // In the first case three finite values count, so the thresholds are 0.05 * rank / 3: 0.0167,
  // 0.0333 and 0.05. The largest value, 0.04, meets the last one and all three are rejected.
  // Counting the NaN as a fourth would lower the thresholds to 0.0125, 0.025 and 0.0375 for those
  // ranks and leave only 0.01 rejected.
  const Case cases[] = {
      {{0.01, kNaN, 0.04, 0.03}, 0.05, {true, false, true, true}},
      {{0.03, 0.035}, 0.05, {true, true}},  // 0.03 misses its own threshold, rejected by step-up
      {{0.02, 0.5}, 0.05, {true, false}},
      {{}, 0.05, {}},
      {{kNaN, kNaN}, 0.05, {false, false}},
      {{0.2, 0.3}, 0.05, {false, false}},
      {{kInf, 0.01, -kInf}, 0.05, {false, true, false}},  // infinities neither counted nor rejected
      {{0.04, 0.04, 0.04}, 0.05, {true, true, true}},
      {{0.01, 0.02}, kNaN, {false, false}},
      {{0.001, 0.011, 0.02, 0.03, 0.2, 0.5}, 0.1, {true, true, true, true, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(fitstats::benjamini_hochberg(c.p, c.q), c.mask);
}

TEST(InformationCriteria, Formulas) {
  const double ll = -1234.5;
  auto ic = fitstats::information_criteria(ll, 10, 500);
  EXPECT_EQ(ic.loglik, ll);
  EXPECT_EQ(ic.n_parameters, 10u);
  EXPECT_EQ(ic.n, 500u);
  EXPECT_DOUBLE_EQ(ic.aic, 2469.0 + 20.0);
  EXPECT_DOUBLE_EQ(ic.bic, 2469.0 + 10.0 * std::log(500.0));
  // The correction added to the AIC is 2k(k + 1) / (n - k - 1) = 2 * 10 * 11 / 489.
  EXPECT_DOUBLE_EQ(ic.aicc, 2489.0 + 220.0 / 489.0);
  EXPECT_DOUBLE_EQ(ic.sabic, 2469.0 + 10.0 * std::log(502.0 / 24.0));
  EXPECT_DOUBLE_EQ(ic.caic, 2469.0 + 10.0 * (std::log(500.0) + 1.0));
  // For k = 10, n = 11 makes the denominator 0 and n = 5 makes it -6; only the AICc contains it,
  // so the other criteria stay finite. The first usable size is n = 12, checked last.
  for (std::size_t n : {11u, 5u}) {  // n - k - 1 <= 0
    auto small = fitstats::information_criteria(ll, 10, n);
    EXPECT_TRUE(std::isnan(small.aicc));
    EXPECT_TRUE(std::isfinite(small.aic) && std::isfinite(small.bic) && std::isfinite(small.sabic) &&
                std::isfinite(small.caic));
  }
  EXPECT_TRUE(std::isfinite(fitstats::information_criteria(ll, 10, 12).aicc));
}
