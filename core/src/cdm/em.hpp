// Pieces shared by the diagnosis-model estimators (not part of the public interface).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cdm/cdm.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::cdm::detail {

// Clamp to [lo, hi]; a NaN stays NaN.
inline double clamp_prob(double p, double eps) {
  if (p < eps) return eps;
  if (p > 1.0 - eps) return 1.0 - eps;
  return p;
}

// Configuration checks 3..10 of the dichotomous validation; `check_backoff` adds the DINA/DINO margin.
Status check_config(const CdmConfig& config, bool check_backoff);

// Profile prior: max(n_l / N, eps) renormalised (a NaN quotient yields eps).
void update_prior(std::span<double> prior, std::span<const double> counts, double n_persons, double eps);

// Most probable profile (lowest on ties) and attribute mastery of one posterior row.
std::uint32_t score_row(std::span<const double> row, std::size_t n_attributes, double* attr_out);

// Per-item offsets of 2^k cells.
std::vector<std::size_t> item_offsets(std::span<const std::uint32_t> k_required);

// ln of a vector.
void log_into(std::span<const double> v, std::span<double> out);

// Last change and relative change of a trace (NaN with fewer than two entries).
double last_change(const std::vector<double>& trace);
double last_relative_change(const std::vector<double>& trace);

// Log-likelihood gain of a trial point above which a met stop test is not taken for a maximum: a tenth
// of the 0.01 within which a converged fit must lie, far above the rounding of a log-likelihood sum, and
// above what an ordinary fit still lacks when its change per step falls below tol (1e-4 at most).
inline constexpr double kStallGain = 1e-3;

// Smallest step of a creeping parameter (of a probability: relative to its distance to the bound it leaves).
inline constexpr double kCreep = 1e-3;

struct ParamBlock {
  std::span<double> values;
  bool probability = true;  // in [eps, 1 - eps]; otherwise free or with a bound of its own
};

// The parameters an EM moves (spans over the estimator's own vectors) and the iterates a met stop test
// looks ahead from: the point before the last M-step (previous), the current one and its M-step
// F(current).
class Iterates {
 public:
  explicit Iterates(std::vector<ParamBlock> blocks);
  void keep_previous();    // previous := the parameters
  void keep_current();     // current := the parameters
  void keep_mapped();      // F(current) := the parameters
  void restore_current();  // the parameters := current, bit for bit
  // previous := current and the parameters := F(current): the EM step the loop takes unchecked.
  void advance();
  // |F(current) - current| / |current - previous|: the EM's contraction, below 1 where it converges
  // (NaN or infinite where the last step was nil).
  double rate() const;
  // The parameters := current + s (F(current) - current), s steps ahead on the EM's line (the caller
  // projects them into the parameter box).
  void ahead(double s);
  // Whether some parameter creeps: its step does not shrink and moves it by at least kCreep (a probability:
  // away from the nearer of 0 and 1, by at least kCreep of its distance to that bound). The EM moves such
  // a parameter steadily or geometrically, so the log-likelihood can change by less than any tol per step
  // for hundreds of steps before it climbs: the point is not where the EM is going.
  bool creeping() const;

 private:
  std::vector<ParamBlock> blocks_;
  std::vector<double> previous_, current_, mapped_;
};

// Looks ahead of a point whose stop test is met, the iterates holding previous, current and F(current):
// true when a trial point on the EM's line gains more than kStallGain over `ll`, the parameters and the
// last E-step (whose log-likelihood is `trial`) then being the trial's. Where the EM contracts, its fixed
// point lies about 1 / (1 - rate) of its steps ahead; a trial that loses has overshot into the box's
// walls or a bend, so the step is halved (at most four trials). Where the steps do not shrink, ever
// longer steps are tried while they gain (at most sixteen).
template <class EStep, class Project>
bool look_ahead(Iterates& iterates, double ll, EStep& e_step, Project& project, double& trial) {
  auto try_step = [&](double s) {
    iterates.ahead(s);
    project();
    trial = e_step();
    return trial > ll + kStallGain;
  };
  const double rate = iterates.rate();
  if (!(rate > 0.0)) return false;  // F(current) = current: a fixed point
  if (rate < 1.0) {
    double s = 1.0 / (1.0 - rate);
    for (int k = 0; k < 4; ++k, s /= 2.0) {
      if (try_step(s)) return true;
      if (!(trial < ll) || s <= 2.0) return false;
    }
    return false;
  }
  double last = ll;
  for (double s = 2.0; s <= 65536.0; s *= 2.0) {
    if (try_step(s)) return true;
    if (!(trial > last)) return false;
    last = trial;
  }
  return false;
}

struct EmRun {
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
};

// The EM iterations of the diagnosis estimators. `e_step()` builds the tables from the parameters and
// runs one E-step, returning its log-likelihood; `m_step()` updates the parameters from the last E-step;
// `stop(ll, previous)` is the estimator's stop test; `project()` brings trial parameters back into their
// box. Every E-step appends its log-likelihood to the trace; from the second one on a met stop test ends
// the loop converged, before the M-step, with n_iter = the M-steps done, once the point passes the check
// of a maximum: the EM can meet the test while it still climbs slowly, so the M-step is taken and
// look_ahead tries points further on the EM's line. One that gains more than kStallGain becomes the next
// point, in place of this iteration's M-step (its E-step is the next iteration's), and the stop test then
// waits for an M-step from it. Where none gains but a parameter still creeps, the EM goes on
// with the M-step as if the test had not been met, and the test rests for 1, 2, 4, ... iterations. Where
// the check passes the parameters are restored bit for bit: an ordinary fit keeps its estimates, trace and
// n_iter, at the cost of an M-step and an E-step or two.
template <class EStep, class MStep, class Stop, class Project>
void run_em(EmRun& run, Iterates& iterates, const CdmConfig& config, EStep&& e_step, MStep&& m_step, Stop&& stop,
            Project&& project) {
  run.n_iter = config.max_iter;
  bool have_trial = false;
  double trial = 0.0;
  std::size_t test_from = 1, rest = 1;
  for (std::size_t t = 0; t < config.max_iter; ++t) {
    check_interrupt();
    const double ll = have_trial ? trial : e_step();
    have_trial = false;
    run.loglik_trace.push_back(ll);
    if (t >= test_from && stop(ll, run.loglik_trace[t - 1])) {
      iterates.keep_current();
      m_step();
      iterates.keep_mapped();
      if (look_ahead(iterates, ll, e_step, project, trial)) {
        have_trial = true;
        test_from = t + 2;
        continue;
      }
      if (!iterates.creeping()) {
        iterates.restore_current();
        run.converged = true;
        run.n_iter = t;
        break;
      }
      iterates.advance();
      test_from = t + 1 + rest;
      rest *= 2;
      continue;
    }
    iterates.keep_previous();
    m_step();
  }
}

// "G-DINA calibration did not converge ..." failure text of the calibrations that require convergence.
std::string calibration_failure(const GdinaResult& fit, const CdmConfig& config);

}  // namespace ortavel_core::cdm::detail
