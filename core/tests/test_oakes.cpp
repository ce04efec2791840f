/*
 * Checks three parts of the standard error calculation: inverting the information matrix, mapping
 * item parameters to one flat vector, and the order in which the main routine rejects its input.
 * ParamVec::of derives a layout from the model type, and pack, unpack and labels must agree on it,
 * because a row of the matrix is identified only by its position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "marginal/oakes.hpp"

using namespace ortavel_core;
using namespace ortavel_core::oakes;

TEST(OakesInverse, PivotsSingularAndEmpty) {
  // A zero leading entry forces a row swap; A x inverse must be the identity.
  const std::vector<double> a{0.0, 2.0, 1.0, 1.0, 1.0, 0.0, 3.0, 0.0, 4.0};
  auto inv = invert_information(a, 3);
  ASSERT_TRUE(inv);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      double s = 0.0;
      for (std::size_t m = 0; m < 3; ++m) s += a[i * 3 + m] * (*inv)[m * 3 + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14);
    }

  const std::string singular = "observed information is singular; SEs unavailable";
  // The second row is twice the first, so elimination leaves a second pivot of exactly zero.
  auto rank_one = invert_information({1.0, 2.0, 2.0, 4.0}, 2);
  ASSERT_FALSE(rank_one);
  EXPECT_EQ(rank_one.failure().message, singular);
  // A pivot of 9e-13 is refused while 1e-12, a few lines below, is accepted.
  auto tiny = invert_information({9e-13, 0.0, 0.0, 1.0}, 2);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.failure().message, singular);
  EXPECT_TRUE(invert_information({1e-12, 0.0, 0.0, 1.0}, 2));

  // A NaN pivot is not "below" the threshold: the inverse is computed (and holds NaN).
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto with_nan = invert_information({nan, 0.0, 0.0, 1.0}, 2);
  ASSERT_TRUE(with_nan);
  EXPECT_TRUE(std::isnan((*with_nan)[0]));

  // A model with no free parameters is a success with an empty inverse, not a singular matrix.
  auto empty = invert_information({}, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(OakesLayout, PackUnpackAndLabels) {
  struct Case {
    ModelType model;
    std::size_t size;
    std::vector<std::string> labels;
  };
  // Entries are grouped by item, as alpha, b, then the zetas, with the single tau last. With two
  // items and two dimensions KVDRM has 2 * (1 + 2) + 1 = 7 entries and KVD2PLM has 2 * (2 + 2) + 1
  // = 9.
  const std::vector<Case> cases{
      {ModelType::MIRT, 4, {"alpha:0", "b:0", "alpha:1", "b:1"}},
      {ModelType::KVDRM, 7, {"b:0", "zeta:0:0", "zeta:0:1", "b:1", "zeta:1:0", "zeta:1:1", "tau"}},
      {ModelType::BIFAC2PLM, 8, {"alpha:0", "b:0", "zeta:0:0", "zeta:0:1", "alpha:1", "b:1", "zeta:1:0", "zeta:1:1"}},
      {ModelType::KVD2PLM, 9,
       {"alpha:0", "b:0", "zeta:0:0", "zeta:0:1", "alpha:1", "b:1", "zeta:1:0", "zeta:1:1", "tau"}},
  };
  const std::vector<double> alpha{0.1, 0.2}, b{-1.0, 1.0}, zeta{0.3, 0.4, 0.5, 0.6};
  for (const Case& c : cases) {
    const ParamVec layout = ParamVec::of(c.model, 2, 2);
    EXPECT_EQ(layout.size(), c.size);
    EXPECT_EQ(ParamVec::labels(layout), c.labels);
    const std::vector<double> p = ParamVec::pack(layout, alpha, b, zeta, 0.7);
    ASSERT_EQ(p.size(), c.size);
    const ParamVec::Unpacked u = ParamVec::unpack(layout, p);
    EXPECT_EQ(u.b, b);
    // Blocks the model does not estimate are dropped by pack, so unpack returns fixed defaults,
    // not the values passed in: 0 for alpha and zeta, -30 for tau.
    EXPECT_EQ(u.alpha, layout.free_alpha ? alpha : std::vector<double>(2, 0.0));
    EXPECT_EQ(u.zeta, layout.has_zeta ? zeta : std::vector<double>(4, 0.0));
    EXPECT_EQ(u.tau, layout.has_tau ? 0.7 : -30.0);
  }
}

TEST(OakesChecks, StepThenZeroInflationThenValidation) {
  // Every other input is invalid too (empty data for two persons): the first two checks come first.
  const ModelSpec spec{2, 1, 1, 1, 1e-3, ModelType::MIRT};
  marginal::EmConfig config;
  config.zero_inflation = true;
  // config is captured by reference, so clearing zero_inflation below changes the next call.
  auto run = [&](double h) {
    return observed_information_oakes({}, {}, {}, spec, marginal::PopulationSpec::single(), 0.0, 0.0, h, config,
                                      PenaltySpec{}, {}, {}, {}, {}, {});
  };
  EXPECT_EQ(run(0.0).failure().message, "Oakes finite-difference step h must be positive and finite");
  EXPECT_EQ(run(1e-5).failure().message, "Oakes SEs with the zero-inflated mixture are not supported yet");
  config.zero_inflation = false;
  EXPECT_EQ(run(1e-5).failure().message, "y and observed must both have length n_persons * n_items");
}
