// Multigroup bifactor EM (common items shared, free items per group, focal-group moments).
#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "bifactor/bifactor_grm.hpp"
#include "bifactor/group_prior.hpp"
#include "bifactor/climb.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/groups.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::bifactor_grm {

namespace {

using Params = std::vector<std::vector<ItemParams>>;  // [group][item]

// The result of one EM start. Params hold a full item row for each group, so a common item appears
// once per group with equal values. When runaway is set the start returns before its trace is
// recorded, so runaway has to be tested before loglik_trace is read.
struct MultiStartOutcome {
  Params params;
  std::vector<double> general_mean, general_sd;
  std::vector<std::vector<double>> specific_sd;
  std::vector<double> loglik_trace;
  std::string termination_reason;
  std::size_t n_iter = 0;
  double final_loglik_change = 0.0;
  bool converged = false;
  std::string runaway;  // set when a common item's general slope ran off (the start is no candidate)
};

// Read-only inputs shared by every start. It owns nothing: the references and spans point at the
// caller's data and at locals of the fit function, which must stay alive and unmoved until the
// last start has returned.
struct MgInputs {
  const Validated& v;
  std::span<const std::size_t> y;
  const Mask& observed;
  std::span<const std::size_t> group_id;
  std::size_t n_groups;
  std::span<const std::uint8_t> common;  // per item
  const BifactorMultigroupConfig& config;
  const Rule& gr;
  const Rule& sr;
  std::span<const double> lwg, lws;
  const std::vector<std::vector<std::size_t>>& category_counts;  // [group][item * n_cat + category]
};

// Why the general slope of a common item ran off, when one group never chose a category that another
// group did: with the item's parameters shared the groups' answers to it can be told apart ever more
// sharply, and the likelihood rises without bound as the slope grows. Empty when no item is so.
std::string runaway_slope(const MgInputs& in, const Params& params, std::size_t iteration) {
  const std::size_t K = in.v.n_cat;
  for (std::size_t j = 0; j < in.v.n_items; ++j) {
    // Group 0's copy stands for the item, because a common item is kept equal across groups.
    const double a = params[0][j].a_general;
    if (!in.common[j] || !detail::slope_ran_off(a)) continue;
    for (std::size_t g = 0; g < in.n_groups; ++g) {
      std::string unused;
      std::size_t n_unused = 0;
      for (std::size_t k = 0; k < K; ++k) {
        // With counts {5, 0, 3} in group 0 and {4, 2, 6} in group 1, category 1 is listed for
        // group 0. A category that no group chose is passed over, since it does not set the groups
        // apart.
        if (in.category_counts[g][j * K + k] != 0) continue;
        bool elsewhere = false;
        for (std::size_t h = 0; h < in.n_groups; ++h) elsewhere |= in.category_counts[h][j * K + k] != 0;
        if (!elsewhere) continue;
        unused += (n_unused++ == 0 ? "" : ", ") + std::to_string(k);
      }
      if (n_unused == 0) continue;
      return format("common item {}: its general slope runs off ({} at EM iteration {}) because group {} never "
                    "chose {} {} of it, which other groups did; with the item's parameters shared across groups "
                    "the likelihood rises without bound as that slope grows. Merge {} with a neighbour or leave "
                    "the item out",
                    j, fmt_real(std::round(a * 100.0) / 100.0), iteration, g, n_unused == 1 ? "category" : "categories",
                    unused, n_unused == 1 ? "that category" : "those categories");
    }
  }
  // Also reached when a slope did run off but every group chose the same categories. The caller
  // then gets no group-based reason and has to judge the slopes by other means.
  return {};
}

// Start 0 uses the given thresholds and fixed slopes and draws nothing from rng. Later starts draw
// for the thresholds, then the general slope, then the specific slope if there is one. The stream
// is shared by all items, so changing this order changes every later start value.
ItemParams start_item(const Validated& v, std::size_t j, std::vector<double> thresholds, std::size_t start,
                      detail::StartStream& rng) {
  ItemParams p;
  p.thresholds = std::move(thresholds);
  p.a_general = 1.0;
  if (v.item_specific[j]) p.a_specific = 0.8;
  if (start >= 1) {
    for (double& d : p.thresholds) d += 0.25 * rng.normal();
    // Independent noise can swap neighbouring thresholds: 0.2 and 0.1 moved by -0.1 and +0.1
    // become 0.1 and 0.2, and the sort restores the descending order.
    detail::sort_descending_total(p.thresholds);
    p.a_general = 1.0 + 0.4 * rng.normal();
    if (p.a_specific) p.a_specific = 0.8 + 0.4 * rng.normal();
  }
  return p;
}

// Runs one EM start from start values to outcome. The lambdas below share out, st, tg and ts: the
// E-step places the nodes and fills the statistics, the M-step reads them and updates out, and the
// climb code moves the same numbers through the parameter blocks. An error ends only this start,
// as the caller goes on to the next.
Result<MultiStartOutcome> run_single_start_multigroup(const MgInputs& in, std::size_t start) {
  const Validated& v = in.v;
  const BifactorConfig& c = in.config.base;
  const std::size_t G = in.n_groups, J = v.n_items, S = v.n_specific;
  detail::StartStream rng(c.seed, start);
  MultiStartOutcome out;
  // Start values: common items over all persons, then per group the free items.
  std::vector<std::optional<ItemParams>> shared(J);
  // Each common item is started once and then copied into every group. Starting it per group would
  // give the copies different noise from start 1 on and break their equality.
  for (std::size_t j = 0; j < J; ++j) {
    if (!in.common[j]) continue;
    shared[j] = start_item(v, j, detail::start_thresholds(in.y, in.observed, v.n_persons, J, v.n_cat, j, {}, std::nullopt),
                           start, rng);
  }
  out.params.assign(G, std::vector<ItemParams>(J));
  for (std::size_t g = 0; g < G; ++g) {
    for (std::size_t j = 0; j < J; ++j) {
      if (in.common[j]) {
        out.params[g][j] = *shared[j];
      } else {
        out.params[g][j] = start_item(
            v, j, detail::start_thresholds(in.y, in.observed, v.n_persons, J, v.n_cat, j, in.group_id, g), start, rng);
      }
    }
  }
  // Group 0 is the reference: it keeps mean 0 and SDs 1 for the whole run, which fixes the scale.
  // Every loop that changes a prior therefore begins at group 1.
  out.general_mean.assign(G, 0.0);
  out.general_sd.assign(G, 1.0);
  out.specific_sd.assign(G, std::vector<double>(S, 1.0));
  if (start >= 1) {
    for (std::size_t g = 1; g < G; ++g) {
      out.general_mean[g] = 0.2 * rng.normal();
      // Taking the exponential keeps a perturbed SD positive whatever the draw.
      out.general_sd[g] = std::exp(0.1 * rng.normal());
      if (in.config.estimate_specific_vars) {
        for (std::size_t s = 0; s < S; ++s) out.specific_sd[g][s] = std::exp(0.1 * rng.normal());
      }
    }
  }
  // Compared with the final parameters to tell whether the run moved any item at all.
  const Params snapshot = out.params;

  Positions tg;
  SpecificPositions ts;
  reduced_pass::Workspace workspace;
  MultigroupEStepStats st;
  // The stop check moves group 0's copy of a common item: the other groups follow it.
  auto sync_common = [&] {
    for (std::size_t j = 0; j < J; ++j) {
      if (!in.common[j]) continue;
      for (std::size_t g = 1; g < G; ++g) out.params[g][j] = out.params[0][j];
    }
  };
  // The node rows and counts of item j's M-step: every group's for a common item, group g's otherwise.
  auto item_rows = [&](std::size_t j, std::size_t g, std::vector<double>& ng, std::vector<double>& nsp,
                       std::vector<double>& counts) {
    // With three groups, a common item covers h = 0, 1, 2, while a free item of group 1 covers h =
    // 1 only.
    for (std::size_t h = in.common[j] ? 0 : g; h < (in.common[j] ? G : g + 1); ++h) {
      append_rows(v, j, h, tg, ts, ng, nsp);
      // Counts are appended in the same group order as the rows, so that both stay aligned.
      counts.insert(counts.end(), st.counts[h][j].begin(), st.counts[h][j].end());
    }
  };
  // Each item's own copy: group 0's for a common item.
  auto for_each_own = [&](const std::function<void(std::size_t g, std::size_t j)>& f) {
    // Visits each separately estimated item copy once: a common item for group 0 alone, a free
    // item for every group. Updating a common item per group would repeat the same pooled step.
    detail::for_each_item(J, [&](std::size_t j) {
      for (std::size_t g = 0; g < (in.common[j] ? 1 : G); ++g) f(g, j);
    });
  };
  // Zero when the specific SDs are held fixed. That one value shortens the prior vector, skips the
  // mass check, and drops the specific SDs from the blocks, gradient and curvature.
  const std::size_t n_sp = in.config.estimate_specific_vars ? S : 0;
  // Group g's prior as the M-step sees it: (general mean, general SD, then the specific SDs estimated).
  auto prior_of = [&](std::size_t g) {
    // With two estimated specific factors this gives {mean, SD, specific SD 0, specific SD 1}. The
    // curvature code below depends on the same order.
    std::vector<double> x{out.general_mean[g], out.general_sd[g]};
    x.insert(x.end(), out.specific_sd[g].begin(), out.specific_sd[g].begin() + static_cast<std::ptrdiff_t>(n_sp));
    return x;
  };
  // Inverse of prior_of. It writes in place because the parameter blocks are spans over these
  // vectors, and a reallocation would leave them dangling. With n_sp zero the copy is empty and
  // the specific SDs keep their values.
  auto set_prior = [&](std::size_t g, std::span<const double> x) {
    out.general_mean[g] = x[0];
    out.general_sd[g] = x[1];
    std::copy(x.begin() + 2, x.end(), out.specific_sd[g].begin());
  };
  auto prior_objective = [&](std::size_t g, const MultigroupEStepStats& at) {
    return PriorObjective(v, in.gr, in.sr, out.params[g], g, at, out.specific_sd[g], n_sp > 0);
  };
  const PriorAccess access{prior_of, set_prior, prior_objective};
  // Groups 1 to G-1. G is at least 2 here, since the fit function refuses zero groups and sends a
  // single group to the ordinary fit.
  std::vector<std::size_t> focal(G - 1);
  std::iota(focal.begin(), focal.end(), std::size_t{1});
  // Holds the first M-step failure. The hooks have no error return of their own, so the status
  // hook passes it on.
  Status m_status;
  std::optional<MultigroupEStepStats> ready;  // the E-step at the point of the last M-step, run by its prior step
  em::Hooks hooks;
  // The sync has to come first, since the E-step reads every group's own copy of the items. The
  // nodes are then placed again because they depend on the current means and SDs.
  auto e_step_at = [&] {
    sync_common();
    place_nodes(in.gr, in.sr, out.general_mean, out.general_sd, out.specific_sd, tg, ts);
    return detail::e_step_groups(v, in.y, in.observed, in.group_id, G, out.params, tg, ts, in.lwg, in.lws, c.q_general,
                                 c.q_specific, c.device, n_sp > 0, workspace);
  };
  set_e_steps(hooks, st, ready, e_step_at);
  // Items are updated first, from the statistics in st, and the focal priors after them. The prior
  // step evaluates each group at its own item row, so the common items must be synced in between.
  hooks.m_step = [&] {
    for_each_own([&](std::size_t g, std::size_t j) {
      std::vector<double> ng, nsp, counts;
      item_rows(j, g, ng, nsp, counts);
      const auto x = m_step_item(detail::pack_item(out.params[g][j]), v.item_specific[j].has_value(), ng, nsp, counts,
                                 c.newton_iter, c.ridge);
      detail::unpack_item(out.params[g][j], x);
    });
    sync_common();
    // A specific SD cannot be estimated from a factor that carries no posterior mass in the group.
    // The loop ends at the first such group, and the prior step is then skipped.
    for (std::size_t g = 1; g < G && n_sp > 0 && m_status; ++g) {
      if (const auto s = factor_without_data(v, st, g)) m_status = fail(format("group {} specific-{} has no posterior mass", g, *s));
    }
    // Then the focal groups' priors at the new items, the posteriors held (a conditional M-step).
    if (m_status) ready = prior_m_step(focal, st, n_sp, access, e_step_at, c.newton_iter, c.ridge);
  };
  hooks.status = [&] { return m_status; };
  // A trial keeps the common items equal across the groups and the SDs positive.
  hooks.project = [&] {
    for (std::size_t g = 0; g < G; ++g) {
      for (std::size_t j = 0; j < J; ++j) {
        // Copies of a common item in later groups are left out, as the sync below overwrites them
        // with group 0's projected values.
        if (g == 0 || !in.common[j]) detail::project_item(out.params[g][j]);
      }
    }
    sync_common();
    // Group 0's SDs are fixed at 1 and need no floor.
    for (std::size_t g = 1; g < G; ++g) {
      out.general_sd[g] = std::max(out.general_sd[g], kTrialSdFloor);
      for (double& sd : out.specific_sd[g]) sd = std::max(sd, kTrialSdFloor);
    }
  };
  hooks.stop = [&](const em::StopInput& s) {
    // The tolerance is relative to the size of the objective: from -1000 with tol 1e-4, a gain of
    // 0.1001 or less stops the run. The added 1.0 keeps the threshold from vanishing near zero.
    return s.objective - s.previous_objective <= c.tol * (std::fabs(s.previous_objective) + 1.0);
  };
  hooks.halt = [&] {
    // Only whether the text is empty matters here, so the iteration is passed as 0. The message
    // with the real count is built after the run.
    return !runaway_slope(in, out.params, 0).empty() ||
           std::any_of(out.params.begin(), out.params.end(), detail::slopes_ran_off);
  };
  // Every item's copy of its own (one per common item), then the focal groups' means, SDs and
  // specific SDs.
  std::vector<em::ParamBlock> blocks;
  // With two groups, four categories, a common item 0 and a free item 1, both with a specific
  // slope, each copy takes 5 slots. Group 0 gets offsets 0 and 5, and group 1 gets 0 and 10,
  // because the common item points back to group 0's slots.
  std::vector<std::vector<std::size_t>> item_at(G, std::vector<std::size_t>(J));  // offsets in block order
  std::size_t n = 0;
  for (std::size_t g = 0; g < G; ++g) {
    for (std::size_t j = 0; j < J; ++j) {
      if (g > 0 && in.common[j]) {
        item_at[g][j] = item_at[0][j];
        continue;
      }
      detail::add_item_blocks(blocks, out.params[g][j]);
      item_at[g][j] = n;
      n += detail::pack_item(out.params[g][j]).size();
    }
  }
  // Continuing that example, n is 15, so the focal mean sits at 15, its SD at 16 and its specific
  // SDs from 17. These offsets must match the order in which the blocks are pushed.
  const std::size_t mean_at = n, sd_at = n + (G - 1), specific_at = n + 2 * (G - 1);
  // Dropping the first entry keeps the reference group's fixed moments out of the search.
  blocks.push_back({std::span<double>(out.general_mean).subspan(1), false});
  blocks.push_back({std::span<double>(out.general_sd).subspan(1), false});
  for (std::size_t g = 1; g < G && n_sp > 0; ++g) blocks.push_back({std::span<double>(out.specific_sd[g]), false});
  auto item_span = [&](std::span<double> w, std::size_t g, std::size_t j) {
    const ItemParams& p = out.params[g][j];
    // The length is the thresholds plus one general slope, and one more when the item has a
    // specific slope.
    return w.subspan(item_at[g][j], p.thresholds.size() + (p.a_specific ? 2 : 1));
  };
  climb::Parts parts;
  parts.gradient = [&](std::span<double> grad) {
    // The slots have to start at zero, because a common item's gradient is summed over all groups
    // in the same slots.
    std::fill(grad.begin(), grad.end(), 0.0);
    std::vector<double> specific_grad(n_sp);
    for (std::size_t g = 0; g < G; ++g) {
      double mean_grad = 0.0, sd_grad = 0.0;
      std::fill(specific_grad.begin(), specific_grad.end(), 0.0);
      for (std::size_t j = 0; j < J; ++j) {
        add_group_gradient(v, out.params[g][j], j, g, tg, ts, out.general_mean[g], out.general_sd[g],
                           out.specific_sd[g], st, item_span(grad, g, j), mean_grad, sd_grad, specific_grad);
      }
      // The reference group's prior is fixed, so its mean and SD gradients are dropped. Its item
      // gradients have already been added.
      if (g == 0) continue;
      grad[mean_at + g - 1] = mean_grad;
      grad[sd_at + g - 1] = sd_grad;
      // Specific SDs lie group by group: for group 2, n_sp = 2 and s = 1 the slot is specific_at +
      // 3.
      for (std::size_t s = 0; s < n_sp; ++s) grad[specific_at + (g - 1) * n_sp + s] = specific_grad[s];
    }
  };
  parts.inverse_curvature = [&](std::span<double> w) {
    for_each_own([&](std::size_t g, std::size_t j) {
      std::vector<double> ng, nsp, counts;
      item_rows(j, g, ng, nsp, counts);
      item_inverse_curvature(detail::pack_item(out.params[g][j]), v.item_specific[j].has_value(), ng, nsp, counts,
                             item_span(w, g, j));
    });
    for (std::size_t g = 1; g < G; ++g) {  // each group's prior by its M-step's curvature
      const std::span<double> sp = w.subspan(specific_at + (g - 1) * n_sp, n_sp);
      // The means, SDs and specific SDs of one group lie apart in w. They are gathered into the
      // order of prior_of for the call, and the results are put back in their places.
      std::vector<double> u{w[mean_at + g - 1], w[sd_at + g - 1]};
      u.insert(u.end(), sp.begin(), sp.end());
      climb::inverse_curvature(prior_objective(g, st), prior_of(g), u);
      w[mean_at + g - 1] = u[0];
      w[sd_at + g - 1] = u[1];
      std::copy(u.begin() + 2, u.end(), sp.begin());
    }
  };
  OV_TRY(em::Summary run, climb::run_em(hooks, blocks, std::move(parts), c.max_iter));
  // The run may end with group 0's copy of a common item moved last, so the other groups are
  // brought level before anything is read.
  sync_common();
  // Only a runaway with a group-based reason discards the start. A halt for other slopes is
  // recorded like any other end and stays a candidate.
  if (run.end == em::End::Halted) {
    out.runaway = runaway_slope(in, out.params, run.n_iter);
    if (!out.runaway.empty()) return out;
  }
  climb::record(run, out);
  // Common items enter once per group, which does no harm since only the presence of a slope at
  // its bound is asked for.
  std::vector<ItemParams> all;
  for (const auto& row : out.params) all.insert(all.end(), row.begin(), row.end());
  out.termination_reason = detail::end_reason(run, detail::slopes_at_bound(all), out.params == snapshot);
  out.converged = out.termination_reason == "tolerance_met";
  return out;
}

}  // namespace

