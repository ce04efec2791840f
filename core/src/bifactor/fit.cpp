// Single-group bifactor EM with deterministic multiple starts, general-factor scoring and sign fixing.
#include <algorithm>
#include <cmath>
#include <limits>

#include "bifactor/bifactor_grm.hpp"
#include "bifactor/climb.hpp"
#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::bifactor_grm {

namespace {

// Result of one EM start. fit_bifactor_grm ranks starts by the last entry of loglik_trace, so a
// successful start must leave at least one entry there.
struct SingleStartOutcome {
  std::vector<ItemParams> params;
  std::vector<double> loglik_trace;
  std::string termination_reason;
  std::size_t n_iter = 0;
  double final_loglik_change = 0.0;
  bool converged = false;
};

// Per-item M-step node coordinates.
struct NodeDesign {
  // Indexed by item, then by node. The two columns of an item run in parallel and must list nodes
  // in the order of the count rows the E-step yields for it.
  std::vector<std::vector<double>> general, specific;
};

NodeDesign node_design(const Validated& v, const Rule& gr, const Rule& sr) {
  NodeDesign d;
  d.general.resize(v.n_items);
  d.specific.resize(v.n_items);
  const std::size_t qg = gr.nodes.size(), qs = sr.nodes.size();
  for (std::size_t j = 0; j < v.n_items; ++j) {
    check_interrupt();
    if (v.item_specific[j]) {
      // The general node varies slowest. With 2 general and 3 specific nodes the item gets 6 rows:
      // general g0 g0 g0 g1 g1 g1 beside specific h0 h1 h2 h0 h1 h2.
      for (std::size_t g = 0; g < qg; ++g) {
        for (std::size_t h = 0; h < qs; ++h) {
          d.general[j].push_back(gr.nodes[g]);
          d.specific[j].push_back(sr.nodes[h]);
        }
      }
    } else {
      d.general[j] = gr.nodes;
      // Without a specific factor the item needs only the general nodes; the zeros keep both
      // columns equally long.
      d.specific[j].assign(qg, 0.0);
    }
  }
  return d;
}

// Start 0 takes the data-based thresholds and fixed slopes with no random draw, so it does not
// depend on the seed. Later starts jitter those same values. Draws go general slope, specific
// slope if present, then thresholds, item by item; reordering them changes what a given seed
// produces.
std::vector<ItemParams> initial_params(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                                       std::size_t start, std::uint64_t seed) {
  std::vector<ItemParams> params(v.n_items);
  detail::StartStream rng(seed, start);
  for (std::size_t j = 0; j < v.n_items; ++j) {
    ItemParams& p = params[j];
    p.thresholds = detail::start_thresholds(y, observed, v.n_persons, v.n_items, v.n_cat, j, {}, std::nullopt);
    p.a_general = 1.0;
    if (v.item_specific[j]) p.a_specific = 0.8;
    if (start == 0) continue;
    p.a_general = 1.0 + 0.4 * rng.normal();
    // Tests whether the slope is present, not whether it is nonzero: a_specific is an optional.
    if (p.a_specific) p.a_specific = 0.8 + 0.4 * rng.normal();
    for (double& d : p.thresholds) d += 0.25 * rng.normal();
    // Jitter can cross neighbours: 0.3 and 0.1 shifted by -0.25 and +0.1 become 0.05 and 0.2.
    // Sorting restores the descending order without which a middle category has no positive
    // probability.
    if (p.thresholds.size() > 1) detail::sort_descending_total(p.thresholds);
  }
  return params;
}

// Runs EM from one starting point. The hooks below share out.params and es by reference: the
// E-step refreshes es from the current parameters, and the M-step and the climb parts read its
// counts, so they rely on an E-step having run first.
Result<SingleStartOutcome> run_start(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                                     const BifactorConfig& c, const Rule& gr, const Rule& sr,
                                     std::span<const double> lwg, std::span<const double> lws, const NodeDesign& nd,
                                     std::size_t start) {
  SingleStartOutcome out;
  out.params = initial_params(v, y, observed, start, c.seed);
  // Kept so that end_reason can be told whether the parameters ever moved from their start.
  const std::vector<ItemParams> snapshot = out.params;
  const std::size_t qg = c.q_general, qs = c.q_specific;
  const std::vector<std::vector<double>> tg{gr.nodes};
  // Nested as group, specific factor, node. There is one group here, and all factors share the
  // standard nodes.
  const std::vector<std::vector<std::vector<double>>> ts{std::vector<std::vector<double>>(v.n_specific, sr.nodes)};
  std::vector<std::vector<ItemParams>> params(1);
  reduced_pass::Workspace workspace;
  MultigroupEStepStats es;
  std::vector<em::ParamBlock> blocks;
  std::vector<std::size_t> offset{0};  // of each item's parameters in block order
  for (ItemParams& p : out.params) {
    detail::add_item_blocks(blocks, p);
    // An item with both slopes and 3 thresholds takes 5 places, so a following item without a
    // specific slope begins at offset 5 and ends at 9.
    offset.push_back(offset.back() + p.thresholds.size() + (p.a_specific ? 2 : 1));
  }
  em::Hooks hooks;
  hooks.e_step = [&] {
    params[0] = out.params;
    es = detail::e_step_groups(v, y, observed, {}, 1, params, tg, ts, lwg, lws, qg, qs, c.device, false, workspace);
    return es.loglik;
  };
  hooks.m_step = [&] {
    // Given the counts, items are independent, and each call writes only its own entry of
    // out.params.
    detail::for_each_item(v.n_items, [&](std::size_t j) {
      ItemParams& p = out.params[j];
      auto x = m_step_item(detail::pack_item(p), p.a_specific.has_value(), nd.general[j], nd.specific[j],
                           es.counts[0][j], c.newton_iter, c.ridge);
      detail::unpack_item(p, x);
    });
  };
  hooks.project = [&] {
    for (ItemParams& p : out.params) detail::project_item(p);
  };
  hooks.stop = [&](const em::StopInput& s) {
    // The gain is judged relative to the objective's size: with tol 1e-6 and a previous value of
    // -9999 the limit is 0.01. The added 1 keeps the limit from vanishing near zero.
    return s.objective - s.previous_objective <= c.tol * (std::fabs(s.previous_objective) + 1.0);
  };
  hooks.halt = [&] { return detail::slopes_ran_off(out.params); };
  // Each item's share of the climb at the last E-step: its gradient, or its M-step's inverse curvature.
  auto per_item = [&](std::span<double> w, bool curvature) {
    detail::for_each_item(v.n_items, [&](std::size_t j) {
      const ItemParams& p = out.params[j];
      const auto x = detail::pack_item(p);
      // Items get disjoint slices of w, so the order in which they are processed does not matter.
      const std::span<double> wj = w.subspan(offset[j], x.size());
      if (curvature) {
        item_inverse_curvature(x, p.a_specific.has_value(), nd.general[j], nd.specific[j], es.counts[0][j], wj);
        return;
      }
      const auto r = item_neg_ll_grad(x, p.a_specific.has_value(), nd.general[j], nd.specific[j], es.counts[0][j]);
      // item_neg_ll_grad differentiates the negative log-likelihood; the sign is turned because
      // the climb goes uphill.
      for (std::size_t k = 0; k < wj.size(); ++k) wj[k] = -r.grad[k];
    });
  };
  const climb::Parts parts{[&](std::span<double> g) { per_item(g, false); },
                           [&](std::span<double> w) { per_item(w, true); }};
  OV_TRY(em::Summary run, climb::run_em(hooks, blocks, parts, c.max_iter));
  climb::record(run, out);
  out.termination_reason = detail::end_reason(run, detail::slopes_at_bound(out.params), out.params == snapshot);
  // Convergence hangs on this exact string from end_reason; any other reason counts as not
  // converged.
  out.converged = out.termination_reason == "tolerance_met";
  return out;
}

}  // namespace

