// First-order minimisers over a packed parameter vector: Adam and L-BFGS, and the sequencing of the two
// used by the joint maximum-likelihood entries. They know nothing about the model: every evaluation goes
// through a caller-supplied objective.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ortavel_core::jmle_opt {

// One evaluation of the objective. `value` is minimised; `gradient` should hold one entry per
// parameter (the minimisers check its length and finiteness); `loglik` is only recorded.
struct Evaluation {
  double value = 0.0;
  std::vector<double> gradient;
  double loglik = 0.0;
};

// Non-owning reference to an objective: fills `out` for the point `x` (out.gradient may be resized
// freely and is reused between evaluations) or returns a failure message, which ends the run.
// The referenced callable must outlive the minimiser call.
class ObjectiveRef {
 public:
  using Function = Status(std::span<const double>, Evaluation&);

  // A temporary callable (a lambda written in the call) lives until the call returns.
  template <class F>
    requires(std::is_object_v<std::remove_reference_t<F>> &&
             !std::is_same_v<std::remove_cvref_t<F>, ObjectiveRef> &&
             std::is_invocable_r_v<Status, std::remove_reference_t<F>&, std::span<const double>,
                                   Evaluation&>)
  ObjectiveRef(F&& f) noexcept  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](const ObjectiveRef& self, std::span<const double> x, Evaluation& out) -> Status {
          return (*static_cast<std::remove_reference_t<F>*>(self.obj_))(x, out);
        }) {}

  ObjectiveRef(Function* fn) noexcept  // NOLINT: implicit by design
      : fn_(fn), call_([](const ObjectiveRef& self, std::span<const double> x, Evaluation& out) {
          return self.fn_(x, out);
        }) {}

  Status operator()(std::span<const double> x, Evaluation& out) const { return call_(*this, x, out); }

 private:
  void* obj_ = nullptr;
  Function* fn_ = nullptr;
  Status (*call_)(const ObjectiveRef&, std::span<const double>, Evaluation&);
};

inline constexpr const char* kStatusMaxIter = "max_iter_reached";
inline constexpr const char* kStatusConverged = "converged";
inline constexpr const char* kStatusNanOrInf = "nan_or_inf";
inline constexpr const char* kStatusLineSearchFailed = "line_search_failed";

struct OptimizerResult {
  std::vector<double> x;                // final point (see adam / lbfgs for which one)
  std::vector<double> objective_trace;  // objective values in evaluation order
  std::vector<double> loglik_trace;     // loglik of the same evaluations (same length)
  std::string status;                   // one of the kStatus* strings
};

// Adam with bias-corrected moments (beta1 0.9, beta2 0.999, eps 1e-8) and a constant learning rate.
// Stops "converged" when |prev - f| / max(|prev|, 1) < tolerance (returning the point just evaluated),
// "nan_or_inf" on a non-finite value/gradient or a gradient of the wrong length (returning that point,
// unrecorded), else "max_iter_reached" with the point after the last update (never evaluated).
Result<OptimizerResult> adam(std::span<const double> x0, ObjectiveRef objective, double learning_rate,
                             std::size_t max_iter, double tolerance);

// L-BFGS with the two-loop recursion and a backtracking Armijo search (c = 1e-4, steps 1, 1/2, ...,
// 2^-19). Stops "converged" on ||g|| < tolerance or a relative decrease <= tolerance, "nan_or_inf"
// only when the start cannot be evaluated, "line_search_failed" when all 20 trials are rejected.
Result<OptimizerResult> lbfgs(std::span<const double> x0, ObjectiveRef objective, std::size_t max_iter,
                              double tolerance, std::size_t history);

// Inverse-Hessian approximation applied to `gradient` through the stored pairs (oldest first);
// the caller negates it. With no pairs the gradient is returned unchanged.
std::vector<double> lbfgs_direction(std::span<const double> gradient,
                                    std::span<const std::vector<double>> s,
                                    std::span<const std::vector<double>> y, std::span<const double> rho);

// Sum of a_i b_i over the common length.
double dot(std::span<const double> a, std::span<const double> b);
// Square root of the plain sum of squares.
double l2_norm(std::span<const double> a);

struct OptimizerRun {
  std::vector<double> x;
  std::vector<double> objective_trace;
  std::vector<double> loglik_trace;
  std::string status;
  std::size_t n_recorded = 0;  // entries of objective_trace over both stages
};

// "adam", "lbfgs" or "adam_lbfgs" (trimmed, ASCII case-folded). For "adam_lbfgs" Adam gets
// max(max_iter / 2, 1) iterations and L-BFGS, started from Adam's point whatever its status,
// max(max_iter - values recorded by Adam, 1); the reported status is the last stage's.
Result<OptimizerRun> run_optimizer(std::span<const double> x0, ObjectiveRef objective,
                                   std::string_view optimizer, std::size_t max_iter,
                                   double learning_rate, double tolerance, std::size_t lbfgs_history);

}  // namespace ortavel_core::jmle_opt
