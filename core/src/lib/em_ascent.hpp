// Quasi-Newton ascent for an EM whose slow direction bends away from the EM's line: limited-memory BFGS
// on the fit's objective from the point its stop check took for a maximum, the gradient coming with the
// E-step by Fisher's identity (the M-step objective's gradient at the current posteriors), so a step costs
// one E-step. The fit supplies its parameter layout, its evaluation, its projection and held coordinates,
// and (optionally) an initial curvature of its own; the ascent knows nothing about the model.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "lib/em_check.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::em {

struct AscentRule {
  std::size_t max_steps = 0;  // accepted steps at most
  std::size_t memory = 8;     // curvature pairs kept
  // Initial curvature: the fit's diagonal (curvature filled by gradient() at every accepted point), else
  // the scalar s'y / y'y of the newest pair (0.1 in the steepest coordinate on the first step).
  bool diagonal = false;
  // Where set, the fit's own initial inverse curvature instead (of diagonal and the scalar): applied to a
  // vector in place, once per step, the fit's state then being the current point's (its last evaluation).
  // With the inverse of the M-step's complete-data Hessian the first step is about the EM's step, and
  // the curvature pairs only learn the information the EM misses.
  std::function<void(std::span<double>)> inverse_curvature;
  // Backtracking: to the maximum of the quadratic through the value, the slope and the trial (a hundredth
  // to a half of the step), else halving.
  bool interpolate = false;
  double min_step = 1e-12;  // trials stop below this step length
  // A pair (s, y) is kept where s'y exceeds pair_floor, times |s| |y| where `relative_pair`.
  double pair_floor = 1e-12;
  bool relative_pair = false;
  double last_gain = 1e-7;  // an accepted step gaining less ends the ascent (settled)
  // An ascent that gained no more than kStallGain in all was at the maximum: it is undone (x restored bit
  // for bit, trace cleared). It is judged on where it ends, not on its first steps: a flat ridge can take
  // tens of steps of small gains before the curvature along it is learnt.
  bool undo_small = false;
};

struct AscentOutcome {
  std::vector<double> trace;  // the objective at every accepted point after the start
  double value = 0.0;         // the objective at the final x
  bool moved = false;         // took steps (with undo_small: gaining more than kStallGain in all)
  bool settled = false;       // ended by a small gain, a failed search or (with undo_small) no move
  bool at_x = true;           // the fit's parameters and last evaluation are x's (false after a failed search)
};

