/*
 * Builds, for each trait dimension, a table from number-correct score to posterior mean and SD,
 * then scores persons by looking their scores up. eapsum_tables_device validates bank and prior
 * and takes the tables from the GPU or from eapsum_table_for_dim, called once per dimension.
 * score_eapsum_device receives tables from its caller, so it checks them against factor_id before
 * it uses a score as an index. Both fall back to the CPU when the GPU gives no result, and write a
 * notice only if Gpu was asked for.
 */
#include "scoring/eapsum.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "gpu/eapsum.hpp"
#include "gpu/notice.hpp"
#include "gpu/runtime.hpp"
#include "lib/interrupt.hpp"
#include "parallel.hpp"
#include "scoring/lord_wingersky.hpp"

namespace ortavel_core::scoring {

namespace {

constexpr const char* kTablesNotice =
    "vozo-ortavel: GPU EAPsum tables requested but no usable GPU adapter was found or the table exceeds GPU "
    "bounds; falling back to the CPU implementation.";
constexpr const char* kScoringNotice =
    "vozo-ortavel: GPU EAPsum scoring requested but no usable GPU adapter was found or the request exceeds GPU "
    "bounds; falling back to the CPU implementation.";

}  // namespace

// Gathers the dimension's items, runs the score recursion at every grid cell, then averages over
// the cells with the prior's grid weights. The tables must come from the same prior and grids,
// since their rows are read by cell position.
EapSumTable eapsum_table_for_dim(const BankView& bank, const PriorSpec& prior, const marginal::Grids& grids,
                                 const marginal::ItemLogProbTables& tables, std::size_t n_items, std::size_t d) {
  EapSumTable table;
  table.dim = d;
  std::vector<std::size_t> items;
  unsigned tick = 0;
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt_every(tick, 1u << 16);
    if (bank.factor_id[i] == d) items.push_back(i);
  }
  const std::size_t m = items.size();
  table.n_items_dim = m;
  const double mean = prior.mean[d], sd = prior.sd[d];
  // Without items the only score is 0. It is certain and says nothing about the trait, so the
  // prior mean and SD are the posterior ones.
  if (m == 0) {
    table.score_prob = {1.0};
    table.eap = {mean};
    table.sd = {sd};
    return table;
  }

  const std::size_t n_theta = grids.n_theta, n_xi = grids.n_xi, n_cells = n_theta * n_xi;
  // The recursion reads ln P(0) and ln P(1) of each item straight from the tables.
  std::vector<const double*> rows(2 * m);
  // Each item adds two neighbouring rows, ln P(0) before ln P(1): with three items, rows[5] is ln
  // P(1) of the third. The pointers refer to memory owned by the tables.
  for (std::size_t j = 0; j < m; ++j) {
    rows[2 * j] = tables.logp0_row(0, items[j]);
    rows[2 * j + 1] = tables.logp1_row(0, items[j]);
  }
  // Still conditional on the grid cell: the node weights enter only through weight below.
  const ScoreDistribution dist = summed_score_distribution(rows, m, 2, n_cells);

  std::vector<double> log_weight(n_cells), theta(n_cells);
  // The latent node runs fastest: with n_xi = 5, t = 2 and x = 3 meet in cell 2 * 5 + 3 = 13. This
  // must match the cell order of the table rows. The trait value is repeated for each latent node
  // because the moments are taken over single cells.
  for (std::size_t t = 0; t < n_theta; ++t) {
    const double th = mean + grids.theta_nodes[t] * sd;
    for (std::size_t x = 0; x < n_xi; ++x) {
      log_weight[t * n_xi + x] = grids.theta_log_weights[t] + grids.xi_log_weights[x];
      theta[t * n_xi + x] = th;
    }
  }
  // The weights are the same for every score, so they are scaled once, ahead of the loop.
  ScaledRow weight;
  scaled_row_from_logs(log_weight.data(), n_cells, weight);

