// Metropolis-Hastings Robbins-Monro estimation of a confirmatory item factor model (2PL in
// slope-intercept form or the generalized partial credit model): each cycle imputes every person's
// traits by a persistent random-walk Metropolis chain, then takes one stochastic Newton step per item
// on its complete-data score; standard errors come from a running Louis information estimate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace ortavel_core::mhrm {

struct MhrmModel {
  enum class Kind { TwoPl, Gpcm };
  Kind kind = Kind::TwoPl;
  std::size_t n_cat = 2;  // Gpcm only
  static MhrmModel two_pl() { return {Kind::TwoPl, 2}; }
  static MhrmModel gpcm(std::size_t n_cat) { return {Kind::Gpcm, n_cat}; }
  std::size_t categories() const { return kind == Kind::TwoPl ? 2 : n_cat; }
};

struct MhrmConfig {
  MhrmModel model;
  std::size_t max_cycles = 2000;
  std::size_t burn_in = 200;
  std::size_t mh_steps = 5;
  double proposal_sd = 1.0;
  double target_accept = 0.30;
  double burn_in_gain = 1.0;
  double gain_exponent = 1.0;
  std::size_t window = 30;
  double tol = 1e-3;
  double ridge = 1e-6;
  std::uint64_t seed = 11400714819323198485ULL;
  bool adapt_proposal = true;
  bool estimate_se = true;
  bool estimate_corr = false;
};

struct MhrmFit {
  std::vector<double> loading;    // n_items x n_dims, 0 off the pattern
  std::vector<double> intercept;  // n_items (2PL), empty for the GPCM
  std::vector<double> step;       // n_items x (n_cat - 1) (GPCM), empty for the 2PL
  std::size_t n_cat = 2;
  std::vector<double> theta;  // n_persons x n_dims, mean of the post-burn-in draws
  std::size_t n_dims = 0;
  std::vector<double> corr;  // n_dims x n_dims
  std::vector<double> se_loading, se_intercept, se_step;
  double acceptance_rate = 0.0;
  std::size_t n_cycles = 0;
  bool converged = false;
  std::string termination_reason;  // "converged" / "max_cycles_reached"
  double final_param_change = 0.0;
  std::size_t n_parameters = 0;
};

// The checks of validate that read no data (counts, the cell cap, lengths, the model and the cycle
// settings and caps); the entry makes them before it converts the responses.
Status check_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t pattern_size,
                   std::size_t n_persons, std::size_t n_items, std::size_t n_dims, const MhrmConfig& config);

// Every input check, in order.
Status validate(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                std::span<const std::uint8_t> loading_pattern, std::size_t n_persons, std::size_t n_items,
                std::size_t n_dims, const MhrmConfig& config);

Result<MhrmFit> fit_mhrm(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                         std::span<const std::uint8_t> loading_pattern, std::size_t n_persons, std::size_t n_items,
                         std::size_t n_dims, const MhrmConfig& config);

// log P(Y = c | theta) of one item: params = (loadings on free_dims..., intercept | steps 1..K-1).
double item_logp(const MhrmModel& model, std::size_t n_cat, std::span<const double> params,
                 std::span<const std::size_t> free_dims, std::span<const double> theta, std::size_t c);

// First of rho + step 2^-k direction (k = 0..11) whose correlation matrix has a Cholesky factor;
// a copy of rho when none does.
std::vector<double> backtracked_corr_step(std::span<const double> rho, std::span<const double> direction,
                                          std::size_t n_dims, double step);

}  // namespace ortavel_core::mhrm
