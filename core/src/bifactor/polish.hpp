// Quasi-Newton ascent on the observed-data log-likelihood of a bifactor EM, from the point its stop
// check took for a maximum. The gradient comes with the E-step by Fisher's identity (the M-step
// objective's gradient at the current posteriors), so a step costs one E-step. Where a specific slope
// trades against the general one the EM crawls for thousands of steps along a ridge that bends away
// from its own line, so no look-ahead along that line reaches the maximum; curvature along the ridge
// does, in tens of steps.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "bifactor/bifactor_grm.hpp"
#include "lib/em_check.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::bifactor_grm::polish {

// A step gaining less than this ends the ascent: the last steps of a quasi-Newton ascent shrink
// superlinearly, so the point is then far within kStallGain of the maximum.
inline constexpr double kLastGain = 1e-7;
inline constexpr std::size_t kMemory = 8;

struct Outcome {
  std::vector<double> trace;  // the log-likelihood at every accepted point after the start
  bool moved = false;
  bool settled = false;  // ended by a step that gained less than kLastGain (or one no search could make)
};

// The parameters of the blocks as one vector, and back.
inline std::vector<double> gather(const std::vector<em::ParamBlock>& blocks) {
  std::vector<double> x;
  for (const em::ParamBlock& b : blocks) x.insert(x.end(), b.values.begin(), b.values.end());
  return x;
}
inline void scatter(const std::vector<em::ParamBlock>& blocks, std::span<const double> x) {
  std::size_t i = 0;
  for (const em::ParamBlock& b : blocks) {
    std::copy(x.begin() + static_cast<std::ptrdiff_t>(i), x.begin() + static_cast<std::ptrdiff_t>(i + b.values.size()),
              b.values.begin());
    i += b.values.size();
  }
}

// x: the parameters in the fit's own flat layout; eval(x, grad) puts x into the fit, runs its E-step
// and returns the log-likelihood (-inf or NaN where x is no point of the model), grad its gradient;
// project(x) brings a trial into the fit's box. ll and grad are at x on entry. At most max_steps
// accepted steps. Where the probe does not gain, x is restored bit for bit. The fit's own parameters
// and E-step state may be a trial's on return: the caller puts x back (ascend_blocks does).
template <class Eval, class Project>
Outcome ascend(std::vector<double>& x, double ll, std::vector<double> grad, std::size_t max_steps, Eval&& eval,
               Project&& project) {
  Outcome out;
  const std::size_t n = x.size();
  const std::vector<double> start = x;
  const double ll0 = ll;
  std::deque<std::vector<double>> s_hist, y_hist;
  std::deque<double> rho_hist;
  std::vector<double> d(n), x_new(n), g_new(n), alpha(kMemory);
  auto dot = [n](const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
  };
  for (std::size_t step = 0; step < max_steps; ++step) {
    check_interrupt();
    // Two-loop recursion on the ascent direction (H approximates the inverse of -Hessian).
    d = grad;
    const std::size_t m = s_hist.size();
    for (std::size_t k = m; k-- > 0;) {
      alpha[k] = rho_hist[k] * dot(s_hist[k], d);
      for (std::size_t i = 0; i < n; ++i) d[i] -= alpha[k] * y_hist[k][i];
    }
    double gamma;
    if (m > 0) {
      gamma = dot(s_hist.back(), y_hist.back()) / dot(y_hist.back(), y_hist.back());
    } else {
      double gmax = 0.0;
      for (double g : grad) gmax = std::max(gmax, std::fabs(g));
      gamma = gmax > 0.0 ? 0.1 / gmax : 0.0;  // first step: 0.1 in the steepest coordinate
    }
    for (double& v : d) v *= gamma;
    for (std::size_t k = 0; k < m; ++k) {
      const double beta = rho_hist[k] * dot(y_hist[k], d);
      for (std::size_t i = 0; i < n; ++i) d[i] += (alpha[k] - beta) * s_hist[k][i];
    }
    const double slope = dot(grad, d);
    if (!(slope > 0.0)) break;
    bool accepted = false;
    double ll_new = ll;
    // Backtracking to the maximum of the quadratic through ll, the slope and the trial (a hundredth to a
    // half of the step): a first step far too long for the sample's curvature is cut in one or two trials.
    for (double t = 1.0; t > 1e-12;) {
      for (std::size_t i = 0; i < n; ++i) x_new[i] = x[i] + t * d[i];
      project(x_new);
      ll_new = eval(x_new, g_new);
      if (std::isfinite(ll_new) && ll_new >= ll + 1e-4 * t * slope) {
        accepted = true;
        break;
      }
      const double shortfall = ll + slope * t - ll_new;  // > 0: the trial lies below the tangent
      const double t_quad = std::isfinite(shortfall) && shortfall > 0.0 ? slope * t * t / (2.0 * shortfall) : 0.0;
      t = std::clamp(t_quad, 0.01 * t, 0.5 * t);
    }
    if (!accepted) {
      out.settled = true;
      break;
    }
    std::vector<double> s(n), yv(n);
    for (std::size_t i = 0; i < n; ++i) {
      s[i] = x_new[i] - x[i];
      yv[i] = grad[i] - g_new[i];  // the change of the gradient of -ll
    }
    const double sy = dot(s, yv);
    if (sy > 1e-12 * std::sqrt(dot(s, s) * dot(yv, yv))) {
      if (s_hist.size() == kMemory) {
        s_hist.pop_front();
        y_hist.pop_front();
        rho_hist.pop_front();
      }
      s_hist.push_back(std::move(s));
      y_hist.push_back(std::move(yv));
      rho_hist.push_back(1.0 / sy);
    }
    const double gain = ll_new - ll;
    x = x_new;
    grad = g_new;
    ll = ll_new;
    out.trace.push_back(ll);
    if (gain < kLastGain) {
      out.settled = true;
      break;
    }
  }
  // An ascent that gained no more than em::kStallGain in all was at the maximum: the point stays as it was,
  // bit for bit. (A flat ridge can take tens of steps of small gains before the curvature along it is
  // learnt, so the ascent is judged on where it ends, not on its first steps.)
  out.moved = !out.trace.empty() && ll > ll0 + em::kStallGain;
  if (!out.moved) {
    x = start;
    out.trace.clear();
    out.settled = true;
  }
  return out;
}

