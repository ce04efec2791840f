#include "poly/multigroup.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/em_check.hpp"
#include "lib/groups.hpp"
#include "lib/interrupt.hpp"
#include "poly/em_common.hpp"
#include "poly/fit.hpp"
#include "poly/item_mstep.hpp"
#include "poly/items.hpp"
#include "quadrature.hpp"

namespace ortavel_core::poly {

namespace {

constexpr double kSigmaFloor = 0.1, kSigmaCeiling = 10.0;
constexpr double kThresholdGap = 1e-8;  // between graded thresholds of a trial point

std::string empty_group_message(std::size_t g) {
  return format("every group 0..n_groups-1 must contain at least one person: group {} is empty", g);
}

// "items 0, 1" / "item 2", a long list cut by index_list.
std::string item_list(const std::vector<std::size_t>& items) {
  return (items.size() > 1 ? "items " : "item ") + index_list(items);
}

// The refusal where every item is left out, naming them and why.
std::string nothing_left_message(const std::vector<std::size_t>& constant, const std::vector<std::size_t>& unobserved) {
  std::string units;
  if (!constant.empty())
    units = item_list(constant) + (constant.size() > 1 ? " (each answered" : " (answered") + " in one category by everyone)";
  if (!unobserved.empty()) {
    if (!units.empty()) units += " and ";
    units += item_list(unobserved) + " (answered by nobody)";
  }
  return format("no response is left to fit after leaving out {}", units);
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
  if (observed && observed->size() != y.size()) return fail("observed must have length n_persons * n_items");
  {
    const std::vector<GroupData> data = group_data(observed, group_id, n_groups, n_items);
    for (std::size_t g = 0; g < n_groups; ++g) {
      if (data[g] == GroupData::kNobody) return fail(empty_group_message(g));
      if (data[g] == GroupData::kNothingObserved) return fail(unobserved_group_message(g));
    }
  }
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
  // Items nobody answered have no estimate either: left out beside the constant ones.
  std::vector<std::size_t> unobserved;
  std::vector<char> left_out(n_items, 0);
  for (std::size_t j = 0; j < n_items; ++j) {
    double total = 0.0;
    for (std::size_t k = 0; k < n_cat; ++k) total += raw[j * n_cat + k];
    if (total == 0.0) unobserved.push_back(j);
    left_out[j] = constant.flag.data[j] || total == 0.0;
  }
  if (constant.items.size() + unobserved.size() == n_items) return fail(nothing_left_message(constant.items, unobserved));

  // The studied item's copy in a group that answers it in one category only has no finite maximum: at
  // its supremum it gives every such answer probability 1, so its cells are left out of that group's
  // likelihood and the copy is reported there (slope NaN, category parameters +-inf); a copy without a
  // response in its group is left out the same way and reported NaN. Other copies are fitted.
  std::vector<char> copy_out(n_g, 0);
  std::vector<std::size_t> copy_category(n_g, 0);
  detail::CellMask counted;
  if (studied_item && !left_out[*studied_item]) {
    const std::size_t s = *studied_item;
    std::vector<std::size_t> count(n_g * n_cat, 0);
    for (std::size_t p = 0; p < n_persons; ++p) {
      check_interrupt_every(tick, interrupt_period(1));
      const std::size_t cell = p * n_items + s;
      if (!observed || (*observed)[cell]) ++count[group_id[p] * n_cat + y[cell]];
    }
    bool any = false;
    for (std::size_t g = 0; g < n_g; ++g) {
      std::size_t used = 0;
      for (std::size_t k = 0; k < n_cat; ++k)
        if (count[g * n_cat + k] > 0) {
          ++used;
          copy_category[g] = k;
        }
      if (used == 0) copy_category[g] = n_cat;  // no response: reported NaN
      copy_out[g] = used <= 1;
      any = any || copy_out[g];
    }
    if (any) {
      counted = detail::CellMask(y.size());
      for (std::size_t p = 0; p < n_persons; ++p) {
        check_interrupt_every(tick, interrupt_period(n_items));
        for (std::size_t j = 0; j < n_items; ++j) {
          const std::size_t cell = p * n_items + j;
          counted.data[cell] = (!observed || (*observed)[cell]) && !(j == s && copy_out[group_id[p]]);
        }
      }
    }
  }
  const detail::ResponseCells cells = detail::counted_cells(
      y, counted.size ? std::optional<std::span<const bool>>(counted.span()) : observed, n_persons, n_items, constant);
  detail::EStepEngine engine(cells, group_id, n_g, n_items, n_cat, n_nodes);
  std::vector<double> mu(n_g, 0.0), sigma(n_g, 1.0);
  std::vector<double> theta(n_g * n_nodes);
  std::vector<double> tables = filled_checked(n_g * n_items * block, 0.0);
  std::vector<double> prev_mu(n_g), prev_sigma(n_g), new_mu(n_g), new_sigma(n_g), probe(n_nodes);
  detail::ExpectedLoglik expected(n_cat, n_nodes);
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

  // The M-step objective of a shared item j (g = n_g) from the nodes and counts of every group concatenated
  // in group order, or of the studied item's copy in group g from its own group's, at the last E-step.
  auto item_objective = [&](UnidimMStepWorker& w, std::size_t j, std::size_t g) {
    if (g < n_g) {
      const std::span<double> c(w.counts.data(), n_nodes * n_cat);
      detail::transpose_counts(engine.counts(g, j), n_cat, n_nodes, c);
      w.objective.reset(std::span<const double>(theta).subspan(g * n_nodes, n_nodes), CountTable{c, n_cat}, model);
      return;
    }
    for (std::size_t h = 0; h < n_g; ++h)
      detail::transpose_counts(engine.counts(h, j), n_cat, n_nodes,
                               std::span<double>(w.counts).subspan(h * n_nodes * n_cat, n_nodes * n_cat));
    w.objective.reset(theta, CountTable{w.counts, n_cat}, model);
  };
  auto worker = [&] { return UnidimMStepWorker(n_g * n_nodes * n_cat, n_cat, model); };

  // Items over worker threads, then the groups' moment update, shortened for all groups together
  // whenever it would lower the likelihood. `at` is the E-step value of the point it starts from; returns
  // the E-step value of the point it ends at.
  auto m_step = [&](double at) {
    detail::for_each_unit(n_items, 64 * n_g * block, worker, [&](UnidimMStepWorker& w, std::size_t j) {
      if (left_out[j]) return;
      if (studied_item && j == *studied_item) {
        for (std::size_t g = 0; g < n_g; ++g) {
          if (copy_out[g]) continue;
          item_objective(w, j, g);
          m_step_item_inplace(group_items[g], w.objective, w.scratch, detail::kSlopeBound);
        }
        return;
      }
      item_objective(w, j, n_g);
      m_step_item_inplace(items[j], w.objective, w.scratch, detail::kSlopeBound);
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
      new_sigma[g] = std::clamp(std::sqrt(std::max(var, 0.01)), kSigmaFloor, kSigmaCeiling);
      // The group's items at the nodes of N(m, e^{2 ln_s}) under the last E-step's counts.
      auto expected_at = [&](double m, double log_s) {
        for (std::size_t q = 0; q < n_nodes; ++q) probe[q] = m + std::exp(log_s) * x_nodes[q];
        return expected(model, n_items, [&](std::size_t j) { return std::span<const double>(par_of(g, j)); },
                        [&](std::size_t j) { return engine.counts(g, j); }, probe);
      };
      const detail::PopulationTarget to = detail::population_target(expected_at, mu[g], sigma[g], new_mu[g],
                                                                    new_sigma[g], kSigmaFloor, kSigmaCeiling);
      new_mu[g] = to.mu;
      new_sigma[g] = to.sigma;
    }
    return detail::population_step(at, [&](double t) {
      for (std::size_t g = 1; g < n_g; ++g) {
        mu[g] = detail::toward(prev_mu[g], new_mu[g], t);
        sigma[g] = detail::toward_log(prev_sigma[g], new_sigma[g], t);
      }
      return e_step();
    });
  };

  // The parameters the M-step moves, for the stop check: the fitted items and copies, the groups' means
  // and SDs. A trial point keeps the SDs in their box and graded thresholds decreasing.
  std::vector<em::ParamBlock> blocks;
  std::vector<std::pair<std::size_t, std::size_t>> block_unit;  // (item, group of a copy or n_g) per item block
  for (std::size_t j = 0; j < n_items; ++j)
    if (!left_out[j] && !(studied_item && j == *studied_item)) {
      blocks.push_back({items[j], false});
      block_unit.emplace_back(j, n_g);
    }
  for (std::size_t g = 0; g < group_items.size(); ++g)
    if (!copy_out[g]) {
      blocks.push_back({group_items[g], false});
      block_unit.emplace_back(*studied_item, g);
    }
  blocks.push_back({std::span<double>(mu).subspan(1), false});
  blocks.push_back({std::span<double>(sigma).subspan(1), false});
  detail::LastMove last_move(blocks);

  double loglik = 0.0;  // the value of the engine's last E-step
  em::Hooks hooks;
  hooks.e_step = [&] { return loglik = e_step(); };
  hooks.e_step_after_m_step = [&] { return loglik; };
  hooks.m_step = [&] {
    last_move.at_m_step();
    loglik = m_step(loglik);
  };
  hooks.project = [&] {
    for (std::size_t g = 1; g < n_g; ++g) sigma[g] = std::clamp(sigma[g], kSigmaFloor, kSigmaCeiling);
    auto order = [&](std::vector<double>& v) {
      v[0] = std::clamp(v[0], -detail::kSlopeBound, detail::kSlopeBound);
      if (model != PolyModel::Grm) return;
      for (std::size_t k = 2; k < v.size(); ++k) v[k] = std::min(v[k], v[k - 1] - kThresholdGap);
    };
    for (std::size_t j = 0; j < n_items; ++j) order(items[j]);
    for (std::vector<double>& v : group_items) order(v);
  };
  OV_TRY(std::optional<em::Summary> run, run_poly_em(std::move(hooks), std::move(blocks), max_iter, tol));
  TwoGroupPolyFit fit;
  if (run) {
    report_run(fit, std::move(*run), tol);
  } else {  // the start is no point of the model
    fit.loglik = loglik;
    fit.termination_reason = "non_finite";
    fit.final_delta = fit.stopping_tolerance = std::numeric_limits<double>::infinity();
  }

  // A slope or a group's SD held on a bound of its box while the likelihood still rises past it (at the
  // posteriors of the E-step at the parameters left; for an SD, the expected complete-data
  // log-likelihood's slope in ln sigma, which is the likelihood's): no maximum.
  if (run) {
    auto at_floor = [&](std::size_t g) { return sigma[g] <= kSigmaFloor * (1.0 + 1e-6); };
    auto at_ceiling = [&](std::size_t g) { return on_face(sigma[g], kSigmaCeiling); };
    bool any = false;
    for (std::size_t j = 0; j < n_items; ++j) any = any || (!left_out[j] && on_face(items[j][0], detail::kSlopeBound));
    for (std::size_t g = 0; g < group_items.size(); ++g)
      any = any || (!copy_out[g] && on_face(group_items[g][0], detail::kSlopeBound));
    for (std::size_t g = 1; g < n_g; ++g) any = any || at_floor(g) || at_ceiling(g);
    std::string held;
    if (any) {
      e_step();
      UnidimMStepWorker w = worker();
      std::vector<double> grad;
      auto test = [&](const std::vector<double>& par, std::size_t j, std::size_t g) {
        if (!held.empty()) return;
        item_objective(w, j, g);
        if (slope_held(par, w.objective, detail::kSlopeBound, grad))
          held = g < n_g ? format("slope_at_bound (item {}, group {})", j, g) : format("slope_at_bound (item {})", j);
      };
      for (std::size_t j = 0; j < n_items; ++j) {
        if (left_out[j]) continue;
        if (!(studied_item && j == *studied_item)) {
          test(items[j], j, n_g);
          continue;
        }
        for (std::size_t g = 0; g < n_g; ++g)
          if (!copy_out[g]) test(group_items[g], j, g);
      }
      for (std::size_t g = 1; g < n_g && held.empty(); ++g) {
        const bool floor = at_floor(g), ceiling = at_ceiling(g);
        if (!floor && !ceiling) continue;
        auto expected_at = [&](double log_s) {
          for (std::size_t q = 0; q < n_nodes; ++q) probe[q] = mu[g] + std::exp(log_s) * x_nodes[q];
          return expected(model, n_items, [&](std::size_t j) { return std::span<const double>(par_of(g, j)); },
                          [&](std::size_t j) { return engine.counts(g, j); }, probe);
        };
        constexpr double kProbe = 1e-4;
        const double ls = std::log(sigma[g]), at = expected_at(ls);
        if (expected_at(floor ? ls - kProbe : ls + kProbe) - at > 1e-12 * (1.0 + std::fabs(at)))
          held = format("{} (group {})", floor ? "sd_at_floor" : "sd_at_ceiling", g);
      }
    }
    if (!held.empty()) {
      fit.converged = false;
      fit.termination_reason = std::move(held);
    }
  }

  const auto move = last_move.largest();
  if (fit.termination_reason.starts_with("max_iter") && move) {
    // The parameter of the largest change in the last step: a slope or a group's mean running off.
    const std::size_t n_blocks = block_unit.size() + 2;
    std::string unit;
    if (move->block + 2 >= n_blocks) {
      unit = format("group {}'s {}", move->index + 1, move->block + 2 == n_blocks ? "mean" : "SD");
    } else {
      const auto [item, group] = block_unit[move->block];
      unit = format("item {}'s {}{}", item,
                    move->index == 0 ? std::string("slope") : format("category parameter {}", move->index),
                    group < n_g ? format(" in group {}", group) : std::string());
    }
    fit.still_moving = format("{} (changed by {} in the last step)", unit, fmt_exp(move->change, 2));
  }
  split_items(items, fit.slope, fit.cat_params);
  if (studied_item) split_items(group_items, fit.group_slope, fit.group_cat_params);
  const bool studied_left_out = studied_item && left_out[*studied_item];
  // The orientation is that of the items fitted (a left-out item's slope is no estimate).
  for (std::size_t j = 0; j < n_items; ++j)
    if (left_out[j]) fit.slope[j] = 0.0;
  for (std::size_t g = 0; g < fit.group_slope.size(); ++g)
    if (studied_left_out || copy_out[g]) fit.group_slope[g] = 0.0;
  if (canonicalize_slope_reflection(fit.slope, fit.group_slope)) {
    for (double& v : mu) v = -v;
  }
  detail::report_constant_items(model, constant, n_cat, fit.slope, fit.cat_params, fit.excluded_items);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t j : unobserved) {
    fit.slope[j] = nan;
    std::fill(fit.cat_params[j].begin(), fit.cat_params[j].end(), nan);
  }
  if (!unobserved.empty()) {
    fit.excluded_items.insert(fit.excluded_items.end(), unobserved.begin(), unobserved.end());
    std::sort(fit.excluded_items.begin(), fit.excluded_items.end());
  }
  if (studied_left_out) {
    std::fill(fit.group_slope.begin(), fit.group_slope.end(), fit.slope[*studied_item]);
    std::fill(fit.group_cat_params.begin(), fit.group_cat_params.end(), fit.cat_params[*studied_item]);
  }
  for (std::size_t g = 0; g < fit.group_slope.size(); ++g) {
    if (studied_left_out || !copy_out[g]) continue;
    fit.group_slope[g] = nan;
    if (copy_category[g] < n_cat)
      fit.group_cat_params[g] = detail::constant_item_params(model, copy_category[g], n_cat);
    else
      std::fill(fit.group_cat_params[g].begin(), fit.group_cat_params[g].end(), nan);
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
    return fail(format("compact multi-group fit did not converge: reason={}, iteration={}/{}, final_delta={}, tolerance={}{}",
                       compact.termination_reason, compact.n_iter, max_iter, fmt_exp(compact.final_delta, 6),
                       fmt_exp(compact.stopping_tolerance, 6),
                       compact.still_moving.empty() ? std::string() : "; still moving: " + compact.still_moving));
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
      // A copy at its supremum (infinite category parameters) is unboundedly far from the others; one
      // without a response in its group has no value.
      double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
      bool at_supremum = false, without = false;
      for (const std::vector<double>& c : aug.group_cat_params) {
        double mean = 0.0;
        for (double v : c) {
          mean += v;
          at_supremum = at_supremum || std::isinf(v);
          without = without || std::isnan(v);
        }
        mean /= static_cast<double>(c.size());
        lo = std::min(lo, mean);
        hi = std::max(hi, mean);
      }
      row.effect_size = without ? nan : at_supremum ? std::numeric_limits<double>::infinity() : hi - lo;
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
