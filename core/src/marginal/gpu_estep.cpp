// GPU branch of the marginal E-step dispatcher: the lists and flags the kernels read, the outer
// weights and host quantities of each population design, and the result record.
#include "marginal/gpu_estep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gpu/marginal_context.hpp"
#include "gpu/runtime.hpp"

namespace ortavel_core::marginal {

namespace {

// Acts as the host half of a device E-step that either succeeds as a whole or reports false.
// Inputs are checked first, then the answer lists are narrowed to 32 bits and also regrouped by
// item. The device pass receives them together with a callback that turns person log marginals
// into outer weights. While doing so the callback fills the log-likelihood, zero responsibilities
// and squared-effect sum held in the enclosing function, so a result counts only if the callback
// ran to its end. The output record is written after the last check.
constexpr std::size_t kU32Max = std::numeric_limits<std::uint32_t>::max();

bool all_finite(std::span<const double> xs) {
  // True for an empty span, so the zero responsibilities pass when there is no zero inflation.
  return std::all_of(xs.begin(), xs.end(), [](double v) { return std::isfinite(v); });
}

// A person's contribution to the log-likelihood in one context and its non-zero responsibility.
struct Mixture {
  double value;
  double nonzero;
};

struct ZeroClass {
  bool on = false;
  // These defaults are the logs for pi = 0: ln 0 and ln 1.
  double ln_pi = -std::numeric_limits<double>::infinity();
  double ln_1mpi = 0.0;
  std::span<const std::uint8_t> flags;

