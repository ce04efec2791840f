/*
 * Fits one item's slope and category parameters by minimising its negative expected
 * log-likelihood. The M-step asks the objective whether thresholds must be tied, sets up an
 * optional box on the slope, and runs the damped Newton loop on either the plain or the tied
 * vector. That loop sees the objective only as a callable returning a value and, on request, a
 * gradient, and keeps its work in NewtonScratch. The objective must be bound to the item's nodes
 * and counts first, by its constructor or reset.
 */
#include "poly/item_mstep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "poly_kernels.hpp"

namespace ortavel_core::poly {

namespace {

// A much smaller step would let rounding swamp the difference of two gradients; a larger one adds
// error in proportion to its size.
constexpr double kHessStep = 1e-5;
// Serves two stopping tests: the gradient norm before a step and the largest parameter change
// after one.
constexpr double kGradTol = 1e-9;
constexpr double kArmijo = 1e-4;
constexpr int kLineSearchTrials = 25;
constexpr double kMaxStep = 2.0;

double norm2(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

double dot_shorter(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double s = 0.0;
  for (std::size_t k = 0; k < n; ++k) s += a[k] * b[k];
  return s;
}

}  // namespace

// Must run before spans are taken, because a resize can move the storage. The buffers may be
// longer than n and hold values from an earlier item, so users view just the first n entries (n *
// n for hess). The box bounds are not sized here; whoever sets a box fills them.
void NewtonScratch::ensure(std::size_t n) {
  if (grad.size() < n) {
    grad.resize(n);
    grad_plus.resize(n);
    step.resize(n);
    rhs.resize(n);
    probe.resize(n);
  }
  if (hess.size() < n * n) hess.resize(n * n);
  if (held.size() < n) held.resize(n);
}

void stabilize_newton_step_inplace(std::span<double> d, std::span<const double> g, double g_norm,
                                   double& slope, double& max_abs) {
  double s = dot_shorter(g, d);
  // Finiteness needs its own scan: a NaN in d makes s NaN, and s <= 0.0 is then false.
  bool finite = true;
  for (double v : d) {
    if (!std::isfinite(v)) {
      finite = false;
      break;
    }
  }
  // A Hessian that is not positive definite can yield a direction that goes uphill or nowhere. The
  // gradient itself descends, and its product with itself is g_norm squared.
  if (!finite || s <= 0.0) {
    const std::size_t n = std::min(d.size(), g.size());
    std::copy_n(g.begin(), n, d.begin());
    std::fill(d.begin() + static_cast<std::ptrdiff_t>(n), d.end(), 0.0);
    s = g_norm * g_norm;
  }
  double m = 0.0;
  for (double v : d) m = std::max(m, std::fabs(v));
  // The slope is recomputed because the line search compares against the step really taken. For d
  // = (4, -1) the scale is 0.5, giving (2, -0.5), a max_abs of 2 and half the former slope.
  if (!(m <= kMaxStep)) {
    const double scale = kMaxStep / m;
    for (double& v : d) v *= scale;
    s = dot_shorter(g, d);
    m = kMaxStep;
  }
  slope = s;
  max_abs = m;
}

StabilizedStep stabilized_newton_step(std::vector<double> d, std::span<const double> g, double g_norm) {
  // The fallback copies g, so the step takes g's length when that branch is taken.
  double s = dot_shorter(g, d);
  bool finite = std::all_of(d.begin(), d.end(), [](double v) { return std::isfinite(v); });
  // A span cannot grow, so the in-place form's fallback condition is tested here beforehand and d
  // given room for the whole gradient.
  if (!finite || s <= 0.0) d.resize(g.size());
  StabilizedStep out;
  stabilize_newton_step_inplace(d, g, g_norm, out.slope, out.max_abs);
  out.step = std::move(d);
  return out;
}

void damped_newton_minimize(std::span<double> x, ItemObjectiveRef objective, const NewtonSettings& settings,
                            NewtonScratch& scratch) {
  const std::size_t n = x.size();
  if (n == 0) return;
  scratch.ensure(n);
  std::span<double> g(scratch.grad.data(), n);
  std::span<double> gp(scratch.grad_plus.data(), n);
  std::span<double> h(scratch.hess.data(), n * n);
  std::span<double> d(scratch.rhs.data(), n);
  std::span<double> probe(scratch.probe.data(), n);

  // Only lower is tested, so a caller that sets it must set upper to the same length.
  const bool boxed = !settings.lower.empty();
  for (std::size_t iter = 1; iter <= settings.max_iter; ++iter) {
    const double f = objective(x, g);
    if (boxed) {
      for (std::size_t i = 0; i < n; ++i) {
        // Steps go against the gradient, so a positive g at the lower bound, or a negative one at
        // the upper, would leave the box. The flag is worked out afresh each iteration, which lets
        // a parameter come off its face once the gradient turns. Zeroing g before the norm makes
        // the stopping test measure the free parameters alone.
        scratch.held[i] = (x[i] <= settings.lower[i] && g[i] > 0.0) || (x[i] >= settings.upper[i] && g[i] < 0.0);
        if (scratch.held[i]) g[i] = 0.0;
      }
    }
    const double g_norm = norm2(g);
    // The negated comparison also stops on a NaN norm. x then stays at the last accepted point.
    if (!std::isfinite(f) || !(g_norm >= kGradTol) || !std::isfinite(g_norm)) return;

    // Forward-difference Hessian of the analytic gradient, column by column.
    for (std::size_t i = 0; i < n; ++i) {
      // The probe starts again from x for each column, so one coordinate is displaced at a time.
      // It is not clamped: at an upper face the objective is evaluated 1e-5 outside the box.
      std::copy(x.begin(), x.end(), probe.begin());
      probe[i] = x[i] + kHessStep;
      objective(probe, gp);
      // For a held parameter g[r] was zeroed, so its row is not a true difference; the boxed block
      // below overwrites that row and column, and must come after the symmetrising.
      for (std::size_t r = 0; r < n; ++r) h[r * n + i] = (gp[r] - g[r]) / kHessStep;
    }
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = r + 1; c < n; ++c) {
        const double v = (h[r * n + c] + h[c * n + r]) / 2.0;
        h[r * n + c] = v;
        h[c * n + r] = v;
      }
      h[r * n + r] += settings.ridge;
    }
    if (boxed) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!scratch.held[i]) continue;
        // With an identity row and a zero right-hand side, the held parameter's step solves to 0
        // and does not affect the others.
        for (std::size_t c = 0; c < n; ++c) h[i * n + c] = h[c * n + i] = 0.0;
        h[i * n + i] = 1.0;
      }
    }
    // The solution replaces this copy in d, while g is kept for the slope and the decrease test.
    std::copy(g.begin(), g.end(), d.begin());
    solve_small_inplace(h, d);

    double slope = 0.0, max_abs = 0.0;
    stabilize_newton_step_inplace(d, g, g_norm, slope, max_abs);

    double t = 1.0;
    bool accepted = false;
    double moved = 0.0;
    for (int trial = 0; trial < kLineSearchTrials; ++trial) {
      double decrease = 0.0;
      if (boxed) {
        moved = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
          // Clamping can shorten the move, so the expected decrease uses the distance covered.
          // With x = 2.9, upper bound 3, d = -1, g = -1 and t = 1, the trial 3.9 becomes 3 and the
          // decrease is 0.1, not 1.
          probe[k] = std::clamp(x[k] - t * d[k], settings.lower[k], settings.upper[k]);
          decrease += g[k] * (x[k] - probe[k]);
          moved = std::max(moved, std::fabs(x[k] - probe[k]));
        }
      } else {
        for (std::size_t k = 0; k < n; ++k) probe[k] = x[k] - t * d[k];
      }
      const double ft = objective(probe, {});
      // The finite test is needed because minus infinity would pass the comparison. Without a box,
      // f = 10, slope = 4 and t = 0.5 require a trial value of at most 9.9998.
      if (std::isfinite(ft) && ft <= (boxed ? f - kArmijo * decrease : f - kArmijo * t * slope)) {
        accepted = true;
        break;
      }
      t *= 0.5;
    }
    // Trials live in probe, so x has not been touched when none is accepted.
    if (!accepted) return;
    std::copy(probe.begin(), probe.end(), x.begin());
    if ((boxed ? moved : max_abs * t) < kGradTol) return;
  }
}

