// The per-item M-step shared by the marginal EM calibrations of polytomous items: a damped Newton
// method (forward-difference Hessian of the analytic gradient made symmetric, diagonal ridge,
// stabilised step, Armijo backtracking) over any item objective, plus the unidimensional graded /
// partial-credit objective itself.
//
// Generic use (any family supplies its own objective):
//
//   auto objective = [&](std::span<const double> x, std::span<double> grad) -> double {
//     ... return F(x); when grad is non-empty (grad.size() == x.size()) also write dF/dx into it ...
//   };
//   poly::NewtonScratch scratch;                       // once per EM run, reused across items
//   poly::damped_newton_minimize(item_params, objective, {.max_iter = newton_iter, .ridge = ridge},
//                                scratch);             // item_params (std::span<double>) updated in place
//
// The objective is minimised (pass the negative expected log-likelihood). An empty `grad` asks for the
// value alone (line-search trials); the result must not depend on whether the gradient was asked for.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "lib/options.hpp"
#include "poly/graded_ties.hpp"

namespace ortavel_core::poly {

// Non-owning reference to a callable double(std::span<const double> x, std::span<double> grad).
// The referenced callable must outlive the call that receives the reference.
class ItemObjectiveRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, ItemObjectiveRef>)
  ItemObjectiveRef(F&& f) noexcept  // NOLINT: implicit on purpose (lambdas at the call site)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_(&invoke<std::remove_reference_t<F>>) {}

  double operator()(std::span<const double> x, std::span<double> grad) const { return call_(obj_, x, grad); }

 private:
  template <class F>
  static double invoke(void* o, std::span<const double> x, std::span<double> grad) {
    return (*static_cast<F*>(o))(x, grad);
  }
  void* obj_;
  double (*call_)(void*, std::span<const double>, std::span<double>);
};

struct NewtonSettings {
  std::size_t max_iter = 10;  // Newton iterations (each: Hessian, solve, line search)
  double ridge = 1e-8;        // added to the Hessian diagonal (never to the objective)
  // Optional box (one bound per parameter, or empty for none; infinite entries are no bound).
  std::span<const double> lower{}, upper{};
};

// Work buffers of the Newton method; grows to the largest parameter count seen, never shrinks.
struct NewtonScratch {
  std::vector<double> grad, grad_plus, hess, step, rhs, probe, lower, upper;
  std::vector<char> held;
  void ensure(std::size_t n);
};

// Turns a raw Newton direction d into a descent direction for the update x - t d:
// slope = g . d (over the shorter length); a non-finite d or slope <= 0 is replaced by g with
// slope = g_norm^2; a largest |d_k| above 2 (or NaN) scales d to largest component 2 and recomputes
// the slope. max_abs is the largest |d_k| after that (0 for an empty d).
struct StabilizedStep {
  std::vector<double> step;
  double slope = 0.0;
  double max_abs = 0.0;
};
StabilizedStep stabilized_newton_step(std::vector<double> d, std::span<const double> g, double g_norm);
// In-place form: d is overwritten (d.size() == g.size() required for the gradient fallback).
void stabilize_newton_step_inplace(std::span<double> d, std::span<const double> g, double g_norm,
                                   double& slope, double& max_abs);

// Damped Newton minimisation of `objective` from x (updated in place). Per iteration: stop when F is
// not finite or |g| is below 1e-9 or not finite; H column i = (g(x + 1e-5 e_i) - g) / 1e-5, then
// (H + H^T) / 2 + ridge I; d = solve_small(H, g); stabilise; backtrack t = 1, 1/2, ..., 2^-24 until
// F(x - t d) is finite and <= F - 1e-4 t slope (none accepted: keep x and stop); stop when
// max_abs * t < 1e-9 or after settings.max_iter iterations. Never fails; an empty x is left alone.
// With a box (x inside it): a parameter at a face whose descent points out of the box is held there (its
// row and column of H replaced by the identity's, its gradient entry by 0, so that its step is nil), the
// trials are projected into the box, P(x - t d), and accepted where F(P(x - t d)) <= F - 1e-4 g . (x -
// P(x - t d)); the method stops where the held parameters leave a gradient below 1e-9.
void damped_newton_minimize(std::span<double> x, ItemObjectiveRef objective, const NewtonSettings& settings,
                            NewtonScratch& scratch);
