// Input records of the marginal estimator and its standard errors: the population design, the EM and
// quadrature settings, fixed anchor items, the item covariate, and the shared input checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/latent.hpp"
#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::marginal {

enum class PopulationKind { Single, SingleFree, MultiGroup, MultiLevel };

// The population design. `count` and `ids` are the number of groups and the group of each person
// (MultiGroup) or the number of clusters and the cluster of each person (MultiLevel); both are unused
// (0 and empty) for Single and SingleFree.
struct PopulationSpec {
  PopulationKind kind = PopulationKind::Single;
  std::size_t count = 0;
  std::vector<std::size_t> ids;

  static PopulationSpec single() { return {PopulationKind::Single, 0, {}}; }
  static PopulationSpec single_free() { return {PopulationKind::SingleFree, 0, {}}; }
  static PopulationSpec multi_group(std::size_t n_groups, std::vector<std::size_t> group_id) {
    return {PopulationKind::MultiGroup, n_groups, std::move(group_id)};
  }
  static PopulationSpec multi_level(std::size_t n_clusters, std::vector<std::size_t> cluster_id) {
    return {PopulationKind::MultiLevel, n_clusters, std::move(cluster_id)};
  }
  // Number of estimated (mean, sd) populations: n_groups, 1 for SingleFree, else 0.
  std::size_t n_free_populations() const {
    return kind == PopulationKind::MultiGroup ? count : kind == PopulationKind::SingleFree ? 1 : 0;
  }
};

struct EmConfig {
  std::size_t q_theta = 21;
  std::size_t q_xi = 11;
  std::size_t q_u = 15;
  std::size_t max_iter = 200;
  double tol = 1e-5;
  std::size_t m_steps = 4;
  double start_radius = 0.5;
  double start_sigma_u = 0.3;
  std::size_t xi_points = 256;
  std::uint64_t xi_seed = 0;
  XiRuleKind xi_rule = XiRuleKind::GaussHermite;
  bool zero_inflation = false;

  // The latent node rule these settings describe (Monte-Carlo seeds raised to at least 1).
  XiRule xi_node_rule() const { return XiRule::from_kind(xi_rule, q_xi, xi_points, xi_seed); }
};

// Fixed items: only the entries of items with fixed[i] != 0 matter.
struct Anchors {
  std::vector<std::uint8_t> fixed;  // n_items
  std::vector<double> alpha;        // n_items
  std::vector<double> b;            // n_items
  std::vector<double> zeta;         // n_items x latent_dim
  std::optional<double> tau;        // when present, tau is held at this value
  bool is_fixed(std::size_t i) const { return i < fixed.size() && fixed[i] != 0; }
};

struct CovariateSpec {
  std::vector<double> w;  // n_ctx x n_items
  double init_delta = 0.0;
};

// The checks of validate that read no response: sizes, settings, the rule and node-set caps and the
// population ids' length, in its order; the entries make them before they copy the mask.
Status check_settings(std::size_t y_size, std::size_t observed_size, std::span<const std::size_t> factor_id,
                      const ModelSpec& spec, const PopulationSpec& population, const EmConfig& config);

// Checks shared by the EM driver and the observed-information routine, in their fixed order;
// the first failure's message is returned.
Status validate(std::span<const double> y, std::span<const bool> observed, std::span<const std::size_t> factor_id,
                const ModelSpec& spec, const PopulationSpec& population, const EmConfig& config);

}  // namespace ortavel_core::marginal
