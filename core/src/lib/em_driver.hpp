// The one EM loop every EM fit runs through. The fit supplies its E-step, M-step, box projection and
// stop test; the driver owns the iteration count, the end at max_iter, falls of the objective, the stop
// check (lib/em_check.hpp), the acceleration of a crawling EM, the fit's climb and the summary.
//
// One iteration moves the fit to a new point: an M-step from the last E-step, or a trial point (the
// check's look-ahead, an extrapolation of a crawling EM, a climb's step) taken because it gains. Every
// point gets one E-step and one trace entry, so a run of n_iter iterations leaves n_iter + 1 entries, the
// last that of the parameters left; n_iter never exceeds max_iter. A trial that does not gain costs an
// E-step and is no iteration.
//
// Where the EM crawls (the gains of its plain steps shrink by less than a tenth over twenty steps while
// what they still add up to exceeds em::kStallGain), the driver extrapolates from every two plain steps
// in the squared way: from x0, x1 = F(x0), x2 = F(x1), with r = x1 - x0 and v = x2 - 2 x1 + x0, the
// point x0 + 2 a r + a^2 v (a = |r| / |v|, at least 1) is taken where its objective exceeds x2's. An EM
// that does not crawl never extrapolates: its run is that of the plain EM, bit for bit.
//
// A plain step that lowers the objective by more than its rounding is no EM step: it is halved towards
// the point it left (at most ten times) and taken once it does not fall; where no halving holds, the fit
// ends at the point it left, not converged (End::Fell).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/em_check.hpp"
#include "result.hpp"

namespace ortavel_core::em {

// A fall of the objective by less than kRounding (|objective| + 1) is the rounding of its sum: no fall.
inline constexpr double kRounding = 1e-12;

// How a run ended.
enum class End {
  Converged,  // the stop test was met and the check took the point for a maximum
  MaxIter,    // max_iter iterations without that
  Fell,       // a step lowered the objective and no shorter one held: the point before it is kept
  Halted,     // the fit's own halt(): it ended the run at the point of its last E-step
};

// What the fit's stop test sees at iteration t >= 1: the objective (what e_step() returned) and the
// trace value (the log-likelihood, where the objective is penalised) at the point and at the one before.
struct StopInput {
  std::size_t t = 0;
  double objective = 0.0, value = 0.0;
  double previous_objective = 0.0, previous_value = 0.0;
};

// What a climb reports: the trace values of its accepted points in order (its last point the trial).
using ClimbTrace = std::vector<double>;

struct Hooks {
  // The E-step at the parameters: its objective (penalised where the fit is), -inf or NaN where the
  // parameters are no point of the model.
  std::function<double()> e_step;
  // Optional: the E-step right after a plain M-step, for a fit whose M-step leaves the E-step at its new
  // point done; defaults to e_step.
  std::function<double()> e_step_after_m_step;
  // The parameters from the last E-step.
  std::function<void()> m_step;
  // Optional: brings trial parameters into the fit's box (and derived state with them).
  std::function<void()> project;
  // The fit's stop test (consulted from iteration 1 on, except while the check rests it).
  std::function<bool(const StopInput&)> stop;
  // Optional: the trace value of the E-step just run, given its objective; defaults to the objective.
  std::function<double(double objective)> trace_value;
  // Optional: asked after every M-step and E-step; a failure ends the run with it.
  std::function<Status()> status;
  // Optional: asked at every point after its E-step; true ends the run there (End::Halted).
  std::function<bool()> halt;
  // Optional: the fit's climb where the check finds no gain on the EM's line (see StopCheck::met). From
  // the current point, its E-step run (objective `objective`), at most `budget` accepted steps: returns
  // true when it reached a point gaining more than kStallGain, the parameters and the last E-step being
  // its, `trial` its objective and `trace` the trace values of its accepted points; otherwise `trial` is
  // where it settled (its gain less than a tenth of kStallGain is evidence of a maximum).
  std::function<bool(double objective, std::size_t budget, double& trial, ClimbTrace& trace)> climb;
};

struct Options {
  std::size_t max_iter = 0;
  // Extrapolate where the EM crawls.
  bool accelerate = true;
  // The climb only where the check would otherwise stop (StopCheck::climb_at_stop_only).
  bool climb_at_stop_only = false;
  // Let the gains of the plain steps since the last trial judge a met stop test (see the stop check's
  // tracked steps): a stricter judge than the windows of the objective's progress, which a slow creep
  // (a score running off, a class weight) passes; an EM whose two slowest rates lie close together then
  // goes on a few iterations past a point within kStallGain of its maximum.
  bool judge_steps = true;
  // Rerun the E-step at the end where the fit's E-step state is not that of the parameters left.
  bool final_e_step = true;
  // Rounding of the objective relative to |objective| + 1 (a fit whose E-step sums in single
  // precision has a coarser one).
  double rounding = kRounding;
};

struct Summary {
  std::vector<double> trace;  // the trace value at every point: n_iter + 1 entries
  std::size_t n_iter = 0;
  bool converged = false;
  End end = End::MaxIter;
  // Why the run went on past a met stop test the last time it did ("gain still to come", "creeping
  // parameter", "climb"; "gain still to come" also where it ends extrapolating a crawling EM), empty
  // where it never did.
  std::string going_on;
  double objective = 0.0;     // at the parameters left
  std::size_t fell_at = 0;    // End::Fell: the iteration whose step fell
  double fall = 0.0;          // End::Fell: the objective's change of that step (negative or NaN)
  std::size_t e_steps = 0;    // E-steps run in all, trials and reruns included
  std::size_t extrapolated = 0;  // extrapolations taken
};

// Runs the EM from the fit's parameters (spans over its own storage, see ParamBlock) to its end.
// The parameters are left at the run's final point, the fit's E-step state at theirs where
// options.final_e_step. Fails only with a failure of the fit's status() or where the objective at the
// start is not finite.
Result<Summary> run_em(const Hooks& hooks, std::vector<ParamBlock> blocks, const Options& options);

// "max_iter_reached" with the run's reason for going on, where it has one: "max_iter_reached (gain still
// to come)". `base` names the end in the fit's own vocabulary.
std::string with_going_on(const std::string& base, const Summary& run);

}  // namespace ortavel_core::em
