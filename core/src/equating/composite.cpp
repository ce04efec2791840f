// Composite linking: the weighted average of several component conversion tables, with the
// symmetric weight adjustment when the component slopes are known.
#include <cmath>

#include "equating/equating.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::equating {

// Validates all inputs, turns the weights into shares that sum to 1, and averages the tables
// position by position. Without slopes the weights are only normalised, and p is neither checked
// nor used.
Result<CompositeLinkResult> composite_linking(std::span<const std::span<const double>> tables,
                                              std::span<const double> weights,
                                              std::optional<std::span<const double>> slopes, double p) {
  if (tables.empty()) return fail("composite linking needs at least one component table");
  if (tables.front().empty()) return fail("composite linking tables must be non-empty");
  const std::size_t K = tables.size(), L = tables.front().size();
  unsigned tick = 0;
  for (const auto& t : tables) {
    // The averaging loop indexes each table up to the first one's length, so a shorter table would
    // be read past its end.
    if (t.size() != L) return fail("composite linking tables must have equal length");
    for (const double v : t) {
      check_interrupt_every(tick);
      if (!std::isfinite(v)) return fail("composite linking table values must be finite");
    }
  }
  if (weights.size() != K) return fail("composite linking needs one weight per table");
  for (const double w : weights)
    if (!std::isfinite(w) || w < 0.0) return fail("composite linking weights must be finite and non-negative");
  if (slopes) {
    if (slopes->size() != K) return fail("composite linking needs one slope per table");
    for (const double s : *slopes)
      if (!(std::isfinite(s) && s > 0.0)) return fail("composite linking slopes must be finite and positive");
    if (!(std::isfinite(p) && p >= 1.0)) return fail("composite linking p must be finite and >= 1");
  }

  CompositeLinkResult r;
  r.symmetric = slopes.has_value();
  r.adjusted_weights.assign(weights.begin(), weights.end());
  if (slopes) {
    // w (1 + s^p)^(-1/p), in logarithms so that large slopes or exponents do not overflow.
    for (std::size_t k = 0; k < K; ++k) {
      const double e = std::log((*slopes)[k]);
      const double ec = e * p;
      // ec is ln(s^p). Taking e out when ec is positive keeps the argument of exp at or below 0 in
      // both branches. With p = 1, a slope of 1 gives the factor 1/2 and a slope of 2 gives 1/3.
      const double f = ec > 0.0 ? -e - std::log1p(std::exp(-ec)) / p : -std::log1p(std::exp(ec)) / p;
      r.adjusted_weights[k] = weights[k] * std::exp(f);
    }
  }
  double S = 0.0;
  for (const double w : r.adjusted_weights) S += w;
  // All-zero weights pass the earlier checks and are caught here, before the division.
  if (!(std::isfinite(S) && S > 0.0)) return fail("composite linking weight sum must be finite and positive");
  // Continuing with unit weights, 1/2 and 1/3 sum to 5/6 and become 0.6 and 0.4.
  for (double& w : r.adjusted_weights) w /= S;

  r.composite.assign(L, 0.0);
  const unsigned period = interrupt_period(K);  // a score sums over the K tables
  for (std::size_t i = 0; i < L; ++i) {
    check_interrupt_every(tick, period);
    double sum = 0.0;
    // With those shares, table values 10 and 20 combine to 14.
    for (std::size_t k = 0; k < K; ++k) sum += r.adjusted_weights[k] * tables[k][i];
    r.composite[i] = sum;
  }
  return r;
}

}  // namespace ortavel_core::equating
