#include "lib/em_driver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "lib/interrupt.hpp"

namespace ortavel_core::em {

namespace {

// Halvings of a falling step tried before the fit ends at the point the step left.
constexpr int kHalvings = 10;
// The first extrapolations go at most this many EM steps ahead; a bound that is reached grows fourfold.
constexpr double kFirstStepMax = 8.0;
// Iterations in each of the two shorter windows over which the objective's progress judges a met stop
// test: two extrapolation cycles.
constexpr std::size_t kWindow = 8;
// Iterations over which a gain that does not decay is summed.
constexpr double kHorizon = 1000.0;

class Driver {
 public:
  Driver(const Hooks& hooks, std::vector<ParamBlock> blocks, const Options& options)
      : h_(hooks), o_(options), blocks_(std::move(blocks)), check_(blocks_) {
    if (o_.climb_at_stop_only) check_.climb_at_stop_only();
    check_.judge_steps(o_.judge_steps);
  }

  Result<Summary> go();

 private:
  double e_step() {
    ++run_.e_steps;
    const double v = h_.e_step();
    note();
    return v;
  }
  double e_step_after_m_step() {
    if (!h_.e_step_after_m_step) return e_step();
    ++run_.e_steps;
    const double v = h_.e_step_after_m_step();
    note();
    return v;
  }
  void m_step() {
    h_.m_step();
    note();
  }
  void project() {
    if (h_.project) h_.project();
  }
  void note() {
    if (failure_ || !h_.status) return;
    Status s = h_.status();
    if (!s) failure_ = std::move(s).failure();
  }
  double value(double objective) const { return h_.trace_value ? h_.trace_value(objective) : objective; }
  double rounding(double objective) const { return o_.rounding * (std::fabs(objective) + 1.0); }

  // Takes the E-step just run (objective `objective`) as the point of iteration t_.
  // A halved step is a trial for the extrapolation (no F(x) of the point before) but a step of the EM's
  // for the stop test.
  void record(double objective, bool trial, bool stepped = false) {
    run_.trace.push_back(value(objective));
    objectives_.push_back(objective);
    if (trial) check_.mark_trial(t_);
    check_.track(t_, objective);
    plain_ = trial ? 0 : plain_ + 1;
    stepped_ = !trial || stepped;
    last_ = obj_;
    obj_ = objective;
  }
  // The current point becomes the one a plain step leaves.
  void shift() {
    prev2_.swap(prev1_);
    copy_out(blocks_, prev1_);
  }
  bool still_gaining() const;
  bool extrapolate();
  void stop_crawl_after_failure(double a);
  enum class Step { Taken, Fell };
  Step plain_step_e(bool after_m_step);

