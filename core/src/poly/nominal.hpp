// Bock's nominal response model for one N(0, 1) trait, by marginal EM on a Gauss-Hermite rule.
// Category 0 is the baseline (score 0, intercept 0); P_k = softmax_k(a_k theta + c_k).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "poly/item_mstep.hpp"
#include "result.hpp"

namespace ortavel_core::poly {

struct UnidimNominalFit {
  std::vector<std::vector<double>> scores;      // a_1..a_{K-1} per item
  std::vector<std::vector<double>> intercepts;  // c_1..c_{K-1} per item
  double loglik = 0.0;
  std::size_t n_iter = 0;                       // EM iterations (see lib/em_driver.hpp)
  bool converged = false;
  // See report_run; where the iterations run out while the EM still goes on, the item moving most is named
  // ("max_iter (creeping parameter: item j)"); a score held on its bound 10 (K - 1) while the likelihood
  // still rises past it: "score_at_bound (item j, category k)".
  std::string termination_reason;
  std::vector<double> loglik_trace;             // n_iter + 1 values
  double final_delta = 0.0;
  double stopping_tolerance = 0.0;
  std::vector<std::size_t> excluded_items;      // answered in one category by everyone: left out
};

Result<UnidimNominalFit> fit_nominal(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                     std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                     std::size_t q_theta, double tol, std::size_t max_iter);

// Objective state of one nominal item: x = (a_1..a_{K-1}, c_1..c_{K-1}), counts node-major (n_cat per
// node); F = -sum_q sum_k r_qk ln P_k(theta_q). Inconsistent sizes give NaN. Allocation-free.
class NominalItemObjective {
 public:
  NominalItemObjective(std::span<const double> nodes, CountTable counts);
  void reset(std::span<const double> nodes, CountTable counts);
  double operator()(std::span<const double> x, std::span<double> grad);

 private:
  std::span<const double> nodes_;
  CountTable counts_;
  std::vector<double> scores_, intercepts_, logp_, d_int_, d_scores_;
};

// F and its gradient (allocating form).
ItemNegLL nominal_item_neg_ll_grad(std::span<const double> params, std::span<const double> nodes,
                                   CountTable counts);

}  // namespace ortavel_core::poly