// The fit's part of an ascent on the vector x (the fit's own flat layout):
//   value(x): puts x into the fit, projects it into the box (writing the projected point back into x),
//     runs the E-step and returns the objective (-inf or NaN where x is no point of the model);
//   gradient(g, h0): at the last evaluation, which was of the current x, the objective's gradient g and
//     (where the rule is diagonal) the initial inverse curvature h0 > 0 per coordinate;
//   held (may be null): the fit's marks, renewed by gradient(), of coordinates at a bound with their
//     gradient outward; the fit zeroes their gradient and keeps them as they are in value(): they are
//     not moved.
// f is the objective at x on entry, the fit's state being x's. Checks for an interrupt at every step.
template <class Value, class Gradient>
AscentOutcome ascend(std::vector<double>& x, double f, const AscentRule& rule, Value&& value, Gradient&& gradient,
                     const std::vector<unsigned char>* held = nullptr) {
  AscentOutcome out;
  const std::size_t n = x.size();
  const std::vector<double> start = rule.undo_small ? x : std::vector<double>{};
  const double f0 = f;
  std::deque<std::vector<double>> s_hist, y_hist;
  std::deque<double> rho_hist;
  std::vector<double> g(n), d(n), x1(n), g1(n), h0(rule.diagonal ? n : 0), alpha(rule.memory);
  auto dot = [n](const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
  };
  gradient(g, h0);
  for (std::size_t step = 0; step < rule.max_steps; ++step) {
    check_interrupt();
    // Two-loop recursion on the ascent direction (H approximates the inverse of minus the Hessian).
    d = g;
    const std::size_t m = s_hist.size();
    for (std::size_t k = m; k-- > 0;) {
      alpha[k] = rho_hist[k] * dot(s_hist[k], d);
      for (std::size_t i = 0; i < n; ++i) d[i] -= alpha[k] * y_hist[k][i];
    }
    if (rule.inverse_curvature) {
      rule.inverse_curvature(d);
    } else if (rule.diagonal) {
      for (std::size_t i = 0; i < n; ++i) d[i] *= h0[i];
    } else {
      double gamma;
      if (m > 0) {
        gamma = dot(s_hist.back(), y_hist.back()) / dot(y_hist.back(), y_hist.back());
      } else {
        double gmax = 0.0;
        for (double v : g) gmax = std::max(gmax, std::fabs(v));
        gamma = gmax > 0.0 ? 0.1 / gmax : 0.0;
      }
      for (double& v : d) v *= gamma;
    }
    for (std::size_t k = 0; k < m; ++k) {
      const double beta = rho_hist[k] * dot(y_hist[k], d);
      for (std::size_t i = 0; i < n; ++i) d[i] += (alpha[k] - beta) * s_hist[k][i];
    }
    if (held) {
      for (std::size_t i = 0; i < n; ++i) {
        if ((*held)[i]) d[i] = 0.0;
      }
    }
    const double slope = dot(g, d);
    if (!(slope > 0.0)) break;  // no ascent left (or a non-finite gradient)
    bool accepted = false;
    double f1 = f;
    for (double t = 1.0; t > rule.min_step;) {
      for (std::size_t i = 0; i < n; ++i) x1[i] = x[i] + t * d[i];
      f1 = value(x1);
      if (std::isfinite(f1) && f1 >= f + 1e-4 * t * slope) {
        accepted = true;
        break;
      }
      if (rule.interpolate) {
        const double shortfall = f + slope * t - f1;  // > 0: the trial lies below the tangent
        const double t_quad = std::isfinite(shortfall) && shortfall > 0.0 ? slope * t * t / (2.0 * shortfall) : 0.0;
        t = std::clamp(t_quad, 0.01 * t, 0.5 * t);
      } else {
        t *= 0.5;
      }
    }
    if (!accepted) {
      out.at_x = false;
      out.settled = true;
      break;
    }
    gradient(g1, h0);
    std::vector<double> s(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      s[i] = x1[i] - x[i];
      y[i] = g[i] - g1[i];  // the change of the gradient of minus the objective
    }
    const double sy = dot(s, y);
    const double floor = rule.relative_pair ? rule.pair_floor * std::sqrt(dot(s, s) * dot(y, y)) : rule.pair_floor;
    if (sy > floor) {
      if (s_hist.size() == rule.memory) {
        s_hist.pop_front();
        y_hist.pop_front();
        rho_hist.pop_front();
      }
      s_hist.push_back(std::move(s));
      y_hist.push_back(std::move(y));
      rho_hist.push_back(1.0 / sy);
    }
    const double gain = f1 - f;
    x.swap(x1);
    g.swap(g1);
    f = f1;
    out.trace.push_back(f);
    if (gain < rule.last_gain) {
      out.settled = true;
      break;
    }
  }
  out.value = f;
  if (rule.undo_small) {
    out.moved = !out.trace.empty() && f > f0 + kStallGain;
    if (!out.moved) {
      x = start;
      out.value = f0;
      out.trace.clear();
      out.settled = true;
    }
  } else {
    out.moved = !out.trace.empty();
  }
  return out;
}

// The rule for an ascent over free parameters from a point its stop check took for a maximum: scalar
// initial curvature, interpolating backtracking, undone where it gains no more than kStallGain in all (at
// a maximum the point stays as it was, bit for bit); a step gaining less than 1e-7 ends it, the last steps
// of a quasi-Newton ascent shrinking superlinearly, so the point is then far within kStallGain of the
// maximum.
inline AscentRule polish_rule(std::size_t max_steps) {
  AscentRule r;
  r.max_steps = max_steps;
  r.interpolate = true;
  r.min_step = 1e-12;
  r.pair_floor = 1e-12;
  r.relative_pair = true;
  r.last_gain = 1e-7;
  r.undo_small = true;
  return r;
}

inline std::vector<double> gather(const std::vector<ParamBlock>& blocks) {
  std::vector<double> x;
  copy_out(blocks, x);
  return x;
}
inline void scatter(const std::vector<ParamBlock>& blocks, std::span<const double> x) { copy_in(x, blocks); }

// The ascent over the parameters of `blocks` (spans over the fit's own storage), all free: e_step(grad)
// runs the fit's E-step at its parameters and returns the objective, grad (zeroed, one entry per
// parameter in block order) its gradient; project() the fit's own projection of a trial. The fit's
// parameters end at the ascent's point; its E-step state may be a trial's (rerun it if anything reads it).
template <class EStep, class Project>
AscentOutcome ascend_blocks(const std::vector<ParamBlock>& blocks, const AscentRule& rule, EStep&& e_step,
                            Project&& project) {
  std::vector<double> last_grad;  // the gradient of the last evaluation
  auto value = [&](std::vector<double>& at) {
    scatter(blocks, at);
    project();
    at = gather(blocks);
    scatter(blocks, at);
    last_grad.assign(at.size(), 0.0);
    return e_step(last_grad);
  };
  auto gradient = [&](std::vector<double>& g, std::vector<double>&) { g = last_grad; };
  std::vector<double> x = gather(blocks);
  scatter(blocks, x);
  last_grad.assign(x.size(), 0.0);
  const double f = e_step(last_grad);
  const AscentOutcome out = ascend(x, f, rule, value, gradient);
  scatter(blocks, x);
  return out;
}

}  // namespace ortavel_core::em