std::vector<double> damped_newton_minimize(std::vector<double> x, ItemObjectiveRef objective,
                                           const NewtonSettings& settings) {
  NewtonScratch scratch;
  damped_newton_minimize(std::span<double>(x), objective, settings, scratch);
  return x;
}

// ---- unidimensional item objective ----

UnidimItemObjective::UnidimItemObjective(std::span<const double> nodes, CountTable counts, PolyModel model) {
  reset(nodes, counts, model);
}

// Keeps views of nodes and counts, not copies, so both must outlive their use here. Buffers are
// rebuilt only when the category count changes. Ties planned for an earlier item are not
// refreshed; graded_ties must be called again after rebinding.
void UnidimItemObjective::reset(std::span<const double> nodes, CountTable counts, PolyModel model) {
  nodes_ = nodes;
  counts_ = counts;
  model_ = model;
  const std::size_t k = counts.n_cat;
  if (logp_.size() != k) {
    logp_.assign(k, 0.0);
    dpar_.assign(k > 0 ? k - 1 : 0, 0.0);
    dscore_.assign(k > 0 ? k - 1 : 0, 0.0);
    scores_.resize(k);
    for (std::size_t c = 0; c < k; ++c) scores_[c] = static_cast<double>(c);
    intercepts_.assign(k, 0.0);
  }
}

