// The marginal E-step: the per-person pass over the theta-by-xi grid of one context, the
// accumulation of a person's posterior into expected counts, the E-step of every population design,
// the device dispatcher, and the final posterior summaries of a fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lib/latent.hpp"
#include "lib/options.hpp"
#include "marginal/settings.hpp"
#include "marginal/tables.hpp"

namespace ortavel_core::marginal {

// Structural-zero class: `flags` marks the persons without any positive response; absent flags mean
// the model has no zero inflation (pi is then ignored).
struct ZeroInflation {
  double pi = 0.0;
  std::optional<std::span<const std::uint8_t>> flags;
};

// Expected counts, zero at the start of each E-step.
struct EStepCounts {
  std::vector<double> nbar;  // n_ctx x n_dims x n_theta x n_xi: posterior mass of each cell
  std::vector<double> rbar;  // n_ctx x n_items x n_theta x n_xi: mass of the persons who answered 1
  std::vector<double> mbar;  // same shape: mass of the persons for whom the item is missing
};

struct EStep {
  EStepCounts counts;
  std::vector<double> zero_responsibility;  // n_persons with zero inflation, else empty
  std::vector<double> cluster_post;         // n_clusters x q_u (CPU MultiLevel only), else empty
  double loglik = 0.0;                      // observed-data log-likelihood of all persons
  double u_sq_sum = 0.0;                    // MultiLevel: sum over clusters of E[u^2] (unscaled)
};

// Scratch of one person, allocated once per worker and reused for every person.
struct PersonScratch {
  std::vector<double> cell;    // n_dims x n_theta x n_xi: log-likelihood of the person's answers per dimension
  std::vector<double> dim;     // n_dims x n_xi: log-sum-exp over theta of ln w_t + cell
  std::vector<double> xi_sum;  // n_xi: sum over dimensions of `dim` at each xi node
  std::vector<double> post;    // n_dims x n_theta x n_xi: exp(ln w_t + cell - max over t), then the posterior
  std::vector<double> norm;    // n_dims x n_xi: sum over t of those exponentials
  std::vector<double> xi_post; // n_xi: weighted posterior of each xi node
  PersonScratch() = default;
  PersonScratch(std::size_t n_dims, const Grids& grids);
};

// m + ln(sum exp(v - m)) with m the largest term (NaN terms never become the maximum); -inf when no
// term exceeds -inf.
double log_sum_exp(const double* v, std::size_t n, std::size_t stride = 1);

// Person p's marginal log-likelihood in context s. Leaves the per-cell values (`cell`), the
// per-dimension values (`dim`), their sums over dimensions (`xi_sum`) and the scaled exponentials of
// the theta log-sum-exp (`post`, `norm`, read by accumulate_person) in the scratch.
double person_pass(std::size_t p, std::size_t s, const ItemLogProbTables& tables, const ResponseIndex& index,
                   std::span<const std::size_t> factor_id, const Grids& grids, PersonScratch& scratch);

// Adds person p's posterior, weighted by w, to the counts of context s; `ll` and the scratch are what
// person_pass returned and left. `counts` covers all contexts.
void accumulate_person(std::size_t p, std::size_t s, const ResponseIndex& index,
                       std::span<const std::size_t> factor_id, std::size_t n_dims, std::size_t n_items,
                       const Grids& grids, double w, double ll, PersonScratch& scratch, EStepCounts& counts);

// Storage reused across E-steps: per-block partial counts and per-person values. Persons are cut
// into blocks whose size depends only on the problem size, each block accumulates from zero, and the
// block sums are added in block order, so the counts do not depend on the number of threads.
struct EStepWorkspace {
  std::vector<double> diff;          // ln P(1) - ln P(0), shaped as the tables' logp1
  std::vector<double> flat;          // the counts in rows padded to whole vectors
  std::vector<double> partial;       // n_blocks x |flat|
  std::vector<double> contribution;  // per-person log-likelihood contribution
  std::vector<double> node_ll;       // MultiLevel: n_persons x q_u
  std::vector<double> node_nz;       // MultiLevel: n_persons x q_u
};

// The CPU E-step.
EStep e_step(const ItemLogProbTables& tables, const ResponseIndex& index, std::span<const std::size_t> factor_id,
             const ModelSpec& spec, const PopulationSpec& population, const Contexts& contexts, const Grids& grids,
             const ZeroInflation& zi);
void e_step_into(const ItemLogProbTables& tables, const ResponseIndex& index, std::span<const std::size_t> factor_id,
                 const ModelSpec& spec, const PopulationSpec& population, const Contexts& contexts,
                 const Grids& grids, const ZeroInflation& zi, EStepWorkspace& workspace, EStep& out);

// GPU first for Gpu and Auto (when the problem fits), else or on a decline the CPU E-step; under Gpu
// every decline writes the fallback notice to standard error.
EStep e_step_device(Device device, const ItemLogProbTables& tables, const ResponseIndex& index,
                    std::span<const std::size_t> factor_id, const ModelSpec& spec, const PopulationSpec& population,
                    const Contexts& contexts, const Grids& grids, const ZeroInflation& zi);
void e_step_device_into(Device device, const ItemLogProbTables& tables, const ResponseIndex& index,
                        std::span<const std::size_t> factor_id, const ModelSpec& spec,
                        const PopulationSpec& population, const Contexts& contexts, const Grids& grids,
                        const ZeroInflation& zi, EStepWorkspace& workspace, EStep& out);

// The GPU branch of the dispatcher: fills `out` and returns true, or returns false when the GPU
// path declines (the caller then runs the CPU E-step).
bool e_step_gpu_adapter(Device device, const ItemLogProbTables& tables, const ResponseIndex& index,
                        std::span<const std::size_t> factor_id, const ModelSpec& spec,
                        const PopulationSpec& population, const Contexts& contexts, const Grids& grids,
                        const ZeroInflation& zi, EStep& out);

// Final-pass posteriors of a MultiLevel fit from the raw per-node person log-likelihoods LL
// (n_persons x q_u): {cluster_post (n_clusters x q_u), person_ctx_post (n_persons x q_u)}.
std::pair<std::vector<double>, std::vector<double>> multilevel_context_posteriors(
    std::span<const double> node_ll, std::optional<std::span<const std::uint8_t>> flags,
    std::span<const std::size_t> cluster_id, std::size_t n_clusters, double pi,
    std::span<const double> u_log_weights, std::size_t q_u, bool zero_inflation);

struct PosteriorSummaries {
  std::vector<double> theta_eap;  // n_persons x n_dims
  std::vector<double> theta_sd;   // n_persons x n_dims
  std::vector<double> xi_eap;     // n_persons x latent_dim
  std::vector<double> u_eap;      // n_clusters (MultiLevel), else empty
};

// Posterior means and SDs of every person under its context(s): the own context with weight 1, or
// every cluster-effect node with the person's context posterior (MultiLevel, with `pi` and the flags
// of the zero class and the final sigma_u).
PosteriorSummaries posterior_summaries(const ItemLogProbTables& tables, const ResponseIndex& index,
                                       std::span<const std::size_t> factor_id, const ModelSpec& spec,
                                       const PopulationSpec& population, const Contexts& contexts,
                                       const Grids& grids, const ZeroInflation& zi, double sigma_u);

}  // namespace ortavel_core::marginal
