/*
 * Computes how accurately and consistently examinees are classified by one or more cuts, at each
 * evaluation point and averaged over weighted points. lee_classification works on summed scores
 * from item probabilities, rudner_classification on a normal error around theta. Each validates
 * its input, normalises the weights and supplies two callbacks, one for category probabilities and
 * one for the true value at a point. assemble drives both through those callbacks and does the
 * shared arithmetic.
 */
#include "classification/irt_classification.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include "lib/checked.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "scoring/lord_wingersky.hpp"

namespace ortavel_core::classification {

namespace {

// The conditional per-cut indices hold cuts x points values each: neither count bounds the other.
Status check_table_budget(std::size_t n_cuts, std::size_t n_points) {
  return check_cell_budget(kTableCellBudget, "classification tables of {} cuts x {} points", n_cuts, n_points);
}

}  // namespace

// Normal distribution function, computed as erfc(-x / sqrt(2)) / 2 with a polynomial
// approximation. At x = 0, t is 1 and the exponent cancels to about 3e-8, so the result is 0.5 to
// roughly seven digits.
double phi(double x) {
  const double h = x / -1.4142135623730951;
  const double t = 1.0 / (0.5 * std::fabs(h) + 1.0);
  const double p =
      t * (1.00002368 +
           t * (0.37409196 +
                t * (0.09678418 +
                     t * (-0.18628806 +
                          t * (0.27886807 + t * (-1.13520398 + t * (1.48851587 + t * (-0.82215223 + t * 0.17087277))))))));
  const double y = t * std::exp((-1.26551223 - h * h) + p);
  // The fit gives erfc of |h| only; the identity erfc(-h) = 2 - erfc(h) covers the other sign.
  const double erfc = h >= 0.0 ? y : 2.0 - y;
  return 0.5 * erfc;
}

// Finiteness is checked before order because comparisons with NaN are false and would let it
// through the ordering test. Equal cuts are refused since they would enclose an empty category.
Status validate_cuts(std::span<const double> cuts) {
  if (cuts.empty()) return fail("at least one cutscore is required");
  unsigned tick = 0;
  for (double c : cuts) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isfinite(c)) return fail("cutscores must be finite");
  }
  // Writing the bound as k + 1 < size, not k < size - 1, avoids unsigned wrap-around on small
  // sizes.
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    if (cuts[k] >= cuts[k + 1]) return fail("cutscores must be strictly increasing");
  }
  return {};
}

// Returns a copy scaled to sum to 1, so {1, 1, 2} becomes {0.25, 0.25, 0.5}; assemble can then use
// plain weighted sums as averages.
Result<std::vector<double>> validate_weights(std::span<const double> weights, std::size_t n_points) {
  if (weights.size() != n_points) return fail("weights length must match the number of evaluation points");
  double sum = 0.0;
  unsigned tick = 0;
  for (double w : weights) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isfinite(w) || w < 0.0) return fail("weights must be finite and non-negative");
    sum += w;
  }
  // Finite weights can still add up to infinity, and dividing by that would turn every weight into
  // zero.
  if (std::isinf(sum)) return fail("weights sum overflows f64");
  if (sum <= 0.0) return fail("weights must not all be zero");
  std::vector<double> out(weights.begin(), weights.end());
  for (double& w : out) w /= sum;
  return out;
}