  const Hooks& h_;
  const Options& o_;
  std::vector<ParamBlock> blocks_;
  StopCheck check_;
  Summary run_;
  std::optional<Failure> failure_;
  std::size_t t_ = 0;
  double obj_ = 0.0, last_ = 0.0;  // the objective at the point of t_ and at the one before
  // The two points before the current one, along the plain steps since the last trial (plain_ of them).
  std::vector<double> prev1_, prev2_, x_, mapped_;
  std::vector<double> objectives_;  // the objective at every point
  std::size_t window_from_ = 0;     // the windows start at the point of the last trial of the check
  std::size_t plain_ = 0;
  bool crawl_ = false, stale_ = false, stepped_ = false;
  int failures_ = 0;
  double step_max_ = kFirstStepMax;
  ClimbTrace climb_trace_;
};

// Whether the objective's progress over the last two windows of w iterations says more than kStallGain
// is still to come: the gain of the newer window's last iteration carried on over the decay from the
// older window to the newer, for at most kHorizon iterations. Plain steps, extrapolations and climbs alike: a crawling EM
// whose extrapolations still gain while the plain steps between them meet the stop test is no maximum
// (the check then goes on where its look-ahead finds nothing). A trial of the check starts the windows
// afresh: its jump is the check's own evidence, already taken.
// Windows of two and of four extrapolation cycles, as the gains of the cycles alternate.
bool Driver::still_gaining() const {
  const std::size_t n = objectives_.size(), gains = n - 1 - window_from_;
  // Right after a trial of the check (which gained) the windows are as long as the points since allow;
  // one point since shows nothing of where the EM goes from there.
  if (window_from_ > 0 && gains < 2) return true;
  const std::size_t shorter = std::min(kWindow, gains / 2);
  for (const std::size_t w : {shorter, 2 * kWindow}) {
    if (w == 0 || 2 * w > gains) continue;
    const double a = objectives_[n - 1 - 2 * w], b = objectives_[n - 1 - w], c = objectives_[n - 1];
    const double older = b - a, newer = c - b, width = static_cast<double>(w);
    if (!(newer > 0.0)) continue;
    // The gain of the window's last iteration, were its gains geometric with the decay q per iteration.
    const double q = older > newer ? std::pow(newer / older, 1.0 / width) : 1.0;
    const double last = q < 1.0 ? newer * (1.0 - q) * std::pow(q, width - 1.0) / (1.0 - std::pow(q, width)) : newer / width;
    if (last * std::min(q < 1.0 ? q / (1.0 - q) : kHorizon, kHorizon) > kStallGain) return true;
  }
  return false;
}

// The extrapolation from the last two plain steps, taken where it gains over the current point.
bool Driver::extrapolate() {
  copy_out(blocks_, x_);
  const std::size_t n = x_.size();
  double rr = 0.0, vv = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = prev1_[i] - prev2_[i], v = x_[i] - 2.0 * prev1_[i] + prev2_[i];
    rr += r * r;
    vv += v * v;
  }
  if (!(rr > 0.0) || !std::isfinite(rr + vv)) return false;
  // Steps that do not bend (v = 0: a steady creep) go the whole way allowed.
  const double a = vv > 0.0 ? std::min(std::sqrt(rr / vv), step_max_) : step_max_;
  if (!(a > 1.0)) {  // a = 1 is the current point itself: nothing to try
    stop_crawl_after_failure(1.0);
    return false;
  }
  mapped_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double r = prev1_[i] - prev2_[i], v = x_[i] - 2.0 * prev1_[i] + prev2_[i];
    mapped_[i] = prev2_[i] + 2.0 * a * r + a * a * v;
  }
  copy_in(mapped_, blocks_);
  project();
  const double trial = e_step();
  if (std::isfinite(trial) && trial > obj_ + rounding(obj_)) {
    if (a >= step_max_) step_max_ *= 4.0;
    failures_ = 0;
    ++t_;
    ++run_.extrapolated;
    record(trial, true);
    return true;
  }
  // Back to the current point, bit for bit, and its E-step.
  copy_in(x_, blocks_);
  e_step();
  stop_crawl_after_failure(a);
  return false;
}

// After an extrapolation that did not gain (by a steps): shorter ones next, none after two failures in a row.
void Driver::stop_crawl_after_failure(double a) {
  step_max_ = std::max(1.0, a / 4.0);
  if (++failures_ >= 2 || step_max_ < 2.0) {
    crawl_ = false;
    failures_ = 0;
    step_max_ = kFirstStepMax;
  }
}

// The E-step after a plain step from prev1_ (the parameters being its M-step's), with the halving of a
// step that falls.
Driver::Step Driver::plain_step_e(bool after_m_step) {
  double next = after_m_step ? e_step_after_m_step() : e_step();
  if (failure_) return Step::Taken;
  if (next >= obj_ - rounding(obj_)) {
    ++t_;
    record(next, false);
    return Step::Taken;
  }
  const double fall = next - obj_;
  copy_out(blocks_, mapped_);
  x_.resize(mapped_.size());
  for (int k = 1; k <= kHalvings; ++k) {
    const double s = std::ldexp(1.0, -k);
    for (std::size_t i = 0; i < x_.size(); ++i) x_[i] = prev1_[i] + s * (mapped_[i] - prev1_[i]);
    copy_in(x_, blocks_);
    project();
    next = e_step();
    if (failure_) return Step::Taken;
    if (next >= obj_ - rounding(obj_)) {
      ++t_;
      record(next, true, true);  // no EM step: the next extrapolation starts from it
      return Step::Taken;
    }
  }
  copy_in(prev1_, blocks_);
  stale_ = true;
  run_.fell_at = t_ + 1;
  run_.fall = fall;
  return Step::Fell;
}

