// Building blocks of the marginal integration, shared by the EM, its standard errors and scoring:
// quadrature grids, population contexts, the per-person response index and the item log-probability
// tables over (context, item, theta node, xi node).
//
// Every array is flat and row-major, context outermost, then item or dimension, then theta node,
// then xi node (the xi node varies fastest). The trait dimensions are integrated one at a time given
// the xi node, never over a tensor grid of all dimensions.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/checked.hpp"
#include "lib/latent.hpp"
#include "lib/options.hpp"
#include "marginal/settings.hpp"
#include "result.hpp"

namespace ortavel_core::marginal {

// How the latent position enters the item logit: nothing (MIRT), minus exp(tau) times the distance
// (KVD2PLM, KVDRM, ULS2PLM, ULSRM), or the inner product zeta . xi (BIFAC2PLM).
enum class InteractionKind { None, Distance, InnerProduct };
InteractionKind interaction_kind(ModelType model);

struct Grids {
  std::vector<double> theta_nodes;        // n_theta, unscaled probabilists' Gauss-Hermite nodes
  std::vector<double> theta_log_weights;  // n_theta
  std::vector<double> xi_points;          // n_xi x latent_dim
  std::vector<double> xi_log_weights;     // n_xi
  std::size_t n_theta = 0;
  std::size_t n_xi = 0;
  std::size_t cell() const { return n_theta * n_xi; }  // cells per (context, item or dimension)
};

// The item tables hold contexts x (items + dimensions) x theta nodes x xi nodes cells, and the E-step
// counts and person scratch beside them a few times as many. The node counts are the caller's own, which
// no data bound, so the fits and the scorers check the common table budget (kTableCellBudget) before any work.
Status check_table_budget(std::size_t n_ctx, std::size_t n_items, std::size_t n_dims, std::size_t n_theta,
                          std::size_t n_xi);

// Workers for a pass over n_units persons that keeps a person scratch (n_dims x cell() values, twice)
// per worker: worker_count(n_units), lowered so that the scratch of all of them stays within the table
// budget. The results never depend on it.
std::size_t scratch_workers(std::size_t n_units, std::size_t n_dims, const Grids& grids);

// Theta rule of size q_theta and, for every code but MIRT, the xi node set of `xi_rule`; MIRT gets one
// xi point at the origin with log-weight 0. A missing theta rule is an internal error (callers
// validate q_theta first); the node-set builder's message is returned unchanged.
Result<Grids> build_grids(ModelType model, std::size_t latent_dim, std::size_t q_theta, const XiRule& xi_rule);

struct Contexts {
  std::vector<double> ctx_mean;       // n_ctx x n_dims
  std::vector<double> ctx_sd;         // n_ctx x n_dims
  std::vector<double> u_nodes;        // cluster-effect nodes (MultiLevel only)
  std::vector<double> u_log_weights;  // their log-weights (MultiLevel only)
  std::size_t n_ctx = 0;
};

// Contexts of a population design: one standard context (Single), one context with the given means
// and sds (SingleFree, 1 x n_dims), one per group (MultiGroup, `count` x n_dims), or one per node of
// the q_u-point cluster-effect rule, shifting every dimension by sigma_u x node (MultiLevel).
Contexts build_contexts(PopulationKind kind, std::size_t count, std::span<const double> means,
                        std::span<const double> sds, std::size_t n_dims, double sigma_u, std::size_t q_u);

// Per person, the items answered exactly 1.0 and the unobserved items, each ascending, stored as
// offset/item lists (person p owns entries [offsets[p], offsets[p + 1])). Observed zeros are in
// neither list: they enter through the per-dimension sums `c0` of the tables. Item indices are
// 32-bit (index_responses refuses more items as an internal error).
struct ResponseIndex {
  std::vector<std::size_t> pos_offsets;   // n_persons + 1
  std::vector<std::uint32_t> pos_items;
  std::vector<std::size_t> miss_offsets;  // n_persons + 1
  std::vector<std::uint32_t> miss_items;

  std::size_t n_persons() const { return pos_offsets.empty() ? 0 : pos_offsets.size() - 1; }
  std::span<const std::uint32_t> positives(std::size_t p) const {
    return {pos_items.data() + pos_offsets[p], pos_offsets[p + 1] - pos_offsets[p]};
  }
  std::span<const std::uint32_t> missing(std::size_t p) const {
    return {miss_items.data() + miss_offsets[p], miss_offsets[p + 1] - miss_offsets[p]};
  }
};

// Builds the index on worker threads over persons (the lists do not depend on the split).
ResponseIndex index_responses(std::span<const double> y, std::span<const bool> observed, std::size_t n_persons,
                              std::size_t n_items);

struct ItemLogProbTables {
  std::vector<double> logp1;  // n_ctx x n_items x n_theta x n_xi: ln P(y = 1)
  std::vector<double> logp0;  // same shape: ln P(y = 0)
  std::vector<double> c0;     // n_ctx x n_dims x n_theta x n_xi: sum of logp0 over each dimension's items
  std::size_t n_ctx = 0;
  std::size_t n_items = 0;
  std::size_t n_dims = 0;
  std::size_t n_theta = 0;
  std::size_t n_xi = 0;

