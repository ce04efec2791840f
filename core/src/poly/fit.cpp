#include "poly/fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "poly/em_common.hpp"
#include "poly/item_mstep.hpp"
#include "poly/items.hpp"
#include "quadrature.hpp"

namespace ortavel_core::poly {

Result<std::optional<em::Summary>> run_poly_em(em::Hooks hooks, std::vector<em::ParamBlock> blocks,
                                               std::size_t max_iter, double tol) {
  hooks.stop = [tol](const em::StopInput& s) {
    return s.value - s.previous_value <= tol * (std::fabs(s.previous_value) + 1.0);
  };
  // The first E-step's value tells a start that is no point of the model from the hooks' own failures.
  bool started = false;
  double first = 0.0;
  hooks.e_step = [e_step = std::move(hooks.e_step), &started, &first] {
    const double v = e_step();
    if (!started) first = v;
    started = true;
    return v;
  };
  em::Options options;
  options.max_iter = max_iter;
  options.final_e_step = false;
  Result<em::Summary> run = em::run_em(hooks, std::move(blocks), options);
  if (!run && started && !std::isfinite(first)) return std::optional<em::Summary>{};
  OV_TRY(em::Summary summary, std::move(run));
  return std::optional<em::Summary>{std::move(summary)};
}

namespace {

// Checks shared by the two fits after their own front checks: sizes of y and the mask, the table
// budget, categories.
Status check_responses(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                       std::size_t n_persons, std::size_t n_items, std::size_t n_cat, std::size_t n_nodes) {
  OV_TRY(const std::size_t n_cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (y.size() != n_cells) return fail("y must have length n_persons * n_items");
  if (observed && observed->size() != y.size()) return fail("observed must have length n_persons * n_items");
  OV_CHECK(detail::check_table_budget(n_items, n_cat, n_nodes));
  return validate_observed_categories(y, observed, n_cat);
}

// One EM run's working arrays: tables (item, category, node) and the E-step engine. Tables and item
// M-steps run over worker threads item by item; each item's values do not depend on the split.
struct EmWork {
  std::size_t n_items, n_cat, n_nodes;
  std::vector<double> tables;
  detail::EStepEngine engine;
  EmWork(const detail::ResponseCells& cells, std::size_t items, std::size_t cats, std::size_t nodes)
      : n_items(items), n_cat(cats), n_nodes(nodes), tables(filled_checked(items * cats * nodes, 0.0)),
        engine(cells, {}, 1, items, cats, nodes) {}

  void build_tables(PolyModel model, const std::vector<std::vector<double>>& items, std::span<const double> nodes) {
    const std::size_t block = n_cat * n_nodes;
    detail::for_each_unit(
        n_items, 8 * block, [&] { return detail::TableFiller(n_cat); },
        [&](detail::TableFiller& filler, std::size_t j) {
          filler.fill(model, items[j], nodes, std::span<double>(tables).subspan(j * block, block));
        });
  }

  // Tables at `nodes`, then the E-step; returns its log-likelihood.
  double e_step(PolyModel model, const std::vector<std::vector<double>>& items, std::span<const double> nodes,
                std::span<const double> log_w) {
    build_tables(model, items, nodes);
    return engine.run(tables, log_w);
  }

  // M-step of every item with keep[j] false (all items without `keep`) at the nodes of the last E-step.
  void m_step(PolyModel model, std::vector<std::vector<double>>& items, std::span<const double> nodes,
              std::span<const bool> keep = {}) {
    detail::for_each_unit(
        n_items, 64 * n_cat * n_nodes, [&] { return UnidimMStepWorker(n_nodes * n_cat, n_cat, model); },
        [&](UnidimMStepWorker& w, std::size_t j) {
          if (!keep.empty() && keep[j]) return;
          detail::transpose_counts(engine.counts(0, j), n_cat, n_nodes, w.counts);
          w.objective.reset(nodes, CountTable{w.counts, n_cat}, model);
          m_step_item_inplace(items[j], w.objective, w.scratch, detail::kSlopeBound);
        });
  }

  // The first item (keep[j] false) whose slope is held on its bound while the likelihood still rises past
  // it, at the E-step just run at the parameters (see slope_held).
  std::optional<std::size_t> held_slope(PolyModel model, const std::vector<std::vector<double>>& items,
                                        std::span<const double> nodes, std::span<const bool> keep = {}) {
    UnidimMStepWorker w(n_nodes * n_cat, n_cat, model);
    std::vector<double> grad;
    for (std::size_t j = 0; j < n_items; ++j) {
      if (!keep.empty() && keep[j]) continue;
      detail::transpose_counts(engine.counts(0, j), n_cat, n_nodes, w.counts);
      w.objective.reset(nodes, CountTable{w.counts, n_cat}, model);
      if (slope_held(items[j], w.objective, detail::kSlopeBound, grad)) return j;
    }
    return std::nullopt;
  }
};

bool any_slope_on_bound(const std::vector<std::vector<double>>& items, std::span<const bool> keep) {
  for (std::size_t j = 0; j < items.size(); ++j)
    if ((keep.empty() || !keep[j]) && on_face(items[j][0], detail::kSlopeBound)) return true;
  return false;
}

// A trial's slopes are brought into their box and its graded thresholds back to a non-increasing order
// (each at most the one before); partial-credit intercepts are free. Items with keep[j] are not moved.
void project_items(PolyModel model, std::vector<std::vector<double>>& items, std::span<const bool> keep) {
  for (std::size_t j = 0; j < items.size(); ++j) {
    if (!keep.empty() && keep[j]) continue;
    std::vector<double>& item = items[j];
    item[0] = std::clamp(item[0], -detail::kSlopeBound, detail::kSlopeBound);
    if (model != PolyModel::Grm) continue;
    for (std::size_t k = 2; k < item.size(); ++k) item[k] = std::min(item[k], item[k - 1]);
  }
}

}  // namespace

Result<PolyUnidimFit> fit_poly_unidim(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                      std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                      PolyModel model, double tol, std::size_t q_theta, std::size_t max_iter) {
  OV_CHECK(detail::check_em_sizes(n_persons, n_items, n_cat, max_iter, tol));
  OV_TRY(const quadrature::GaussHermiteRule rule, quadrature::require_gh_rule_unidim(q_theta, "q_theta"));
  OV_CHECK(check_responses(y, observed, n_persons, n_items, n_cat, rule.nodes.size()));
  const std::span<const double> nodes = rule.nodes;
  const std::vector<double> log_w = detail::log_weights(rule.weights);

  const std::vector<double> raw = detail::category_counts(y, observed, n_persons, n_items, n_cat);
  std::vector<std::vector<double>> items;
  items.reserve(n_items);
  unsigned tick = 0;
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt_every(tick, interrupt_period(8 * n_cat));
    OV_TRY(std::vector<double> start, detail::start_item(model, std::span<const double>(raw).subspan(j * n_cat, n_cat)));
    items.push_back(std::move(start));
  }