  // A person with a zero flag mixes two explanations, the zero class and the model. With pi = 0.2
  // and lp = ln 0.5, a = ln 0.4 and m = ln 0.6, so nonzero = 0.4 / 0.6 = 2/3. An unflagged person
  // cannot belong to the zero class and keeps only the ln(1 - pi) term, with nonzero 1.
  Mixture of(double lp, std::size_t p) const {
    if (!on) return {lp, 1.0};
    const double a = lp + ln_1mpi;
    if (flags[p] == 0) return {a, 1.0};
    const double terms[2] = {ln_pi, a};
    const double m = log_sum_exp(terms, 2);
    return {m, std::exp(a - m)};
  }
};

// Whether the inputs have the sizes and indices the lists and the outer weights rely on (the CPU
// E-step reports any inconsistency).
bool consistent(const ItemLogProbTables& tables, const ResponseIndex& index, std::span<const std::size_t> factor_id,
                const ModelSpec& spec, const PopulationSpec& population, const Contexts& contexts,
                const Grids& grids, const ZeroInflation& zi) {
  const std::size_t np = spec.n_persons, nc = contexts.n_ctx;
  // Dimensions must match exactly, while the grid weights and flags may be longer than needed,
  // since only their leading entries are read.
  if (index.n_persons() != np || factor_id.size() != spec.n_items || tables.n_ctx != nc ||
      tables.n_items != spec.n_items || tables.n_dims != spec.n_dims || tables.n_theta != grids.n_theta ||
      tables.n_xi != grids.n_xi || grids.theta_log_weights.size() < grids.n_theta ||
      grids.xi_log_weights.size() < grids.n_xi || nc < 1 || (zi.flags && zi.flags->size() < np))
    return false;
  if (std::any_of(factor_id.begin(), factor_id.end(), [&](std::size_t d) { return d >= spec.n_dims; })) return false;
  if (population.kind == PopulationKind::Single || population.kind == PopulationKind::SingleFree) return true;
  const bool multilevel = population.kind == PopulationKind::MultiLevel;
  // An id names a cluster under MultiLevel, where the contexts are the effect nodes, and otherwise
  // a context, so the two cases have different bounds.
  const std::size_t bound = multilevel ? population.count : nc;
  if (multilevel && (contexts.u_log_weights.size() < nc || contexts.u_nodes.size() < nc)) return false;
  return population.ids.size() == np &&
         std::all_of(population.ids.begin(), population.ids.end(), [&](std::size_t id) { return id < bound; });
}

}  // namespace

std::optional<ItemMajorLists> item_major_lists(std::span<const std::size_t> person_offsets,
                                               std::span<const std::uint32_t> items, std::size_t n_items) {
  // Emptiness is tested first because size() - 1 would wrap around on an empty span.
  if (person_offsets.empty() || person_offsets.size() - 1 > kU32Max || items.size() > kU32Max ||
      n_items >= kU32Max || person_offsets.front() != 0 || person_offsets.back() != items.size())
    return std::nullopt;
  ItemMajorLists out;
  out.offsets.assign(n_items + 1, 0);
  for (std::uint32_t i : items) {
    if (i >= n_items) return std::nullopt;
    // Counts go one slot to the right so that the running sum below leaves each item's start at
    // its own index. For offsets {0, 2, 3}, items {0, 2, 2} and three items, the counts {0, 1, 0,
    // 2} become {0, 1, 1, 3} and persons becomes {0, 0, 1}; item 1 has an empty list.
    ++out.offsets[i + 1];
  }
  for (std::size_t i = 0; i < n_items; ++i) out.offsets[i + 1] += out.offsets[i];
  // Walking the persons in order appends each to the list of every item it names.
  std::vector<std::uint32_t> next(out.offsets.begin(), out.offsets.end() - 1);
  out.persons.resize(items.size());
  for (std::size_t p = 0; p + 1 < person_offsets.size(); ++p) {
    if (person_offsets[p + 1] < person_offsets[p]) return std::nullopt;
    for (std::size_t e = person_offsets[p]; e < person_offsets[p + 1]; ++e)
      out.persons[next[items[e]]++] = static_cast<std::uint32_t>(p);
  }
  return out;
}

bool e_step_gpu_with(const EStepGpuPass& pass, const ItemLogProbTables& tables, const ResponseIndex& index,
                     std::span<const std::size_t> factor_id, const ModelSpec& spec, const PopulationSpec& population,
                     const Contexts& contexts, const Grids& grids, const ZeroInflation& zi, EStep& out) {
  if (!consistent(tables, index, factor_id, spec, population, contexts, grids, zi)) return false;
  const std::size_t np = spec.n_persons, nc = contexts.n_ctx;
  if (nc > kU32Max) return false;
  const auto pos_off = gpu_marginal::as_u32(index.pos_offsets);
  const auto miss_off = gpu_marginal::as_u32(index.miss_offsets);
  const auto item_pos = item_major_lists(index.pos_offsets, index.pos_items, spec.n_items);
  const auto item_miss = item_major_lists(index.miss_offsets, index.miss_items, spec.n_items);
  if (!pos_off || !miss_off || !item_pos || !item_miss) return false;
  const bool grouped = population.kind == PopulationKind::MultiGroup;
  const bool multilevel = population.kind == PopulationKind::MultiLevel;
  // Stays 0 for a single population, and also for MultiLevel, where ids are clusters and must not
  // be used as context numbers.
  std::vector<std::uint32_t> ctx_of_person(np, 0);
  if (grouped)
    for (std::size_t p = 0; p < np; ++p) ctx_of_person[p] = static_cast<std::uint32_t>(population.ids[p]);

  ZeroClass zc;
  if (zi.flags) {
    zc.on = true;
    // pi = 0 gives -inf here and leaves every flagged person fully in the model. With pi = 1 an
    // unflagged person's value is -inf, which the final finiteness check turns into a decline.
    zc.ln_pi = std::log(zi.pi);
    zc.ln_1mpi = std::log(1.0 - zi.pi);
    zc.flags = *zi.flags;
  }
  double loglik = 0.0, u_sq = 0.0;
  std::vector<double> zero_resp;
  bool weighed = false;
  const gpu_marginal::OuterWeights outer = [&](std::span<const double> lp) -> std::optional<std::vector<double>> {
    // Covers all np x nc entries, including contexts a grouped person does not belong to, so the
    // pass must supply finite values there too.
    if (lp.size() != np * nc || !all_finite(lp)) return std::nullopt;
    // The captured totals restart on every call, so a repeated call does not count persons twice.
    loglik = 0.0;
    u_sq = 0.0;
    zero_resp.assign(zc.on ? np : 0, 0.0);
    std::vector<double> w(nc * np, 0.0);
    if (!multilevel) {
      for (std::size_t p = 0; p < np; ++p) {
        const std::size_t s = grouped ? population.ids[p] : 0;
        const Mixture m = zc.of(lp[p * nc + s], p);
        loglik += m.value;
        if (zc.on) zero_resp[p] = 1.0 - m.nonzero;
        // The weights are laid out context by person, the transpose of lp. Entries of contexts
        // other than the person's own stay 0.
        w[s * np + p] = m.nonzero;
      }
      weighed = true;
      return w;
    }
    // Contexts are the nodes of the cluster effect: the cluster posteriors weight every person.
    const std::size_t n_clusters = population.count;
    std::vector<Mixture> mix(np * nc);
    for (std::size_t p = 0; p < np; ++p)
      for (std::size_t s = 0; s < nc; ++s) mix[p * nc + s] = zc.of(lp[p * nc + s], p);
    // Per cluster and node: the log weight plus the members' mixed log-likelihoods, as persons are
    // independent once the node is fixed. A cluster without members keeps the bare log weights.
    std::vector<double> h(n_clusters * nc);
    for (std::size_t c = 0; c < n_clusters; ++c)
      std::copy(contexts.u_log_weights.begin(), contexts.u_log_weights.begin() + static_cast<std::ptrdiff_t>(nc),
                h.begin() + static_cast<std::ptrdiff_t>(c * nc));
    for (std::size_t p = 0; p < np; ++p)
      for (std::size_t s = 0; s < nc; ++s) h[population.ids[p] * nc + s] += mix[p * nc + s].value;
    for (std::size_t c = 0; c < n_clusters; ++c) {
      double* hc = h.data() + c * nc;
      // Subtracting the maximum keeps exp from underflowing when many persons add up. For {-1000,
      // -1001} the sum is 1.368, the posteriors are 0.731 and 0.269, and the cluster adds about
      // -999.687 to the log-likelihood. If every entry is -inf the result is NaN and the E-step is
      // declined later.
      const double m = *std::max_element(hc, hc + nc);
      double sum = 0.0;
      for (std::size_t s = 0; s < nc; ++s) sum += std::exp(hc[s] - m);
      loglik += m + std::log(sum);
      for (std::size_t s = 0; s < nc; ++s) {
        hc[s] = std::exp(hc[s] - m) / sum;  // now the posterior of node s
        u_sq += contexts.u_nodes[s] * (hc[s] * contexts.u_nodes[s]);
      }
    }
    for (std::size_t p = 0; p < np; ++p) {
      const double* q = h.data() + population.ids[p] * nc;
      for (std::size_t s = 0; s < nc; ++s) {
        const Mixture& m = mix[p * nc + s];
        // A person's weights over the nodes and its zero responsibility add up to 1. With q =
        // {0.75, 0.25} and nonzero = {0.8, 0.4}, the weights are 0.6 and 0.1 and the
        // responsibility is 0.15 + 0.15 = 0.3.
        w[s * np + p] = q[s] * m.nonzero;
        if (zc.on) zero_resp[p] += q[s] * (1.0 - m.nonzero);
      }
    }
    weighed = true;
    return w;
  };

  gpu_marginal::GpuEStepInputs in;
  in.logp0 = tables.logp0;
  in.logp1 = tables.logp1;
  in.c0 = tables.c0;
  // Cut to the grid size, because the check above also admits longer weight vectors.
  in.t_logw = std::span<const double>(grids.theta_log_weights).first(grids.n_theta);
  in.x_logw = std::span<const double>(grids.xi_log_weights).first(grids.n_xi);
  in.factor_id = factor_id;
  in.ctx_of_person = ctx_of_person;
  in.pos_off = *pos_off;
  in.pos_items = index.pos_items;
  in.miss_off = *miss_off;
  in.miss_items = index.miss_items;
  in.item_off_pos = item_pos->offsets;
  in.item_persons_pos = item_pos->persons;
  in.item_off_miss = item_miss->offsets;
  in.item_persons_miss = item_miss->persons;
  in.n_ctx = nc;
  // Under MultiLevel every person is needed at every node; otherwise ctx_of_person picks the one
  // context.
  in.all_ctx = multilevel;
  auto result = pass(spec, in, outer);
  // A result without a completed weighting is rejected too, since loglik and zero_resp would not
  // belong to it.
  if (!result || !weighed) return false;
  const std::size_t cell = grids.cell();
  // Sizes are compared before the counts are moved out, because later readers index them by
  // context, dimension or item, and cell.
  if (result->nbar.size() != nc * spec.n_dims * cell || result->rbar.size() != nc * spec.n_items * cell ||
      result->mbar.size() != result->rbar.size() || !all_finite(result->nbar) || !all_finite(result->rbar) ||
      !all_finite(result->mbar) || !std::isfinite(loglik) || !std::isfinite(u_sq) || !all_finite(zero_resp))
    return false;
  out.counts.nbar = std::move(result->nbar);
  out.counts.rbar = std::move(result->rbar);
  out.counts.mbar = std::move(result->mbar);
  out.zero_responsibility = std::move(zero_resp);
  // Cleared because `out` may still hold cluster posteriors from an earlier E-step; the ones
  // computed in the callback are not kept.
  out.cluster_post.clear();
  out.loglik = loglik;
  out.u_sq_sum = u_sq;
  return true;
}

bool e_step_gpu_adapter(Device device, const ItemLogProbTables& tables, const ResponseIndex& index,
                        std::span<const std::size_t> factor_id, const ModelSpec& spec,
                        const PopulationSpec& population, const Contexts& contexts, const Grids& grids,
                        const ZeroInflation& zi, EStep& out) {
  // Asked first, so a device setting that rules out the GPU costs no list building.
  if (!gpu::adapter_allowed(device)) return false;
  return e_step_gpu_with(gpu_marginal::e_step_gpu, tables, index, factor_id, spec, population, contexts, grids, zi,
                         out);
}

}  // namespace ortavel_core::marginal
