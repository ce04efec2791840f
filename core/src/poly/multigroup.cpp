#include "poly/multigroup.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "poly/em_common.hpp"
#include "poly/fit.hpp"
#include "poly/item_mstep.hpp"
#include "poly/items.hpp"
#include "quadrature.hpp"

namespace ortavel_core::poly {

namespace {

std::string empty_group_message(std::size_t g) {
  return format("every group 0..n_groups-1 must contain at least one person: group {} is empty", g);
}

}  // namespace

Result<TwoGroupPolyFit> fit_poly_multigroup(std::span<const std::size_t> y,
                                            std::optional<std::span<const bool>> observed,
                                            std::span<const std::size_t> group_id, std::size_t n_groups,
                                            std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                            PolyModel model, std::optional<std::size_t> studied_item,
                                            std::size_t q_theta, std::size_t max_iter, double tol) {
  OV_CHECK(detail::check_em_sizes(n_persons, n_items, n_cat, max_iter, tol));
  if (n_groups < 2) return fail("n_groups must be >= 2");
  OV_TRY(const std::size_t n_cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (y.size() != n_cells) return fail("y must have length n_persons * n_items");
  if (group_id.size() != n_persons) return fail("group_id must have length n_persons");
  OV_TRY(const quadrature::GaussHermiteRule rule, quadrature::require_gh_rule_unidim(q_theta, "q_theta"));
  // More groups than persons leave one empty (and would size the table past the data).
  if (n_groups > n_persons) {
    // The smallest label nobody has is at most n_persons, so below n_groups: an empty group.
    std::vector<char> seen(n_persons + 1, 0);
    unsigned seen_tick = 0;
    for (std::size_t g : group_id) {
      check_interrupt_every(seen_tick, interrupt_period(1));
      if (g <= n_persons) seen[g] = 1;
    }
    std::size_t empty = 0;
    while (seen[empty]) ++empty;
    return fail(empty_group_message(empty));
  }
  OV_CHECK(detail::check_table_budget(n_items, n_cat, rule.nodes.size(), n_groups));
  unsigned tick = 0;
  for (std::size_t g : group_id) {
    check_interrupt_every(tick, interrupt_period(1));
    if (g >= n_groups) return fail("group_id labels must be < n_groups");
  }
  {
    std::vector<char> seen(n_groups, 0);
    for (std::size_t g : group_id) {
      check_interrupt_every(tick, interrupt_period(1));
      seen[g] = 1;
    }
    for (std::size_t g = 0; g < n_groups; ++g)
      if (!seen[g]) return fail(empty_group_message(g));
  }
  if (observed && observed->size() != y.size()) return fail("observed must have length n_persons * n_items");
  OV_CHECK(validate_observed_categories(y, observed, n_cat));
  if (studied_item && *studied_item >= n_items) return fail("studied_item out of range");
  const std::span<const double> x_nodes = rule.nodes;
  const std::size_t n_nodes = x_nodes.size();
  const std::vector<double> log_w = detail::log_weights(rule.weights);
  const std::size_t n_g = n_groups;
  const std::size_t block = n_cat * n_nodes;  // one item's table / counts

  const std::vector<double> raw = detail::category_counts(y, observed, n_persons, n_items, n_cat);
  std::vector<std::vector<double>> items;
  items.reserve(n_items);
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt_every(tick, interrupt_period(8 * n_cat));
    OV_TRY(std::vector<double> start, detail::start_item(model, std::span<const double>(raw).subspan(j * n_cat, n_cat)));
    items.push_back(std::move(start));
  }
  std::vector<std::vector<double>> group_items;
  if (studied_item) group_items.assign(n_g, items[*studied_item]);

  const detail::ConstantItems constant = detail::constant_items(raw, n_items, n_cat);
  const detail::ResponseCells cells = detail::counted_cells(y, observed, n_persons, n_items, constant);
  detail::EStepEngine engine(cells, group_id, n_g, n_items, n_cat, n_nodes);
  std::vector<double> mu(n_g, 0.0), sigma(n_g, 1.0);
  std::vector<double> theta(n_g * n_nodes);
  std::vector<double> tables = filled_checked(n_g * n_items * block, 0.0);
  std::vector<double> prev_mu(n_g), prev_sigma(n_g), new_mu(n_g), new_sigma(n_g);
  const auto par_of = [&](std::size_t g, std::size_t j) -> const std::vector<double>& {
    return (studied_item && j == *studied_item) ? group_items[g] : items[j];
  };
  // Nodes and tables of every group at the current mu and sigma, then the E-step.
  auto e_step = [&] {
    for (std::size_t g = 0; g < n_g; ++g)
      for (std::size_t q = 0; q < n_nodes; ++q) theta[g * n_nodes + q] = mu[g] + sigma[g] * x_nodes[q];
    detail::for_each_unit(
        n_g * n_items, 8 * block, [&] { return detail::TableFiller(n_cat); },
        [&](detail::TableFiller& filler, std::size_t u) {
          const std::size_t g = u / n_items, j = u % n_items;
          filler.fill(model, par_of(g, j), std::span<const double>(theta).subspan(g * n_nodes, n_nodes),
                      std::span<double>(tables).subspan(u * block, block));
        });
    return engine.run(tables, log_w);
  };

  TwoGroupPolyFit fit;
  fit.termination_reason = "max_iter";
  fit.final_delta = std::numeric_limits<double>::infinity();
  fit.stopping_tolerance = std::numeric_limits<double>::infinity();
  fit.loglik_trace.reserve(max_iter + 1);
  double loglik = e_step();
  std::size_t n = 0;
  for (;;) {
    check_interrupt();
    fit.loglik = loglik;
    const MultigroupEmStatus status = classify_em_step(loglik, fit.loglik_trace, tol);
    if (record_multigroup_em_status(status, fit.loglik_trace, fit.converged, fit.termination_reason,
                                    fit.final_delta, fit.stopping_tolerance, loglik)) {
      break;
    }
    if (n == max_iter) break;

    // Items over worker threads: a shared item from the nodes and counts of every group concatenated
    // in group order, the studied item's copies from their own group's.
    detail::for_each_unit(
        n_items, 64 * n_g * block, [&] { return UnidimMStepWorker(n_g * n_nodes * n_cat, n_cat, model); },
        [&](UnidimMStepWorker& w, std::size_t j) {
          if (constant.flag.data[j]) return;
          if (studied_item && j == *studied_item) {
            for (std::size_t g = 0; g < n_g; ++g) {
              const std::span<double> c(w.counts.data(), n_nodes * n_cat);
              detail::transpose_counts(engine.counts(g, j), n_cat, n_nodes, c);
              w.objective.reset(std::span<const double>(theta).subspan(g * n_nodes, n_nodes), CountTable{c, n_cat},
                                model);
              m_step_item_inplace(group_items[g], w.objective, w.scratch);
            }
            return;
          }
          for (std::size_t g = 0; g < n_g; ++g) {
            detail::transpose_counts(engine.counts(g, j), n_cat, n_nodes,
                                     std::span<double>(w.counts).subspan(g * n_nodes * n_cat, n_nodes * n_cat));
          }
          w.objective.reset(theta, CountTable{w.counts, n_cat}, model);
          m_step_item_inplace(items[j], w.objective, w.scratch);
        });

    prev_mu = mu;
    prev_sigma = sigma;
    new_mu = mu;
    new_sigma = sigma;
    for (std::size_t g = 1; g < n_g; ++g) {
      const detail::NodeMoments mom =
          detail::node_moments(engine.node_mass(g), std::span<const double>(theta).subspan(g * n_nodes, n_nodes));
      if (!(mom.s0 > 0.0)) continue;
      new_mu[g] = mom.s1 / mom.s0;
      double var = mom.s2 / mom.s0 - new_mu[g] * new_mu[g];
      if (std::isnan(var)) var = 0.01;
      new_sigma[g] = std::clamp(std::sqrt(std::max(var, 0.01)), 0.1, 10.0);
    }
    // The moment update can lower the likelihood; it is then shortened for all groups together.
    loglik = detail::population_step(loglik, [&](double t) {
      for (std::size_t g = 1; g < n_g; ++g) {
        mu[g] = detail::toward(prev_mu[g], new_mu[g], t);
        sigma[g] = detail::toward_log(prev_sigma[g], new_sigma[g], t);
      }
      return e_step();
    });
    ++n;
  }

  fit.n_iter = n;
  split_items(items, fit.slope, fit.cat_params);
  if (studied_item) split_items(group_items, fit.group_slope, fit.group_cat_params);
  const bool studied_left_out = studied_item && constant.flag.data[*studied_item];
  // The orientation is that of the items fitted (a left-out item's slope is no estimate).
  for (std::size_t j : constant.items) fit.slope[j] = 0.0;
  if (studied_left_out) std::fill(fit.group_slope.begin(), fit.group_slope.end(), 0.0);
  if (canonicalize_slope_reflection(fit.slope, fit.group_slope)) {
    for (double& v : mu) v = -v;
  }
  detail::report_constant_items(model, constant, n_cat, fit.slope, fit.cat_params, fit.excluded_items);
  if (studied_left_out) {
    std::fill(fit.group_slope.begin(), fit.group_slope.end(), fit.slope[*studied_item]);
    std::fill(fit.group_cat_params.begin(), fit.group_cat_params.end(), fit.cat_params[*studied_item]);
  }
  fit.mu = std::move(mu);
  fit.sigma = std::move(sigma);
  return fit;
}

Result<std::vector<PolyDifRow>> poly_dif_sweep(std::span<const std::size_t> y,
                                               std::optional<std::span<const bool>> observed,
                                               std::span<const std::size_t> group_id, std::size_t n_groups,
                                               std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                               PolyModel model,
                                               std::optional<std::span<const std::size_t>> studied_items,
                                               std::size_t q_theta, std::size_t max_iter, double tol,
                                               double fdr_q, std::vector<std::size_t>* excluded_items) {
  // The studied list is checked before any fit, not after the fits of the items ahead of a bad one.
  if (studied_items)
    for (std::size_t s : *studied_items)
      if (s >= n_items) return fail("studied item out of range");
  OV_TRY(const TwoGroupPolyFit compact, fit_poly_multigroup(y, observed, group_id, n_groups, n_persons, n_items,
                                                            n_cat, model, std::nullopt, q_theta, max_iter, tol));
  if (!std::isfinite(compact.loglik)) {
    return fail(
        "compact multi-group fit did not reach a finite log-likelihood (a group may have a rarely-used category; "
        "try model=\"gpcm\")");
  }
  if (!compact.converged) {
    return fail(format("compact multi-group fit did not converge: reason={}, iteration={}/{}, final_delta={}, tolerance={}",
                       compact.termination_reason, compact.n_iter, max_iter, fmt_exp(compact.final_delta, 6),
                       fmt_exp(compact.stopping_tolerance, 6)));
  }
  const std::size_t df = n_cat * (n_groups - 1);
  std::vector<std::size_t> all;
  if (!studied_items) {
    all.resize(n_items);
    for (std::size_t j = 0; j < n_items; ++j) all[j] = j;
  }
  const std::span<const std::size_t> list = studied_items ? *studied_items : std::span<const std::size_t>(all);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<PolyDifRow> rows;
  rows.reserve(list.size());
  if (excluded_items) *excluded_items = compact.excluded_items;
  for (std::size_t s : list) {
    // An item left out has no parameters to free: nothing to test.
    if (std::binary_search(compact.excluded_items.begin(), compact.excluded_items.end(), s)) {
      rows.push_back(PolyDifRow{s, nan, df, nan, false, nan});
      continue;
    }
    OV_TRY(const TwoGroupPolyFit aug, fit_poly_multigroup(y, observed, group_id, n_groups, n_persons, n_items, n_cat,
                                                          model, s, q_theta, max_iter, tol));
    PolyDifRow row{s, nan, df, nan, false, nan};
    if (aug.converged && std::isfinite(aug.loglik)) {
      double lr = 2.0 * (aug.loglik - compact.loglik);
      if (!(lr > 0.0)) lr = 0.0;
      row.lr = lr;
      row.p_value = fitstats::chi2_sf(lr, static_cast<double>(df));
      double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
      for (const std::vector<double>& c : aug.group_cat_params) {
        double mean = 0.0;
        for (double v : c) mean += v;
        mean /= static_cast<double>(c.size());
        lo = std::min(lo, mean);
        hi = std::max(hi, mean);
      }
      row.effect_size = hi - lo;
    }
    rows.push_back(row);
  }
  std::vector<double> pv(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) pv[r] = rows[r].p_value;
  const std::vector<bool> flags = fitstats::benjamini_hochberg(pv, fdr_q);
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r].flagged_bh = flags[r];
  return rows;
}

}  // namespace ortavel_core::poly
