// The check every EM fit makes where its own stop test is met: the test (a small change of the
// log-likelihood or of the parameters per step) also holds on a slow EM far from the maximum, so the
// point is taken for a maximum only where no point further on the EM's line gains and no parameter
// still creeps. A trial that gains becomes the fit's next point, so a slow EM also gets there in a few
// more E-steps rather than thousands.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/interrupt.hpp"

namespace ortavel_core::em {

// Log-likelihood gain of a trial point above which a met stop test is not taken for a maximum: a tenth
// of the 0.01 within which a converged fit must lie, far above the rounding of a log-likelihood sum, and
// above what an ordinary fit still lacks when its change per step falls below tol (1e-4 at most).
inline constexpr double kStallGain = 1e-3;

// Smallest step of a creeping parameter (of a probability: relative to its distance to the bound it leaves).
inline constexpr double kCreep = 1e-3;

struct ParamBlock {
  std::span<double> values;
  bool probability = true;  // in (0, 1); otherwise free or with a bound of its own
};

// The parameters of the blocks as one vector (resized to their number), and back.
void copy_out(const std::vector<ParamBlock>& blocks, std::vector<double>& to);
void copy_in(std::span<const double> from, const std::vector<ParamBlock>& blocks);

// The parameters an EM moves (spans over the fit's own vectors) and the iterates a met stop test looks
// ahead from: the point before the last M-step (previous), the current one and its M-step F(current).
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
// walls or a bend, so the step is halved down to two steps. Where the steps do not shrink, ever
// longer steps are tried while they gain (at most sixteen). A non-finite trial never gains.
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
    // A slow EM (rate near 1) puts its fixed point far ahead, and a bend before it makes the long steps
    // lose: the step is halved down to two EM steps (at most 24 trials).
    double s = 1.0 / (1.0 - rate);
    for (int k = 0; k < 24; ++k, s /= 2.0) {
      if (try_step(s)) return true;
      if (trial >= ll || s <= 2.0) return false;  // a trial that neither gains nor loses; a NaN one lost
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

// The state of the check across one fit's iterations, for a fit that runs its own loop:
//
//   for (t = 0; ; ++t) {
//     ll = check.has_trial() ? check.take_trial() : e_step();   // E-step at the parameters
//     check.track(t, ll);                                        // optional: see track()
//     ... record ll, the fit's own non-finite / decrease checks ...
//     if (check.due(t) && stop_test_met) {
//       switch (check.met(t, ll, m_step, e_step, project)) {
//         case Verdict::Converged: converged; the parameters are the current ones bit for bit, but the
//                                  E-step state is a trial's: rerun the E-step if anything reads it
//         case Verdict::Trial:     continue;  // parameters and E-step are the trial's; `ll` of the
//                                             // next iteration is take_trial()
//         case Verdict::GoOn:      continue;  // parameters are F(current), its E-step still to run
//       }
//     }
//     if (t == max_iter) break;
//     check.before_m_step();
//     m_step();
//   }
//
// e_step() runs the fit's E-step at the parameters and returns its log-likelihood (the objective the fit
// maximises: penalised where it is); m_step() updates the parameters from the last E-step; project()
// brings trial parameters back into the fit's box (and any derived state, e.g. a constraint, with them).
// A trial that gains more than kStallGain becomes the next point, in place of this iteration's M-step, and
// the stop test then waits for an M-step from it (due() is false at the next iteration). Where none gains but
// a parameter still creeps, the objective still climbs over a close run of met tests, or the gains of the
// tracked plain steps say the maximum is still far, the EM goes on with the M-step's point as if the test had
// not been met, and the test rests for 1, 2, 4, ... iterations (16 at most). Where the check passes the parameters are
// restored bit for bit: an ordinary fit keeps its estimates, trace and n_iter, at the cost of an M-step and
// an E-step or two.
class StopCheck {
 public:
  enum class Verdict { Converged, Trial, GoOn };
  struct NoClimb {};

  explicit StopCheck(std::vector<ParamBlock> blocks) : iterates_(std::move(blocks)) {}

  // Whether the stop test is consulted at iteration t (the first E-step is t = 0).
  bool due(std::size_t t) const { return t >= test_from_; }
  // Call before every ordinary M-step.
  void before_m_step() { iterates_.keep_previous(); }
  bool has_trial() const { return have_trial_; }
  double take_trial() {
    have_trial_ = false;
    return trial_;
  }

  // The stop test is met at iteration t, whose E-step gave `ll`.
  template <class MStep, class EStep, class Project>
  Verdict met(std::size_t t, double ll, MStep&& m_step, EStep&& e_step, Project&& project) {
    return met(t, ll, m_step, e_step, project, static_cast<NoClimb*>(nullptr));
  }

  // The same with a fit's own climb for where no point on the EM's line gains: `climb(ll, trial)` starts
  // at the current point, its E-step run (objective `ll`), and returns true when it reached a point
  // gaining more than kStallGain, the parameters and the last E-step (objective `trial`) then being its;
  // for an EM whose slow direction bends away from its line, or crosses a plateau. A climb that gains less
  // than a tenth of kStallGain is evidence of a maximum that outweighs a creeping parameter. After a climb
  // that did not gain, the later tests go without (a creeping EM would pay for one at every test).
  template <class MStep, class EStep, class Project, class Climb>
  Verdict met(std::size_t t, double ll, MStep&& m_step, EStep&& e_step, Project&& project, Climb* climb) {
    keep_history(t, ll);
    iterates_.keep_current();
    m_step();
    iterates_.keep_mapped();
    bool gained = look_ahead(iterates_, ll, e_step, project, trial_), flat = false, climbed = false;
    if constexpr (!std::is_same_v<Climb, NoClimb>) {
      if (!gained && !climb_spent_ &&
          !(climb_at_stop_only_ && (more_to_come_ || still_climbing() || iterates_.creeping()))) {
        iterates_.restore_current();
        e_step();
        gained = climbed = (*climb)(ll, trial_);
        flat = !gained && trial_ < ll + 0.1 * kStallGain;
        climb_spent_ = !gained;
      }
    }
    if (gained) {
      have_trial_ = true;
      trial_at_ = t + 1;
      test_from_ = t + 2;
      reason_ = climbed ? kClimbed : kGainToCome;
      return Verdict::Trial;
    }
    if (flat) {
      iterates_.restore_current();
      return Verdict::Converged;
    }
    if (iterates_.creeping()) {
      reason_ = kCreeping;
    } else if (more_to_come_ || still_climbing() || steps_still_gain(t)) {
      reason_ = kGainToCome;
    } else {
      iterates_.restore_current();
      return Verdict::Converged;
    }
    iterates_.advance();
    test_from_ = t + 1 + rest_;
    rest_ = std::min(2 * rest_, kMaxRest);
    return Verdict::GoOn;
  }

  // The climb only where the check would otherwise take the point for a maximum, not where a creeping
  // parameter or the objective's own progress sends the EM on anyway: for a fit whose EM gets there in
  // fewer steps than a climb from a point it has not finished with.
  void climb_at_stop_only() { climb_at_stop_only_ = true; }

  Iterates& iterates() { return iterates_; }

  // The caller's own evidence, for the next met test, that the maximum is more than kStallGain away (a
  // met test is then taken for a maximum only where a climb finds the point flat).
  void more_to_come(bool v) { more_to_come_ = v; }
  // Whether the tracked plain steps judge a met test (see steps_still_gain); they always serve crawling().
  void judge_steps(bool v) { judge_steps_ = v; }

  // Why the last met test was not taken for a maximum: a trial that gained or the objective's own
  // progress ("gain still to come"), a parameter still creeping ("creeping parameter"), or the fit's
  // climb gaining ("climb"); empty before any.
  const char* reason() const { return reason_; }
  static constexpr const char* kGainToCome = "gain still to come";
  static constexpr const char* kCreeping = "creeping parameter";
  static constexpr const char* kClimbed = "climb";

  // The point of iteration t is a trial (an extrapolation of the fit's driver): its gain is no plain step's.
  void mark_trial(std::size_t t) { trial_at_ = t; }

  // Whether the tracked plain steps into t show an EM that crawls: the last kRun gains positive, shrinking
  // by no more than kCrawl per step over the last three (geometric mean of their ratios), and what they
  // still add up to, carried on over that decay, more than kStallGain.
  bool crawling(std::size_t t) const {
    if (run_ < kRun || gains_[(run_ - 1) % kRun].first != t) return false;
    const double g = gains_[(run_ - 1) % kRun].second, g3 = gains_[(run_ - 4) % kRun].second;
    if (!(g > 0.0 && g3 > 0.0) || !(g * kHorizon > kStallGain)) return false;
    for (std::size_t k = 1; k < kRun; ++k)
      if (!(gains_[(run_ - 1 - k) % kRun].second > 0.0)) return false;
    const double q = std::cbrt(g / g3);
    return q >= kCrawl && (q >= 1.0 || g * q / (1.0 - q) > kStallGain);
  }
  // Gain ratio per step from which an EM counts as crawling: its gains shrink tenfold in twenty steps or more.
  static constexpr double kCrawl = 0.9;

  // For a fit that reports, at every iteration, the value its stop test compares (the objective, or the
  // log-likelihood of a penalised one; after the E-step or the trial taken, before the stop test): the
  // gains of its plain EM steps then also judge a met test. A loose tol is met where each step still
  // gains up to tol, and where those gains decay slowly (or grow, on the way out of a saddle) the maximum
  // lies far beyond what the EM's line shows at one point; the history of met tests misses it where the
  // tests are few or far apart.
  void track(std::size_t t, double objective) {
    if (tracked_ && last_.first + 1 == t && t != trial_at_) {
      gains_[run_ % kRun] = {t, objective - last_.second};
      ++run_;
    } else {
      run_ = 0;
    }
    last_ = {t, objective};
    tracked_ = true;
  }

 private:
  // Whether the fit's own progress over its last met tests says the maximum is still more than kStallGain
  // away, where no trial gained: an EM whose fast components swing hides its slow drift from the EM's line
  // at any one point (the line of one step points along the swing), but not from the objective, which
  // still climbs from test to test. The gain per iteration over the older and the newer half of the last
  // four intervals gives its geometric decay; the gain still to come is the gain at the last test summed
  // over that decay (over kHorizon iterations where it does not decay). Judged only on the last five
  // tests within kSpan iterations (the chain of trials of a slow EM), so a fit that passes one of its first
  // four tests, or after a rest, is not.
  void keep_history(std::size_t t, double ll) {
    if (!history_.empty() && history_.back().first == t) history_.pop_back();
    history_.emplace_back(t, ll);
    if (history_.size() > 5) history_.erase(history_.begin());
  }
  bool still_climbing() const {
    // Only a run of tests close together: a long rest hides where in it the objective climbed.
    if (history_.size() < 5 || history_[4].first - history_[0].first > kSpan) return false;
    const auto gain = [&](std::size_t a, std::size_t b) {
      return (history_[b].second - history_[a].second) / static_cast<double>(history_[b].first - history_[a].first);
    };
    const auto at = [&](std::size_t i) { return static_cast<double>(history_[i].first); };
    const double older = gain(0, 2), newer = gain(2, 4);
    if (!(newer > 0.0)) return false;
    if (!(older > newer)) return newer * kHorizon > kStallGain;
    // Geometric decay from the older half's middle to the newer one's, carried on to the last test.
    const double mid_old = 0.5 * (at(0) + at(2)), mid_new = 0.5 * (at(2) + at(4));
    const double q = std::pow(newer / older, 1.0 / (mid_new - mid_old));
    return newer * std::pow(q, at(4) - mid_new) * std::min(q / (1.0 - q), kHorizon) > kStallGain;
  }
  // Whether the tracked EM steps say the maximum is more than kStallGain away: the gain g of the plain step
  // into t carried on over the decay of the last plain steps, g q / (1 - q). An EM's gains are a sum of
  // geometric terms, so the ratio of one gain to the one before rises towards the slowest term's: q is where
  // the last three ratios head where their steps shrink at least by half (geometrically on), 1 where they do
  // not slow down so (a plateau, the way out of a saddle, or too little to tell), and the largest of them
  // where they are flat or fall. A gain too small to matter over kHorizon iterations never objects; a larger
  // one with fewer than kRun plain steps since the last trial does (a trial's jump leaves fast transients in
  // the first steps after it). False for a fit that tracks nothing.
  bool steps_still_gain(std::size_t t) const {
    if (!judge_steps_ || run_ == 0 || gains_[(run_ - 1) % kRun].first != t) return false;
    const double g = gains_[(run_ - 1) % kRun].second;
    if (!(g * kHorizon > kStallGain)) return false;
    if (run_ < kRun) return true;
    std::array<double, 3> r{};
    for (std::size_t k = 0; k < 3; ++k) {
      const double before = gains_[(run_ - 4 + k) % kRun].second, after = gains_[(run_ - 3 + k) % kRun].second;
      if (!(before > 0.0)) return true;
      r[k] = after / before;
    }
    const double d1 = r[1] - r[0], d2 = r[2] - r[1];
    const double q = !(d2 > kFlatRatio) ? std::max({r[0], r[1], r[2]})
                     : d2 <= 0.5 * d1 ? std::min(1.0, r[2] + d2 * d2 / (d1 - d2))
                                      : 1.0;
    return !(q < 1.0) || g * q / (1.0 - q) > kStallGain;
  }
  static constexpr std::size_t kRun = 5;
  static constexpr double kFlatRatio = 1e-6;  // a rise of the ratios below it is rounding: they are flat
  bool tracked_ = false;
  std::size_t trial_at_ = 0;  // the iteration whose point is the last trial taken
  std::pair<std::size_t, double> last_{0, 0.0};  // the last tracked (iteration, objective)
  // (iteration, gain) of the plain EM steps since the last trial (the last kRun of them, cyclically), and
  // their number.
  std::array<std::pair<std::size_t, double>, kRun> gains_{};
  std::size_t run_ = 0;

  static constexpr double kHorizon = 1000.0;
  // The longest rest of the stop test: a check every kMaxRest iterations costs an EM that goes on for
  // thousands of them a few per cent, and one that gets to its maximum stops within kMaxRest of it.
  static constexpr std::size_t kMaxRest = 16;
  static constexpr std::size_t kSpan = 20;
  std::vector<std::pair<std::size_t, double>> history_;  // (iteration, objective) at the last met tests

  Iterates iterates_;
  bool have_trial_ = false, climb_spent_ = false, climb_at_stop_only_ = false;
  const char* reason_ = "";
  bool more_to_come_ = false, judge_steps_ = true;
  double trial_ = 0.0;
  std::size_t test_from_ = 1, rest_ = 1;
};

struct EmRun {
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
};

// An EM loop with the check built in, for fits whose loop is E-step, stop test, M-step. Every E-step
// appends its log-likelihood to the trace; from the second one on a met stop test `stop(ll, previous)`
// ends the loop converged, before the M-step, with n_iter = the M-steps done, once the point passes the
// check (see StopCheck). At most max_iter M-steps; n_iter = max_iter where the loop runs out.
// Where the objective is penalised, e_step() returns it and `trace_value(objective)` gives the
// log-likelihood of that E-step (always the last one run: a trial taken is the last E-step of the check),
// which the trace records and the stop test compares.
// `climb`, where not null, is the fit's own climb of StopCheck::met.
template <class EStep, class MStep, class Stop, class Project, class TraceValue,
          class Climb = StopCheck::NoClimb>
void run_em(EmRun& run, std::vector<ParamBlock> blocks, std::size_t max_iter, EStep&& e_step, MStep&& m_step,
            Stop&& stop, Project&& project, TraceValue&& trace_value, Climb* climb = nullptr) {
  StopCheck check(std::move(blocks));
  run.n_iter = max_iter;
  for (std::size_t t = 0; t < max_iter; ++t) {
    check_interrupt();
    const double objective = check.has_trial() ? check.take_trial() : e_step();
    const double ll = trace_value(objective);
    run.loglik_trace.push_back(ll);
    if (check.due(t) && stop(ll, run.loglik_trace[t - 1])) {
      const StopCheck::Verdict v = check.met(t, objective, m_step, e_step, project, climb);
      if (v == StopCheck::Verdict::Converged) {
        run.converged = true;
        run.n_iter = t;
        break;
      }
      continue;
    }
    check.before_m_step();
    m_step();
  }
}

template <class EStep, class MStep, class Stop, class Project>
void run_em(EmRun& run, std::vector<ParamBlock> blocks, std::size_t max_iter, EStep&& e_step, MStep&& m_step,
            Stop&& stop, Project&& project) {
  run_em(run, std::move(blocks), max_iter, e_step, m_step, stop, project, [](double ll) { return ll; });
}

}  // namespace ortavel_core::em
