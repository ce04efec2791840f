/*
 * Samples trait vectors from each person's grid posterior by inverting cumulative sums of node
 * probabilities. plausible_values_device checks sizes and responses, builds the grids,
 * log-probability tables, response index and uniform stream, then offers them to the GPU and, if
 * that yields nothing, splits the persons into CPU chunks. Each draw reads its uniforms at a
 * position fixed by person and draw number, so the CPU result does not depend on how persons are
 * divided among workers.
 */
#include "scoring/plausible.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "gpu/notice.hpp"
#include "gpu/runtime.hpp"
#include "gpu/scoring_plausible.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "marginal/estep.hpp"
#include "parallel.hpp"
#include "rng.hpp"

namespace ortavel_core::scoring {

namespace {

constexpr std::string_view kPlausibleNotice =
    "vozo-ortavel: GPU plausible values requested but no usable GPU adapter was found, the problem exceeds GPU "
    "bounds, or f32 validation failed; falling back to the parallel CPU implementation.";

// Narrows the offsets to 32 bits, or returns nothing if one does not fit, which makes the caller
// decline the GPU. A bare cast would turn 4294967296 into 0 and point a person at the wrong items.
std::optional<std::vector<std::uint32_t>> offsets_u32(std::span<const std::size_t> offsets) {
  std::vector<std::uint32_t> out(offsets.size());
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    if (offsets[k] > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    out[k] = static_cast<std::uint32_t>(offsets[k]);
  }
  return out;
}

std::optional<std::vector<double>> try_plausible_values_gpu(const BankView& bank, const PriorSpec& prior,
                                                            const marginal::Grids& grids,
                                                            const marginal::ItemLogProbTables& tables,
                                                            const marginal::ResponseIndex& index,
                                                            std::span<const double> uniforms, std::size_t n_persons,
                                                            std::size_t n_items, std::size_t n_draws) {
  if (n_items > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto pos_off = offsets_u32(index.pos_offsets);
  auto miss_off = offsets_u32(index.miss_offsets);
  if (!pos_off || !miss_off) return std::nullopt;
  gpu_plausible::PlausibleGpuRequest rq;
  rq.logp0 = tables.logp0;
  rq.logp1 = tables.logp1;
  rq.c0 = tables.c0;
  rq.theta_log_weights = grids.theta_log_weights;
  rq.xi_log_weights = grids.xi_log_weights;
  rq.theta_nodes = grids.theta_nodes;
  rq.prior_mean = prior.mean;
  rq.prior_sd = prior.sd;
  rq.factor_id = bank.factor_id;
  rq.pos_off = *pos_off;
  rq.pos_items = index.pos_items;
  rq.miss_off = *miss_off;
  rq.miss_items = index.miss_items;
  rq.uniforms = uniforms;
  rq.n_persons = n_persons;
  rq.n_items = n_items;
  rq.n_dims = bank.n_dims;
  rq.n_theta = grids.n_theta;
  rq.n_xi = grids.n_xi;
  rq.n_draws = n_draws;
  return gpu_plausible::plausible_values_gpu(rq);
}

}  // namespace

// Seed 0 is raised to 1, so seeds 0 and 1 give the same stream.
std::vector<double> plausible_uniforms(std::uint64_t seed, std::size_t length) {
  Lcg64 rng(seed < 1 ? 1 : seed);
  std::vector<double> u;
  u.reserve(length);  // first touched by the checked draws
  unsigned tick = 0;
  for (std::size_t k = 0; k < length; ++k) {
    check_interrupt_every(tick, interrupt_period(4));
    u.push_back(rng.uniform());
  }
  return u;
}

// uniforms is the whole stream, indexed by the absolute person p, while out is just this chunk's
// slice, indexed by the local q. Mixing the two would read another person's draws or write outside
// the slice.
void plausible_values_cpu_chunk(const BankView& bank, const PriorSpec& prior, const marginal::Grids& grids,
                                const marginal::ItemLogProbTables& tables, const marginal::ResponseIndex& index,
                                std::size_t n_items, std::size_t n_draws, std::span<const double> uniforms,
                                std::size_t first, std::span<double> out) {
  (void)n_items;
  const std::size_t nd = bank.n_dims, nt = grids.n_theta, nx = grids.n_xi, c = grids.cell();
  const std::size_t row = n_draws * nd;
  // Also guards the division by row that follows.
  if (row == 0) return;
  const std::size_t count = out.size() / row;
  marginal::PersonScratch sc(nd, grids);
  std::vector<double> w(nx);
  unsigned tick = 0;
  const unsigned period = interrupt_period((tables.n_items + nd) * c + row * nt);
  for (std::size_t q = 0; q < count; ++q) {
    check_interrupt_every(tick, period);
    const std::size_t p = first + q;
    // Must run before sc is read: it fills sc.cell and sc.dim for this person, overwriting the
    // previous person's values.
    const double ll = marginal::person_pass(p, 0, tables, index, bank.factor_id, grids, sc);
    for (std::size_t x = 0; x < nx; ++x) {
      // Given a latent node the dimensions are independent, so their log terms add. Subtracting ll
      // before exp normalizes the weights and avoids underflow: a joint log of -1000 with ll =
      // -998 gives exp(-2), about 0.135, while exp(-1000) would be 0.
      double v = grids.xi_log_weights[x] - ll;
      for (std::size_t d = 0; d < nd; ++d) v += sc.dim[d * nx + x];
      w[x] = std::exp(v);
    }
    for (std::size_t r = 0; r < n_draws; ++r) {
      // A draw owns nd + 1 consecutive uniforms, the first for the latent node and one for each
      // dimension. With nd = 2 and n_draws = 5, person 3's draw 1 starts at 3 * (3 * 5 + 1) = 48.
      const double* u = uniforms.data() + (nd + 1) * (p * n_draws + r);
      // Starts at the last node, which stands if rounding leaves the full sum just below the
      // uniform. With weights 0.2, 0.5, 0.3 and u[0] = 0.6, the running sum reaches 0.7 at node 1,
      // which is taken.
      std::size_t xs = nx - 1;
      double run = 0.0;
      for (std::size_t x = 0; x < nx; ++x) {
        run += w[x];
        if (run >= u[0]) {
          xs = x;
          break;
        }
      }
      double* o = out.data() + q * row + r * nd;
      for (std::size_t d = 0; d < nd; ++d) {
        const double* cell = sc.cell.data() + d * c;
        // Log normalizer of dimension d at the chosen latent node; subtracting it makes the theta
        // probabilities below sum to 1 up to rounding. All dimensions share xs, which is what
        // carries their posterior dependence into the draw.
        const double z = sc.dim[d * nx + xs];
        std::size_t ts = nt - 1;
        double cum = 0.0;
        for (std::size_t t = 0; t < nt; ++t) {
          cum += std::exp(grids.theta_log_weights[t] + cell[t * nx + xs] - z);
          if (cum >= u[1 + d]) {
            ts = t;
            break;
          }
        }
        // The nodes are on the standardized scale: node 1.5 with mean 0.2 and sd 2 gives 3.2. A
        // draw is always a grid node, so a dimension has at most nt distinct values.
        o[d] = prior.mean[d] + prior.sd[d] * grids.theta_nodes[ts];
      }
    }
  }
}

Result<std::vector<double>> plausible_values_device(const BankView& bank, std::span<const double> y,
                                                    std::span<const bool> observed, std::size_t n_persons,
                                                    const PriorSpec& prior, std::size_t q_theta,
                                                    const XiRule& xi_rule, std::size_t n_draws, std::uint64_t seed,
                                                    Device device) {
  OV_TRY(const std::size_t n_items, validate_bank(bank));
  OV_CHECK(validate_prior(prior, bank.n_dims));
  OV_CHECK(check_dichotomous_sizes(y, observed, n_persons, n_items));
  const std::size_t nd = bank.n_dims;
  // Lengths are multiplied with overflow checks before anything is allocated: 1000 persons, 5
  // draws and 3 dimensions need 15000 outputs and 5000 * 4 = 20000 uniforms.
  OV_TRY(const std::size_t n_pd, checked_mul_usize(n_persons, n_draws, "n_persons * n_draws overflows usize"));
  OV_TRY(const std::size_t n_out, checked_mul_usize(n_pd, nd, "plausible-values output length overflows usize"));
  OV_TRY(const std::size_t block, checked_add_usize(nd, 1, "n_dims + 1 overflows usize"));
  OV_TRY(const std::size_t n_uniforms,
         checked_mul_usize(n_pd, block, "plausible-values random stream length overflows usize"));
  // The whole random stream is drawn up front (so both paths use the same draws).
  OV_CHECK(check_cap(n_uniforms, 100000000, "plausible-values random stream length"));
  OV_TRY(const marginal::Grids grids, scoring_grids(bank.latent_dim, uses_latent(bank.model), q_theta, xi_rule));
  OV_CHECK(marginal::check_table_budget(1, n_items, nd, grids.n_theta, grids.n_xi));
  // Every size-only cap above comes before the pass over the responses.
  OV_CHECK(validate_dichotomous_responses(y, observed, n_persons, n_items));
  // Zero draws make the products above 0, which no overflow check can catch, so they are refused
  // here.
  if (n_draws == 0) return fail("n_draws must be >= 1");

  const marginal::Contexts contexts = prior_context(prior, nd);
  const ModelSpec spec = bank_model_spec(bank, n_persons);
  const marginal::ItemLogProbTables tables = marginal::build_tables_offset(
      bank.alpha, bank.b, bank.zeta, spec, bank.tau, bank.factor_id, contexts, grids, std::nullopt);
  const marginal::ResponseIndex index = marginal::index_responses(y, observed, n_persons, n_items);
  const std::vector<double> uniforms = plausible_uniforms(seed, n_uniforms);

  if (gpu::adapter_allowed(device))
    if (auto gpu = try_plausible_values_gpu(bank, prior, grids, tables, index, uniforms, n_persons, n_items, n_draws))
      return std::move(*gpu);
  // Only an explicit Gpu request is told of the fallback; other settings continue on the CPU
  // silently.
  if (device == Device::Gpu) gpu::write_notice(kPlausibleNotice);

  std::vector<double> out = filled_checked(n_out, 0.0);
  if (n_persons == 0) return out;
  const std::size_t row = n_draws * nd;
  const std::size_t workers = marginal::scratch_workers(n_persons, nd, grids);
  // Chunks cover disjoint person ranges and write disjoint slices of out, while everything else
  // they share is only read, so no locking is needed.
  auto chunk = [&](std::size_t first, std::size_t end) {
    plausible_values_cpu_chunk(bank, prior, grids, tables, index, n_items, n_draws, uniforms, first,
                               std::span<double>(out).subspan(first * row, (end - first) * row));
  };
  if (workers <= 1) chunk(0, n_persons);
  else for_chunks(n_persons, workers, chunk, "plausible values CPU worker panicked");
  return out;
}

}  // namespace ortavel_core::scoring
