/*
 * Moves one starting rotation downhill on the criterion until the projected gradient is small, the
 * step limit is reached or no trial step is accepted. The start is first made orthonormal or given
 * unit columns by mode, then each pass picks a step length, tries shorter and shorter steps, and
 * moves the accepted trial into the current point. Loadings, inverse and gradient belong to one
 * rotation and must be replaced together. An unconverged run goes back to its best point.
 */
#include "rotation/optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/interrupt.hpp"

namespace ortavel_core::rotation {

namespace {

double frobenius(const Matrix& g) {
  double s = 0.0;
  for (double v : g) s += v * v;
  return std::sqrt(s);
}

// Current point of one start: rotation, loadings, inverse (oblique), criterion and projected gradient.
struct Point {
  // tinv is filled in oblique mode only; l, gp, f and g must all belong to the same t.
  Matrix t, l, tinv, gp;
  double f = 0.0, g = 0.0;
};

Matrix projected(RotationMode mode, const Matrix& a, std::size_t p, std::size_t m, const Point& x,
                 const Matrix& gq) {
  return mode == RotationMode::Orthogonal ? orthogonal_gradient(a, p, m, x.t, gq)
                                          : oblique_gradient(x.l, x.tinv, p, m, x.t, gq);
}

}  // namespace

// Takes G = A'Gq and subtracts T times the symmetric part of T'G. For an orthonormal T this leaves
// the part of G that is tangent to the orthogonal matrices, so a norm of zero marks a stationary
// point.
Matrix orthogonal_gradient(const Matrix& a, std::size_t p, std::size_t m, const Matrix& t, const Matrix& gq) {
  const Matrix g = crossprod(a, gq, p, m, m);
  const Matrix mm = crossprod(t, g, m, m, m);
  Matrix s(m * m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) s[i * m + j] = (mm[i * m + j] + mm[j * m + i]) / 2.0;
  const Matrix ts = matmul(t, m, m, s, m);
  Matrix gp(m * m);
  for (std::size_t k = 0; k < m * m; ++k) gp[k] = g[k] - ts[k];
  return gp;
}

// Forms G = -(L'Gq Tinv)' and removes from each column its component along the same column of T.
// This relies on unit columns in T: with t = (1, 0) and g = (3, 4), d is 3 and the result is (0,
// 4).
Matrix oblique_gradient(const Matrix& l, const Matrix& tinv, std::size_t p, std::size_t m, const Matrix& t,
                        const Matrix& gq) {
  const Matrix inner = matmul(crossprod(l, gq, p, m, m), m, m, tinv, m);
  Matrix g = transpose(inner, m, m);
  for (double& v : g) v = -v;
  Matrix gp(m * m);
  for (std::size_t k = 0; k < m; ++k) {
    double d = 0.0;
    for (std::size_t j = 0; j < m; ++j) d += t[j * m + k] * g[j * m + k];
    for (std::size_t j = 0; j < m; ++j) gp[j * m + k] = g[j * m + k] - t[j * m + k] * d;
  }
  return gp;
}

// Returns |s|^2 / |s'y| from the last changes in rotation and gradient, held between 1e-10 and 20.
// Without a previous point, or with s'y near zero, it doubles the last accepted step, so the first
// call with alpha 1 gives 2.
double bb_step(const Matrix& t, const Matrix* t_prev, const Matrix& gp, const Matrix* gp_prev, double alpha) {
  const double fallback = std::fmin(2.0 * alpha, 20.0);
  if (!t_prev || !gp_prev) return fallback;
  double ss = 0.0, sy = 0.0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const double s = t[k] - (*t_prev)[k], y = gp[k] - (*gp_prev)[k];
    ss += s * s;
    sy += s * y;
  }
  if (std::fabs(sy) > 1e-20) return std::fmin(std::fmax(ss / std::fabs(sy), 1e-10), 20.0);
  return fallback;
}

