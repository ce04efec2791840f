// Factorized model moments of arbitrary item sets over caller-supplied grids (one population or a
// mixture over cluster-effect nodes), and the cluster-robust covariance of moment indicators.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::fitstats {

using ItemSets = std::vector<std::vector<std::size_t>>;

// Checks the inputs shared by the moment functions and returns the number of space nodes, the
// length of sw. probs must hold items * q_theta * space nodes values, where the item count is the
// length of factor_id: 4 items, 3 trait nodes and 2 space nodes need 24.
Result<std::size_t> validate_factorized_moment_inputs(std::span<const double> probs, std::span<const double> tw,
                                                      std::span<const double> sw, std::size_t q_theta,
                                                      std::span<const std::size_t> factor_id, std::size_t n_dims,
                                                      const ItemSets& sets);

// Returns one moment per set, in the order of sets, or the first validation error. An empty list
// of sets gives an empty vector.
Result<std::vector<double>> factorized_trait_moments(std::span<const double> probs, std::span<const double> tw,
                                                     std::span<const double> sw, std::size_t q_theta,
                                                     std::span<const std::size_t> factor_id, std::size_t n_dims,
                                                     const ItemSets& sets);

// Mixes the moments over q_u cluster nodes; probs is then q_u times as long, with the cluster node
// as the slowest index. Cluster weights are applied as given, without normalising, so they should
// sum to 1 if the result is to be a probability.
Result<std::vector<double>> factorized_multilevel_moments(std::span<const double> probs,
                                                          std::span<const double> cluster_weights,
                                                          std::span<const double> tw, std::span<const double> sw,
                                                          std::size_t q_u, std::size_t q_theta,
                                                          std::span<const std::size_t> factor_id,
                                                          std::size_t n_dims, const ItemSets& sets);

// n_moments x n_moments, row-major: N times the cluster-robust covariance of the mean residual.
Result<std::vector<double>> cluster_moment_covariance(std::span<const double> z_rows,
                                                      std::span<const double> model_moments,
                                                      std::span<const std::size_t> cluster_id, std::size_t n_rows,
                                                      std::size_t n_moments, std::size_t n_clusters);

}  // namespace ortavel_core::fitstats
