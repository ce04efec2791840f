#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "poly/fit.hpp"
#include "poly/items.hpp"

using namespace ortavel_core;
using namespace ortavel_core::poly;
using std::vector;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(PolyItems, ValidateItemParameters) {
  struct Case {
    vector<double> slope, cat;
    std::size_t n_items, n_cat;
    PolyModel model;
    std::string message;  // empty: accepted
  };
  const std::string kMatch = "slope/cat_params must match n_items and n_cat";
  const std::string kFinite = "slope/cat_params must be finite";
  const std::string kOrder = "GRM thresholds must be strictly decreasing within each item";
  const Case cases[] = {
      {{1.0}, {1.0, 1.0}, 1, 3, PolyModel::Grm, kOrder},
      {{1.0}, {1.0, 1.0}, 1, 3, PolyModel::Gpcm, ""},
      {{1.0, 1.0}, {2.0, 1.0, 0.5, 0.7}, 2, 3, PolyModel::Grm, kOrder},  // second item increases
      {{-3.0, 0.0}, {2.0, 1.0, 0.5, 0.4}, 2, 3, PolyModel::Grm, ""},     // any slope sign or size
      {{kNan}, {1.0, 0.0}, 1, 3, PolyModel::Gpcm, kFinite + " (item 0: slope nan)"},
      {{1.0}, {kInf, 0.0}, 1, 3, PolyModel::Grm, kFinite + " (item 0: threshold 0 inf)"},
      // the first item with a non-finite entry is named, its slope before its category parameters
      {{1.0, kNan}, {1.0, 0.0, 2.0, -kInf}, 2, 3, PolyModel::Gpcm, kFinite + " (item 1: slope nan)"},
      {{1.0, kNan}, {1.0, -kInf, 2.0, 1.0}, 2, 3, PolyModel::Grm, kFinite + " (item 0: threshold 1 -inf)"},
      {{1.0, 1.0}, {1.0, 0.0, 2.0, kNan}, 2, 3, PolyModel::Gpcm, kFinite + " (item 1: intercept 1 nan)"},
      {{1.0, 1.0, 1.0}, {1, 0, 1, 0, 1}, 3, 3, PolyModel::Grm, kMatch},
      {{kNan, 1.0}, {kNan}, 2, 3, PolyModel::Grm, kMatch},  // lengths before finiteness
      {{1.0}, {}, 1, 1, PolyModel::Grm, "n_cat must be >= 2"},
      {{}, {}, 2, std::numeric_limits<std::size_t>::max(), PolyModel::Gpcm,
       "n_items * (n_cat - 1) exceeds the category-parameter buffer size"},
  };
  for (const Case& c : cases) {
    const Status s = validate_poly_item_parameters(c.slope, c.cat, c.n_items, c.n_cat, c.model);
    if (c.message.empty()) {
      EXPECT_TRUE(s.ok()) << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.message;
      EXPECT_EQ(s.error(), c.message);
    }
  }
}

TEST(PolyItems, ValidateObservedCategories) {
  const vector<std::size_t> y = {1, 7, 0};
  const bool hide[] = {true, false, true};
  EXPECT_EQ(validate_observed_categories(y, std::nullopt, 5).error(), "observed response categories must be < n_cat");
  EXPECT_TRUE(validate_observed_categories(y, std::span<const bool>(hide), 5).ok());
  EXPECT_TRUE(validate_observed_categories({}, std::nullopt, 2).ok());
}

TEST(PolyItems, CanonicalizeSlopeReflection) {
  vector<double> tie = {-2.0, 1.5, 2.0};
  vector<double> none;
  EXPECT_FALSE(canonicalize_slope_reflection(tie, none));  // the last of the tied items decides
  EXPECT_EQ(tie, (vector<double>{-2.0, 1.5, 2.0}));
  vector<double> s = {0.5, -3.0}, mu = {0.0, 0.4, -1.0};
  EXPECT_TRUE(canonicalize_slope_reflection(s, mu));
  EXPECT_EQ(s, (vector<double>{-0.5, 3.0}));
  EXPECT_EQ(mu, (vector<double>{-0.0, -0.4, 1.0}));
  vector<double> last_tie = {2.0, -2.0};
  EXPECT_TRUE(canonicalize_slope_reflection(last_tie, none));
  vector<double> empty;
  EXPECT_FALSE(canonicalize_slope_reflection(empty, none));
}

TEST(PolyItems, CheckedEmDelta) {
  EXPECT_EQ(checked_em_delta(kNan, false, 0.0, 1e-6, 0).error(), "non-finite observed-data log-likelihood at iteration 0");
  EXPECT_EQ(checked_em_delta(-kInf, true, -10.0, 1e-6, 4).error(),
            "non-finite observed-data log-likelihood at iteration 4");
  EXPECT_FALSE(checked_em_delta(-5.0, false, 0.0, 1e-6, 0).value().has_value());
  // Guard (|L_prev| + 1) 2^-47 at L_prev = -1023: 1024 * 2^-47 = 2^-37.
  const double guard = std::ldexp(1.0, -37);
  EXPECT_EQ(checked_em_delta(-1023.0 - 0.5, true, -1023.0, 1e-6, 3).error(),
            "EM observed-data log-likelihood decreased at iteration 3: delta=-5.000000e-1, "
            "monotonic_tolerance=7.275958e-12");
  const auto within = checked_em_delta(-1023.0 - guard / 2, true, -1023.0, 1e-6, 3).value();
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(within->second, 1e-6 * 1024.0);
  EXPECT_LT(within->first, 0.0);
}

TEST(PolyItems, RecordMultigroupEmStatus) {
  using K = MultigroupEmStatus::Kind;
  struct Case {
    MultigroupEmStatus status;
    bool stops, appends;
    std::string reason;
    bool converged;
    double delta, tol;
  };
  const Case cases[] = {
      {{K::First}, false, true, "max_iter", false, kInf, kInf},
      {{K::Continue, 0.5, 0.1}, false, true, "max_iter", false, 0.5, 0.1},
      {{K::Converged, 0.01, 0.1}, true, true, "tolerance", true, 0.01, 0.1},
      {{K::NonFinite}, true, false, "non_finite", false, kInf, kInf},
      {{K::NonMonotone}, true, true, "non_monotone", false, kInf, kInf},
  };
  for (const Case& c : cases) {
    vector<double> trace = {-10.0};
    bool converged = false;
    std::string reason = "max_iter";
    double delta = kInf, tol = kInf;
    EXPECT_EQ(record_multigroup_em_status(c.status, trace, converged, reason, delta, tol, -9.0), c.stops);
    EXPECT_EQ(trace.size(), c.appends ? 2u : 1u);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(converged, c.converged);
    EXPECT_EQ(delta, c.delta);
    EXPECT_EQ(tol, c.tol);
  }
  const vector<double> trace = {-100.0};
  EXPECT_EQ(classify_em_step(kNan, {}, 1e-6).kind, K::NonFinite);
  EXPECT_EQ(classify_em_step(-5.0, {}, 1e-6).kind, K::First);
  EXPECT_EQ(classify_em_step(-100.5, trace, 1e-6).kind, K::NonMonotone);
  EXPECT_EQ(classify_em_step(-99.0, trace, 1e-6).kind, K::Continue);
  EXPECT_EQ(classify_em_step(-100.0 + 1e-5, trace, 1e-6).kind, K::Converged);
}