double UnidimItemObjective::operator()(std::span<const double> x, std::span<double> grad) {
  const std::size_t k_cat = counts_.n_cat;
  const std::size_t q_n = nodes_.size();
  const bool want_grad = !grad.empty();
  if (want_grad) std::fill(grad.begin(), grad.end(), 0.0);
  // The gradient is zeroed before this test, so a rejected call leaves no stale values. k_cat is
  // checked before it divides, and the division avoids overflow in q_n * k_cat.
  if (x.empty() || k_cat < 1 || x.size() != k_cat || q_n == 0 || counts_.data.size() / k_cat < q_n ||
      (want_grad && grad.size() != x.size())) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const double a = x[0];
  const std::span<const double> params = x.subspan(1);
  if (model_ == PolyModel::Gpcm) {
    // Starts at 1 because entry 0 is the reference category, whose intercept stays at the 0 set by
    // reset.
    for (std::size_t c = 1; c < k_cat; ++c) intercepts_[c] = x[c];
  }
  const std::span<double> logp(logp_);
  const std::span<double> dpar(dpar_);
  double sum = 0.0;
  for (std::size_t q = 0; q < q_n; ++q) {
    const double theta = nodes_[q];
    const double base = a * theta;
    const std::span<const double> r = counts_.data.subspan(q * k_cat, k_cat);
    double d_base = 0.0;
    if (model_ == PolyModel::Grm) {
      grm_logprobs_into(params, base, logp);
      if (want_grad) d_base = grm_node_gradient_into(params, r, base, dpar);
    } else {
      gpcm_logprobs_into(scores_, intercepts_, base, logp);
      if (want_grad) d_base = gpcm_node_gradient_into(scores_, intercepts_, r, base, dpar, dscore_);
    }
    double dot = 0.0;
    for (std::size_t c = 0; c < k_cat; ++c) dot += r[c] * logp[c];
    sum += dot;
    if (want_grad) {
      // By the chain rule through base = a * theta, the slope's derivative is theta times that of
      // base: theta = -2 and d_base = 0.3 add -0.6.
      grad[0] += theta * d_base;
      for (std::size_t c = 1; c < k_cat; ++c) grad[c] += dpar[c - 1];
    }
  }
  // Sums build up for the log-likelihood, so the gradient changes sign here to match the returned
  // -sum.
  if (want_grad) {
    for (double& v : grad) v = -v;
  }
  return -sum;
}

