// Latent node sets (tensor Gauss-Hermite, Halton, Monte-Carlo) and the normal quantile.
#pragma once

#include <cstddef>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::nodes {

struct NodeSet {
  std::vector<double> points;       // n_points x latent_dim, row-major
  std::vector<double> log_weights;  // n_points, weights summing to 1
  std::size_t n_points() const { return log_weights.size(); }
};

// The checks of build_xi_nodes (latent dimension, rule, point caps) without building the set.
Status check_xi_nodes(const XiRule& rule, std::size_t latent_dim);

// The most points a node set may have, whatever its rule (a tensor grid q^latent_dim included).
inline constexpr std::size_t kMaxPoints = 1000000;

Result<NodeSet> build_xi_nodes(const XiRule& rule, std::size_t latent_dim);

// Standard normal quantile (rational approximation, no refinement); NaN outside [0, 1].
double inv_normal_cdf(double p);

}  // namespace ortavel_core::nodes