// Allocating convenience form.
std::vector<double> damped_newton_minimize(std::vector<double> x, ItemObjectiveRef objective,
                                           const NewtonSettings& settings = {});

// ---- unidimensional graded / partial-credit item objective ----

// Expected category counts of one item, node-major: entry q * n_cat + k is the posterior weight at
// node q of the persons who answered category k.
struct CountTable {
  std::span<const double> data;
  std::size_t n_cat = 0;
};

// Objective state for one item: F(x) = -sum_q sum_k r_qk ln P_k(theta_q; x) with x = (a, p_1..p_{K-1})
// and base a * theta_q (graded thresholds or partial-credit intercepts, see poly/items.hpp). Holds its
// own per-node buffers, so repeated evaluations do not allocate. Inconsistent sizes (empty x or
// counts, x.size() != n_cat, fewer than nodes.size() * n_cat counts) give NaN and a zero gradient.
class UnidimItemObjective {
 public:
  UnidimItemObjective(std::span<const double> nodes, CountTable counts, PolyModel model);
  double operator()(std::span<const double> x, std::span<double> grad);
  // Rebind to another item / node set, keeping the buffers.
  void reset(std::span<const double> nodes, CountTable counts, PolyModel model);
  // The threshold ties of a graded item of n_params values with a middle category nobody chose
  // (see poly/graded_ties.hpp), planned from the current counts; null when there is nothing to tie.
  GradedTies* graded_ties(std::size_t n_params);

 private:
  std::span<const double> nodes_;
  CountTable counts_;
  PolyModel model_;
  std::vector<double> logp_, dpar_, dscore_, scores_, intercepts_;
  GradedTies ties_;
};

struct ItemNegLL {
  double value = 0.0;
  std::vector<double> grad;
};
// F(x) and its gradient (the allocating form of UnidimItemObjective).
ItemNegLL item_neg_ll_grad(std::span<const double> x, std::span<const double> nodes, CountTable counts,
                           PolyModel model);

// One worker's state for item M-steps: a node-major count buffer of n_values, the objective and the
// Newton scratch.
struct UnidimMStepWorker {
  std::vector<double> counts;
  UnidimItemObjective objective;
  NewtonScratch scratch;
  UnidimMStepWorker(std::size_t n_values, std::size_t n_cat, PolyModel model)
      : counts(n_values), objective(std::span<const double>{}, CountTable{{}, n_cat}, model) {}
};

// The item M-step of the unidimensional calibrations: damped Newton with the default settings
// (10 iterations, ridge 1e-8) on UnidimItemObjective, over the tied thresholds when a graded item
// has a middle category nobody chose. Returns the input unchanged in the worst case.
std::vector<double> m_step_item(std::vector<double> x, std::span<const double> nodes, CountTable counts,
                                PolyModel model);
// Allocation-free form for EM loops: x updated in place; a finite slope_bound holds the slope x[0] in
// [-slope_bound, slope_bound] (the box of damped_newton_minimize), x being inside it.
void m_step_item_inplace(std::span<double> x, UnidimItemObjective& objective, NewtonScratch& scratch,
                         double slope_bound = std::numeric_limits<double>::infinity());
// Whether |v| is on the face `bound` of a box, within the relative 1e-6 inside it where a shortened step or
// a trial leaves a value that runs onto it.
inline bool on_face(double v, double bound) { return std::fabs(v) >= bound * (1.0 - 1e-6); }
// Whether the slope x[0] is on the face of its bound while the objective's gradient at x points out of the
// box: the likelihood still rises past the bound. `grad` is scratch (resized to x.size()).
bool slope_held(std::span<const double> x, UnidimItemObjective& objective, double slope_bound,
                std::vector<double>& grad);

}  // namespace ortavel_core::poly
