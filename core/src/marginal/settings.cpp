#include "marginal/settings.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "marginal/tables.hpp"
#include "nodes.hpp"
#include "quadrature.hpp"

namespace ortavel_core::marginal {

namespace {

struct IdMessages {
  const char* length;
  const char* range;
};

// The population design's id messages; none for a single population.
std::optional<IdMessages> id_messages(PopulationKind kind) {
  switch (kind) {
    case PopulationKind::Single:
    case PopulationKind::SingleFree:
      return std::nullopt;
    case PopulationKind::MultiGroup:
      return IdMessages{"group_id length must match n_persons", "group_id values must be in 0..n_groups-1"};
    case PopulationKind::MultiLevel:
      return IdMessages{"cluster_id length must match n_persons", "cluster_id values must be in 0..n_clusters-1"};
  }
  return std::nullopt;
}

// The xi node count of the rule (1 for MIRT); q_xi and latent_dim are validated.
std::size_t xi_node_count(const ModelSpec& spec, const EmConfig& config) {
  if (spec.model == ModelType::MIRT) return 1;
  if (config.xi_rule != XiRuleKind::GaussHermite) return config.xi_points;
  std::size_t n = 1;
  for (std::size_t j = 0; j < spec.latent_dim; ++j) n = saturating_mul(n, config.q_xi);
  return n;
}

// Contexts of the tables: one per group, one per cluster-effect node, else one.
std::size_t context_count(const PopulationSpec& population, const EmConfig& config) {
  switch (population.kind) {
    case PopulationKind::MultiGroup: return population.count;
    case PopulationKind::MultiLevel: return config.q_u;
    default: return 1;
  }
}

}  // namespace

Status check_settings(std::size_t y_size, std::size_t observed_size, std::span<const std::size_t> factor_id,
                      const ModelSpec& spec, const PopulationSpec& population, const EmConfig& config) {
  const std::size_t n_persons = spec.n_persons;
  const std::size_t n_items = spec.n_items;
  if (n_items != 0 && n_persons > SIZE_MAX / n_items) return fail("n_persons * n_items overflows");
  const std::size_t n_cells = n_persons * n_items;
  if (y_size != n_cells || observed_size != n_cells)
    return fail("y and observed must both have length n_persons * n_items");
  if (factor_id.size() != n_items) return fail("factor_id length must match number of items");
  for (std::size_t d : factor_id)
    if (d >= spec.n_dims) return fail("factor_id values must be in 0..n_dims-1");
  if ((spec.model == ModelType::ULS2PLM || spec.model == ModelType::ULSRM) && spec.n_dims != 1)
    return fail("unidimensional models require n_dims == 1");
  if (spec.n_dims == 0 || spec.latent_dim == 0) return fail("parameter dimensions must be positive");
  OV_CHECK(check_cap(config.max_iter, kMaxIterations, "max_iter"));
  // Trait dimensions and population contexts size per-context tables that only the caller bounds.
  OV_CHECK(check_cap(spec.n_dims, 1000, "n_dims"));
  if (population.kind == PopulationKind::MultiGroup) {
    OV_TRY(const std::size_t n_mu, checked_mul_usize(population.count, spec.n_dims, "n_groups * n_dims overflows"));
    OV_CHECK(check_cap(n_mu, 1000000, "n_groups * n_dims"));
  } else if (population.kind == PopulationKind::MultiLevel) {
    OV_CHECK(check_cap(population.count, 10000000, "n_clusters"));
  }
  if (spec.latent_dim > 6) return fail("marginal estimator supports latent_dim <= 6");
  const bool gh_xi = config.xi_rule == XiRuleKind::GaussHermite;
  if (gh_xi && spec.latent_dim > 3)
    return fail("tensor Gauss-Hermite supports latent_dim <= 3; use xi_rule Halton/MonteCarlo");
  if (!(spec.eps_distance > 0.0) || !std::isfinite(spec.eps_distance))
    return fail("eps_distance must be positive and finite");
  {
    auto r = quadrature::require_gh_rule(config.q_theta, "q_theta");
    if (!r) return std::move(r).failure();
  }
  {
    auto r = quadrature::require_gh_rule(config.q_u, "q_u");
    if (!r) return std::move(r).failure();
  }
  if (gh_xi) {
    auto r = quadrature::require_gh_rule(config.q_xi, "q_xi");
    if (!r) return std::move(r).failure();
  } else if (config.xi_points < 1) {
    return fail("xi_points must be >= 1 for the Halton/MonteCarlo rules");
  }
  // The latent node set's caps (grid and point counts) and the length of the population ids need no
  // response either.
  if (spec.model != ModelType::MIRT) OV_CHECK(nodes::check_xi_nodes(config.xi_node_rule(), spec.latent_dim));
  if (const auto m = id_messages(population.kind)) {
    if (population.ids.size() != n_persons) return fail(m->length);
    if (population.count == 0) return fail(m->range);  // even without persons
  }
  // The tables' budget depends on sizes only, so it comes before the pass over the responses; a node count
  // past the node-set cap is left to that cap's own message.
  if (const std::size_t n_xi = xi_node_count(spec, config); n_xi <= nodes::kMaxPoints)
    OV_CHECK(check_table_budget(context_count(population, config), n_items, spec.n_dims, config.q_theta, n_xi));
  // The cluster posteriors and their log-weight sums, which empty clusters do not bound.
  if (population.kind == PopulationKind::MultiLevel) {
    OV_CHECK(check_cell_budget(kTableCellBudget, "multilevel cluster tables of {} clusters x {} cluster-effect nodes",
                               population.count, config.q_u));
  }
  return {};
}

Status validate(std::span<const double> y, std::span<const bool> observed, std::span<const std::size_t> factor_id,
                const ModelSpec& spec, const PopulationSpec& population, const EmConfig& config) {
  OV_CHECK(check_settings(y.size(), observed.size(), factor_id, spec, population, config));
  const std::size_t n_cells = y.size();
  // Branch-free scan in slices, so that random 0/1 data costs no mispredictions.
  unsigned tick = 0;
  for (std::size_t c0 = 0; c0 < n_cells; c0 += 4096) {
    check_interrupt_every(tick, 16);
    const std::size_t c1 = std::min(n_cells, c0 + 4096);
    bool bad = false;
    for (std::size_t c = c0; c < c1; ++c) bad |= observed[c] & (y[c] != 0.0) & (y[c] != 1.0);
    if (bad) return fail("observed responses must be 0 or 1");
  }
  if (const auto m = id_messages(population.kind)) {
    for (std::size_t id : population.ids) {
      check_interrupt_every(tick);
      if (id >= population.count) return fail(m->range);
    }
  }
  return {};
}

}  // namespace ortavel_core::marginal