Result<StartSolution> optimize_start(const Matrix& a, std::size_t p, std::size_t m, const RotationCriterion& c,
                                     RotationMode mode, Matrix t0, const OptimizerOptions& opt,
                                     std::size_t start_index) {
  const bool orth = mode == RotationMode::Orthogonal;
  Point x;
  x.t = std::move(t0);
  if (orth) {
    if (orthogonality_error(x.t, m) > 1e-8)
      if (auto s = orthonormalize_columns(x.t, m, m); !s) return std::move(s).failure();
    x.l = matmul(a, p, m, x.t, m);
  } else {
    if (auto s = normalize_columns(x.t, m, m); !s) return std::move(s).failure();
    OV_TRY(auto pat, oblique_pattern(a, p, m, x.t));
    x.l = std::move(pat.first);
    x.tinv = std::move(pat.second);
  }
  {
    OV_TRY(auto ev, evaluate(c, x.l, p, m));
    x.f = ev.value;
    x.gp = projected(mode, a, p, m, x, ev.gradient);
  }
  x.g = frobenius(x.gp);

  std::vector<double> history{x.f};
  // The line search may accept a rise in the criterion, so the lowest point seen is kept apart
  // from the current one.
  Matrix best_t = x.t, best_l = x.l;
  double best_f = x.f;
  std::size_t best_k = 0;
  double alpha = 1.0;
  Matrix t_prev, gp_prev;
  bool have_prev = false;
  std::size_t k = 0;
  const char* reason = "maximum_iterations";
  bool done_converged = false;
  // A line-search trial evaluates the criterion at new loadings (p * m steps or more).
  const unsigned trial_period = interrupt_period(8 * p * m + m * m * m);
  unsigned tick = 0;

  for (;;) {
    check_interrupt();
    if (x.g < opt.tolerance) {
      done_converged = true;
      break;
    }
    const double a0 = bb_step(x.t, have_prev ? &t_prev : nullptr, x.gp, have_prev ? &gp_prev : nullptr, alpha);
    // The reference is the highest of the last function_window values: with a window of 3 and a
    // history of 5, 4, 4.5, 4.2 it is 4.5. The window must be at least 1, or no trial can pass.
    double f_ref = -std::numeric_limits<double>::infinity();
    const std::size_t window = std::min(opt.function_window, history.size());
    for (std::size_t h = history.size() - window; h < history.size(); ++h)
      if (history[h] > f_ref) f_ref = history[h];

    bool accepted = false;
    Point trial;
    Matrix trial_gq;
    double step = a0;
    // A trial that fails numerically also reaches the halving through continue, so it uses up one
    // try and the next is shorter.
    for (std::size_t t = 0; t < opt.max_line_search; ++t, step *= 0.5) {
      check_interrupt_every(tick, trial_period);
      if (orth) {
        auto ct = cayley_step(x.t, x.gp, m, step);
        if (!ct) continue;
        trial.t = std::move(ct.value());
        if (orthogonality_error(trial.t, m) > 1e-10)
          if (auto s = orthonormalize_columns(trial.t, m, m); !s) return std::move(s).failure();
        trial.l = matmul(a, p, m, trial.t, m);
      } else {
        trial.t = x.t;
        for (std::size_t q = 0; q < m * m; ++q) trial.t[q] -= step * x.gp[q];
        if (!normalize_columns(trial.t, m, m)) continue;
        auto pat = oblique_pattern(a, p, m, trial.t);
        if (!pat) continue;
        trial.l = std::move(pat->first);
        trial.tinv = std::move(pat->second);
      }
      auto ev = evaluate(c, trial.l, p, m);
      if (!ev) continue;
      // The drop must exceed half the step times the squared gradient norm: step 1 and norm 0.2
      // need more than 0.02. A NaN value fails the comparison and is rejected.
      if (f_ref - ev->value > step * 0.5 * x.g * x.g) {
        trial.f = ev->value;
        trial_gq = std::move(ev->gradient);
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      reason = "line_search_stalled";
      break;
    }
    // The old rotation and gradient are moved out before being overwritten, as bb_step needs them
    // in the next pass.
    t_prev = std::move(x.t);
    gp_prev = std::move(x.gp);
    have_prev = true;
    x.t = std::move(trial.t);
    x.l = std::move(trial.l);
    if (!orth) x.tinv = std::move(trial.tinv);
    alpha = step;
    x.f = trial.f;
    x.gp = projected(mode, a, p, m, x, trial_gq);
    x.g = frobenius(x.gp);
    history.push_back(x.f);
    ++k;
    if (x.f < best_f) {
      best_t = x.t;
      best_l = x.l;
      best_f = x.f;
      best_k = k;
    }
    if (k == opt.max_iter) {
      reason = "maximum_iterations";
      break;
    }
  }

  StartSolution out;
  out.iterations = k;
  // The gradient is tested again because the last permitted step may reach the tolerance after the
  // loop's own test.
  if (done_converged || x.g < opt.tolerance) {
    out.termination_reason = "projected_gradient_tolerance";
    out.converged = true;
  } else {
    out.termination_reason = reason;
    // Only t, l and f of the best point were saved, so its inverse and gradient are computed
    // again, and the iteration count is set back to match.
    if (best_f < x.f) {
      x.t = std::move(best_t);
      x.l = std::move(best_l);
      if (!orth) {
        OV_TRY(auto pat, oblique_pattern(a, p, m, x.t));
        x.tinv = std::move(pat.second);
      }
      OV_TRY(auto ev, evaluate(c, x.l, p, m));
      x.f = ev.value;
      x.gp = projected(mode, a, p, m, x, ev.gradient);
      x.g = frobenius(x.gp);
      out.iterations = best_k;
    }
  }
  out.factor_correlation = orth ? identity(m) : crossprod(x.t, x.t, m, m, m);
  out.loadings = std::move(x.l);
  out.rotation = std::move(x.t);
  out.start_index = start_index;
  out.criterion_value = x.f;
  out.gradient_norm = x.g;
  return out;
}

}  // namespace ortavel_core::rotation
