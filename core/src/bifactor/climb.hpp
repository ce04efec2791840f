// The climb of the bifactor and two-tier EMs (em::Hooks::climb): a quasi-Newton ascent on the
// observed-data log-likelihood from a point the stop check found no gain ahead of on the EM's line. The
// gradient comes with the E-step by Fisher's identity (the M-step objective's gradient at the current
// posteriors), so a step costs one E-step, and the M-steps' curvature is its initial one, so its first
// step is about the EM's and its curvature pairs learn what the EM misses. Where a specific slope trades
// against the general one the EM crawls for thousands of steps along a ridge that bends away from its
// own line; curvature along the ridge gets there in tens of steps.
//
// Whether a climb can pay is read off the evidence in hand before any E-step: with g the gradient and H
// the M-steps' curvature, the next EM step gains at most g' H^-1 g, and the gains of the EM's plain steps
// into the point shrink by a ratio q a step, so what is still to come is about g' H^-1 g / (1 - q). q is
// the largest of the last two gain ratios and g' H^-1 g over the last gain where these hold steady below
// 0.9; where the EM crawls, or its ratios still rise (after a jump) or are too few, q is the slowest
// rate the stop check's horizon allows, 1 - 1/1000. No climb runs where what is still to come is below
// em::kStallGain: the point is then where the EM settles. A climb stops as soon as its steps (after its
// first few, which are about the EM's) decay so that they can no longer lift its gain above kStallGain;
// one that gained more than a tenth of that is kept, the check going on from its point.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "lib/em_driver.hpp"
#include "poly/item_mstep.hpp"

namespace ortavel_core::bifactor_grm::climb {

// v := H^-1 v, H the Hessian of f at x (forward differences of its gradient, made symmetric): the
// curvature a Newton M-step on f works with. Where H is singular or not positive definite along v, v is
// scaled by the inverse of H's largest diagonal entry instead (set to 0 where that is not positive).
void inverse_curvature(poly::ItemObjectiveRef f, std::span<const double> x, std::span<double> v);

// What a fit gives its climb at its last E-step, over the parameters of its ParamBlocks in block order.
struct Parts {
  std::function<void(std::span<double> g)> gradient;  // the log-likelihood's gradient (g.size() entries)
  std::function<void(std::span<double> v)> inverse_curvature;  // v := H^-1 v, H the M-steps' curvature
};

// Makes hooks.climb the climb over `blocks` (which must outlive the run) of an EM of at most max_iter
// iterations. The fit's e_step, e_step_after_m_step, m_step and project, set before, are wrapped to
// follow the EM's plain steps (an M-step and the E-step at its point), and its stop, so that at max_iter
// (where the check can call no climb) the test is met only where a climb would not run.
void install(em::Hooks& hooks, const std::vector<em::ParamBlock>& blocks, Parts parts, std::size_t max_iter);

// em::run_em of the fits: the climb installed, climbs only where the check would otherwise stop, no
// final E-step (the results read the parameters only).
Result<em::Summary> run_em(em::Hooks hooks, const std::vector<em::ParamBlock>& blocks, Parts parts,
                           std::size_t max_iter);

// The run's trace, n_iter and last change (where it has two points) in a fit's outcome.
template <class Outcome>
void record(em::Summary& run, Outcome& out) {
  out.loglik_trace = std::move(run.trace);
  out.n_iter = run.n_iter;
  const std::size_t len = out.loglik_trace.size();
  if (len >= 2) out.final_loglik_change = out.loglik_trace[len - 1] - out.loglik_trace[len - 2];
}

}  // namespace ortavel_core::bifactor_grm::climb