Result<Summary> Driver::go() {
  obj_ = e_step();
  if (failure_) return *failure_;
  if (!std::isfinite(obj_)) return fail("the EM objective at the starting values is not finite");
  record(obj_, false);
  plain_ = 0;
  for (;;) {
    check_interrupt();
    if (h_.halt && h_.halt()) {
      run_.end = End::Halted;
      break;
    }
    // The stop test judges a plain step: the change into an extrapolated or halved point is no EM step's.
    const bool met = t_ >= 1 && stepped_ && check_.due(t_) &&
                     h_.stop(StopInput{t_, obj_, run_.trace[t_], last_, run_.trace[t_ - 1]});
    bool after_m_step = true;
    if (met) {
      shift();
      check_.more_to_come(still_gaining());
      StopCheck::Verdict v;
      auto m_step = [&] { this->m_step(); };
      auto e_step = [&] { return this->e_step(); };
      auto project = [&] { this->project(); };
      if (h_.climb) {
        auto climb = [&](double objective, double& trial) {
          climb_trace_.clear();
          const std::size_t budget = o_.max_iter - t_;
          if (budget == 0) {  // no iteration left to climb in: no evidence either way
            trial = objective + kStallGain;
            return false;
          }
          return h_.climb(objective, budget, trial, climb_trace_);
        };
        v = check_.met(t_, obj_, m_step, e_step, project, &climb);
      } else {
        v = check_.met(t_, obj_, m_step, e_step, project);
      }
      if (failure_) return *failure_;
      if (v == StopCheck::Verdict::Converged) {
        run_.converged = true;
        run_.end = End::Converged;
        stale_ = true;
        break;
      }
      run_.going_on = check_.reason();
      if (t_ == o_.max_iter) {  // no iteration left for the trial or the step: the point stays
        check_.iterates().restore_current();
        stale_ = true;
        run_.end = End::MaxIter;
        break;
      }
      if (v == StopCheck::Verdict::Trial) {
        const double trial = check_.take_trial();
        const bool climbed = std::string_view(check_.reason()) == StopCheck::kClimbed;
        if (climbed && climb_trace_.size() > 1) {  // the climb's points before its last count one each
          for (std::size_t k = 0; k + 1 < climb_trace_.size() && t_ + 1 < o_.max_iter; ++k) {
            ++t_;
            run_.trace.push_back(climb_trace_[k]);
            objectives_.push_back(climb_trace_[k]);
            check_.mark_trial(t_);
            check_.track(t_, climb_trace_[k]);
          }
        }
        window_from_ = objectives_.size();  // the windows judge the progress from the trial on
        ++t_;
        record(trial, true);
        continue;
      }
      after_m_step = false;  // GoOn: the parameters are the M-step's, with the check's E-steps since
    } else {
      if (t_ == o_.max_iter) {
        run_.end = End::MaxIter;
        break;
      }
      if (o_.accelerate) {
        if (!crawl_ && check_.crawling(t_)) crawl_ = true;
        if (crawl_ && plain_ >= 3) {
          const bool taken = extrapolate();
          if (failure_) return *failure_;
          if (taken) continue;
        }
      }
      shift();
      check_.before_m_step();
      m_step();
      if (failure_) return *failure_;
    }
    if (plain_step_e(after_m_step) == Step::Fell) {
      run_.end = End::Fell;
      break;
    }
    if (failure_) return *failure_;
  }
  if (stale_ && o_.final_e_step) {
    e_step();
    if (failure_) return *failure_;
  }
  if (run_.end == End::MaxIter && crawl_) run_.going_on = StopCheck::kGainToCome;
  run_.n_iter = t_;
  run_.objective = obj_;
  return std::move(run_);
}

}  // namespace

Result<Summary> run_em(const Hooks& hooks, std::vector<ParamBlock> blocks, const Options& options) {
  Driver d(hooks, std::move(blocks), options);
  return d.go();
}

std::string with_going_on(const std::string& base, const Summary& run) {
  return run.going_on.empty() ? base : base + " (" + run.going_on + ")";
}

}  // namespace ortavel_core::em
