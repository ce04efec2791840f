/*
 * Evaluates a bank of polytomous items over a grid of theta points, giving either an information
 * table or category probabilities with expected scores. Both table functions check sizes and
 * parameters before allocating output, then walk points in the outer loop and items in the inner
 * one. Item j uses slope[j] and the n_cat - 1 category parameters starting at j * (n_cat - 1). The
 * per-cell work goes through item_logprobs_into, with one ItemScratch shared by the whole call, so
 * the cells are computed one after another.
 */
#include "poly/information.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "poly/em_common.hpp"
#include "poly/items.hpp"

namespace ortavel_core::poly {

namespace {

// Per-call buffers for the category kernels (K <= 64 in every fit; larger banks grow the vectors).
struct ItemScratch {
  // scores is filled once with 0, 1, ..., k - 1 and is not written again here. The scratch must be
  // built for the item's own category count, since intercepts and scores are handed on at their
  // full length.
  std::vector<double> logp, intercepts, scores;
  explicit ItemScratch(std::size_t k) : logp(k), intercepts(k), scores(k) {
    for (std::size_t c = 0; c < k; ++c) scores[c] = static_cast<double>(c);
  }
};

// Expects s to hold cat_params.size() + 1 categories. Partial credit takes the variance of the
// category score; the graded model sums over categories the squared derivative of each probability
// divided by that probability.
double item_information(std::span<const double> cat_params, PolyModel model, double theta, double slope,
                        ItemScratch& s) {
  const std::size_t k_cat = cat_params.size() + 1;
  const double eta = slope * theta;
  const std::span<double> logp(s.logp.data(), k_cat);
  item_logprobs_into(model, cat_params, eta, logp, s.intercepts, s.scores);
  // The mean needs its own pass before the deviations can be formed. With three equally likely
  // categories the mean is 1 and the variance 2/3, so a slope of 2 gives 4 * 2/3 = 8/3.
  if (model == PolyModel::Gpcm) {
    double mean = 0.0;
    for (std::size_t k = 0; k < k_cat; ++k) mean += static_cast<double>(k) * std::exp(logp[k]);
    double var = 0.0;
    for (std::size_t k = 0; k < k_cat; ++k) {
      const double dev = static_cast<double>(k) - mean;
      var += std::exp(logp[k]) * dev * dev;
    }
    return slope * slope * var;
  }
  // W_0 = W_K = 0; W_k = s_k (1 - s_k) at the k-th boundary.
  auto boundary = [&](std::size_t k) -> double {
    // The outer boundaries have no threshold: k = 0 would index before cat_params and k = k_cat
    // one past its end.
    if (k == 0 || k == k_cat) return 0.0;
    const double sk = 1.0 / (1.0 + std::exp(-(eta + cat_params[k - 1])));
    return sk * (1.0 - sk);
  };
  double sum = 0.0;
  // Each upper boundary becomes the next category's lower one, so no boundary is computed twice.
  // For two categories with eta plus threshold equal to 0, W runs 0, 0.25, 0 and both
  // probabilities are 0.5, giving 2 * 0.0625 / 0.5 = 0.25.
  double w_lo = boundary(0);
  for (std::size_t k = 0; k < k_cat; ++k) {
    const double w_hi = boundary(k + 1);
    const double diff = w_lo - w_hi;
    // The floor keeps a probability that underflowed to 0 from dividing 0 by 0, which would turn
    // the whole sum into NaN.
    sum += diff * diff / std::max(std::exp(logp[k]), 1e-300);
    w_lo = w_hi;
  }
  return slope * slope * sum;
}

}  // namespace

// Allocates a scratch on every call; loops over many cells should share one, as the table function
// does.
double poly_item_information(std::span<const double> cat_params, PolyModel model, double theta, double slope) {
  ItemScratch s(cat_params.size() + 1);
  return item_information(cat_params, model, theta, slope, s);
}

Result<std::vector<double>> poly_information_curves(std::span<const double> theta, std::span<const double> slope,
                                                    std::span<const double> cat_params, std::size_t n_items,
                                                    std::size_t n_cat, PolyModel model) {
  if (n_cat < 2) return fail("n_cat must be >= 2");
  if (n_items == 0) return fail("need at least one item");
  if (theta.empty()) return fail("theta must be non-empty");
  // Dividing the maximum avoids a product that could itself wrap. It relies on n_items having been
  // found nonzero above.
  if (theta.size() > std::numeric_limits<std::size_t>::max() / n_items) return fail("output size overflows");
  // Points and items are both the caller's: neither bounds the points x items table.
  OV_CHECK(check_cell_budget(kTableCellBudget, "polytomous information tables of {} points x {} items",
                             theta.size(), n_items));
  OV_CHECK(validate_poly_item_parameters(slope, cat_params, n_items, n_cat, model));
  for (double t : theta)
    if (!std::isfinite(t)) return fail("theta must be finite");
  const std::size_t m = n_cat - 1;
  std::vector<double> out = filled_checked(theta.size() * n_items, 0.0);
  ItemScratch s(n_cat);
  unsigned tick = 0;
  const unsigned period = interrupt_period(8 * n_cat);
  for (std::size_t t = 0; t < theta.size(); ++t) {
    for (std::size_t j = 0; j < n_items; ++j) {
      check_interrupt_every(tick, period);
      out[t * n_items + j] = item_information(cat_params.subspan(j * m, m), model, theta[t], slope[j], s);
    }
  }
  return out;
}

Result<PolyPredictions> polytomous_predictions(std::span<const double> theta, std::span<const double> slope,
                                               std::span<const double> cat_params, std::size_t n_items,
                                               std::size_t n_cat, PolyModel model) {
  if (theta.empty()) return fail("theta must be a non-empty finite vector");
  if (n_items == 0 || n_cat < 2) return fail("n_items must be positive and n_cat must be at least 2");
  if (n_cat > detail::kMaxCategories) return fail(format("n_cat must be in 2..={}", detail::kMaxCategories));
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (theta.size() > kMax / n_items) return fail("theta count * n_items exceeds the prediction buffer size");
  const std::size_t n_pred = theta.size() * n_items;
  // n_pred is known not to have wrapped by now, so the same division test can guard the second
  // product.
  if (n_pred > kMax / n_cat) return fail("prediction cells * n_cat exceeds the probability buffer size");
  const std::size_t n_cells = n_pred * n_cat;
  // Tested before either output is resized. The limit itself is allowed: 10,000 points x 500 items
  // x 4 categories is exactly 20,000,000 cells and passes.
  if (n_cells > kMaxPredictionCells) {
    return fail(format("polytomous prediction grid of {} cells exceeds the 20,000,000 prediction-cell limit", n_cells));
  }
  for (double t : theta)
    if (!std::isfinite(t)) return fail("theta must be a non-empty finite vector");
  OV_CHECK(validate_poly_item_parameters(slope, cat_params, n_items, n_cat, model));
  const std::size_t m = n_cat - 1;
  PolyPredictions out;
  out.probabilities.resize(n_cells);
  out.expected.resize(n_pred);
  ItemScratch s(n_cat);
  unsigned tick = 0;
  const unsigned period = interrupt_period(8 * n_cat);
  for (std::size_t t = 0; t < theta.size(); ++t) {
    for (std::size_t j = 0; j < n_items; ++j) {
      check_interrupt_every(tick, period);
      const std::size_t cell = t * n_items + j;
      // p is a window onto the output, so the log-probabilities are written there first and need
      // no buffer of their own.
      const std::span<double> p(out.probabilities.data() + cell * n_cat, n_cat);
      item_logprobs_into(model, cat_params.subspan(j * m, m), slope[j] * theta[t], p, s.intercepts, s.scores);
      double e = 0.0;
      for (std::size_t k = 0; k < n_cat; ++k) {
        // Exponentiate before adding to e, which weights by probabilities and not by their logs.
        // Probabilities 0.2, 0.5, 0.3 give an expected score of 0.5 + 0.6 = 1.1.
        p[k] = std::exp(p[k]);
        e += static_cast<double>(k) * p[k];
      }
      out.expected[cell] = e;
    }
  }
  return out;
}

}  // namespace ortavel_core::poly