  // The moments of a score are summed relative to its own scale, so a score whose probability lies
  // below the double range still gets its posterior mean and SD.
  const unsigned period = interrupt_period(4 * n_cells);
  table.score_prob.resize(m + 1);
  table.eap.resize(m + 1);
  table.sd.resize(m + 1);
  for (std::size_t s = 0; s <= m; ++s) {
    check_interrupt_every(tick, period);
    const ScaledMoments mo = weighted_moments(dist.mantissas(s), dist.scales(s), weight, theta.data(), n_cells);
    table.score_prob[s] = to_double({mo.w, mo.e});
    // Tests the scaled mass, not score_prob, which can round to zero while the moments are still
    // good. A score without positive mass gets the prior's values, which keeps the entry finite
    // for the checks in score_eapsum_device.
    if (mo.w > 0.0) {
      table.eap[s] = mo.mean;
      table.sd[s] = mo.var > 0.0 ? std::sqrt(mo.var) : 0.0;
    } else {
      table.eap[s] = mean;
      table.sd[s] = sd;
    }
  }
  return table;
}

Result<std::vector<EapSumTable>> eapsum_tables_device(const BankView& bank, const PriorSpec& prior,
                                                      std::size_t q_theta, const XiRule& xi_rule, Device device) {
  OV_TRY(const std::size_t n_items, validate_bank(bank));
  OV_CHECK(validate_prior(prior, bank.n_dims));
  OV_TRY(const marginal::Grids grids, scoring_grids(bank.latent_dim, bank.model, q_theta, xi_rule));
  OV_CHECK(marginal::check_table_budget(1, n_items, bank.n_dims, grids.n_theta, grids.n_xi));
  const std::size_t n_dims = bank.n_dims;
  const marginal::Contexts contexts = prior_context(prior, n_dims);
  // No persons are involved at this stage, so the spec is given a count of 1.
  const marginal::ItemLogProbTables tables =
      marginal::build_tables_offset(bank.alpha, bank.b, bank.zeta, bank_model_spec(bank, 1), bank.tau,
                                    bank.factor_id, contexts, grids, std::nullopt);

  // A GPU result covers all dimensions at once; the two paths are not mixed.
  if (gpu::adapter_allowed(device))
    if (auto gpu = gpu_eapsum::eapsum_tables_gpu(bank.factor_id, tables.logp1, tables.logp0, grids.theta_log_weights,
                                                 grids.xi_log_weights, grids.theta_nodes, prior.mean, prior.sd,
                                                 n_items, n_dims, grids.n_theta, grids.n_xi))
      return std::move(*gpu);
  if (device == Device::Gpu) gpu::write_notice(kTablesNotice);

  const std::size_t workers = worker_count(n_dims);
  std::vector<EapSumTable> out;
  out.reserve(n_dims);
  if (workers <= 1) {
    for (std::size_t d = 0; d < n_dims; ++d)
      out.push_back(eapsum_table_for_dim(bank, prior, grids, tables, n_items, d));
    return out;
  }
  auto chunks = run_chunks(
      n_dims, workers,
      [&](std::size_t first, std::size_t end) {
        std::vector<EapSumTable> part;
        for (std::size_t d = first; d < end; ++d)
          part.push_back(eapsum_table_for_dim(bank, prior, grids, tables, n_items, d));
        return part;
      },
      "EAPsum CPU worker panicked");
  // Joining the parts in chunk order gives the dimension order that callers expect: parts {0, 1,
  // 2} and {3, 4} become 0 to 4.
  for (auto& part : chunks)
    for (auto& t : part) out.push_back(std::move(t));
  return out;
}