// The ascent over the parameters of `blocks` (spans over the fit's own storage): e_step(grad) runs the
// fit's E-step at its parameters and returns the log-likelihood, grad (zeroed, one entry per parameter
// in block order) its gradient; project() the fit's own projection of a trial. The fit's parameters
// end at the ascent's point; its E-step state may be a trial's (rerun it if anything reads it).
template <class EStep, class Project>
Outcome ascend_blocks(const std::vector<em::ParamBlock>& blocks, std::size_t max_steps, EStep&& e_step,
                      Project&& project) {
  auto eval = [&](std::vector<double>& at, std::vector<double>& grad) {
    scatter(blocks, at);
    grad.assign(at.size(), 0.0);
    return e_step(grad);
  };
  auto project_flat = [&](std::vector<double>& at) {
    scatter(blocks, at);
    project();
    at = gather(blocks);
  };
  std::vector<double> x = gather(blocks), grad;
  const double ll = eval(x, grad);
  const Outcome out = ascend(x, ll, std::move(grad), max_steps, eval, project_flat);
  scatter(blocks, x);
  return out;
}

// Records an ascent that moved in the fit's outcome: its points extend the trace and count as
// iterations; one that ran out of iterations is "max_iter_reached", one that left a slope at the
// runaway bound (the likelihood still rising beyond it) "slope_runaway".
template <class Items>
void record(const Outcome& o, const Items& items, std::vector<double>& trace, double& final_change,
            std::string& reason, std::size_t& n_iter) {
  if (!o.moved) return;
  trace.insert(trace.end(), o.trace.begin(), o.trace.end());
  n_iter += o.trace.size();
  final_change = trace[trace.size() - 1] - trace[trace.size() - 2];
  if (!o.settled) reason = "max_iter_reached";
  for (const ItemParams& p : items) {
    if (std::fabs(p.a_general) >= detail::kRunawaySlope ||
        (p.a_specific && std::fabs(*p.a_specific) >= detail::kRunawaySlope)) {
      reason = "slope_runaway";
    }
  }
}

}  // namespace ortavel_core::bifactor_grm::polish
