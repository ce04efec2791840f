/*
 * Scores every person by numerical integration over trait nodes crossed with latent nodes.
 * score_eap_device validates its input, turns bank and prior into item log-probability tables,
 * indexes the responses and offers both to the GPU. When that yields nothing, score_eap_cpu_reduce
 * computes the same four outputs from the same tables and index. The CPU workers share these
 * inputs read-only and write disjoint person rows, so they need no locking.
 */
#include "scoring/eap.hpp"

#include <cmath>
#include <string_view>

#include "gpu/marginal_context.hpp"
#include "gpu/notice.hpp"
#include "gpu/runtime.hpp"
#include "gpu/scoring_eap.hpp"
#include "lib/interrupt.hpp"
#include "marginal/estep.hpp"
#include "marginal/tables.hpp"
#include "parallel.hpp"

namespace ortavel_core::scoring {

namespace {

constexpr std::string_view kEapNotice =
    "vozo-ortavel: GPU scoring requested but no usable GPU adapter was found or the model exceeds GPU kernel "
    "bounds; falling back to the CPU implementation.";

// Returns nullopt when the response offsets do not convert or the GPU pass gives no result. The
// inputs are left unchanged, so the caller can go on to the CPU pass with them.
std::optional<EapScores> try_score_eap_gpu(const BankView& bank, const PriorSpec& prior,
                                           const marginal::Grids& grids, const marginal::ItemLogProbTables& tables,
                                           const marginal::ResponseIndex& index, std::size_t n_persons) {
  const auto pos_off = gpu_marginal::as_u32(index.pos_offsets);
  const auto miss_off = gpu_marginal::as_u32(index.miss_offsets);
  if (!pos_off || !miss_off) return std::nullopt;
  gpu_marginal::GpuScoreInputs in;
  in.logp0 = tables.logp0;
  in.logp1 = tables.logp1;
  in.c0 = tables.c0;
  in.t_logw = grids.theta_log_weights;
  in.x_logw = grids.xi_log_weights;
  in.t_nodes = grids.theta_nodes;
  in.x_grid = grids.xi_points;
  in.prior_mean = prior.mean;
  in.prior_sd = prior.sd;
  in.factor_id = bank.factor_id;
  in.pos_off = *pos_off;
  in.pos_items = index.pos_items;
  in.miss_off = *miss_off;
  in.miss_items = index.miss_items;
  in.n_persons = n_persons;
  in.n_items = bank.n_items();
  in.n_dims = bank.n_dims;
  in.latent_dim = bank.latent_dim;
  in.q_t = grids.n_theta;
  in.n_x = grids.n_xi;
  auto out = gpu_marginal::score_eap_gpu(in);
  if (!out) return std::nullopt;
  return EapScores{std::move(out->theta_eap), std::move(out->theta_sd), std::move(out->xi_eap),
                   std::move(out->loglik)};
}

}  // namespace

// Checks nothing itself: factor_id, prior and index must already be valid for these tables, and
// the tables must have been built over the same grids, because cells are matched by position.
EapScores score_eap_cpu_reduce(const marginal::ItemLogProbTables& tables, const marginal::ResponseIndex& index,
                               std::span<const std::size_t> factor_id, std::size_t n_dims, std::size_t latent_dim,
                               const marginal::Grids& grids, const PriorSpec& prior, std::size_t n_persons) {
  EapScores out;
  out.theta_eap.assign(person_rows(n_persons, n_dims), 0.0);
  out.theta_sd.assign(person_rows(n_persons, n_dims), 0.0);
  out.xi_eap.assign(person_rows(n_persons, latent_dim), 0.0);
  out.loglik.assign(n_persons, 0.0);
  if (n_persons == 0) return out;

  const std::size_t nt = grids.n_theta, nx = grids.n_xi, c = grids.cell();
  // Trait value of every (dimension, node) under the prior.
  std::vector<double> theta(n_dims * nt);
  // The nodes are in standard units: with mean 0.5, sd 2 and node -1 the trait value is 0.5 - 2 =
  // -1.5.
  for (std::size_t d = 0; d < n_dims; ++d)
    for (std::size_t t = 0; t < nt; ++t) theta[d * nt + t] = prior.mean[d] + prior.sd[d] * grids.theta_nodes[t];

  for_chunks(
      n_persons, marginal::scratch_workers(n_persons, n_dims, grids),
      [&](std::size_t first, std::size_t end) {
        // The scratch and wx belong to one chunk and are reused for each of its persons, so
        // person_pass has to run before anything is read from sc.
        marginal::PersonScratch sc(n_dims, grids);
        std::vector<double> wx(n_dims * nx);  // pi_j / norm[d][j]
        unsigned tick = 0;
        const unsigned period = interrupt_period((tables.n_items + n_dims) * c);
        for (std::size_t p = first; p < end; ++p) {
          check_interrupt_every(tick, period);
          const double ll = marginal::person_pass(p, 0, tables, index, factor_id, grids, sc);
          out.loglik[p] = ll;
          double* xe = out.xi_eap.data() + p * latent_dim;
          for (std::size_t j = 0; j < nx; ++j) {
            // Posterior mass of latent node j. With weight 0.5, exp(xi_sum) 0.2 and marginal
            // likelihood 0.4 it is 0.5 * 0.2 / 0.4 = 0.25. Subtracting ll before the exponential
            // keeps the tiny likelihoods of long response vectors from underflowing.
            const double pi = std::exp(grids.xi_log_weights[j] - ll + sc.xi_sum[j]);
            const double* xp = grids.xi_points.data() + j * latent_dim;
            for (std::size_t k = 0; k < latent_dim; ++k) xe[k] += pi * xp[k];
            // sc.post holds exp(ln w_t + S - max_t) and sc.norm their sums over t, so
            // exp(ln w_t + S - Z) = post / norm.
            for (std::size_t d = 0; d < n_dims; ++d) wx[d * nx + j] = pi / sc.norm[d * nx + j];
          }
          // For each trait node, s sums the cell masses over the latent nodes, which integrates
          // the latent position out. The s of one dimension add up to 1, so the moments need no
          // further division: traits -1 and 1 with masses 0.25 and 0.75 give m1 = 0.5, m2 = 1 and
          // a variance of 0.75.
          for (std::size_t d = 0; d < n_dims; ++d) {
            const double* post = sc.post.data() + d * c;
            const double* w = wx.data() + d * nx;
            const double* th = theta.data() + d * nt;
            double m1 = 0.0, m2 = 0.0;
            for (std::size_t t = 0; t < nt; ++t) {
              const double* row = post + t * nx;
              double s = 0.0;
              for (std::size_t j = 0; j < nx; ++j) s += row[j] * w[j];
              m1 += th[t] * s;
              m2 += th[t] * (th[t] * s);
            }
            // Rounding can push this difference slightly below zero when nearly all mass sits on
            // one node; the SD is then 0 instead of NaN.
            const double var = m2 - m1 * m1;
            out.theta_eap[p * n_dims + d] = m1;
            out.theta_sd[p * n_dims + d] = var > 0.0 ? std::sqrt(var) : 0.0;
          }
        }
      },
      "score_eap CPU worker panicked");
  return out;
}

Result<EapScores> score_eap_device(const BankView& bank, std::span<const double> y, std::span<const bool> observed,
                                   std::size_t n_persons, const PriorSpec& prior, std::size_t q_theta,
                                   const XiRule& xi_rule, Device device) {
  OV_TRY(const std::size_t n_items, validate_bank(bank));
  OV_CHECK(validate_prior(prior, bank.n_dims));
  OV_CHECK(check_dichotomous_sizes(y, observed, n_persons, n_items));
  // The grids carry the node-count caps, which depend on sizes only: before the pass over the responses.
  OV_TRY(const marginal::Grids grids, scoring_grids(bank.latent_dim, uses_latent(bank.model), q_theta, xi_rule));
  // Must precede build_tables_offset, which allocates by these sizes.
  OV_CHECK(marginal::check_table_budget(1, n_items, bank.n_dims, grids.n_theta, grids.n_xi));
  OV_CHECK(validate_dichotomous_responses(y, observed, n_persons, n_items));

  // Called for its overflow check alone. The width is at least that of each output row, for
  // example 3 + 2 + 1 = 6 for three traits and two latent dimensions, so no later row product can
  // wrap.
  person_rows(n_persons, bank.n_dims + bank.latent_dim + 1);  // outputs must be addressable
  const marginal::Contexts contexts = prior_context(prior, bank.n_dims);
  const ModelSpec spec = bank_model_spec(bank, n_persons);
  const marginal::ItemLogProbTables tables = marginal::build_tables_offset(
      bank.alpha, bank.b, bank.zeta, spec, bank.tau, bank.factor_id, contexts, grids, std::nullopt);
  const marginal::ResponseIndex index = marginal::index_responses(y, observed, n_persons, n_items);

  if (device != Device::Cpu) {
    // Auto falls through to the CPU silently, while Gpu also writes the notice, whether the
    // adapter was refused or the GPU pass declined.
    if (gpu::adapter_allowed(device))
      if (auto gpu = try_score_eap_gpu(bank, prior, grids, tables, index, n_persons)) return std::move(*gpu);
    if (device == Device::Gpu) gpu::write_notice(kEapNotice);
  }
  return score_eap_cpu_reduce(tables, index, bank.factor_id, bank.n_dims, bank.latent_dim, grids, prior,
                              n_persons);
}

}  // namespace ortavel_core::scoring
