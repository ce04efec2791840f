// Confirmatory multidimensional graded response model: each item has one slope per loaded trait and
// n_cat - 1 strictly decreasing boundary intercepts, P(Y >= k | theta) = sigma(a . theta + d_k);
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

namespace ortavel_core::grm {

using GrmConfig = cfa::PolyEmConfig;

struct GrmFit {
  std::vector<double> slope;      // n_items x n_dims, 0 off the pattern
  std::vector<double> threshold;  // n_items x (n_cat - 1)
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
                std::size_t n_dims, std::size_t n_cat, const GrmConfig& config);

Result<GrmFit> fit_grm(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                       std::span<const std::uint8_t> loading_pattern, std::size_t n_persons, std::size_t n_items,
                       std::size_t n_dims, std::size_t n_cat, const GrmConfig& config);

// F = -sum_g sum_k r_gk ln P_k(theta_g) and dF/dparams for params = (slopes on loaded_dims, d_1..d_K-1);
// counts: Q x K expected counts, node-major.
poly::ItemNegLL grm_item_neg_ll_grad(std::span<const double> params, std::span<const std::size_t> loaded_dims,
                                     std::span<const double> nodes, std::size_t n_dims, std::span<const double> counts);

}  // namespace ortavel_core::grm