// Fewer than three categories leave no middle one to tie. The thresholds start at index 1, after
// the slope. The pointer refers to this object's own member, so the next call replans what it
// points to.
GradedTies* UnidimItemObjective::graded_ties(std::size_t n_params) {
  const std::size_t k_cat = counts_.n_cat;
  const std::size_t q_n = nodes_.size();
  if (model_ != PolyModel::Grm || k_cat < 3 || n_params != k_cat || q_n == 0 || counts_.data.size() / k_cat < q_n) {
    return nullptr;
  }
  return ties_.plan(counts_.data.first(q_n * k_cat), k_cat, 1, n_params) ? &ties_ : nullptr;
}

ItemNegLL item_neg_ll_grad(std::span<const double> x, std::span<const double> nodes, CountTable counts,
                           PolyModel model) {
  UnidimItemObjective obj(nodes, counts, model);
  ItemNegLL out;
  out.grad.assign(x.size(), 0.0);
  out.value = x.empty() ? std::numeric_limits<double>::quiet_NaN() : obj(x, out.grad);
  return out;
}

void m_step_item_inplace(std::span<double> x, UnidimItemObjective& objective, NewtonScratch& scratch,
                         double slope_bound) {
  GradedTies* ties = objective.graded_ties(x.size());
  // The slope is the first entry of the tied vector too.
  NewtonSettings settings;
  // Takes n because the tied vector can be shorter than x. Only the slope gets finite bounds. An
  // infinite slope_bound leaves the settings' spans empty, which switches the box off.
  auto box = [&](std::size_t n) {
    if (!std::isfinite(slope_bound)) return;
    scratch.lower.assign(n, -std::numeric_limits<double>::infinity());
    scratch.upper.assign(n, std::numeric_limits<double>::infinity());
    scratch.lower[0] = -slope_bound;
    scratch.upper[0] = slope_bound;
    settings.lower = std::span<const double>(scratch.lower.data(), n);
    settings.upper = std::span<const double>(scratch.upper.data(), n);
  };
  if (ties == nullptr) {
    box(x.size());
    damped_newton_minimize(x, ItemObjectiveRef(objective), settings, scratch);
    return;
  }
  // z is storage inside the ties object, and the minimiser updates it in place; x gets the result
  // only through untie at the end.
  const std::span<double> z = ties->point();
  ties->tie(x, z);
  box(z.size());
  // Named, not passed as a temporary, because ItemObjectiveRef keeps only its address.
  auto tied = [&](std::span<const double> v, std::span<double> g) { return ties->value(objective, v, g); };
  damped_newton_minimize(z, ItemObjectiveRef(tied), settings, scratch);
  ties->untie(z, x);
}

// Evaluates the objective only when the slope is on a face. With a bound of 5, x[0] = -5 and a
// gradient of 0.2, the product is -1: descent would push the slope below -5, so the result is
// true.
bool slope_held(std::span<const double> x, UnidimItemObjective& objective, double slope_bound,
                std::vector<double>& grad) {
  if (x.empty() || !on_face(x[0], slope_bound)) return false;
  grad.assign(x.size(), 0.0);
  objective(x, grad);
  return grad[0] * x[0] < 0.0;  // the objective is minimised: its descent points outward
}

// Builds a new objective and scratch on each call and leaves the slope unbounded.
std::vector<double> m_step_item(std::vector<double> x, std::span<const double> nodes, CountTable counts,
                                PolyModel model) {
  UnidimItemObjective obj(nodes, counts, model);
  NewtonScratch scratch;
  m_step_item_inplace(x, obj, scratch);
  return x;
}

}  // namespace ortavel_core::poly
