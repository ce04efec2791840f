// Graded item over a node design, four nodes at a time: category log-probabilities and the negative
// expected log-likelihood with its gradient, shared by the bifactor and two-tier M-steps and tables.
//
// With t_i = base + d_i and u_i = log1p(exp(-|t_i|)) per boundary, ln sigma(t_i) and ln(1 - sigma(t_i))
// follow without further transcendentals; a middle category k adds ln(1 - exp(d_k - d_(k-1))), which
// depends on the intercepts only and is formed once per evaluation.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ortavel_core::bifactor_grm {

// ln P_0 .. ln P_(K-1) at every base, category-major: out[c * bases.size() + n]; K = intercepts + 1.
void graded_logprobs(std::span<const double> intercepts, std::span<const double> bases, std::span<double> out);

// F(x) = -sum_n sum_k r_nk ln P_k(eta_n) with eta_n = sum_c x_c coord_c(n) and x = (slopes..., d_1..d_(K-1)).
// A zero count is not skipped: crossed intercepts give a NaN term, which rejects a line-search trial.
class GradedItemObjective {
 public:
  // coords: one coordinate column (n nodes) per slope; counts node-major, n_cat per node.
  GradedItemObjective(std::span<const std::span<const double>> coords, std::span<const double> counts,
                      std::size_t n_cat);
  // grad empty: the value alone.
  double operator()(std::span<const double> x, std::span<double> grad);

  struct Plan {
    std::size_t n_pad = 0, n_cols = 0, n_cat = 0;
    std::vector<double> coords;  // n_cols rows of n_pad (zero padded)
    std::vector<double> counts;  // n_cat rows of n_pad (zero padded)
    std::vector<double> work;    // per-evaluation lane storage
  };

 private:
  Plan plan_;
  unsigned ticks_ = 0;  // evaluations since the last interrupt check
};

}  // namespace ortavel_core::bifactor_grm