  std::size_t cell() const { return n_theta * n_xi; }
  const double* logp1_row(std::size_t s, std::size_t i) const { return logp1.data() + (s * n_items + i) * cell(); }
  const double* logp0_row(std::size_t s, std::size_t i) const { return logp0.data() + (s * n_items + i) * cell(); }
  const double* c0_block(std::size_t s) const { return c0.data() + s * n_dims * cell(); }
};

// L (n_items x n_xi) of the given item positions: zeros, -exp(tau) x distance, or zeta . xi.
std::vector<double> latent_interaction_table(std::span<const double> zeta, InteractionKind kind,
                                             std::size_t latent_dim, std::size_t n_items,
                                             std::span<const double> xi_points, double tau, double eps_distance,
                                             std::size_t n_xi);
// As above, into `out` (resized to n_items x n_xi, storage reused).
void latent_interaction_table_into(std::span<const double> zeta, InteractionKind kind, std::size_t latent_dim,
                                   std::size_t n_items, std::span<const double> xi_points, double tau,
                                   double eps_distance, std::size_t n_xi, std::vector<double>& out);

// D (n_items x n_xi): sqrt(eps_distance + ||zeta_i - xi_k||^2).
std::vector<double> distance_value_table(std::span<const double> zeta, std::size_t latent_dim, std::size_t n_items,
                                         std::span<const double> xi_points, std::size_t n_xi, double eps_distance);

// Fills contexts [first, end): the output slices start at context `first`; ctx_mean, ctx_sd and the
// offsets are read at absolute context indices. `c0` of the range is reset before it is summed.
void fill_tables_context_range(std::span<double> logp1, std::span<double> logp0, std::span<double> c0,
                               std::size_t first, std::size_t end, std::span<const double> slopes,
                               std::span<const double> b, std::span<const double> interaction,
                               std::span<const std::size_t> factor_id, const Contexts& contexts, const Grids& grids,
                               std::size_t n_items, std::size_t n_dims,
                               std::optional<std::span<const double>> offsets);

// Fills already-sized tables, splitting the contexts over workers from 65,536 logp1 cells on when
// there are several contexts. Values do not depend on the split.
void build_tables_offset_with_workers(ItemLogProbTables& tables, std::span<const double> slopes,
                                      std::span<const double> b, std::span<const double> interaction,
                                      std::span<const std::size_t> factor_id, const Contexts& contexts,
                                      const Grids& grids, std::optional<std::span<const double>> offsets);

// Per-build scratch (slopes and interaction table), kept by callers that rebuild tables repeatedly.
struct TableScratch {
  std::vector<double> slopes;
  std::vector<double> interaction;
};

// The tables of a bank. Only n_items, n_dims, latent_dim, eps_distance and the model code of `spec`
// are read; `offsets` (n_ctx x n_items) is added to the logit of item i in context s.
ItemLogProbTables build_tables_offset(std::span<const double> alpha, std::span<const double> b,
                                      std::span<const double> zeta, const ModelSpec& spec, double tau,
                                      std::span<const std::size_t> factor_id, const Contexts& contexts,
                                      const Grids& grids, std::optional<std::span<const double>> offsets);
// As build_tables_offset, reusing the storage of `tables` and `scratch`.
void build_tables_offset_into(ItemLogProbTables& tables, TableScratch& scratch, std::span<const double> alpha,
                              std::span<const double> b, std::span<const double> zeta, const ModelSpec& spec,
                              double tau, std::span<const std::size_t> factor_id, const Contexts& contexts,
                              const Grids& grids, std::optional<std::span<const double>> offsets);

// ln P(y = 1) and ln P(y = 0) of a logit, in the overflow-free log1p forms.
inline double log_p1(double eta) {
  return eta >= 0.0 ? -std::log1p(std::exp(-eta)) : eta - std::log1p(std::exp(eta));
}
inline double log_p0(double eta) {
  return eta <= 0.0 ? -std::log1p(std::exp(eta)) : -eta - std::log1p(std::exp(-eta));
}

}  // namespace ortavel_core::marginal
