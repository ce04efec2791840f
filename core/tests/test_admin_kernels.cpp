/*
 * Checks small numeric and encoding helpers against closed forms, exact bytes and limiting cases.
 * The tests share no state and can run in any order. Exact comparison is used where the result
 * must not carry rounding error, and a tolerance where two routes to the same number may round
 * differently.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "admin/exposure.hpp"
#include "sampling/sampling_design.hpp"
#include "security/security.hpp"

namespace ex = ortavel_core::exposure;
namespace sd = ortavel_core::sampling_design;
namespace sec = ortavel_core::security;

TEST(AdminKernels, LcgSeedingAndNormalBound) {
  // Seed 0 must be replaced by state 1.
  ex::Lcg zero(0);
  EXPECT_EQ(zero.state, 1u);
  ex::Lcg a(42), b(42);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.uniform(), b.uniform());
  // The first uniform is floored at 1e-12, so no deviate exceeds sqrt(-2 ln 1e-12).
  ex::Lcg g(9);
  // The bound is about 7.43.
  for (int i = 0; i < 10000; ++i) EXPECT_LE(std::fabs(g.normal()), std::sqrt(-2.0 * std::log(1e-12)));
}

TEST(AdminKernels, KlPointwiseStableAndZeroAtCentre) {
  EXPECT_EQ(ex::kl_pointwise(1.3, 0.2, 0.15, 0.7, 0.7), 0.0);
  EXPECT_EQ(ex::kl_pointwise(1.0, 0.0, 0.0, 0.4, 0.4), 0.0);
  // A logistic at 400 rounds to 1 in double precision, so a plain log(1 - P) would give -inf here.
  for (double t : {-400.0, 400.0}) {
    const double v = ex::kl_pointwise(1.0, 0.0, 0.0, t, -t);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_GT(v, 0.0);
  }
  EXPECT_TRUE(std::isfinite(ex::log_p_3pl(0.0, -700.0)));
  EXPECT_TRUE(std::isfinite(ex::log_q_3pl(0.0, 700.0)));
}

TEST(AdminKernels, InformationFormsAgree) {
  for (double c : {0.0, 0.2}) {
    for (double t : {-2.0, 0.0, 1.5}) {
      EXPECT_NEAR(ex::info_direct(1.4, 0.3, c, t), ex::info_log(1.4, 0.3, c, t), 1e-12);
    }
  }
}

TEST(AdminKernels, InterimEapClampAndPrior) {
  std::vector<double> grid, lp, work;
  ex::interim_grid(9, grid, lp);
  EXPECT_EQ(grid.front(), -4.0);
  EXPECT_EQ(grid.back(), 4.0);
  const std::vector<double> a{1.0}, b{0.0}, c{0.0};
  // With no responses the estimate is the prior mean, which is 0 on a grid symmetric about 0.
  EXPECT_NEAR(ex::eap_interim(a, b, c, {}, grid, lp, work), 0.0, 1e-15);
  // A fractional 0.7 must give exactly the estimate that 1.0 gives.
  const std::vector<ex::Record> soft{{0, 0.7}}, hard{{0, 1.0}};
  EXPECT_EQ(ex::eap_interim(a, b, c, soft, grid, lp, work), ex::eap_interim(a, b, c, hard, grid, lp, work));
}

TEST(AdminKernels, EncodingPrimitives) {
  std::vector<std::uint8_t> buf;
  sd::put_text(buf, "abc");
  // The length 3 comes first in eight bytes, most significant byte first, then the characters.
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'}));
  buf.clear();
  sd::put_real(buf, 0.95);
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{0x3F, 0xEE, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66}));
  buf.clear();
  sd::put_text(buf, "");
  EXPECT_EQ(buf, std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(sd::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(AdminKernels, BinomialTail) {
  // At least 0 successes is certain, and 6 out of 5 is impossible; both ends must be exact.
  EXPECT_EQ(sec::binom_sf_ge(5, 0, 0.3), 1.0);
  EXPECT_EQ(sec::binom_sf_ge(5, 6, 0.3), 0.0);
  EXPECT_EQ(sec::binom_sf_ge(5, 2, 0.0), 0.0);
  EXPECT_EQ(sec::binom_sf_ge(5, 2, 1.0), 1.0);
  // P(Bin(4, 0.5) >= 3) = 5/16.
  EXPECT_NEAR(sec::binom_sf_ge(4, 3, 0.5), 5.0 / 16.0, 1e-15);
  EXPECT_NEAR(sec::pois_window(0, 2, 1.5), std::exp(-1.5) * (1.0 + 1.5 + 1.125), 1e-14);
  // A window whose lower end lies above its upper end is empty, and a rate of 0 puts the whole
  // mass on 0.
  EXPECT_EQ(sec::pois_window(3, 2, 1.0), 0.0);
  EXPECT_EQ(sec::pois_window(0, 4, 0.0), 1.0);
}