// pi(i, cuts) must return one more probability than it is given cuts, lowest category first, and w
// must already sum to 1. The per-cut tables are stored cut by cut, so the entry for cut k at point
// i is at k * n + i.
ClassificationIndices assemble(std::size_t n, std::span<const double> cuts, const std::vector<double>& w,
                               const CategoryProbabilities& pi, const std::function<double(std::size_t)>& tau,
                               std::size_t point_cost) {
  const std::size_t k_cuts = cuts.size();
  ClassificationIndices r;
  // Cuts x points values: first touched in checked blocks.
  assign_checked(r.conditional_accuracy, k_cuts * n, 0.0);
  assign_checked(r.conditional_consistency, k_cuts * n, 0.0);
  r.conditional_simultaneous_accuracy.assign(n, 0.0);
  r.conditional_simultaneous_consistency.assign(n, 0.0);
  // A point costs its category probabilities once per cut and once for all cuts: `point_cost` steps.
  const unsigned point_period = interrupt_period(point_cost);
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, point_period);
    const double t = tau(i);
    std::size_t true_cat = 0;
    for (std::size_t k = 0; k < k_cuts; ++k) {
      // A view into cuts is passed, not a copy: lee_classification's callback finds out which cut
      // it was given from the view's address.
      const auto q = pi(i, cuts.subspan(k, 1));
      // A true value equal to the cut belongs to the upper category, the same convention that
      // true_cat follows.
      r.conditional_accuracy[k * n + i] = cuts[k] <= t ? q[1] : q[0];
      // Two independent administrations agree when both land in the same category, hence the sum
      // of squares.
      r.conditional_consistency[k * n + i] = q[0] * q[0] + q[1] * q[1];
      if (cuts[k] <= t) ++true_cat;
    }
    const auto all = pi(i, cuts);
    // Because cuts ascend, the number of cuts at or below t is the index of the true category.
    // With probabilities {0.2, 0.5, 0.3} and t between the two cuts, accuracy is 0.5 and
    // consistency 0.04 + 0.25 + 0.09 = 0.38.
    r.conditional_simultaneous_accuracy[i] = all[true_cat];
    double s = 0.0;
    for (double v : all) s += v * v;
    r.conditional_simultaneous_consistency[i] = s;
  }
  r.per_cut_accuracy.assign(k_cuts, 0.0);
  r.per_cut_consistency.assign(k_cuts, 0.0);
  for (std::size_t k = 0; k < k_cuts; ++k)
    for (std::size_t i = 0; i < n; ++i) {
      check_interrupt_every(tick, 1u << 16);
      r.per_cut_accuracy[k] += w[i] * r.conditional_accuracy[k * n + i];
      r.per_cut_consistency[k] += w[i] * r.conditional_consistency[k * n + i];
    }
  for (std::size_t i = 0; i < n; ++i) {
    r.simultaneous_accuracy += w[i] * r.conditional_simultaneous_accuracy[i];
    r.simultaneous_consistency += w[i] * r.conditional_simultaneous_consistency[i];
  }
  return r;
}

// probs holds one row of n_items per evaluation point, each value the chance of a correct answer.
// The true value of a point is its expected summed score, the sum of its row.
Result<ClassificationIndices> lee_classification(std::span<const double> probs, std::size_t n_points,
                                                 std::size_t n_items, std::span<const double> weights,
                                                 std::span<const double> cutscores) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (n_points == 0 || n_items == 0) return fail("at least one evaluation point and one item are required");
  // Dividing instead of multiplying tests the product without overflowing, and n_points is already
  // known to be nonzero.
  if (n_items > kMax / n_points) return fail("n_points * n_items overflows");
  if (probs.size() != n_points * n_items) return fail("probs length must equal n_points * n_items");
  if (n_items + 1 > kMax / n_points) return fail("summed-score table size overflows");
  OV_CHECK(check_table_budget(cutscores.size(), n_points));
  unsigned tick = 0;
  for (double p : probs) {
    check_interrupt_every(tick, 1u << 16);
    // Both log(p) and log(1 - p) are taken later, so the ends 0 and 1 must be excluded.
    if (!(p > 0.0 && p < 1.0)) return fail("probs must lie strictly inside (0, 1)");
  }
  if (auto s = validate_cuts(cutscores); !s) return std::move(s).failure();
  for (double c : cutscores)
    if (!(c > 0.0 && c <= static_cast<double>(n_items))) return fail("raw cutscores must lie in (0, n_items]");
  // Summed scores are whole numbers, so cuts 2.3 and 2.7 both mean "3 or more" and would leave no
  // score between them.
  for (std::size_t k = 0; k + 1 < cutscores.size(); ++k)
    if (std::ceil(cutscores[k]) >= std::ceil(cutscores[k + 1]))
      return fail("ceil-mapped raw cutscores must be strictly increasing");
  OV_TRY(std::vector<double> w, validate_weights(weights, n_points));
  // A point's categories under all cuts at once: part[i * n_parts + l] = P(score in [bound_l, bound_(l+1))),
  // each summed from the point's scaled score distribution; single cuts join neighbouring parts.
  const std::size_t n_cuts = cutscores.size(), n_parts = n_cuts + 1, width = n_items + 1;
  std::vector<std::size_t> bound(n_parts + 1, 0);
  // For 10 items and cuts 3.5 and 7 the bounds are 0, 4, 7 and 11, so the parts hold scores 0-3,
  // 4-6 and 7-10.
  for (std::size_t k = 0; k < n_cuts; ++k) bound[k + 1] = static_cast<std::size_t>(std::ceil(cutscores[k]));
  bound[n_parts] = width;
  std::vector<double> part = filled_checked(n_points * n_parts, 0.0), tau = filled_checked(n_points, 0.0);
  // Points are the nodes of the recursion, a block of them at a time.
  constexpr std::size_t kBlock = 64;
  std::vector<double> logs(2 * n_items * std::min(n_points, kBlock));
  std::vector<const double*> rows(2 * n_items);
  for (std::size_t first = 0; first < n_points; first += kBlock) {
    const std::size_t nb = std::min(kBlock, n_points - first);
    for (std::size_t j = 0; j < n_items; ++j) {
      check_interrupt_every(tick, interrupt_period(64 * nb));
      // Each item takes two adjacent runs of nb values, wrong-answer logs and then right-answer
      // logs. The stride uses nb, so the final, shorter block is packed tightly and the row
      // pointers have to be set again for every block.
      double* l0 = logs.data() + 2 * j * nb;
      for (std::size_t b = 0; b < nb; ++b) {
        const double p = probs[(first + b) * n_items + j];
        tau[first + b] += p;
        l0[b] = std::log1p(-p);
        l0[nb + b] = std::log(p);
      }
      rows[2 * j] = l0;
      rows[2 * j + 1] = l0 + nb;
    }
    const scoring::ScoreDistribution dist = scoring::summed_score_distribution(rows, n_items, 2, nb);
    for (std::size_t b = 0; b < nb; ++b) {
      check_interrupt_every(tick, interrupt_period(8 * width));
      for (std::size_t l = 0; l < n_parts; ++l) {
        // The sum stays in scaled form until the part is complete, so very small score
        // probabilities are not each converted to double first.
        scoring::Scaled sum;
        for (std::size_t x = bound[l]; x < bound[l + 1]; ++x) sum = scoring::scaled_sum(sum, dist.at(x, b));
        part[(first + b) * n_parts + l] = scoring::to_double(sum);
      }
    }
  }
  const CategoryProbabilities pi = [&](std::size_t i, std::span<const double> cuts) {
    // cuts is cutscores itself or one cut of it: category k of cuts spans parts from..to.
    const std::size_t k0 = static_cast<std::size_t>(cuts.data() - cutscores.data());
    std::vector<double> out(cuts.size() + 1, 0.0);
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
      // With three cuts and only the middle one passed, k0 is 1: category 0 joins parts 0 and 1,
      // category 1 joins parts 2 and 3. With all cuts passed, each category is exactly one part.
      const std::size_t from = k == 0 ? 0 : k0 + k, to = k == cuts.size() ? n_parts : k0 + k + 1;
      double s = 0.0;
      for (std::size_t l = from; l < to; ++l) s += part[i * n_parts + l];
      out[k] = s;
    }
    return out;
  };
  // A point sums its parts once per cut and once for all cuts.
  const std::size_t point_cost = saturating_mul(cutscores.size() + 1, n_parts);
  return assemble(n_points, cutscores, w, pi, [&](std::size_t i) { return tau[i]; }, point_cost);
}

