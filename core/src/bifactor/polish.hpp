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
#include <string>
#include <vector>

#include "bifactor/bifactor_grm.hpp"
#include "lib/em_ascent.hpp"

namespace ortavel_core::bifactor_grm::polish {

// em::ascend_blocks over the fit's blocks by em::polish_rule, at most max_steps accepted steps.
template <class EStep, class Project>
em::AscentOutcome ascend_blocks(const std::vector<em::ParamBlock>& blocks, std::size_t max_steps, EStep&& e_step,
                                Project&& project) {
  return em::ascend_blocks(blocks, em::polish_rule(max_steps), e_step, project);
}

// Records an ascent that moved in the fit's outcome: its points extend the trace and count as
// iterations; one that ran out of iterations is "max_iter_reached", one that left a slope at the
// runaway bound (the likelihood still rising beyond it) "slope_runaway".
template <class Items>
void record(const em::AscentOutcome& o, const Items& items, std::vector<double>& trace, double& final_change,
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