// Checks settings and sizes alone, without looking at the data, so that impossible requests are
// refused before any table is allocated.
Status check_multigroup_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t group_size,
                              std::size_t n_groups, std::size_t specific_map_size, std::size_t n_persons,
                              std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                              std::optional<std::size_t> anchor_size, const BifactorMultigroupConfig& config) {
  const BifactorConfig& c = config.base;
  if (c.q_general == 0) return fail(format("q_general must be >= 1; got {}", c.q_general));
  if (c.q_specific == 0) return fail(format("q_specific must be >= 1; got {}", c.q_specific));
  if (c.max_iter == 0) return fail("max_iter must be >= 1");
  OV_CHECK(check_cap(c.max_iter, kMaxIterations, "max_iter"));
  if (!std::isfinite(c.tol) || !(c.tol > 0.0)) return fail("tol must be finite and positive");
  if (c.n_starts == 0) return fail("n_starts must be >= 1");
  if (c.newton_iter == 0) return fail("newton_iter must be >= 1");
  if (!std::isfinite(c.ridge) || !(c.ridge > 0.0)) return fail("ridge must be finite and positive");
  if (n_groups == 0) return fail("n_groups must be >= 1");
  if (group_size != n_persons) return fail("group_id must have length n_persons");
  if (anchor_size && *anchor_size != n_items) return fail("anchor must have length n_items");
  OV_CHECK(check_sizes(y_size, observed_size, specific_map_size, n_persons, n_items, n_specific, n_cat, c));
  {
    const std::string msg = "n_groups * n_items * q_general * q_specific * n_cat overflows usize";
    // The product is built up factor by factor so that an overflow is caught: 20 items, 21 x 11
    // nodes, 4 categories and 3 groups give 4620, then 18480, then 55440.
    OV_TRY(const std::size_t a1, checked_mul_usize(n_items, c.q_general * c.q_specific, msg));
    OV_TRY(const std::size_t a2, checked_mul_usize(a1, n_cat, msg));
    OV_CHECK(checked_mul_usize(a2, n_groups, msg));
  }
  // More groups than persons leave one empty (and would size the group tables past the data).
  if (n_groups > n_persons) return fail("every group 0..n_groups-1 must contain at least one person");
  if (n_cat > n_persons) return {};  // refused by the data before any table (see check_sizes)
  return check_cell_budget(
      kTableCellBudget, "bifactor tables of {} groups x {} items x {} general nodes x {} specific nodes x {} categories",
      n_groups, n_items, c.q_general, c.q_specific, n_cat);
}

