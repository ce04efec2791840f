// Confirmatory multidimensional nominal response model: for every category k >= 1 one slope per loaded
// trait and an intercept, z_k = c_k + a_k . theta, P(Y = k) = softmax(z)_k with z_0 = 0; independent
// standard normal traits; marginal EM over a fixed node set. No sign convention is applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cfa/poly_em.hpp"
#include "poly/item_mstep.hpp"
#include "result.hpp"

namespace ortavel_core::nominal {

using NominalModelConfig = cfa::PolyEmConfig;

struct NominalModelFit {
  std::vector<double> slope;      // n_items x n_cat x n_dims, zero for category 0 and unloaded traits
  std::vector<double> intercept;  // n_items x n_cat, zero for category 0
  std::vector<double> theta;      // n_persons x n_dims
  std::vector<double> loglik_trace;
  std::string termination_reason;  // "tolerance_met" / "max_iter_reached"
  std::size_t n_dims = 0;
  std::size_t n_cat = 0;
  std::size_t n_iter = 0;
  double final_loglik_change = 0.0;
  std::size_t n_parameters = 0;
  bool converged = false;
};

Status validate(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                std::span<const std::uint8_t> loading_pattern, std::size_t n_persons, std::size_t n_items,
                std::size_t n_dims, std::size_t n_cat, const NominalModelConfig& config);

Result<NominalModelFit> fit_nominal(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                    std::span<const std::uint8_t> loading_pattern, std::size_t n_persons,
                                    std::size_t n_items, std::size_t n_dims, std::size_t n_cat,
                                    const NominalModelConfig& config);

// F and dF/dparams for params = (slopes of categories 1..K-1 on loaded_dims, category-major, then
// intercepts c_1..c_K-1); counts: Q x n_cat, node-major.
poly::ItemNegLL nm_item_neg_ll_grad(std::span<const double> params, std::span<const std::size_t> loaded_dims,
                                    std::span<const double> nodes, std::size_t n_dims, std::span<const double> counts,
                                    std::size_t n_cat);

}  // namespace ortavel_core::nominal
