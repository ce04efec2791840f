/*
 * Checks the parameter checks, sign convention and run report that the polytomous item models
 * share. The two validators are compared through their exact error text, so both the wording and
 * the order of their checks are fixed here. The reflection test works on vectors changed in place,
 * and the report test turns hand-built EM summaries into fit fields. The tests share only the two
 * constants below, so they can run in any order.
 */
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
    // An empty message stands for acceptance, so a row that expects a rejection must spell out the
    // full text.
    std::string message;  // empty: accepted
  };
  const std::string kMatch = "slope/cat_params must match n_items and n_cat";
  const std::string kFinite = "slope/cat_params must be finite";
  const std::string kOrder = "GRM thresholds must be strictly decreasing within each item";
  // Category parameters lie item after item, n_cat - 1 for each: with n_cat 3, {2.0, 1.0, 0.5,
  // 0.7} gives item 1 the pair 0.5, 0.7, which rises. The last row has no slopes for its 2 items
  // and still expects the size message, so the product must be checked for overflow before lengths
  // are compared.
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
      // ASSERT leaves the test here, so error() is not read from an accepted status.
      ASSERT_FALSE(s.ok()) << c.message;
      EXPECT_EQ(s.error(), c.message);
    }
  }
}

TEST(PolyItems, ValidateObservedCategories) {
  const vector<std::size_t> y = {1, 7, 0};
  // A plain bool array, because std::vector<bool> is packed and cannot back a span of bool. The
  // false entry hides the 7, the one category not below 5.
  const bool hide[] = {true, false, true};
  EXPECT_EQ(validate_observed_categories(y, std::nullopt, 5).error(), "observed response categories must be < n_cat");
  EXPECT_TRUE(validate_observed_categories(y, std::span<const bool>(hide), 5).ok());
  EXPECT_TRUE(validate_observed_categories({}, std::nullopt, 2).ok());
}

// The slope largest in absolute value must end up positive; if it is negative, slopes and means
// all change sign and the call returns true. In {0.5, -3.0} the -3.0 decides, so both vectors
// flip.
TEST(PolyItems, CanonicalizeSlopeReflection) {
  vector<double> tie = {-2.0, 1.5, 2.0};
  vector<double> none;
  EXPECT_FALSE(canonicalize_slope_reflection(tie, none));  // the last of the tied items decides
  EXPECT_EQ(tie, (vector<double>{-2.0, 1.5, 2.0}));
  vector<double> s = {0.5, -3.0}, mu = {0.0, 0.4, -1.0};
  EXPECT_TRUE(canonicalize_slope_reflection(s, mu));
  EXPECT_EQ(s, (vector<double>{-0.5, 3.0}));
  // -0.0 compares equal to 0.0, so the sign of the zero mean is not tested.
  EXPECT_EQ(mu, (vector<double>{-0.0, -0.4, 1.0}));
  vector<double> last_tie = {2.0, -2.0};
  EXPECT_TRUE(canonicalize_slope_reflection(last_tie, none));
  vector<double> empty;
  EXPECT_FALSE(canonicalize_slope_reflection(empty, none));
}

TEST(PolyItems, ReportRun) {
  struct Case {
    em::End end;
    // Read for End::Fell: a finite drop is reported as non_monotone, a NaN as non_finite.
    double fall;
    std::string going_on, reason;
  };
  const Case cases[] = {
      {em::End::Converged, 0.0, "", "tolerance"},
      {em::End::MaxIter, 0.0, "", "max_iter"},
      {em::End::MaxIter, 0.0, "gain still to come", "max_iter (gain still to come)"},
      {em::End::Fell, -0.5, "", "non_monotone"},
      {em::End::Fell, kNan, "", "non_finite"},
  };
  for (const Case& c : cases) {
    em::Summary run;
    run.trace = {-1023.0, -1022.5};
    run.n_iter = 1;
    run.end = c.end;
    run.converged = c.end == em::End::Converged;
    run.fall = c.fall;
    run.going_on = c.going_on;
    PolyUnidimFit fit;
    // The summary is moved from, so the expectations below read the case and not run.
    report_run(fit, std::move(run), 1e-6);
    EXPECT_EQ(fit.termination_reason, c.reason);
    EXPECT_EQ(fit.converged, c.end == em::End::Converged);
    EXPECT_EQ(fit.n_iter, 1u);
    EXPECT_EQ(fit.loglik, -1022.5);
    EXPECT_EQ(fit.final_delta, 0.5);
    // The tolerance is scaled by one plus the size of the previous log-likelihood: 1 + 1023 =
    // 1024. The final value would give 1023.5.
    EXPECT_EQ(fit.stopping_tolerance, 1e-6 * 1024.0);
  }
  // A trace with one entry has no earlier value to subtract or scale by, so both the change and
  // the tolerance are infinite.
  em::Summary start;
  start.trace = {-5.0};
  PolyUnidimFit fit;
  report_run(fit, std::move(start), 1e-6);
  EXPECT_EQ(fit.final_delta, kInf);
  EXPECT_EQ(fit.stopping_tolerance, kInf);
}
