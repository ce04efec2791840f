// Lord-Wingersky recursion: the distribution of the summed score of a set of items at every
// quadrature node, built by adding the items one at a time.
//
// A score's probability at a node is a product over many items and can lie far below the double
// range while the posterior moments of that score are still well defined, so every value of the
// recursion is held scaled: v = m 2^(256 e), the mantissa m kept within [2^-256, 2^256] (or 0) and
// the scale e a whole number held as a double (-inf for 0). Item probabilities come as logarithms,
// so that P(0) of a near-certain item is ln(1 - P) from the logistic form, never 1 - P.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace ortavel_core::scoring {

struct Scaled {
  double m = 0.0;
  double e = -std::numeric_limits<double>::infinity();
};

// exp(log_value) scaled (-inf gives 0).
Scaled scaled_from_log(double log_value);
// A value of either sign scaled.
Scaled scaled_from_value(double value);
// m 2^(256 e) as a double: 0 below the double range.
double to_double(Scaled v);
// a / b as a double (not finite where b is 0 or the ratio beyond the double range).
double scaled_ratio(Scaled a, Scaled b);
Scaled scaled_product(Scaled a, Scaled b);
Scaled scaled_sum(Scaled a, Scaled b);

// A row of scaled values, mantissas and scales apart.
struct ScaledRow {
  std::vector<double> m, e;
};
// exp of each of n logarithms, scaled.
void scaled_row_from_logs(const double* logs, std::size_t n, ScaledRow& out);

// The summed-score distribution at each node, score-major: value (s, k) is P(score s | node k).
class ScoreDistribution {
 public:
  ScoreDistribution(std::size_t n_scores, std::size_t n_nodes);
  std::size_t n_scores() const { return n_scores_; }
  std::size_t n_nodes() const { return n_nodes_; }
  const double* mantissas(std::size_t s) const { return m_.get() + s * n_nodes_; }
  const double* scales(std::size_t s) const { return e_.get() + s * n_nodes_; }
  double* mantissas(std::size_t s) { return m_.get() + s * n_nodes_; }
  double* scales(std::size_t s) { return e_.get() + s * n_nodes_; }
  Scaled at(std::size_t s, std::size_t k) const { return {m_[s * n_nodes_ + k], e_[s * n_nodes_ + k]}; }

 private:
  std::size_t n_scores_, n_nodes_;
  std::unique_ptr<double[]> m_, e_;  // each row written when the recursion reaches its score
};

// Items of n_cat categories, category c adding c to the score: log_rows[i * n_cat + c] points to the
// n_nodes values ln P(item i in category c | node k). Returns the n_items (n_cat - 1) + 1 scores.
// With no items the score-0 row is all ones.
ScoreDistribution summed_score_distribution(std::span<const double* const> log_rows, std::size_t n_items,
                                            std::size_t n_cat, std::size_t n_nodes);

// Dichotomous items given by p: n_items x n_nodes, item-major (p[i * n_nodes + k] = P(item i answered
// 1 | node k), used as is, P(0) = 1 - p). Returns (n_items + 1) x n_nodes values, score-major:
// out[s * n_nodes + k] = P(score s | node k), 0 where it lies below the double range. With no items
// the score-0 row is all ones. p must hold exactly n_items x n_nodes values.
std::vector<double> lord_wingersky(std::span<const double> p, std::size_t n_items, std::size_t n_nodes);

// Over the nodes of one score row, v the row's values and u the scaled weights: w = sum v_k u_k
// relative to 2^(256 e) (exactly 0 only where every term is), and where w > 0 the mean and variance
// of t under the weights v_k u_k / w.
struct ScaledMoments {
  double e = -std::numeric_limits<double>::infinity();
  double w = 0.0, mean = 0.0, var = 0.0;
};
ScaledMoments weighted_moments(const double* m, const double* e, const ScaledRow& u, const double* t, std::size_t n);
// sum_k v_k u_k alone.
Scaled weighted_sum(const double* m, const double* e, const ScaledRow& u, std::size_t n);

}  // namespace ortavel_core::scoring
