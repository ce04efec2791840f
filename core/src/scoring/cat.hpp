// Adaptive testing against a frozen latent-space bank: per-dimension ability updates with the latent
// position held at a given point (EAP on an even grid, bounded Fisher-scoring MLE, standard errors
// from the administered items' information), maximum-information item selection and the one-step
// adaptive EAP ranking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"
#include "scoring/frame.hpp"

namespace ortavel_core::scoring {

// Administered indices below n_items and unique; with responses, one finite 0/1 per index.
Status validate_cat_indices(std::size_t n_items, std::span<const std::size_t> administered,
                            std::optional<std::span<const double>> responses);

// Per-item natural slopes and latent terms at xi_mean: logit at trait v is slope * v + b + term.
struct CatTerms {
  std::vector<double> slopes;
  std::vector<double> terms;
};
Result<CatTerms> cat_interaction_terms(const BankView& bank, std::span<const double> xi_mean);

struct CatAbility {
  std::vector<double> theta;   // n_dims estimates
  std::vector<double> se;      // posterior SDs (EAP) or standard errors (MLE)
  std::vector<std::uint8_t> finite;  // 1/0 per dimension; MLE: 0 when its responses are all equal
};

Result<CatAbility> cat_ability_eap_device(const BankView& bank, std::span<const double> xi_mean,
                                          std::span<const std::size_t> administered,
                                          std::span<const double> responses, const PriorSpec& prior,
                                          std::size_t n_quad, double quad_range, Device device);

Result<CatAbility> cat_ability_mle_device(const BankView& bank, std::span<const double> xi_mean,
                                          std::span<const std::size_t> administered,
                                          std::span<const double> responses,
                                          std::optional<std::span<const double>> start, std::size_t max_iter,
                                          double tol, double bound, Device device);

// 1 / sqrt(information) per dimension (+inf at or below 1e-12): the test information of all items
// without a list, else the summed information of the administered items of each dimension.
Result<std::vector<double>> cat_ability_standard_error_device(
    const BankView& bank, std::span<const double> xi_mean, std::span<const double> theta,
    std::optional<std::span<const std::size_t>> administered, Device device);

// The unadministered item with the largest finite information (ties to the lowest index).
Result<std::size_t> cat_select_item_device(const BankView& bank, std::span<const double> theta,
                                           std::span<const double> xi_mean,
                                           std::optional<std::span<const std::size_t>> administered, Device device);

struct CatNextItem {
  std::vector<double> theta_eap;   // n_dims
  std::vector<double> theta_sd;    // n_dims
  std::vector<double> xi_eap;      // latent_dim
  std::size_t target_dim = 0;
  std::vector<std::size_t> ranked_items;
  std::vector<double> ranked_info;
};

// y and administered over all items; y is read only at administered items.
Result<CatNextItem> cat_next_item_device(const BankView& bank, std::span<const double> y,
                                         std::span<const bool> administered, const PriorSpec& prior,
                                         std::size_t q_theta, const XiRule& xi_rule, Device device);

}  // namespace ortavel_core::scoring
