/*
 * Checks how non-finite or otherwise flagged values are located and named in error messages. Each
 * array is split evenly over the units, and its label's placeholder takes the position within the
 * unit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "lib/finite.hpp"

using namespace ortavel_core;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(FiniteUnits, NamesTheFirstUnitWithANonFiniteEntry) {
  // Six thresholds over three units make two each, so the -inf at index 3 is item 1, threshold 1.
  const std::vector<double> slope = {1.0, 1.2, kNan}, cat = {1.0, -1.0, 0.5, -kInf, kInf, kInf};
  // units in index order, within a unit the arrays in the order given
  EXPECT_EQ(first_nonfinite(3, {{slope, "slope"}, {cat, "threshold {}"}}), " (item 1: threshold 1 -inf)");
  EXPECT_EQ(first_nonfinite(3, {{cat, "threshold {}"}, {slope, "slope"}}), " (item 1: threshold 1 -inf)");
  const std::vector<double> later = {1.0, 1.0, kNan};
  EXPECT_EQ(first_nonfinite(3, {{later, "slope"}, {cat, "threshold {}"}}), " (item 1: threshold 1 -inf)");
  EXPECT_EQ(first_nonfinite(3, {{slope, "slope"}}), " (item 2: slope nan)");
  // The mask admits unit 0 alone, whose entries are all finite, so nothing is reported.
  EXPECT_EQ(first_nonfinite(3, {{slope, "slope"}, {cat, "threshold {}"}}, std::vector<std::uint8_t>{1, 0, 0}), "");
  EXPECT_EQ(first_nonfinite(2, {{std::vector<double>{0.0, kInf}, "value"}}, {}, "measure"), " (measure 1: value inf)");
  EXPECT_EQ(first_nonfinite(0, {{slope, "slope"}}), "");
  EXPECT_EQ(nonfinite_scalar("tau", -kInf), " (tau -inf)");
  EXPECT_EQ(nonfinite_scalar("tau", 0.5), "");
  const std::vector<double> alpha = {0.0, 0.0}, b = {0.0, 0.0}, zeta = {0.0, 0.0, kNan, 0.0};
  // Four zeta values over two items: index 2 is item 1, position 0, and the suffix goes between
  // name and position.
  EXPECT_EQ(bank_nonfinite(alpha, b, zeta, 2, nullptr, "_new"), " (item 1: zeta_new 0 nan)");
  const double tau = kNan;
  EXPECT_EQ(bank_nonfinite(alpha, b, {}, 1, &tau), " (tau nan)");
}

TEST(FiniteUnits, RefusalsKeepTheMessageAndAppendTheUnit) {
  const std::vector<double> a = {1.0, -0.5, 2.0}, tiny = {1e-300};
  EXPECT_TRUE(check_finite_units("a must be finite", 3, {{a, "a"}}).ok());
  // Written as !(v > 0.0) the predicate flags NaN too, which v <= 0.0 would let through.
  const Status s = check_flagged_units("a must be positive", 3, {{a, "a"}}, [](double v) { return !(v > 0.0); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "a must be positive (item 1: a -0.5)");
  EXPECT_EQ(first_flagged(1, {{tiny, "a"}}, [](double v) { return v < 1e-10; }), " (item 0: a 1e-300)");
}
