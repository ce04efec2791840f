/*
 * Validates and prepares what the scoring entry points share: the item bank, the prior, the
 * responses, the quadrature grids and the inputs of the table builder. The validators compare
 * lengths before they scan values, so a scan can index its arrays freely, and they report bad
 * input as a failed Status or Result with a message. scoring_grids leaves the trait nodes in
 * standard units; the prior's mean and SD reach the tables through prior_context.
 */
#include "scoring/frame.hpp"

#include <cmath>
#include <limits>
#include <new>

#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/finite.hpp"
#include "lib/interrupt.hpp"
#include "nodes.hpp"
#include "quadrature.hpp"

namespace ortavel_core::scoring {

namespace {

constexpr std::size_t kMaxBankDims = 1000;
constexpr std::size_t kMaxPersonsWithoutItems = 10000000;

// An empty span passes. The periodic interrupt check lets a long scan be stopped.
bool all_finite(std::span<const double> v) {
  unsigned tick = 0;
  for (double x : v) {
    check_interrupt_every(tick, interrupt_period(1));
    if (!std::isfinite(x)) return false;
  }
  return true;
}

}  // namespace

std::string bank_nonfinite(const BankView& bank, std::string_view suffix) {
  return ortavel_core::bank_nonfinite(bank.alpha, bank.b, bank.zeta, bank.latent_dim, &bank.tau, suffix);
}

// The length of b defines the item count, which is returned once all other arrays agree with it.
Result<std::size_t> validate_bank(const BankView& bank) {
  const std::size_t n_items = bank.b.size();
  // The product is checked for overflow because a wrapped value could match a zeta that is too
  // short. For 20 items in 2 latent dimensions zeta needs 40 entries.
  OV_TRY(const std::size_t n_zeta,
         checked_mul_usize(n_items, bank.latent_dim, "n_items * latent_dim overflows usize"));
  if (bank.alpha.size() != n_items || bank.factor_id.size() != n_items || bank.zeta.size() != n_zeta)
    return fail("item bank arrays have inconsistent lengths");
  // Per-dimension results and latent nodes are sized by these, which only the caller bounds.
  if (bank.n_dims != 0 && bank.latent_dim != 0) {
    OV_CHECK(check_cap(bank.n_dims, kMaxBankDims, "n_dims"));
    OV_CHECK(check_cap(bank.latent_dim, kMaxBankDims, "latent_dim"));
  }
  unsigned tick = 0;
  for (std::size_t f : bank.factor_id) {
    check_interrupt_every(tick, interrupt_period(1));
    if (f >= bank.n_dims) return fail("factor_id values must be in 0..n_dims-1");
  }
  // With n_dims = 0 this is reached only by a bank without items, since any factor_id value has
  // failed the range test above.
  if (bank.n_dims == 0 || bank.latent_dim == 0) return fail("parameter dimensions must be positive");
  if (const std::string where = bank_nonfinite(bank); !where.empty())
    return fail("item bank parameters must be finite" + where);
  if (!std::isfinite(bank.eps_distance) || !(bank.eps_distance > 0.0))
    return fail("eps_distance must be positive and finite");
  return n_items;
}

Status validate_prior(const PriorSpec& prior, std::size_t n_dims) {
  if (prior.mean.size() != n_dims || prior.sd.size() != n_dims)
    return fail("prior mean/sd must have one entry per trait dimension");
  // An sd of 0 would put all nodes of a dimension on the same trait value, so it is refused along
  // with negative and non-finite ones.
  for (double s : prior.sd)
    if (!std::isfinite(s) || !(s > 0.0)) return fail("prior sds must be positive and finite");
  if (!all_finite(prior.mean)) return fail("prior means must be finite");
  return {};
}

// Kept apart from the scan of the values so that score_eap_device can reject wrong lengths before
// it builds the grids and scan the responses after.
Status check_dichotomous_sizes(std::span<const double> y, std::span<const bool> observed, std::size_t n_persons,
                               std::size_t n_items) {
  // Without items no data bounds the person count, which sizes every per-person result.
  if (n_items == 0) OV_CHECK(check_cap(n_persons, kMaxPersonsWithoutItems, "n_persons"));
  OV_TRY(const std::size_t n_cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (y.size() != n_cells || observed.size() != n_cells)
    return fail("y and observed must both have length n_persons * n_items");
  return {};
}

Status validate_dichotomous_responses(std::span<const double> y, std::span<const bool> observed,
                                      std::size_t n_persons, std::size_t n_items) {
  OV_CHECK(check_dichotomous_sizes(y, observed, n_persons, n_items));
  const std::size_t n_cells = y.size();
  unsigned tick = 0;
  for (std::size_t c = 0; c < n_cells; ++c) {
    check_interrupt_every(tick, interrupt_period(1));
    // Unobserved cells may hold anything, even NaN. An observed NaN differs from both 0 and 1 and
    // is refused.
    if (observed[c] && y[c] != 0.0 && y[c] != 1.0) return fail("observed responses must be 0 or 1");
  }
  return {};
}

Result<marginal::Grids> scoring_grids(std::size_t latent_dim, bool uses_latent_space, std::size_t q_theta,
                                      const XiRule& xi_rule) {
  OV_CHECK(quadrature::check_node_cap(q_theta, "q_theta"));
  auto rule = quadrature::resolve_gh_rule(q_theta);
  if (!rule) return fail(format("unsupported quadrature size {}", q_theta));
  marginal::Grids g;
  if (uses_latent_space) {
    OV_TRY(nodes::NodeSet set, nodes::build_xi_nodes(xi_rule, latent_dim));
    g.n_xi = set.n_points();
    g.xi_points = std::move(set.points);
    g.xi_log_weights = std::move(set.log_weights);
  } else {
    // A model without latent space gets one node at the origin with log weight 0, that is weight
    // 1. The cell loops then run unchanged, with one cell per trait node.
    g.xi_points.assign(latent_dim, 0.0);
    g.xi_log_weights.assign(1, 0.0);
    g.n_xi = 1;
  }
  g.theta_nodes.assign(rule->nodes.begin(), rule->nodes.end());
  g.theta_log_weights.resize(rule->weights.size());
  // Kept as logs because the scoring passes add them to log-likelihoods.
  for (std::size_t t = 0; t < rule->weights.size(); ++t) g.theta_log_weights[t] = std::log(rule->weights[t]);
  g.n_theta = q_theta;
  return g;
}

// alpha is the log of the slope if the model has free slopes, so 0 gives 1 and ln 2 gives 2, and
// the result stays positive. For other models alpha is ignored and each slope is 1.
std::vector<double> bank_slopes(const BankView& bank) {
  std::vector<double> a(bank.alpha.size(), 1.0);
  unsigned tick = 0;
  if (free_slopes(bank.model))
    for (std::size_t i = 0; i < a.size(); ++i) {
      check_interrupt_every(tick, interrupt_period(16));
      a[i] = std::exp(bank.alpha[i]);
    }
  return a;
}

ModelSpec bank_model_spec(const BankView& bank, std::size_t n_persons) {
  ModelSpec spec;
  spec.n_persons = n_persons;
  spec.n_items = bank.b.size();
  spec.n_dims = bank.n_dims;
  spec.latent_dim = bank.latent_dim;
  spec.eps_distance = bank.eps_distance;
  spec.model = bank.model;
  return spec;
}

std::size_t person_rows(std::size_t n_persons, std::size_t width) {
  // Dividing the limit avoids forming a product that could wrap, and the test for width 0 guards
  // that division. Overflow throws like a failed allocation, since no vector of that size could
  // exist.
  if (width != 0 && n_persons > std::numeric_limits<std::size_t>::max() / width) throw std::bad_alloc();
  return n_persons * width;
}

// Expresses the prior as a single group with its own mean and SD per dimension, so the tables
// built from it have one context, number 0.
marginal::Contexts prior_context(const PriorSpec& prior, std::size_t n_dims) {
  return marginal::build_contexts(marginal::PopulationKind::SingleFree, 1, prior.mean, prior.sd, n_dims, 0.0, 0);
}

}  // namespace ortavel_core::scoring