Result<BifactorGrmResult> fit_bifactor_grm(std::span<const std::size_t> y, const Mask& observed,
                                           std::span<const std::int32_t> specific_map, std::size_t n_persons,
                                           std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                                           const BifactorConfig& c) {
  OV_TRY(const Validated v, validate(y, observed, specific_map, n_persons, n_items, n_specific, n_cat, c));
  OV_TRY(const Rule gr, gh_rule(c.q_general));
  OV_TRY(const Rule sr, gh_rule(c.q_specific));
  std::vector<double> lwg(gr.weights.size()), lws(sr.weights.size());
  // The E-step and the scoring take log weights, so they are formed once for all starts.
  for (std::size_t g = 0; g < lwg.size(); ++g) lwg[g] = std::log(gr.weights[g]);
  for (std::size_t h = 0; h < lws.size(); ++h) lws[h] = std::log(sr.weights[h]);
  const NodeDesign nd = node_design(v, gr, sr);

  std::optional<SingleStartOutcome> best;
  std::size_t best_start = 0;
  std::optional<std::string> first_error;
  for (std::size_t s = 0; s < c.n_starts; ++s) {
    check_interrupt();
    auto r = run_start(v, y, observed, c, gr, sr, lwg, lws, nd, s);
    if (!r) {
      // A failed start does not end the fit. Only the first message is kept, for the case that no
      // start succeeds.
      if (!first_error) first_error = format("start {}: {}", s, r.error());
      continue;
    }
    // The strict comparison lets the earlier start win a tie.
    if (!best || r->loglik_trace.back() > best->loglik_trace.back()) {
      best = std::move(r).value();
      best_start = s;
    }
  }
  if (!best) {
    return fail(format("all {} EM start(s) failed numerically; first error: {}", c.n_starts, *first_error));
  }

  BifactorGrmResult res;
  const std::vector<std::vector<ItemParams>> params{best->params};
  const std::vector<std::vector<double>> tg{gr.nodes};
  const std::vector<std::vector<std::vector<double>>> ts{std::vector<std::vector<double>>(n_specific, sr.nodes)};
  // Scores are computed with the slopes as fitted, before the sign fixing below, which therefore
  // has to turn them too.
  detail::score_general(v, y, observed, {}, params, tg, ts, lwg, lws, c.q_general, c.q_specific, res.theta_g_eap,
                        res.theta_g_sd);
  for (const ItemParams& p : best->params) {
    res.a_general.push_back(p.a_general);
    res.a_specific.push_back(p.a_specific.value_or(0.0));
    res.thresholds.insert(res.thresholds.end(), p.thresholds.begin(), p.thresholds.end());
    // n_cat covers n_cat - 1 thresholds plus the general slope: with 4 categories an item counts
    // 4, or 5 with a specific slope.
    res.n_parameters += n_cat + (p.a_specific ? 1 : 0);
  }
  std::size_t pivot = 0;
  for (std::size_t j = 0; j < n_items; ++j) {
    // The pivot is the item with the largest absolute slope; on a tie the later item wins.
    if (std::fabs(res.a_general[j]) >= std::fabs(res.a_general[pivot])) pivot = j;
  }
  if (res.a_general[pivot] < 0.0) {
    // Slopes and scores change sign together, so their products, and with them the fitted
    // probabilities, stay the same. Standard deviations need no change.
    for (double& a : res.a_general) a = -a;
    for (double& e : res.theta_g_eap) e = -e;
  }
  for (std::size_t s = 0; s < n_specific; ++s) {
    const auto& block = v.blocks[s];
    // Needs a block with at least one item.
    std::size_t piv = block.front();
    for (std::size_t j : block) {
      if (std::fabs(res.a_specific[j]) >= std::fabs(res.a_specific[piv])) piv = j;
    }
    if (res.a_specific[piv] < 0.0) {
      // Each specific factor is turned on its own, and only for its block. No specific scores are
      // returned, so nothing else has to follow.
      for (std::size_t j : block) res.a_specific[j] = -res.a_specific[j];
    }
  }
  res.category_counts = detail::category_counts(y, observed, n_persons, n_items, n_cat);
  res.loglik_trace = std::move(best->loglik_trace);
  res.n_iter = best->n_iter;
  res.converged = best->converged;
  res.termination_reason = std::move(best->termination_reason);
  res.final_loglik_change = best->final_loglik_change;
  res.best_start = best_start;
  return res;
}

}  // namespace ortavel_core::bifactor_grm
