// Confirmatory multidimensional generalized partial credit model: one slope per loaded trait and
// n_cat - 1 unordered step intercepts, P(Y = k | theta) proportional to exp(k a . theta + c_k), c_0 = 0;
// independent standard normal traits; marginal EM over a fixed node set.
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

namespace ortavel_core::gpcm {

using GpcmConfig = cfa::PolyEmConfig;

struct GpcmFit {
  std::vector<double> slope;  // n_items x n_dims, 0 off the pattern
  std::vector<double> step;   // n_items x (n_cat - 1)
  std::vector<double> theta;  // n_persons x n_dims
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
                std::size_t n_dims, std::size_t n_cat, const GpcmConfig& config);

Result<GpcmFit> fit_gpcm(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                         std::span<const std::uint8_t> loading_pattern, std::size_t n_persons, std::size_t n_items,
                         std::size_t n_dims, std::size_t n_cat, const GpcmConfig& config);

// F and dF/dparams for params = (slopes on loaded_dims, c_1..c_K-1); counts: Q x n_cat, node-major.
poly::ItemNegLL gpcm_item_neg_ll_grad(std::span<const double> params, std::span<const std::size_t> loaded_dims,
                                      std::span<const double> nodes, std::size_t n_dims,
                                      std::span<const double> counts, std::size_t n_cat);

}  // namespace ortavel_core::gpcm
