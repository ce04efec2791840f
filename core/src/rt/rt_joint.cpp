/*
 * Estimates how ability and speed vary together, from 0/1 responses and response times, when the
 * item parameters are already known. The data are reduced once to per-person sums and a
 * person-by-node table, and the EM works on those alone with two unknowns, the covariance c and
 * the speed variance s2. The E-step writes posterior moments into shared variables that the M-step
 * reads, so an M-step needs a fresh E-step before it. After the EM, one more pass at the final
 * values fills the person estimates.
 */
#include "rt/rt_joint.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "format.hpp"
#include "lib/finite.hpp"
#include "lib/interrupt.hpp"
#include "quadrature.hpp"

namespace ortavel_core::rt_joint {

namespace {

constexpr double kHalfLn2Pi = 0.9189385332046727;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// This argument order lets NaN through instead of turning it into a bound, so a bad value still
// shows up in the likelihood.
double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Expected log density, up to a constant, of a normal pair with variances 1 and v and covariance
// c, given the mean second moments. v - c^2 must be positive; callers test that first.
double q_value(double c, double m_tt, double m_tT, double m_TT, double v) {
  const double det = v - c * c;
  return -0.5 * (std::log(det) + (m_TT + (m_tt * v - m_tT * 2.0 * c)) / det);
}

}  // namespace

// Maximizes q_value over c with |c| at most r * sqrt(v). A zero derivative gives the cubic c^3 -
// m_tT c^2 + (m_TT + (m_tt - 1) v) c - m_tT v = 0. Its real roots, the two ends and 0 are compared
// by value, since a root may be a minimum or lie out of range. With m_tt = m_TT = v = 1 and m_tT =
// 0.5 the cubic is (c - 0.5)(c^2 + 1), and the answer is 0.5 if r allows it.
double maximize_fixed_variance_covariance(double m_tt, double m_tT, double m_TT, double v, double r) {
  const double bound = r * std::sqrt(v);
  std::vector<double> cand = {-bound, bound, 0.0};
  // Substituting c = t + m_tT / 3 removes the square term and leaves t^3 + P t + Qc = 0. The sign
  // of D then gives the real roots: one when positive, three when negative, repeated ones at 0.
  const double p1 = m_TT + (m_tt - 1.0) * v;
  const double P = p1 - m_tT * m_tT / 3.0;
  const double Qc = p1 * m_tT / 3.0 + (-2.0 * m_tT * m_tT * m_tT) / 27.0 - m_tT * v;
  const double D = (P / 3.0) * (P / 3.0) * (P / 3.0) + (Qc / 2.0) * (Qc / 2.0);
  // Near 0 the sign of D is mostly rounding, so a band scaled to its terms is treated as a
  // repeated root. The added 1 keeps the band from vanishing when both terms are tiny.
  const double eps = (std::fabs(P * P * P) + std::fabs(Qc * Qc) + 1.0) * 0x1.0p-46;
  const double shift = m_tT / 3.0;
  if (D > eps) {
    const double sd = std::sqrt(D);
    cand.push_back(shift + (std::cbrt(-Qc / 2.0 + sd) + std::cbrt(-Qc / 2.0 - sd)));
  } else if (D >= -eps) {
    const double u = std::cbrt(-Qc / 2.0);
    cand.push_back(shift + 2.0 * u);
    cand.push_back(shift - u);
  } else {
    // D below -eps implies P < 0, so both square roots have positive arguments. The clamp is
    // needed because rounding can push the ratio just past 1, where acos gives NaN.
    const double phi = std::acos(clamp((-Qc / 2.0) / std::sqrt(-(P / 3.0) * (P / 3.0) * (P / 3.0)), -1.0, 1.0));
    const double h = 2.0 * std::sqrt(P / -3.0);
    cand.push_back(shift + h * std::cos(phi / 3.0));
    cand.push_back(shift + h * std::cos((phi + 6.283185307179586) / 3.0));
    cand.push_back(shift + h * std::cos((phi + 12.566370614359172) / 3.0));
  }
  double best_c = 0.0;
  // c = 0 stands unless a candidate scores strictly higher; a NaN score fails that comparison.
  double best = positive_finite(v) ? q_value(0.0, m_tt, m_tT, m_TT, v) : -kInf;
  for (double c : cand) {
    if (!std::isfinite(c) || c < -bound || c > bound) continue;
    const double det = v - c * c;
    if (!positive_finite(det)) continue;
    const double qv = q_value(c, m_tt, m_tT, m_TT, v);
    if (qv > best) {
      best = qv;
      best_c = c;
    }
  }
  return best_c;
}

bool joint_summary_is_finite(std::span<const double> theta_eap, std::span<const double> tau_eap) {
  for (double v : theta_eap)
    if (!std::isfinite(v)) return false;
  for (double v : tau_eap)
    if (!std::isfinite(v)) return false;
  return true;
}

Status ensure_joint_summary_is_finite(std::span<const double> theta_eap, std::span<const double> tau_eap,
                                      double loglik, double theta_second_moment_sum) {
  if (!std::isfinite(loglik) || !std::isfinite(theta_second_moment_sum) || !joint_summary_is_finite(theta_eap, tau_eap))
    return fail("joint speed-accuracy final likelihood or EAPs became non-finite");
  return {};
}

Result<SpeedAccuracyFit> fit_speed_accuracy_covariance(std::span<const double> responses,
                                                       std::span<const double> times, const rt::Mask& observed,
                                                       const SpeedAccuracyItems& it, std::size_t n_persons,
                                                       std::size_t n_items, const SpeedAccuracyConfig& config) {
  OV_TRY(const std::size_t cells, rt::validate_rt_shape(n_persons, n_items));
  if (responses.size() != cells || times.size() != cells)
    return fail("responses and times must have length n_persons * n_items");
  if (it.a.size() != n_items || it.b.size() != n_items || it.alpha.size() != n_items || it.beta.size() != n_items)
    return fail("item-parameter vectors must have length n_items");
  if (observed && observed->size() != times.size()) return fail("observed must have length n_persons * n_items");
  if (config.max_iter < 1 || config.max_iter > 100000) return fail(format("max_iter must be in 1..={}", 100000));
  if (!positive_finite(config.tol)) return fail("tol must be positive and finite");
  // rho_floor is the largest |rho| the fit may reach. Keeping it below 1 keeps s2 - c^2, the
  // variance of speed given ability, above 0: at 0.9 it is at least 0.19 * s2.
  if (!(std::isfinite(config.rho_floor) && config.rho_floor > 0.0 && config.rho_floor < 1.0))
    return fail("rho_floor must be finite and strictly between 0 and 1");
  if (!positive_finite(config.sigma_floor)) return fail("sigma_floor must be positive and finite");
  if (config.fix_sigma_tau &&
      (!positive_finite(*config.fix_sigma_tau) || !std::isfinite(*config.fix_sigma_tau * *config.fix_sigma_tau)))
    return fail("fix_sigma_tau must be positive and finite");
  OV_CHECK(check_finite_units("a, b, and beta must contain only finite values", n_items,
                              {{it.a, "a"}, {it.b, "b"}, {it.beta, "beta"}}));
  for (std::size_t i = 0; i < n_items; ++i) {
    const double al = it.alpha[i];
    if (!positive_finite(al) || !std::isfinite(al * al))
      return fail(format("alpha must be positive with finite squares; otherwise the joint likelihood is non-finite "
                         "(item {}: alpha {})",
                         i, fmt_exp_shortest(al)));
  }
  const auto rule = quadrature::gh_rule(config.q);
  if (!rule) return fail(format("unsupported q {}", config.q));
  const std::size_t q = config.q;
  const auto x = rule->nodes;
  std::vector<double> lnw(q);
  for (std::size_t k = 0; k < q; ++k) lnw[k] = std::log(rule->weights[k]);

  // Item parameters stay fixed during the EM, so the cells are read only once. acc holds the
  // log-likelihood of a person's responses at each node; Z, C1 and C2 sum alpha^2 times 1, d and
  // d^2 with d = log time - beta, and K collects the terms free of speed. An E-step then costs
  // persons times q, however many items there are.
  std::vector<double> acc(n_persons * q, 0.0), Z(n_persons, 0.0), C1(n_persons, 0.0), C2(n_persons, 0.0),
      K(n_persons, 0.0);
  std::size_t pairs = 0, informative = 0;
  unsigned tick = 0;
  const unsigned cell_period = interrupt_period(16 * q);  // a cell costs q logarithms
  for (std::size_t c = 0; c < cells; ++c) {
    check_interrupt_every(tick, cell_period);
    if (!rt::observed_at(observed, c)) continue;
    const std::size_t j = c / n_items, i = c % n_items;
    const double u = responses[c];
    if (u != 0.0 && u != 1.0) return fail("responses must be 0 or 1 where observed");
    double* row = acc.data() + j * q;
    for (std::size_t k = 0; k < q; ++k) {
      const double z = it.b[i] + it.a[i] * x[k];
      // Log of the logistic probability, with the branch chosen so that exp gets a non-positive
      // argument. For u = 1 and z = -800 this gives -800, where exp(800) would overflow and make
      // the result -inf.
      if (u == 1.0) row[k] += z >= 0.0 ? -std::log1p(std::exp(-z)) : z - std::log1p(std::exp(z));
      else row[k] += z <= 0.0 ? -std::log1p(std::exp(z)) : -z - std::log1p(std::exp(-z));
    }
    if (!positive_finite(times[c])) return fail("response times must be finite and positive where observed");
    const double p = it.alpha[i] * it.alpha[i];
    const double d = std::log(times[c]) - it.beta[i];
    Z[j] += p;
    C1[j] += p * d;
    C2[j] += p * d * d;
    K[j] += std::log(it.alpha[i]) - kHalfLn2Pi;
    // C1 needs no test of its own: |d| is at most (1 + d^2) / 2, so finite Z and C2 bound it.
    if (!std::isfinite(Z[j]) || !std::isfinite(C2[j]))
      return fail(format("the time likelihood of person {} is non-finite: alpha^2 (log time - beta)^2 overflows at "
                         "item {}",
                         j, i));
    ++pairs;
    // A cell with a = 0 has the same response probability at every node and says nothing about
    // ability, so at least one other cell is needed to estimate the covariance.
    if (it.a[i] != 0.0) ++informative;
  }
  if (pairs == 0) return fail("at least one response-time pair must be observed");
  if (informative == 0) return fail("at least one observed response must have non-zero accuracy discrimination");

  // Starting at c = 0 does not hold c there: S_tT still multiplies a person's mean ability by the
  // mean speed from the times.
  double c = 0.0;
  double s2 = config.fix_sigma_tau ? *config.fix_sigma_tau * *config.fix_sigma_tau : 0.09;
  SpeedAccuracyFit fit;
  fit.theta_eap.assign(n_persons, 0.0);
  fit.tau_eap.assign(n_persons, 0.0);
  std::vector<double> g(q), mean_tau(q);
  double S_tt = 0.0, S_tT = 0.0, S_TT = 0.0;
  // One E-step: theta on the rule's nodes, tau | theta ~ N(c theta, w) with w = sigma_tau^2 - c^2 integrated
  // in closed form against the normal log-time likelihood exp(K - (C2 + 2 tau C1 + tau^2 Z) / 2), so that
  // the posterior of tau at a node is normal (mean (c theta - w C1) / (1 + w Z), variance w / (1 + w Z)).
  // `final_pass` stores the EAPs and accumulates only the theta second moment in S_tt.
  auto e_step = [&](bool final_pass) -> double {
    // Rounding could bring the difference to 0 or below when |rho| is close to 1; the floor keeps
    // w positive.
    const double w = std::max(s2 - c * c, 1e-12);
    S_tt = S_tT = S_TT = 0.0;
    double total = 0.0;
    const unsigned period = interrupt_period(16 * q);  // two exponentials per node
    for (std::size_t j = 0; j < n_persons; ++j) {
      check_interrupt_every(tick, period);
      const double* row = acc.data() + j * q;
      const double h = 1.0 + w * Z[j];
      // The part of the log marginal that is the same at every node once tau is integrated out; g
      // adds the node's own share. A person without pairs has h = 1 and base = 0 and keeps the
      // prior.
      const double base = K[j] - 0.5 * (C2[j] + std::log(h)) + 0.5 * w * C1[j] * C1[j] / h;
      const double var_tau = w / h;
      double mx = -kInf;
      for (std::size_t k = 0; k < q; ++k) {
        const double m = c * x[k];
        g[k] = (lnw[k] + row[k]) + (base - (0.5 * Z[j] * m + C1[j]) * m / h);
        mean_tau[k] = (m - w * C1[j]) / h;
        if (g[k] > mx) mx = g[k];
      }
      double sum = 0.0;
      // Taking off the largest exponent makes one term exactly 1, so the sum cannot underflow to 0
      // even where all values lie near -2000.
      for (std::size_t k = 0; k < q; ++k) sum += std::exp(g[k] - mx);
      const double lj = mx + std::log(sum);
      double th = 0.0, ta = 0.0;
      for (std::size_t k = 0; k < q; ++k) {
        const double p = std::exp(g[k] - lj), theta = x[k], tau = mean_tau[k];
        S_tt += p * theta * theta;
        // A final pass leaves S_tT and S_TT at 0, so no M-step may follow it.
        if (final_pass) {
          th += p * theta;
          ta += p * tau;
        } else {
          S_tT += p * theta * tau;
          // The second moment of tau is its squared mean plus its variance; without var_tau the
          // speed variance would come out too small.
          S_TT += p * (tau * tau + var_tau);
        }
      }
      if (final_pass) {
        fit.theta_eap[j] = th;
        fit.tau_eap[j] = ta;
      }
      total += lj;
    }
    return total;
  };

  // The M-step from the posterior moments of the last E-step. Of the last one: whether it held rho at
  // +-rho_floor (the unclamped update beyond it) or sigma_tau^2 at sigma_floor; from a converged point
  // these are bounds that hold the maximum back.
  const double np = static_cast<double>(n_persons);
  bool held_rho = false, held_sigma = false;
  auto m_step = [&] {
    const double m_tt = S_tt / np, m_tT = S_tT / np, m_TT = S_TT / np;
    held_sigma = false;
    if (config.fix_sigma_tau) {
      s2 = *config.fix_sigma_tau * *config.fix_sigma_tau;
      // With s2 fixed, c also determines the residual variance s2 - c^2, so the plain regression
      // slope is no longer the maximum and the cubic is needed.
      c = maximize_fixed_variance_covariance(m_tt, m_tT, m_TT, s2, config.rho_floor);
      // The end candidates are built from this same product, so a c chosen at an end compares
      // equal.
      held_rho = std::fabs(c) >= config.rho_floor * std::sqrt(s2);
    } else {
      // With the variance of theta held at 1, tau is regressed on theta: the slope is m_tT / m_tt,
      // the residual variance m_TT - m_tT^2 / m_tt, and s2 is the squared slope plus that
      // residual. Moments m_tt = 1.25, m_tT = 0.5 and m_TT = 1 give slope 0.4, residual 0.8 and s2
      // = 0.96.
      const double v = m_TT - m_tT * m_tT * (m_tt - 1.0) / (m_tt * m_tt);
      held_sigma = !(v > config.sigma_floor);
      s2 = std::isnan(v) ? config.sigma_floor : std::max(v, config.sigma_floor);
      const double st = std::sqrt(s2), r = (m_tT / m_tt) / st;
      // Tested before the clamp, since the clamped value could not show that the bound was passed.
      held_rho = std::fabs(r) > config.rho_floor;
      c = st * clamp(r, -config.rho_floor, config.rho_floor);
    }
    const double st = std::sqrt(s2);
    c = st * clamp(c / st, -config.rho_floor, config.rho_floor);
  };
  // A trial keeps sigma_tau^2 at least sigma_floor (fixed where it is) and |rho| at most rho_floor.
  auto project = [&] {
    s2 = config.fix_sigma_tau ? *config.fix_sigma_tau * *config.fix_sigma_tau : std::max(s2, config.sigma_floor);
    const double st = std::sqrt(s2);
    c = st * clamp(c / st, -config.rho_floor, config.rho_floor);  // NaN stays NaN
  };
  em::Hooks hooks;
  // The M-step depends on the moments, so a non-finite one has to spoil the value the driver sees
  // even if the likelihood itself is finite.
  hooks.e_step = [&] {
    const double ll = e_step(false);
    return std::isfinite(S_tt) && std::isfinite(S_tT) && std::isfinite(S_TT) ? ll : kNaN;
  };
  hooks.m_step = m_step;
  hooks.project = project;
  hooks.stop = [&](const em::StopInput& s) { return std::fabs(s.value - s.previous_value) < config.tol; };
  std::vector<em::ParamBlock> blocks{{std::span<double>(&c, 1), false}};
  if (!config.fix_sigma_tau) blocks.push_back({std::span<double>(&s2, 1), false});
  em::Options options;
  options.max_iter = config.max_iter;
  options.final_e_step = false;  // the final pass below reruns it
  // The driver fails only where the likelihood at the start is not finite (no status is reported).
  Result<em::Summary> ran = em::run_em(hooks, std::move(blocks), options);
  if (!ran) return fail("joint speed-accuracy likelihood is non-finite at the start: the times are too extreme for "
                        "the given alpha and beta");
  em::Summary& run = *ran;
  fit.loglik_trace = std::move(run.trace);

  // Runs at the final c and s2, so the person estimates belong to the reported parameters. Its
  // likelihood serves only the finiteness check; the reported one is the last of the trace.
  const double ll = e_step(true);
  OV_CHECK(ensure_joint_summary_is_finite(fit.theta_eap, fit.tau_eap, ll, S_tt));
  const auto& tr = fit.loglik_trace;
  fit.final_loglik_change = tr.size() >= 2 ? std::fabs(tr[tr.size() - 1] - tr[tr.size() - 2]) : kInf;
  const double st = std::sqrt(s2);
  fit.rho = c / st;
  fit.sigma_tau = st;
  fit.s_theta2 = S_tt / np;
  fit.loglik = tr.back();
  fit.n_iter = run.n_iter;
  // If both bounds held, only the one on rho is named.
  rt::EmEnd end = rt::em_end(run, held_rho ? "rho_floor_reached" : held_sigma ? "sigma_floor_reached" : "");
  fit.converged = end.converged;
  fit.termination_reason = std::move(end.reason);
  return fit;
}

}  // namespace ortavel_core::rt_joint