// Validates the input, runs every start, keeps the one with the highest final log-likelihood, then
// scores the persons and settles the signs. Persons are scored before the sign step, so a flip has
// to reach the scores too.
Result<BifactorMultigroupResult> fit_bifactor_grm_multigroup(
    std::span<const std::size_t> y, const Mask& observed, std::span<const std::size_t> group_id, std::size_t n_groups,
    std::span<const std::int32_t> specific_map, std::size_t n_persons, std::size_t n_items, std::size_t n_specific,
    std::size_t n_cat, const Mask& anchor, const BifactorMultigroupConfig& config) {
  const BifactorConfig& c = config.base;
  OV_CHECK(check_multigroup_sizes(y.size(), observed ? std::optional(observed->size()) : std::nullopt,
                                  group_id.size(), n_groups, specific_map.size(), n_persons, n_items, n_specific,
                                  n_cat, anchor ? std::optional(anchor->size()) : std::nullopt, config));
  unsigned tick = 0;
  // Labels are checked before anything uses them as an index into the per-group tables.
  for (std::size_t g : group_id) {
    check_interrupt_every(tick);
    if (g >= n_groups) return fail("group_id labels must be < n_groups");
  }

  // A single group has nothing to link, so the ordinary fit does the work and its results become
  // the only row of each per-group field. The anchor's contents and estimate_specific_vars play no
  // part here.
  if (n_groups == 1) {
    OV_TRY(BifactorGrmResult r, fit_bifactor_grm(y, observed, specific_map, n_persons, n_items, n_specific, n_cat, c));
    BifactorMultigroupResult out;
    out.a_general = {std::move(r.a_general)};
    out.a_specific = {std::move(r.a_specific)};
    out.threshold = {std::move(r.thresholds)};
    out.general_mean = {0.0};
    out.general_sd = {1.0};
    out.specific_sd = {std::vector<double>(n_specific, 1.0)};
    out.theta_g_eap = std::move(r.theta_g_eap);
    out.theta_g_sd = std::move(r.theta_g_sd);
    out.group_category_counts = {std::move(r.category_counts)};
    out.loglik_trace = std::move(r.loglik_trace);
    out.n_iter = r.n_iter;
    out.converged = r.converged;
    out.termination_reason = std::move(r.termination_reason);
    out.final_loglik_change = r.final_loglik_change;
    out.best_start = r.best_start;
    out.n_parameters = r.n_parameters;
    return out;
  }

  OV_TRY(const Validated v, validate(y, observed, specific_map, n_persons, n_items, n_specific, n_cat, c));
  {
    const std::vector<GroupData> data = group_data(observed, group_id, n_groups, n_items);
    for (std::size_t g = 0; g < n_groups; ++g) {
      if (data[g] == GroupData::kNobody)
        return fail(format("every group 0..n_groups-1 must contain at least one person; group {} has none", g));
      if (data[g] == GroupData::kNothingObserved) return fail(unobserved_group_message(g));
    }
  }
  // Without an anchor mask every item is common. With one, any nonzero entry marks a common item.
  std::vector<std::uint8_t> common(n_items, 1);
  if (anchor) {
    for (std::size_t j = 0; j < n_items; ++j) common[j] = (*anchor)[j] != 0 ? 1 : 0;
  }
  if (std::none_of(common.begin(), common.end(), [](std::uint8_t x) { return x != 0; })) {
    return fail("at least one anchored (common) item is required to link the group scales (Cai, Yang, & Hansen, 2011)");
  }
  // Each group's counted responses per item and category: they screen the free items here and name a
  // common item whose slope runs off in the EM.
  std::vector<std::vector<std::size_t>> category_counts(n_groups, std::vector<std::size_t>(n_items * n_cat, 0));
  {
    unsigned tick = 0;
    const unsigned period = interrupt_period(n_items);
    for (std::size_t p = 0; p < n_persons; ++p) {
      check_interrupt_every(tick, period);
      for (std::size_t j = 0; j < n_items; ++j) {
        // Responses are stored person by person: with 10 items, person 2 and item 3 fall in cell
        // 23.
        const std::size_t cell = p * n_items + j;
        if (counted(observed, cell)) ++category_counts[group_id[p]][j * n_cat + y[cell]];
      }
    }
  }
  // A free item's thresholds are estimated within each group, so every group must have used every
  // category. Common items are exempt, as their thresholds come from the pooled groups.
  for (std::size_t j = 0; j < n_items; ++j) {
    if (common[j]) continue;
    for (std::size_t g = 0; g < n_groups; ++g) {
      const std::size_t* counts = category_counts[g].data() + j * n_cat;
      // Tested ahead of the single categories, so that an item nobody in the group answered is
      // reported as such and not as a missing category 0.
      if (std::all_of(counts, counts + n_cat, [](std::size_t v) { return v == 0; }))
        return fail(format("free item {} has no observed responses in group {}", j, g));
      for (std::size_t k = 0; k < n_cat; ++k) {
        if (counts[k] == 0) {
          return fail(format("free item {} category {} is never observed in group {} (unidentified per-group GRM "
                             "boundary)",
                             j, k, g));
        }
      }
    }
  }
  OV_TRY(const Rule gr, gh_rule(c.q_general));
  OV_TRY(const Rule sr, gh_rule(c.q_specific));
  const auto lwg = log_weights(gr), lws = log_weights(sr);

  // Holds a reference to category_counts, which is why the counts are moved into the result only
  // after all starts are done.
  const MgInputs in{v, y, observed, group_id, n_groups, common, config, gr, sr, lwg, lws, category_counts};
  std::optional<MultiStartOutcome> best;
  std::size_t best_start = 0;
  std::optional<std::string> first_error, first_runaway;
  for (std::size_t s = 0; s < c.n_starts; ++s) {
    check_interrupt();
    auto r = run_single_start_multigroup(in, s);
    if (!r) {
      if (!first_error) first_error = format("start {}: {}", s, r.error());
      continue;
    }
    if (!r->runaway.empty()) {
      if (!first_runaway) first_runaway = std::move(r->runaway);
      continue;
    }
    // The strict comparison keeps the earliest start on a tie.
    if (!best || r->loglik_trace.back() > best->loglik_trace.back()) {
      best = std::move(r).value();
      best_start = s;
    }
  }
  // Every start ends as an error, a runaway or a candidate. With no candidate and no runaway, each
  // start has failed, so first_error is set when the next line reads it.
  if (!best && first_runaway) return fail(*first_runaway);
  if (!best) return fail(format("all {} EM start(s) failed numerically; first error: {}", c.n_starts, *first_error));

  BifactorMultigroupResult res;
  Positions tg;
  SpecificPositions ts;
  // The nodes used during EM were local to each start, so they are placed anew at the winning
  // means and SDs before scoring.
  place_nodes(gr, sr, best->general_mean, best->general_sd, best->specific_sd, tg, ts);
  detail::score_general(v, y, observed, group_id, best->params, tg, ts, lwg, lws, c.q_general, c.q_specific,
                        res.theta_g_eap, res.theta_g_sd);
  res.a_general.assign(n_groups, {});
  res.a_specific.assign(n_groups, {});
  res.threshold.assign(n_groups, {});
  for (std::size_t g = 0; g < n_groups; ++g) {
    for (const ItemParams& p : best->params[g]) {
      res.a_general[g].push_back(p.a_general);
      // An item without a specific factor is reported with a specific slope of 0.
      res.a_specific[g].push_back(p.a_specific.value_or(0.0));
      res.threshold[g].insert(res.threshold[g].end(), p.thresholds.begin(), p.thresholds.end());
    }
  }
  res.general_mean = best->general_mean;
  res.general_sd = best->general_sd;
  res.specific_sd = best->specific_sd;
  // General sign: pivot over (common item, group) pairs, the later one on ties.
  {
    // The general slope of largest size decides the direction: -1.2 beats 0.9, so everything is
    // flipped. Starting best_abs below zero lets even a zero slope become the pivot.
    double piv = 0.0, best_abs = -1.0;
    for (std::size_t j = 0; j < n_items; ++j) {
      if (!common[j]) continue;
      for (std::size_t g = 0; g < n_groups; ++g) {
        if (std::fabs(res.a_general[g][j]) >= best_abs) {
          best_abs = std::fabs(res.a_general[g][j]);
          piv = res.a_general[g][j];
        }
      }
    }
    if (piv < 0.0) {
      // Slopes, group means and person scores change sign together, free items included, which
      // leaves each product of slope and general factor as it was. SDs have no sign and stay.
      for (auto& row : res.a_general) {
        for (double& a : row) a = -a;
      }
      for (double& m : res.general_mean) m = -m;
      for (double& e : res.theta_g_eap) e = -e;
    }
  }
  for (std::size_t s = 0; s < n_specific; ++s) {
    const auto& block = v.blocks[s];
    // Common items settle a specific factor's sign whenever its block has one, and free items
    // count only in a block without any.
    const bool any_common = std::any_of(block.begin(), block.end(), [&](std::size_t j) { return common[j] != 0; });
    double piv = 0.0, best_abs = -1.0;
    for (std::size_t g = 0; g < n_groups; ++g) {
      for (std::size_t j : block) {
        if (any_common && !common[j]) continue;
        if (std::fabs(res.a_specific[g][j]) >= best_abs) {
          best_abs = std::fabs(res.a_specific[g][j]);
          piv = res.a_specific[g][j];
        }
      }
    }
    if (piv < 0.0) {
      // The flip covers the block in every group, which keeps the copies of a common item equal. A
      // specific factor has no mean or score in the result, so only its slopes change.
      for (std::size_t g = 0; g < n_groups; ++g) {
        for (std::size_t j : block) res.a_specific[g][j] = -res.a_specific[g][j];
      }
    }
  }
  res.group_category_counts = std::move(category_counts);
  std::size_t n_par = 0;
  for (std::size_t j = 0; j < n_items; ++j) {
    // An item has n_cat - 1 thresholds and a general slope, hence n_cat, plus one with a specific
    // slope. With 4 categories and 3 groups that is 5 for a common item and 15 for a free one.
    const std::size_t per = n_cat + (v.item_specific[j] ? 1 : 0);
    n_par += common[j] ? per : per * n_groups;
  }
  // Each focal group adds a mean and an SD, and the reference group adds nothing. With 3 groups
  // that is 4, and estimating 3 specific SDs per focal group adds 6 more.
  n_par += 2 * (n_groups - 1);
  if (config.estimate_specific_vars) n_par += (n_groups - 1) * n_specific;
  res.n_parameters = n_par;
  res.loglik_trace = std::move(best->loglik_trace);
  res.n_iter = best->n_iter;
  res.converged = best->converged;
  res.termination_reason = std::move(best->termination_reason);
  res.final_loglik_change = best->final_loglik_change;
  res.best_start = best_start;
  return res;
}

}  // namespace ortavel_core::bifactor_grm