// Treats the estimate at each point as normal around theta with standard deviation sem, and theta
// itself as the true value. sem must be positive because it is a divisor.
Result<ClassificationIndices> rudner_classification(std::span<const double> theta, std::span<const double> sem,
                                                    std::span<const double> weights,
                                                    std::span<const double> cutscores) {
  if (theta.empty()) return fail("at least one evaluation point is required");
  if (theta.size() != sem.size()) return fail("theta and sem lengths differ");
  OV_CHECK(check_table_budget(cutscores.size(), theta.size()));
  unsigned tick = 0;
  for (double t : theta) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isfinite(t)) return fail("theta must be finite");
  }
  for (double s : sem) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isfinite(s) || !(s > 0.0)) return fail("sem must be finite and positive");
  }
  if (auto s = validate_cuts(cutscores); !s) return std::move(s).failure();
  OV_TRY(std::vector<double> w, validate_weights(weights, theta.size()));
  const CategoryProbabilities pi = [&](std::size_t i, std::span<const double> cuts) {
    std::vector<double> out(cuts.size() + 1);
    double prev = 0.0;
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      const double f = phi((cuts[k] - theta[i]) / sem[i]);
      // Category probabilities are differences of successive cumulative values, so ascending cuts
      // are needed to keep them from going negative. With theta 0, sem 1 and cuts -1 and 1 they
      // are about 0.159, 0.683 and 0.159.
      out[k] = f - prev;
      prev = f;
    }
    out[cuts.size()] = 1.0 - prev;
    return out;
  };
  // A point evaluates 3 normal tails per cut.
  const std::size_t point_cost = saturating_mul(3 * 32, cutscores.size());
  return assemble(theta.size(), cutscores, w, pi, [&](std::size_t i) { return theta[i]; }, point_cost);
}

}  // namespace ortavel_core::classification
