#include "rasch/crm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/column.hpp"
#include "lib/em_driver.hpp"
#include "lib/interrupt.hpp"
#include "quadrature.hpp"

namespace ortavel_core::crm {

namespace {

constexpr std::size_t kMaxIter = 100000;
constexpr double kLogRoot2Pi = -0.9189385332046727;
// Floor of a residual variance (of its SD: the root).
constexpr double kVarFloor = 1e-12;
constexpr double kSdFloor = 1e-6;

// A response as the logit sees it.
double clamped(double x) { return std::clamp(x, 1e-6, 0.999999); }

struct Stats {
  double s0 = 0, s1 = 0, s2 = 0, sz = 0, szt = 0, szz = 0;
};

}  // namespace

Status check_sizes(std::size_t responses_size, std::size_t observed_size, std::size_t n_persons, std::size_t n_items,
                   std::size_t q_theta, std::size_t max_iter, double tol) {
  if (n_persons == 0 || n_items == 0) return fail("n_persons and n_items must both be positive");
  if (max_iter < 1 || max_iter > kMaxIter) return fail(format("max_iter must be in 1..={}", kMaxIter));
  if (!std::isfinite(tol) || !(tol > 0.0)) return fail("tol must be finite and positive");
  OV_CHECK(checked_mul_usize(3, n_items, "3 * n_items overflows usize"));
  OV_TRY(const std::size_t n_cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (responses_size != n_cells) return fail("responses must have length n_persons * n_items");
  if (observed_size != responses_size) return fail("observed must have length n_persons * n_items");
  OV_CHECK(quadrature::check_node_cap(q_theta, "q_theta"));
  if (!quadrature::gh_rule(q_theta)) return fail(format("unsupported q_theta {}", q_theta));
  return {};
}

namespace {

// The EM on validated data in which every item varies. `left_out`: the items removed before the call
// (ascending), so that a message names an item by its index in the caller's data.
Result<CrmFit> fit_valid(std::span<const double> responses, std::span<const std::uint8_t> observed,
                         std::size_t n_persons, std::size_t n_items, std::size_t q_theta, std::size_t max_iter,
                         double tol, std::span<const std::size_t> left_out = {}) {
  const std::size_t n_params = 3 * n_items, n_cells = responses.size();
  const auto rule = quadrature::gh_rule(q_theta);
  unsigned tick = 0;
  const std::size_t nq = rule->size();
  const std::span<const double> nodes = rule->nodes;
  std::vector<double> log_w(nq);
  for (std::size_t q = 0; q < nq; ++q) log_w[q] = std::log(rule->weights[q]);

  std::vector<double> z(n_cells, 0.0);
  for (std::size_t cell = 0; cell < n_cells; ++cell) {
    check_interrupt_every(tick, interrupt_period(16));
    if (observed[cell] != 0) {
      const double x = clamped(responses[cell]);
      z[cell] = std::log(x / (1.0 - x));
    }
  }

  std::vector<double> a(n_items), b(n_items), sd(n_items);
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt();
    double s = 0.0, ss = 0.0, n = 0.0;
    for (std::size_t p = 0; p < n_persons; ++p)
      if (observed[p * n_items + i] != 0) {
        const double v = z[p * n_items + i];
        s += v;
        ss += v * v;
        n += 1.0;
      }
    const double m = s / n;
    const double v = std::max(ss / n - m * m, 1e-6);
    // A unit slope with the variance left over where it fits, else three quarters of the variance on the
    // slope: a unit slope on an item of small spread would make that item so precise that the first
    // posteriors pin theta to it and the EM stalls there.
    a[i] = v >= 4.0 / 3.0 ? 1.0 : std::sqrt(0.75 * v);
    b[i] = m;
    sd[i] = std::sqrt(std::max(v - 1.0, 0.25 * v));
  }

  std::vector<double> lambda(nq);
  std::vector<Stats> stats(n_items);
  // Person posteriors; accumulates sufficient statistics when `accumulate`, posterior means into theta.
  auto pass = [&](bool accumulate, std::vector<double>* theta) {
    if (accumulate) std::fill(stats.begin(), stats.end(), Stats{});
    double total = 0.0;
    unsigned tick = 0;
    const unsigned period = interrupt_period(n_items * (nq + 1));
    for (std::size_t p = 0; p < n_persons; ++p) {
      check_interrupt_every(tick, period);
      std::copy(log_w.begin(), log_w.end(), lambda.begin());
      bool any = false;
      for (std::size_t i = 0; i < n_items; ++i) {
        const std::size_t cell = p * n_items + i;
        if (observed[cell] == 0) continue;
        any = true;
        const double inv = 1.0 / sd[i];
        const double c0 = kLogRoot2Pi - std::log(sd[i]);
        for (std::size_t q = 0; q < nq; ++q) {
          const double e = (z[cell] - a[i] * nodes[q] - b[i]) * inv;
          lambda[q] += c0 - 0.5 * e * e;
        }
      }
      if (!any) {
        if (theta) {
          double m = 0.0;
          for (std::size_t q = 0; q < nq; ++q) m += nodes[q] * rule->weights[q];
          (*theta)[p] = m;
        }
        continue;
      }
      double m = -std::numeric_limits<double>::infinity();
      for (double v : lambda)
        if (v > m) m = v;
      double s = 0.0;
      for (double& v : lambda) {
        v = std::exp(v - m);
        s += v;
      }
      total += m + std::log(s);
      for (double& v : lambda) v /= s;
      if (theta) {
        double mean = 0.0;
        for (std::size_t q = 0; q < nq; ++q) mean += nodes[q] * lambda[q];
        (*theta)[p] = mean;
      }
      if (!accumulate) continue;
      double p0 = 0.0, p1 = 0.0, p2 = 0.0;
      for (std::size_t q = 0; q < nq; ++q) {
        p0 += lambda[q];
        p1 += lambda[q] * nodes[q];
        p2 += lambda[q] * nodes[q] * nodes[q];
      }
      for (std::size_t i = 0; i < n_items; ++i) {
        const std::size_t cell = p * n_items + i;
        if (observed[cell] == 0) continue;
        const double v = z[cell];
        Stats& st = stats[i];
        st.s0 += p0;
        st.s1 += p1;
        st.s2 += p2;
        st.sz += p0 * v;
        st.szt += p1 * v;
        st.szz += p0 * v * v;
      }
    }
    return total;
  };

  // The closed-form M-step; `bad` names the first item whose update is not finite (n_items: none), `floored`
  // the first whose residual variance it put at kVarFloor: from a converged point, a floor that holds the
  // maximum back (the likelihood still rises as that SD falls).
  std::size_t bad = n_items, floored = n_items;
  auto m_step = [&] {
    floored = n_items;
    for (std::size_t i = 0; i < n_items; ++i) {
      const Stats& st = stats[i];
      const double det = st.s0 * st.s2 - st.s1 * st.s1;
      if (std::fabs(det) < 1e-12) continue;
      const double na = (st.s0 * st.szt - st.s1 * st.sz) / det;
      const double nb = (st.s2 * st.sz - st.s1 * st.szt) / det;
      const double var = (st.szz - st.szt * na - st.sz * nb) / st.s0;
      if (!std::isfinite(na) || !std::isfinite(nb) || !std::isfinite(var)) {
        if (bad == n_items) bad = i;
        return;
      }
      if (!(var > kVarFloor) && floored == n_items) floored = i;
      a[i] = na;
      b[i] = nb;
      sd[i] = std::sqrt(std::max(var, kVarFloor));
    }
  };

  CrmFit fit;
  em::Hooks hooks;
  hooks.e_step = [&] { return pass(true, nullptr); };
  hooks.m_step = m_step;
  hooks.project = [&] {
    for (double& v : sd) v = std::max(v, kSdFloor);  // NaN stays NaN
  };
  // tol relative to |L| + 1; a change within the rounding of the sum may be a hair below 0.
  hooks.stop = [&](const em::StopInput& s) {
    return s.value - s.previous_value <= tol * (std::fabs(s.previous_value) + 1.0);
  };
  hooks.status = [&]() -> Status {
    if (bad == n_items) return {};
    return fail(format("CRM M-step produced non-finite values for item {}", original_column(bad, left_out)));
  };
  em::Options options;
  options.max_iter = max_iter;
  options.final_e_step = false;  // the scoring pass below reruns it
  OV_TRY(em::Summary run, em::run_em(hooks, {{a, false}, {b, false}, {sd, false}}, options));
  fit.loglik_trace = std::move(run.trace);
  fit.n_iter = run.n_iter;
  fit.converged = run.converged;
  if (run.converged) {
    fit.termination_reason = "tolerance";
    if (floored < n_items) {
      fit.converged = false;
      fit.termination_reason = format("var_floor_reached (item {})", original_column(floored, left_out));
    }
  } else {
    fit.termination_reason = run.end == em::End::Fell ? "loglik_decreased" : em::with_going_on("max_iter", run);
  }

  double slope_sum = 0.0;
  for (double v : a) slope_sum += v;
  if (slope_sum < 0.0)
    for (double& v : a) v = -v;

  fit.theta.assign(n_persons, 0.0);
  pass(false, &fit.theta);
  const std::vector<double>& trace = fit.loglik_trace;
  const std::size_t n = trace.size();
  const double prev = n >= 2 ? trace[n - 2] : std::numeric_limits<double>::quiet_NaN();
  fit.final_delta = n >= 2 ? trace[n - 1] - prev : std::numeric_limits<double>::quiet_NaN();
  fit.stopping_tolerance = tol * (std::fabs(prev) + 1.0);
  fit.discrimination.resize(n_items);
  fit.difficulty.resize(n_items);
  for (std::size_t i = 0; i < n_items; ++i) {
    fit.discrimination[i] = a[i] / sd[i];
    fit.difficulty[i] = std::fabs(a[i]) > 1e-6 ? -b[i] / a[i] : std::numeric_limits<double>::quiet_NaN();
  }
  fit.slope = std::move(a);
  fit.intercept = std::move(b);
  fit.resid_sd = std::move(sd);
  fit.n_parameters = n_params;
  return fit;
}

}  // namespace

Result<CrmFit> fit_crm(std::span<const double> responses, std::span<const std::uint8_t> observed,
                       std::size_t n_persons, std::size_t n_items, std::size_t q_theta, std::size_t max_iter,
                       double tol) {
  OV_CHECK(check_sizes(responses.size(), observed.size(), n_persons, n_items, q_theta, max_iter, tol));
  const std::size_t n_cells = responses.size();
  unsigned tick = 0;
  for (std::size_t cell = 0; cell < n_cells; ++cell) {
    check_interrupt_every(tick, interrupt_period(1));
    if (observed[cell] != 0) {
      const double x = responses[cell];
      if (!(std::isfinite(x) && x > 0.0 && x < 1.0))
        return fail("observed responses must lie in the open interval (0, 1)");
    }
  }
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt();
    bool any = false;
    for (std::size_t p = 0; p < n_persons && !any; ++p) any = observed[p * n_items + i] != 0;
    if (!any) return fail(format("item {} has no observed responses", i));
  }
  // An item whose responses (after the clamp) are all one value has no positive residual variance: its
  // likelihood grows without bound as the slope and residual SD go to 0. It is left out and reported
  // in that limit: slope 0, intercept its logit, resid_sd 0, discrimination and difficulty NaN.
  const std::vector<std::size_t> constant = constant_columns(
      n_persons, n_items, [&](std::size_t c) { return clamped(responses[c]); },
      [&](std::size_t c) { return observed[c] != 0; });
  if (constant.empty()) return fit_valid(responses, observed, n_persons, n_items, q_theta, max_iter, tol);
  if (constant.size() == n_items)
    return fail(format("item {} has one response value for every person who answers it (constant item), as has "
                       "every other item: no item is left to fit",
                       constant[0]));
  const std::vector<double> kept_responses = without_columns(responses, n_persons, n_items, constant);
  const std::vector<std::uint8_t> kept_observed = without_columns(observed, n_persons, n_items, constant);
  OV_TRY(CrmFit fit, fit_valid(kept_responses, kept_observed, n_persons, n_items - constant.size(), q_theta,
                               max_iter, tol, constant));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto widen = [&](std::vector<double>& v, auto left_out) { v = with_columns(v, n_items, constant, left_out); };
  widen(fit.slope, [](std::size_t) { return 0.0; });
  widen(fit.intercept, [&](std::size_t i) {
    for (std::size_t p = 0;; ++p)
      if (observed[p * n_items + i] != 0) {
        const double x = clamped(responses[p * n_items + i]);
        return std::log(x / (1.0 - x));
      }
  });
  widen(fit.resid_sd, [](std::size_t) { return 0.0; });
  widen(fit.discrimination, [&](std::size_t) { return nan; });
  widen(fit.difficulty, [&](std::size_t) { return nan; });
  fit.excluded_items = constant;
  return fit;
}

}  // namespace ortavel_core::crm
