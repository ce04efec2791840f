// Mixed-format calibration: one test whose items follow any of seventeen item response models,
// fitted by marginal EM over a theta rule (crossed with a latent-position grid when latent-space items
// are present), with a threaded E-step and a threaded finite-difference Newton M-step per item.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"
#include "special/mixed_kinds.hpp"

namespace ortavel_core::mixed {

struct MixedItemSpec {
  std::size_t n_categories = 2;
  MixedItemKind kind = MixedItemKind::TwoPl;
};

std::vector<double> ordered_values(std::span<const double> raw);
std::vector<double> ordered_raw(std::span<const double> thresholds);
std::size_t n_params(const MixedItemSpec& spec, std::size_t dim);

struct Grid {
  std::vector<double> theta_nodes;
  std::vector<double> theta_log_weights;
  std::vector<double> xi_nodes;       // n_xi x D
  std::vector<double> xi_log_weights;
  std::size_t latent_dim = 0;
  std::size_t n_xi = 1;
  std::size_t n_cells() const { return theta_nodes.size() * n_xi; }
};

// The checks of fit_mixed_items that need only counts and settings, which the entry makes before it
// converts the responses: each item's category count (at least 2, at most the cap), then the rule caps,
// and those of the latent grid when `latent`.
Status check_caps(std::span<const std::size_t> n_categories, bool latent, std::size_t latent_dim, std::size_t q_theta,
                  std::size_t q_xi);

Result<Grid> build_grid(std::span<const MixedItemSpec> specs, std::size_t latent_dim, std::size_t q_theta,
                        std::size_t q_xi);
std::vector<double> initial_params(const MixedItemSpec& spec, std::size_t item, std::span<const std::size_t> y,
                                   std::span<const bool> mask, std::size_t n_persons, std::size_t n_items,
                                   std::size_t dim);
// C x K category log-probabilities (entry c * K + k).
std::vector<double> item_table(const MixedItemSpec& spec, std::span<const double> v, const Grid& grid);

struct MixedItemEstimate {
  MixedItemKind model = MixedItemKind::TwoPl;
  std::size_t n_categories = 0;
  std::optional<double> slope;
  std::vector<double> intercepts;
  std::vector<double> thresholds;
  std::vector<double> scores;
  std::optional<double> location;
  std::optional<double> lower_asymptote;
  std::optional<double> upper_asymptote;
  std::vector<double> zeta;
  std::vector<std::string> at_bound;
};

struct MixedFit {
  std::vector<MixedItemEstimate> items;
  std::vector<double> theta_eap;
  std::vector<double> theta_sd;
  std::vector<double> xi_eap;
  std::size_t latent_dim = 0;
  double loglik = 0.0;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  std::string termination_reason;
  std::size_t n_threads = 1;
};

Result<MixedFit> fit_mixed_items(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                 std::size_t n_persons, std::size_t n_items, std::span<const MixedItemSpec> specs,
                                 std::size_t latent_dim, std::size_t q_theta, std::size_t q_xi, std::size_t max_iter,
                                 double tol, std::size_t n_threads);

}  // namespace ortavel_core::mixed
