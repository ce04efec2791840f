// MAP scoring against a frozen latent-space bank: a damped Newton ascent of each person's log
// posterior (normal trait priors, standard normal latent coordinates), on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "result.hpp"
#include "scoring/frame.hpp"

namespace ortavel_core::scoring {

struct MapScores {
  std::vector<double> theta_map;        // n_persons x n_dims
  std::vector<double> theta_se;         // n_persons x n_dims
  std::vector<double> xi_map;           // n_persons x latent_dim (zeros for MIRT)
  std::vector<double> log_posterior;    // n_persons
  std::vector<std::uint8_t> converged;  // n_persons, 0 / 1
};

Result<MapScores> score_map(const BankView& bank, std::span<const double> y, std::span<const bool> observed,
                            std::size_t n_persons, const PriorSpec& prior, std::size_t max_iter, double tol);

// Gauss-Jordan elimination with partial pivoting of the n x n row-major system a z = rhs (both
// consumed); no value when a pivot's magnitude is below 1e-12.
std::optional<std::vector<double>> solve_sym(std::vector<double> a, std::vector<double> rhs, std::size_t n);

}  // namespace ortavel_core::scoring
