#include "poly/fit.hpp"

#include <cmath>
#include <limits>

#include "format.hpp"
#include "lib/checked.hpp"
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

// Checks shared by the two fits after their own front checks: sizes of y and the mask, categories.
Status check_responses(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                       std::size_t n_persons, std::size_t n_items, std::size_t n_cat) {
  OV_TRY(const std::size_t n_cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (y.size() != n_cells) return fail("y must have length n_persons * n_items");
  if (observed && observed->size() != y.size()) return fail("observed must have length n_persons * n_items");
  return validate_observed_categories(y, observed, n_cat);
}

// One EM run's working arrays: tables and counts (item, category, node), person scratch.
struct EmWork {
  std::size_t n_items, n_cat, n_nodes;
  std::vector<double> tables, counts, work, item_counts;
  detail::TableFiller filler;
  UnidimItemObjective objective;
  NewtonScratch scratch;
  EmWork(std::size_t items, std::size_t cats, std::size_t nodes)
      : n_items(items), n_cat(cats), n_nodes(nodes), tables(items * cats * nodes), counts(items * cats * nodes),
        work(nodes), item_counts(nodes * cats), filler(cats),
        objective(std::span<const double>{}, CountTable{{}, cats}, PolyModel::Grm) {}

  std::span<double> table_of(std::size_t j) { return {tables.data() + j * n_cat * n_nodes, n_cat * n_nodes}; }

  void build_tables(PolyModel model, const std::vector<std::vector<double>>& items, std::span<const double> nodes) {
    for (std::size_t j = 0; j < n_items; ++j) filler.fill(model, items[j], nodes, table_of(j));
  }

  struct Moments {
    double loglik = 0.0, s0 = 0.0, s1 = 0.0, s2 = 0.0;
  };
  // E-step over every person; moments of the posterior over `nodes` are summed when asked.
  Moments e_step(const detail::ResponseCells& cells, std::size_t n_persons, std::span<const double> log_w,
                 std::span<const double> nodes, bool moments) {
    std::fill(counts.begin(), counts.end(), 0.0);
    Moments m;
    for (std::size_t p = 0; p < n_persons; ++p) {
      const detail::PersonCells pc = cells.person(p);
      m.loglik += detail::person_posterior(log_w, tables.data(), n_cat, pc, work);
      detail::add_counts(work, counts.data(), n_cat, pc);
      if (moments) {
        for (std::size_t q = 0; q < n_nodes; ++q) {
          const double w = work[q];
          m.s0 += w;
          m.s1 += w * nodes[q];
          m.s2 += w * nodes[q] * nodes[q];
        }
      }
    }
    return m;
  }

  void m_step(PolyModel model, std::vector<double>& item, std::size_t j, std::span<const double> nodes) {
    detail::transpose_counts(counts.data() + j * n_cat * n_nodes, n_cat, n_nodes, item_counts);
    objective.reset(nodes, CountTable{item_counts, n_cat}, model);
    m_step_item_inplace(item, objective, scratch);
  }
};

}  // namespace

