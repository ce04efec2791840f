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

using detail::kMonotoneGuard;

Result<std::optional<std::pair<double, double>>> checked_em_delta(double loglik, bool has_prev, double prev,
                                                                  double tol, std::size_t iteration) {
  if (!std::isfinite(loglik)) return fail(format("non-finite observed-data log-likelihood at iteration {}", iteration));
  if (!has_prev) return std::optional<std::pair<double, double>>{};
  const double delta = loglik - prev;
  const double scale = std::fabs(prev) + 1.0;
  const double guard = scale * kMonotoneGuard;
  if (delta < -guard) {
    return fail(format("EM observed-data log-likelihood decreased at iteration {}: delta={}, monotonic_tolerance={}",
                       iteration, fmt_exp(delta, 6), fmt_exp(guard, 6)));
  }
  return std::optional<std::pair<double, double>>{std::pair{delta, tol * scale}};
}

bool record_multigroup_em_status(const MultigroupEmStatus& status, std::vector<double>& trace, bool& converged,
                                 std::string& termination_reason, double& final_delta,
                                 double& stopping_tolerance, double loglik) {
  using K = MultigroupEmStatus::Kind;
  switch (status.kind) {
    case K::First:
      trace.push_back(loglik);
      return false;
    case K::Continue:
      trace.push_back(loglik);
      final_delta = status.delta;
      stopping_tolerance = status.threshold;
      return false;
    case K::Converged:
      trace.push_back(loglik);
      final_delta = status.delta;
      stopping_tolerance = status.threshold;
      converged = true;
      termination_reason = "tolerance";
      return true;
    case K::NonFinite:
      termination_reason = "non_finite";
      return true;
    case K::NonMonotone:
      trace.push_back(loglik);
      termination_reason = "non_monotone";
      return true;
  }
  return true;
}

MultigroupEmStatus classify_em_step(double loglik, const std::vector<double>& trace, double tol) {
  using K = MultigroupEmStatus::Kind;
  if (!std::isfinite(loglik)) return {K::NonFinite};
  if (trace.empty()) return {K::First};
  const double prev = trace.back();
  const double delta = loglik - prev;
  const double scale = std::fabs(prev) + 1.0;
  if (delta < -(scale * kMonotoneGuard)) return {K::NonMonotone};
  const double threshold = tol * scale;
  return {delta <= threshold ? K::Converged : K::Continue, delta, threshold};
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
          m_step_item_inplace(items[j], w.objective, w.scratch);
        });
  }
};

// A trial's graded thresholds are brought back to a non-increasing order (each at most the one before);
// partial-credit intercepts and the slopes are free.
void project_items(PolyModel model, std::vector<std::vector<double>>& items) {
  if (model != PolyModel::Grm) return;
  for (std::vector<double>& item : items)
    for (std::size_t k = 2; k < item.size(); ++k) item[k] = std::min(item[k], item[k - 1]);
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
  PolyUnidimFit fit;
  fit.termination_reason = "max_iter";
  fit.final_delta = std::numeric_limits<double>::infinity();
  fit.stopping_tolerance = std::numeric_limits<double>::infinity();
  fit.loglik_trace.reserve(max_iter + 1);
  OV_TRY(const std::size_t n,
         run_checked_em(
             fit, detail::item_blocks(items, constant.flag.span()), max_iter, failing_record(fit, tol),
             [&] { return em.e_step(model, items, nodes, log_w); },
             [&]() -> Status {
               em.m_step(model, items, nodes, constant.flag.span());
               return {};
             },
             [&] { project_items(model, items); }));

  fit.n_iter = n;
  fit.loglik = fit.loglik_trace.back();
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
  PolyFipcFit fit;
  fit.termination_reason = "max_iter";
  fit.final_delta = std::numeric_limits<double>::infinity();
  fit.stopping_tolerance = std::numeric_limits<double>::infinity();
  fit.loglik_trace.reserve(max_iter + 1);
  double mu = 0.0, sigma = 1.0;
  // E-step with the focal distribution N(m, s^2); the nodes stay those of the last call.
  auto e_step_at = [&](double m, double s) {
    for (std::size_t q = 0; q < n_nodes; ++q) theta[q] = m + s * x_nodes[q];
    return em.e_step(PolyModel::Grm, items, theta, log_w);
  };
  // The M-step ends with the E-step of the point it moved to (the moment step's search): that E-step
  // stands for the next one unless a trial has moved the parameters since. `loglik` is the value of the
  // engine's last E-step, from which the moment step is searched.
  double loglik = 0.0;
  bool fresh = false;
  auto e_step = [&] {
    if (!fresh) loglik = e_step_at(mu, sigma);
    fresh = false;
    return loglik;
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
    // The moment update is the trait's EM step on nodes that stay put, not on the rule that moves with
    // (mu, sigma): beside steep or far anchors, or a shifted focal group, its fixed point lies away from
    // the maximum. Of it and the Newton step on the expected log-likelihood (whose rise bounds the
    // likelihood's from below), the one that raises that expectation more is taken; the moment update
    // can still lower the likelihood and is then shortened (see population_step).
    const double mu0 = mu, sigma0 = sigma, sd = std::sqrt(var);
    double to_mu = mean, to_sigma = sd;
    const detail::PopulationDirection step = detail::population_newton_direction(expected_at, mu0, std::log(sigma0));
    if (step.found) {
      const double newton_mu = mu0 + step.d_mu, newton_log_sigma = std::log(sigma0) + step.d_log_sigma;
      if (expected_at(newton_mu, newton_log_sigma) > expected_at(mean, std::log(sd))) {
        to_mu = newton_mu;
        to_sigma = std::exp(newton_log_sigma);
      }
    }
    double kept = 1.0;
    loglik = detail::population_step(loglik, [&](double t) {
      kept = t;
      mu = detail::toward(mu0, to_mu, t);
      sigma = detail::toward_log(sigma0, to_sigma, t);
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
    fresh = true;
    return {};
  };
  std::vector<em::ParamBlock> blocks = detail::item_blocks(items, fixed.span());
  blocks.push_back({std::span<double>(&mu, 1), false});
  blocks.push_back({std::span<double>(&sigma, 1), false});
  // A trial's SD stays positive (a nil or negative one would mirror or collapse the nodes).
  constexpr double kSigmaFloor = 1e-3;
  OV_TRY(const std::size_t n,
         run_checked_em(
             fit, std::move(blocks), max_iter,
             [&](double ll, std::size_t) -> Result<EmRecord> {
               const MultigroupEmStatus status = classify_em_step(ll, fit.loglik_trace, tol);
               if (record_multigroup_em_status(status, fit.loglik_trace, fit.converged, fit.termination_reason,
                                               fit.final_delta, fit.stopping_tolerance, ll))
                 return status.kind == MultigroupEmStatus::Kind::Converged ? EmRecord::Met : EmRecord::Halt;
               return EmRecord::GoOn;
             },
             e_step, m_step,
             [&] {
               fresh = false;
               project_items(PolyModel::Grm, items);
               sigma = std::max(sigma, kSigmaFloor);
             }));
  if (fit.loglik_trace.empty()) {
    return fail("non-finite observed-data log-likelihood at the first FIPC E-step");
  }

  fit.n_iter = n;
  fit.loglik = fit.loglik_trace.back();
  fit.mu = mu;
  fit.sigma = sigma;
  split_items(items, fit.slope, fit.cat_params);
  detail::report_constant_items(PolyModel::Grm, constant, n_cat, fit.slope, fit.cat_params, fit.excluded_items);
  return fit;
}

}  // namespace ortavel_core::poly
