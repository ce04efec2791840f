// Conditional maximum likelihood for the dichotomous Rasch model (elementary symmetric functions,
// damped Newton-Raphson with sum-zero difficulties) and Andersen's likelihood-ratio test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::rasch_cml {

struct CmlTotals {
  std::vector<double> item_totals;   // n_items
  std::vector<double> score_counts;  // n_items + 1; entries 0 and n_items stay 0
  std::size_t n_used = 0;
};

struct CmlEval {
  std::vector<double> grad;
  double loglik = 0.0;
  std::vector<double> hess;  // n_items x n_items, row-major
};

struct CmlFit {
  std::vector<double> beta;
  std::vector<double> se;
  double loglik = 0.0;
  std::size_t n_iter = 0;
  std::size_t n_used = 0;
  bool converged = false;
  // Items every counted person answers alike, left out of the fit (ascending); their beta is -inf (all
  // right) or +inf (all wrong) and their se NaN, and the other items are normalised among themselves.
  std::vector<std::size_t> excluded_items;
};

struct AndersenLrResult {
  std::vector<std::size_t> n_used;
  double lr = 0.0;
  std::size_t df = 0;
  double p_value = 0.0;
  bool converged = false;
  // Items answered alike in the whole sample or in a group, left out of every fit (ascending).
  std::vector<std::size_t> excluded_items;
};

// The counts and the item and iteration caps, which read no response: validate starts with them and the
// entries make them before they convert the responses.
Status check_limits(std::size_t n_persons, std::size_t n_items, std::size_t max_iter);
Status validate(std::span<const std::uint8_t> y, std::size_t n_persons, std::size_t n_items, std::size_t max_iter,
                double tol);
CmlTotals reduce(std::span<const std::uint8_t> y, std::size_t n_persons, std::size_t n_items);
// Elementary symmetric functions of orders 0 .. n-1 of all eps but eps[omit].
std::vector<double> esf_omit(std::span<const double> eps, std::size_t omit);
CmlEval cml_eval(std::span<const double> beta, std::span<const double> item_totals,
                 std::span<const double> score_counts);
CmlFit fit_from_stats(std::span<const double> item_totals, std::span<const double> score_counts, std::size_t n_used,
                      std::size_t max_iter, double tol);
Result<CmlFit> fit_rasch_cml(std::span<const std::uint8_t> y, std::size_t n_persons, std::size_t n_items,
                             std::size_t max_iter, double tol);
Result<AndersenLrResult> andersen_lr_test(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                                          std::size_t n_groups, std::size_t n_persons, std::size_t n_items,
                                          std::size_t max_iter, double tol);

}  // namespace ortavel_core::rasch_cml