Result<PolyUnidimFit> fit_poly_unidim(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                      std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                      PolyModel model, double tol, std::size_t q_theta, std::size_t max_iter) {
  OV_CHECK(detail::check_em_sizes(n_persons, n_items, n_cat, max_iter, tol));
  OV_CHECK(check_responses(y, observed, n_persons, n_items, n_cat));
  OV_TRY(const quadrature::GaussHermiteRule rule, quadrature::require_gh_rule_unidim(q_theta, "q_theta"));
  const std::span<const double> nodes = rule.nodes;
  const std::vector<double> log_w = detail::log_weights(rule.weights);

  const std::vector<double> raw = detail::category_counts(y, observed, n_persons, n_items, n_cat);
  std::vector<std::vector<double>> items(n_items);
  for (std::size_t j = 0; j < n_items; ++j) {
    OV_TRY(items[j], detail::start_item(model, std::span<const double>(raw).subspan(j * n_cat, n_cat)));
  }

  const detail::ResponseCells cells = detail::ResponseCells::build(y, observed, n_persons, n_items);
  EmWork em(n_items, n_cat, nodes.size());
  PolyUnidimFit fit;
  fit.termination_reason = "max_iter";
  fit.final_delta = std::numeric_limits<double>::infinity();
  fit.stopping_tolerance = std::numeric_limits<double>::infinity();
  fit.loglik_trace.reserve(max_iter + 1);
  std::size_t n = 0;
  for (;;) {
    em.build_tables(model, items, nodes);
    const double loglik = em.e_step(cells, n_persons, log_w, nodes, false).loglik;
    OV_TRY(const bool converged, record_em_loglik(fit, loglik, tol, n));
    if (converged) break;
    if (n == max_iter) break;
    for (std::size_t j = 0; j < n_items; ++j) em.m_step(model, items[j], j, nodes);
    ++n;
  }

  fit.n_iter = n;
  fit.loglik = fit.loglik_trace.back();
  fit.slope.resize(n_items);
  fit.cat_params.resize(n_items);
  for (std::size_t j = 0; j < n_items; ++j) {
    fit.slope[j] = items[j][0];
    fit.cat_params[j].assign(items[j].begin() + 1, items[j].end());
  }
  canonicalize_slope_reflection(fit.slope, std::span<double>{});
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
  for (std::size_t j = 0; j < n_items; ++j) {
    if (anchor_cat_params[j].size() != n_cat - 1) {
      return fail(format("anchor_cat_params[{}] must have length n_cat - 1", j));
    }
  }
  for (std::size_t j = 0; j < n_items; ++j) {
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
  OV_CHECK(check_responses(y, observed, n_persons, n_items, n_cat));
  OV_TRY(const quadrature::GaussHermiteRule rule, quadrature::require_gh_rule_unidim(q_theta, "q_theta"));
  const std::span<const double> x_nodes = rule.nodes;
  const std::vector<double> log_w = detail::log_weights(rule.weights);
  const std::size_t n_nodes = x_nodes.size();

  const std::vector<double> raw = detail::category_counts(y, observed, n_persons, n_items, n_cat);
  std::vector<std::vector<double>> items(n_items);
  for (std::size_t j = 0; j < n_items; ++j) {
    if (anchor[j]) {
      items[j].reserve(n_cat);
      items[j].push_back(anchor_slope[j]);
      items[j].insert(items[j].end(), anchor_cat_params[j].begin(), anchor_cat_params[j].end());
    } else {
      OV_TRY(items[j], detail::start_item(PolyModel::Grm, std::span<const double>(raw).subspan(j * n_cat, n_cat)));
    }
  }

  const detail::ResponseCells cells = detail::ResponseCells::build(y, observed, n_persons, n_items);
  EmWork em(n_items, n_cat, n_nodes);
  std::vector<double> theta(n_nodes);
  PolyFipcFit fit;
  fit.termination_reason = "max_iter";
  fit.final_delta = std::numeric_limits<double>::infinity();
  fit.stopping_tolerance = std::numeric_limits<double>::infinity();
  fit.loglik_trace.reserve(max_iter + 1);
  double mu = 0.0, sigma = 1.0;
  std::size_t n = 0;
  for (;;) {
    for (std::size_t q = 0; q < n_nodes; ++q) theta[q] = mu + sigma * x_nodes[q];
    em.build_tables(PolyModel::Grm, items, theta);
    const auto mom = em.e_step(cells, n_persons, log_w, theta, true);
    const MultigroupEmStatus status = classify_em_step(mom.loglik, fit.loglik_trace, tol);
    if (record_multigroup_em_status(status, fit.loglik_trace, fit.converged, fit.termination_reason,
                                    fit.final_delta, fit.stopping_tolerance, mom.loglik)) {
      break;
    }
    if (n == max_iter) break;
    for (std::size_t j = 0; j < n_items; ++j) {
      if (!anchor[j]) em.m_step(PolyModel::Grm, items[j], j, theta);
    }
    if (!std::isfinite(mom.s0) || !(mom.s0 > 0.0)) return fail("FIPC focal distribution has no posterior mass");
    const double mean = mom.s1 / mom.s0;
    const double var = mom.s2 / mom.s0 - mean * mean;
    if (!std::isfinite(mean) || !std::isfinite(var)) return fail("non-finite FIPC focal moment update");
    if (!(var > 0.0)) return fail(format("non-positive FIPC focal variance update ({})", fmt_exp(var, 6)));
    mu = mean;
    sigma = std::sqrt(var);
    ++n;
  }
  if (fit.loglik_trace.empty()) {
    return fail("non-finite observed-data log-likelihood at the first FIPC E-step");
  }

  fit.n_iter = n;
  fit.loglik = fit.loglik_trace.back();
  fit.mu = mu;
  fit.sigma = sigma;
  fit.slope.resize(n_items);
  fit.cat_params.resize(n_items);
  for (std::size_t j = 0; j < n_items; ++j) {
    fit.slope[j] = items[j][0];
    fit.cat_params[j].assign(items[j].begin() + 1, items[j].end());
  }
  return fit;
}

}  // namespace ortavel_core::poly
