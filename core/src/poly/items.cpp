/*
 * Checks polytomous item parameters and responses, reshapes and orients fitted parameters, and
 * evaluates one item's category log-probabilities. The validators return at the first failure, so
 * their order decides which message a caller sees. After a fit, fit_poly_multigroup calls
 * split_items, then canonicalize_slope_reflection on the resulting slopes, and negates its group
 * means when that returns true.
 */
#include "poly/items.hpp"

#include <cmath>
#include <limits>

#include "lib/finite.hpp"
#include "lib/interrupt.hpp"
#include "poly_kernels.hpp"

namespace ortavel_core::poly {

std::string_view category_parameter_name(PolyModel model) {
  return model == PolyModel::Grm ? "threshold {}" : "intercept {}";
}

Status validate_poly_item_parameters(std::span<const double> slope, std::span<const double> cat_params,
                                     std::size_t n_items, std::size_t n_cat, PolyModel model) {
  if (n_cat < 2) return fail("n_cat must be >= 2");
  const std::size_t m = n_cat - 1;
  // Dividing first keeps n_items * m from wrapping, so the size comparison below sees the true
  // product; the zero test avoids dividing by zero.
  if (n_items != 0 && m > std::numeric_limits<std::size_t>::max() / n_items) {
    return fail("n_items * (n_cat - 1) exceeds the category-parameter buffer size");
  }
  if (slope.size() != n_items || cat_params.size() != n_items * m) {
    return fail("slope/cat_params must match n_items and n_cat");
  }
  OV_CHECK(check_finite_units("slope/cat_params must be finite", n_items,
                              {{slope, "slope"}, {cat_params, category_parameter_name(model)}}));
  unsigned tick = 0;
  const unsigned period = interrupt_period(m);
  if (model == PolyModel::Grm) {
    for (std::size_t j = 0; j < n_items; ++j) {
      check_interrupt_every(tick, period);
      const double* d = cat_params.data() + j * m;
      for (std::size_t k = 1; k < m; ++k) {
        // Equal neighbours fail too: {1.0, 0.2, 0.2} is refused at k = 2. A NaN would slip through
        // this comparison, so the finiteness check has to come first. With n_cat = 2 there is one
        // threshold and nothing to compare.
        if (d[k - 1] <= d[k]) return fail("GRM thresholds must be strictly decreasing within each item");
      }
    }
  }
  return {};
}

Status validate_observed_categories(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                    std::size_t n_cat) {
  unsigned tick = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    check_interrupt_every(tick, interrupt_period(1));
    // A masked-out cell may hold any value, since it is skipped before its category is read.
    if (observed && !(*observed)[i]) continue;
    if (y[i] >= n_cat) return fail("observed response categories must be < n_cat");
  }
  return {};
}

void split_items(const std::vector<std::vector<double>>& items, std::vector<double>& slope,
                 std::vector<std::vector<double>>& cat_params) {
  slope.clear();
  cat_params.clear();
  slope.reserve(items.size());
  cat_params.reserve(items.size());
  unsigned tick = 0;
  for (const std::vector<double>& item : items) {
    check_interrupt_every(tick, interrupt_period(16));
    // Each item must hold at least its slope, as item[0] is read unchecked.
    slope.push_back(item[0]);
    cat_params.emplace_back(item.begin() + 1, item.end());
  }
}

bool canonicalize_slope_reflection(std::span<double> slope, std::span<double> flip) {
  if (slope.empty()) return false;
  std::size_t best = 0;
  double best_abs = -1.0;
  for (std::size_t j = 0; j < slope.size(); ++j) {
    const double v = std::fabs(slope[j]);
    // The negated test lets a later tie win: {1.5, -1.5} picks index 1 and becomes {-1.5, 1.5}. A
    // NaN would also win, so the multigroup fit zeroes left-out slopes before calling.
    if (!(v < best_abs)) {
      best_abs = v;
      best = j;
    }
  }
  if (slope[best] >= 0.0) return false;
  for (double& v : slope) v = -v;
  for (double& v : flip) v = -v;
  return true;
}

void item_logprobs_into(PolyModel model, std::span<const double> params, double base, std::span<double> out,
                        std::span<double> intercepts, std::span<const double> scores) {
  if (model == PolyModel::Grm) {
    grm_logprobs_into(params, base, out);
    return;
  }
  const std::size_t k_cat = params.size() + 1;
  intercepts[0] = 0.0;
  for (std::size_t k = 1; k < k_cat; ++k) intercepts[k] = params[k - 1];
  // Cutting both spans to k_cat lets callers pass larger reusable buffers.
  gpcm_logprobs_into(scores.first(k_cat), intercepts.first(k_cat), base, out);
}

}  // namespace ortavel_core::poly