  OV_CHECK(detail::check_items_observed(raw, n_items, n_cat));
  const detail::ConstantItems constant = detail::constant_items(raw, n_items, n_cat);
  OV_CHECK(detail::check_items_left(constant, n_items));
  const detail::ResponseCells cells = detail::counted_cells(y, observed, n_persons, n_items, constant);
  EmWork em(cells, n_items, n_cat, nodes.size());
  em::Hooks hooks;
  hooks.e_step = [&] { return em.e_step(model, items, nodes, log_w); };
  hooks.m_step = [&] { em.m_step(model, items, nodes, constant.flag.span()); };
  hooks.project = [&] { project_items(model, items, constant.flag.span()); };
  OV_TRY(std::optional<em::Summary> run, run_poly_em(std::move(hooks), detail::item_blocks(items, constant.flag.span()),
                                                     max_iter, tol));
  if (!run) return fail("non-finite observed-data log-likelihood at iteration 0");
  PolyUnidimFit fit;
  report_run(fit, std::move(*run), tol);
  if (any_slope_on_bound(items, constant.flag.span())) {
    em.e_step(model, items, nodes, log_w);  // the posteriors at the parameters left
    if (const auto j = em.held_slope(model, items, nodes, constant.flag.span())) {
      fit.converged = false;
      fit.termination_reason = format("slope_at_bound (item {})", *j);
    }
  }
  split_items(items, fit.slope, fit.cat_params);
  // The orientation is that of the items fitted (a left-out item's slope is no estimate).
  for (std::size_t j : constant.items) fit.slope[j] = 0.0;
  canonicalize_slope_reflection(fit.slope, std::span<double>{});
  detail::report_constant_items(model, constant, n_cat, fit.slope, fit.cat_params, fit.excluded_items);
  return fit;
}

Result<PolyFipcFit> fit_poly_fipc(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                  std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                  std::span<const bool> anchor, std::span<const double> anchor_slope,
                                  const std::vector<std::vector<double>>& anchor_cat_params, double tol,
                                  std::size_t q_theta, std::size_t max_iter) {
  OV_CHECK(detail::check_em_sizes(n_persons, n_items, n_cat, max_iter, tol));
  if (anchor.size() != n_items) return fail("anchor must have length n_items");
  bool any_anchor = false;
  for (bool b : anchor) any_anchor = any_anchor || b;
  if (!any_anchor) return fail("at least one anchor item is required to pin the FIPC scale");
  if (anchor_slope.size() != n_items) return fail("anchor_slope must have length n_items");
  if (anchor_cat_params.size() != n_items) return fail("anchor_cat_params must have length n_items");
  unsigned tick = 0;
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt_every(tick, interrupt_period(n_cat));
    if (anchor_cat_params[j].size() != n_cat - 1) {
      return fail(format("anchor_cat_params[{}] must have length n_cat - 1", j));
    }
  }
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt_every(tick, interrupt_period(n_cat));
    if (!anchor[j]) continue;
    if (!std::isfinite(anchor_slope[j])) return fail(format("anchor_slope[{}] must be finite", j));
    const std::vector<double>& row = anchor_cat_params[j];
    for (double v : row)
      if (!std::isfinite(v)) return fail(format("anchor_cat_params[{}] must be finite", j));
    for (std::size_t k = 1; k < row.size(); ++k) {
      if (row[k - 1] <= row[k]) {
        return fail(format("anchor_cat_params[{}] must be strictly decreasing (GRM thresholds)", j));
      }
    }
  }
  OV_TRY(const quadrature::GaussHermiteRule rule, quadrature::require_gh_rule_unidim(q_theta, "q_theta"));
  OV_CHECK(check_responses(y, observed, n_persons, n_items, n_cat, rule.nodes.size()));
  const std::span<const double> x_nodes = rule.nodes;
  const std::vector<double> log_w = detail::log_weights(rule.weights);
  const std::size_t n_nodes = x_nodes.size();

  const std::vector<double> raw = detail::category_counts(y, observed, n_persons, n_items, n_cat);
  std::vector<std::vector<double>> items;
  items.reserve(n_items);
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt_every(tick, interrupt_period(8 * n_cat));
    if (anchor[j]) {
      std::vector<double>& item = items.emplace_back();
      item.reserve(n_cat);
      item.push_back(anchor_slope[j]);
      item.insert(item.end(), anchor_cat_params[j].begin(), anchor_cat_params[j].end());
    } else {
      OV_TRY(std::vector<double> start,
             detail::start_item(PolyModel::Grm, std::span<const double>(raw).subspan(j * n_cat, n_cat)));
      items.push_back(std::move(start));
    }
  }

  // Free items answered alike are left out; anchors always count (their parameters are given).
  OV_CHECK(detail::check_items_observed(raw, n_items, n_cat, anchor));
  const detail::ConstantItems constant = detail::constant_items(raw, n_items, n_cat, anchor);
  detail::CellMask fixed(n_items);
  for (std::size_t j = 0; j < n_items; ++j) fixed.data[j] = anchor[j] || constant.flag.data[j];
  const detail::ResponseCells cells = detail::counted_cells(y, observed, n_persons, n_items, constant);
  EmWork em(cells, n_items, n_cat, n_nodes);
  std::vector<double> theta(n_nodes), probe(n_nodes);
  detail::ExpectedLoglik expected(n_cat, n_nodes);
  double mu = 0.0, sigma = 1.0;
  // E-step with the focal distribution N(m, s^2); the nodes stay those of the last call. `loglik` is the
  // value of the engine's last E-step, from which the M-step's moment step is searched; the M-step ends
  // with the E-step of the point it moved to.
  double loglik = 0.0;
  auto e_step_at = [&](double m, double s) {
    for (std::size_t q = 0; q < n_nodes; ++q) theta[q] = m + s * x_nodes[q];
    return loglik = em.e_step(PolyModel::Grm, items, theta, log_w);
  };
  auto m_step = [&]() -> Status {
    em.m_step(PolyModel::Grm, items, theta, fixed.span());
    const detail::NodeMoments mom = detail::node_moments(em.engine.node_mass(0), theta);
    if (!std::isfinite(mom.s0) || !(mom.s0 > 0.0)) return fail("FIPC focal distribution has no posterior mass");
    const double mean = mom.s1 / mom.s0;
    const double var = mom.s2 / mom.s0 - mean * mean;
    if (!std::isfinite(mean) || !std::isfinite(var)) return fail("non-finite FIPC focal moment update");
    if (!(var > 0.0)) return fail(format("non-positive FIPC focal variance update ({})", fmt_exp(var, 6)));
    // The expected complete-data log-likelihood of the items at the nodes of N(m, e^{2 ln_s}), under the
    // engine's last E-step.
    auto expected_at = [&](double m, double log_s) {
      for (std::size_t q = 0; q < n_nodes; ++q) probe[q] = m + std::exp(log_s) * x_nodes[q];
      return expected(PolyModel::Grm, n_items, [&](std::size_t j) { return std::span<const double>(items[j]); },
                      [&](std::size_t j) { return em.engine.counts(0, j); }, probe);
    };
    // The moment update can still lower the likelihood and is then shortened (see population_step).
    const double mu0 = mu, sigma0 = sigma;
    const detail::PopulationTarget to = detail::population_target(expected_at, mu0, sigma0, mean, std::sqrt(var));
    double kept = 1.0;
    loglik = detail::population_step(loglik, [&](double t) {
      kept = t;
      mu = detail::toward(mu0, to.mu, t);
      sigma = detail::toward_log(sigma0, to.sigma, t);
      return e_step_at(mu, sigma);
    });
    // Where it is dropped or cut below 2^-8, the focal distribution would (all but) stay where it is
    // while the gradient in (mu, ln sigma) is not zero: a Newton step on the likelihood itself follows.
    if (kept < 0x1.0p-8) {
      // From the point kept, where the engine holds the E-step's counts.
      const double mu1 = mu, sigma1 = sigma;
      const detail::PopulationDirection dir = detail::population_newton_direction(expected_at, mu1, std::log(sigma1));
      if (dir.found) {
        loglik = detail::population_step(loglik, [&](double t) {
          mu = t == 0.0 ? mu1 : mu1 + t * dir.d_mu;
          sigma = t == 0.0 ? sigma1 : std::exp(std::log(sigma1) + t * dir.d_log_sigma);
          return e_step_at(mu, sigma);
        });
      }
    }
    return {};
  };
  Status m_status;
  em::Hooks hooks;
  hooks.e_step = [&] { return e_step_at(mu, sigma); };
  hooks.e_step_after_m_step = [&] { return loglik; };
  hooks.m_step = [&] { m_status = m_step(); };
  hooks.status = [&] { return m_status; };
  std::vector<em::ParamBlock> blocks = detail::item_blocks(items, fixed.span());
  blocks.push_back({std::span<double>(&mu, 1), false});
  blocks.push_back({std::span<double>(&sigma, 1), false});
  // A trial's SD stays positive (a nil or negative one would mirror or collapse the nodes).
  constexpr double kSigmaFloor = 1e-3;
  hooks.project = [&] {
    project_items(PolyModel::Grm, items, fixed.span());
    sigma = std::max(sigma, kSigmaFloor);
  };
  OV_TRY(std::optional<em::Summary> run, run_poly_em(std::move(hooks), std::move(blocks), max_iter, tol));
  if (!run) return fail("non-finite observed-data log-likelihood at the first FIPC E-step");
  PolyFipcFit fit;
  report_run(fit, std::move(*run), tol);
  if (any_slope_on_bound(items, fixed.span())) {
    e_step_at(mu, sigma);  // the posteriors at the parameters left
    if (const auto j = em.held_slope(PolyModel::Grm, items, theta, fixed.span())) {
      fit.converged = false;
      fit.termination_reason = format("slope_at_bound (item {})", *j);
    }
  }
  fit.mu = mu;
  fit.sigma = sigma;
  split_items(items, fit.slope, fit.cat_params);
  detail::report_constant_items(PolyModel::Grm, constant, n_cat, fit.slope, fit.cat_params, fit.excluded_items);
  return fit;
}

}  // namespace ortavel_core::poly
