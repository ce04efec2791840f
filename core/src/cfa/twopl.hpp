// Confirmatory multidimensional 2PL in slope-intercept form, P(X_ij = 1 | theta) = sigma(a_j . theta + b_j),
// with a 0/1 loading pattern fixing the free slopes, fitted by marginal EM over a fixed node set;
// with estimate_corr the traits follow N(0, R) and R is estimated by an ECM correlation step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/options.hpp"
#include "nodes.hpp"
#include "result.hpp"

namespace ortavel_core::twopl {

struct TwoPlConfig {
  std::size_t max_iter = 500;
  double tol = 1e-6;
  std::size_t q = 21;
  double ridge_a = 0.001;
  double ridge_b = 0.001;
  std::size_t newton_iter = 25;
  std::size_t xi_points = 4000;
  std::uint64_t xi_seed = 11400714819323198485ULL;
  marginal::XiRuleKind node_rule = marginal::XiRuleKind::GaussHermite;
  bool estimate_corr = false;
};

struct TwoPlFit {
  std::vector<double> loading;    // n_items x n_dims
  std::vector<double> intercept;  // n_items
  std::vector<double> theta;      // n_persons x n_dims, posterior means
  std::vector<double> corr;       // n_dims x n_dims
  std::vector<double> loglik_trace;
  std::string termination_reason;  // "converged" / "max_iter_reached"
  std::size_t n_dims = 0;
  std::size_t n_iter = 0;
  double final_loglik_change = 0.0;
  std::size_t n_parameters = 0;
  bool converged = false;
};

// The checks of validate that read no data (counts, settings, the node rule and its caps, lengths), in
// its order; returns the node count Q. The entry makes them before it copies the mask.
Result<std::size_t> check_sizes(std::size_t y_size, std::size_t observed_size, std::size_t pattern_size,
                                std::size_t n_persons, std::size_t n_items, std::size_t n_dims,
                                const TwoPlConfig& config);

// Every input check of the fit, in order; returns the node count Q.
Result<std::size_t> validate(std::span<const double> y, std::span<const bool> observed,
                             std::span<const std::uint8_t> loading_pattern, std::size_t n_persons,
                             std::size_t n_items, std::size_t n_dims, const TwoPlConfig& config);

// Tensor Gauss-Hermite grid of q points per trait, trait 0 varying fastest.
Result<nodes::NodeSet> build_grid(std::size_t q, std::size_t n_dims);

// Observed-data log-likelihood of the given items on the given nodes (Q = log_weights.size()).
double marginal_loglik_on_nodes(std::span<const double> y, std::span<const bool> observed,
                                std::span<const double> loading, std::span<const double> intercept,
                                const std::vector<std::vector<std::size_t>>& free_dims, std::size_t n_persons,
                                std::size_t n_items, std::size_t n_dims, std::span<const double> nodes,
                                std::span<const double> log_weights);

Result<TwoPlFit> fit_2pl(std::span<const double> y, std::span<const bool> observed,
                         std::span<const std::uint8_t> loading_pattern, std::size_t n_persons, std::size_t n_items,
                         std::size_t n_dims, const TwoPlConfig& config);

}  // namespace ortavel_core::twopl