Result<EapSumScores> score_eapsum_device(std::span<const double> y, std::span<const bool> observed,
                                         std::size_t n_persons, std::span<const std::size_t> factor_id,
                                         std::size_t n_dims, std::span<const EapSumTable> tables, Device device) {
  if (n_dims == 0) return fail("n_dims must be positive");
  const std::size_t n_items = factor_id.size();
  OV_CHECK(validate_dichotomous_responses(y, observed, n_persons, n_items));
  // Has to pass before factor_id is used as an index into the counts and scores below.
  for (std::size_t f : factor_id)
    if (f >= n_dims) return fail("factor_id values must be in 0..n_dims-1");
  // The flags are scanned in blocks of 65536, with an interrupt check between blocks and none
  // inside. For 100000 flags the second block is cut to the remaining 34464.
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  for (std::size_t first = 0; first < observed.size(); first += kBlock) {
    check_interrupt();
    const auto lo = observed.begin() + static_cast<std::ptrdiff_t>(first);
    const auto hi = observed.begin() + static_cast<std::ptrdiff_t>(std::min(observed.size(), first + kBlock));
    if (!std::all_of(lo, hi, [](bool o) { return o; }))
      return fail("eapsum scoring requires complete responses within each dimension");
  }
  if (tables.size() != n_dims) return fail("eapsum tables must contain exactly one table per dimension");

  std::vector<std::size_t> items_per_dim(n_dims, 0);
  for (std::size_t f : factor_id) ++items_per_dim[f];
  // index[d]: the position of dimension d's table in `tables`.
  std::vector<std::size_t> index(n_dims, tables.size());
  for (std::size_t k = 0; k < tables.size(); ++k) {
    const EapSumTable& t = tables[k];
    // tables.size() marks a dimension not seen yet, so a second table for it is refused. The range
    // test comes first because it guards the read of index. With exactly n_dims tables, unique
    // dimensions in range also mean that none is missing.
    if (t.dim >= n_dims || index[t.dim] != tables.size())
      return fail("eapsum table dimensions must be unique values in 0..n_dims-1");
    index[t.dim] = k;
    // Scores run from 0 to n_items_dim, hence the extra entry. These length checks keep the
    // lookups at the end within bounds.
    if (t.n_items_dim != items_per_dim[t.dim] || t.eap.size() != t.n_items_dim + 1 || t.sd.size() != t.eap.size())
      return fail("eapsum table lengths do not match factor_id");
    for (double v : t.eap)
      if (!std::isfinite(v)) return fail("eapsum table values must be finite and SDs non-negative");
    for (double v : t.sd)
      if (!std::isfinite(v) || v < 0.0) return fail("eapsum table values must be finite and SDs non-negative");
  }

  EapSumScores out;
  // Complete responses are required, so each person's count is n_items. It is set before the GPU
  // attempt because both paths return it.
  out.n_observed.assign(n_persons, n_items);
  if (gpu::adapter_allowed(device))
    if (auto gpu = gpu_eapsum::score_eapsum_gpu(y, factor_id, tables, n_persons, n_items, n_dims)) {
      out.theta_eap = std::move(gpu->theta_eap);
      out.theta_sd = std::move(gpu->theta_sd);
      return out;
    }
  if (device == Device::Gpu) gpu::write_notice(kScoringNotice);

  out.theta_eap.assign(n_persons * n_dims, 0.0);
  out.theta_sd.assign(n_persons * n_dims, 0.0);
  if (n_persons == 0) return out;
  for_chunks(
      n_persons, worker_count(n_persons),
      [&](std::size_t first, std::size_t end) {
        std::vector<std::size_t> score(n_dims);
        const unsigned period = interrupt_period(n_items + 3 * n_dims);
        unsigned tick = 0;
        for (std::size_t p = first; p < end; ++p) {
          check_interrupt_every(tick, period);
          // The buffer is shared by the persons of a chunk, so the last person's scores must be
          // cleared.
          std::fill(score.begin(), score.end(), 0);
          const double* row = y.data() + p * n_items;
          // Validation left only 0 and 1, so the cast is exact. Responses 1, 0, 1, 1 with
          // factor_id 0, 0, 1, 1 give the scores 1 and 2.
          for (std::size_t i = 0; i < n_items; ++i) score[factor_id[i]] += static_cast<std::size_t>(row[i]);
          for (std::size_t k = 0; k < n_dims; ++k) {
            const EapSumTable& t = tables[index[k]];
            out.theta_eap[p * n_dims + k] = t.eap[score[k]];
            out.theta_sd[p * n_dims + k] = t.sd[score[k]];
          }
        }
      },
      "EAPsum scoring CPU worker panicked");
  return out;
}

}  // namespace ortavel_core::scoring
