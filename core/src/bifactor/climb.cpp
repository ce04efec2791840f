#include "bifactor/climb.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

#include "lib/em_ascent.hpp"
#include "poly_kernels.hpp"

namespace ortavel_core::bifactor_grm::climb {

namespace {

// The stop check's horizon: a gain that does not shrink is summed over this many iterations at most.
constexpr double kHorizon = 1000.0;
// A gain ratio from which the EM crawls: its own last steps then tell too little of its rate.
constexpr double kCrawl = 0.9;
// Steps a climb takes before the decay of its gains judges it: its first steps are about the EM's, and
// its curvature pairs learn the slow direction over the next.
constexpr std::size_t kLearn = 5;

// The gains of the EM's last plain steps, the run broken by any point not reached by one.
class PlainSteps {
 public:
  void m_step() {
    from_ = last_;
    armed_ = true;
  }
  void project() { armed_ = false; }
  void e_step(double objective) {
    if (armed_) {
      if (!(from_ == end_)) n_ = 0;  // the step does not leave the last plain step's point
      gains_[n_ % kKept] = objective - from_;
      ++n_;
      end_ = objective;
    }
    armed_ = false;
    last_ = objective;
  }
  // The ratios of the last three plain gains (older, newer) where they end at the point of objective
  // `at` and the first two are positive, else NaN (too little to tell).
  std::array<double, 2> ratios(double at) const {
    if (n_ < kKept || !(end_ == at)) return {std::nan(""), std::nan("")};
    const double g0 = gains_[n_ % kKept], g1 = gains_[(n_ + 1) % kKept], g2 = gains_[(n_ + 2) % kKept];
    if (!(g0 > 0.0 && g1 > 0.0)) return {std::nan(""), std::nan("")};
    return {g1 / g0, g2 / g1};
  }
  double last_gain() const { return n_ > 0 ? gains_[(n_ - 1) % kKept] : 0.0; }

 private:
  static constexpr std::size_t kKept = 3;
  std::array<double, kKept> gains_{};
  std::size_t n_ = 0;
  double from_ = 0.0, last_ = 0.0, end_ = std::nan("");
  bool armed_ = false;
};

// What the EM still gains from the current point (its E-step the last run, its log-likelihood `at`).
double gain_to_come(const Parts& parts, std::size_t n, const PlainSteps& steps, double at) {
  std::vector<double> g(n), d(n);
  parts.gradient(g);
  d = g;
  parts.inverse_curvature(d);
  double next = 0.0;
  for (std::size_t i = 0; i < n; ++i) next += g[i] * d[i];
  const double most = 1.0 - 1.0 / kHorizon;
  double q = most;  // too little to tell: the slowest rate the horizon allows
  const auto [older, newer] = steps.ratios(at);
  const double last = steps.last_gain();
  if (older >= 0.0 && newer >= 0.0 && last > 0.0) {
    // A rate measured below kCrawl, its ratios steady (the newer above the older by less than a tenth of
    // its distance to 1), is the EM's; a crawl's last steps, or ratios still rising after a jump's fast
    // transients, tell too little of it.
    const double measured = std::max({older, newer, next / last});
    if (measured < kCrawl && newer - older <= 0.1 * (1.0 - newer)) q = measured;
  }
  return next / (1.0 - q);
}

// The climb from the current point (objective `objective`), at most `budget` steps; `ran_out_at` is
// set to the objective of its point where it ran out of them, NaN otherwise.
bool run(const std::vector<em::ParamBlock>& blocks, const Parts& parts, const em::Hooks& hooks,
         const PlainSteps& steps, double objective, std::size_t budget, double& trial, em::ClimbTrace& trace,
         double& ran_out_at) {
  std::vector<double> x = em::gather(blocks);
  const std::vector<double> start = x;
  const std::size_t n = x.size();
  trial = objective;
  // A climb that cannot gain what it must to be kept is not run: the point is where it settles.
  if (!(gain_to_come(parts, n, steps, objective) > em::kStallGain)) return false;
  std::vector<double> grad(n);  // at the last evaluation
  parts.gradient(grad);
  double last = objective, before = objective, gain_before = 0.0;
  double settles = std::numeric_limits<double>::infinity();  // where the decaying steps would take it
  std::size_t calls = 0;
  bool spent = false;
  auto value = [&](std::vector<double>& at) {
    em::scatter(blocks, at);
    hooks.project();
    at = em::gather(blocks);
    last = hooks.e_step();
    if (std::isfinite(last)) parts.gradient(grad);
    return last;
  };
  // Called at the start and after every accepted step (the last evaluation its point): once the steps'
  // gains (from the kLearn-th on) decay so that, carried on over that decay, they cannot lift the climb
  // above kStallGain, a nil gradient ends it. Nothing here depends on the steps left, so a climb cut
  // short by max_iter takes the steps the free one takes.
  auto gradient = [&](std::vector<double>& g, std::vector<double>&) {
    if (calls++ > 0) {
      const double gain = last - before;
      if (calls > kLearn && gain_before > 0.0 && gain >= 0.0 && gain < gain_before) {
        settles = last + gain * std::min(gain / (gain_before - gain), kHorizon);
        spent = settles - objective <= em::kStallGain;
      }
      gain_before = gain;
      before = last;
    }
    if (spent) {
      std::fill(g.begin(), g.end(), 0.0);
    } else {
      g = grad;
    }
  };
  em::AscentRule rule = em::polish_rule(budget);
  rule.undo_small = false;
  rule.inverse_curvature = parts.inverse_curvature;
  const em::AscentOutcome out = em::ascend(x, objective, rule, value, gradient);
  // A climb is taken where it gained more than evidence of a maximum allows (its point is nearer the
  // maximum, and the check goes on from it) or ran out of iterations still gaining (the run then ends
  // there as the free one passes there); else it is undone, the parameters the point's bit for bit, and
  // reports where it settles: where its steps decay to, or where it stopped.
  const bool ran_out = !spent && !out.settled && out.trace.size() >= budget;
  if (ran_out || out.value > objective + 0.1 * em::kStallGain) {
    em::scatter(blocks, x);
    if (!out.at_x) hooks.e_step();  // the last E-step that of the climb's point
    trial = out.value;
    trace = out.trace;
    ran_out_at = ran_out ? trial : std::nan("");
    return true;
  }
  em::scatter(blocks, start);
  trial = std::isfinite(settles) ? settles : out.value;
  return false;
}

}  // namespace

void inverse_curvature(poly::ItemObjectiveRef f, std::span<const double> x, std::span<double> v) {
  constexpr double kStep = 1e-5;  // the M-step's difference step
  const std::size_t n = x.size();
  std::vector<double> g(n), gp(n), probe(x.begin(), x.end()), h(n * n), d(v.begin(), v.end());
  f(x, g);
  for (std::size_t i = 0; i < n; ++i) {
    probe[i] = x[i] + kStep;
    f(probe, gp);
    probe[i] = x[i];
    for (std::size_t r = 0; r < n; ++r) h[r * n + i] = (gp[r] - g[r]) / kStep;
  }
  double h_max = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = r + 1; c < n; ++c) h[r * n + c] = h[c * n + r] = 0.5 * (h[r * n + c] + h[c * n + r]);
    h_max = std::max(h_max, h[r * n + r]);
  }
  const bool solved = poly::solve_small_inplace(h, d);
  double vd = 0.0;
  for (std::size_t i = 0; i < n; ++i) vd += v[i] * d[i];
  if (solved && vd > 0.0 && std::isfinite(vd)) {
    std::copy(d.begin(), d.end(), v.begin());
  } else {
    for (double& e : v) e = h_max > 0.0 && std::isfinite(h_max) ? e / h_max : 0.0;
  }
}

void install(em::Hooks& hooks, const std::vector<em::ParamBlock>& blocks, Parts parts, std::size_t max_iter) {
  auto steps = std::make_shared<PlainSteps>();
  auto ran_out_at = std::make_shared<double>(std::nan(""));
  hooks.e_step = [steps, e_step = std::move(hooks.e_step)] {
    const double objective = e_step();
    steps->e_step(objective);
    return objective;
  };
  if (hooks.e_step_after_m_step) {
    hooks.e_step_after_m_step = [steps, e_step = std::move(hooks.e_step_after_m_step)] {
      const double objective = e_step();
      steps->e_step(objective);
      return objective;
    };
  }
  hooks.m_step = [steps, m_step = std::move(hooks.m_step)] {
    steps->m_step();
    m_step();
  };
  hooks.project = [steps, project = std::move(hooks.project)] {
    steps->project();
    project();
  };
  auto shared = std::make_shared<Parts>(std::move(parts));
  // At max_iter the check can call no climb: the test is met there only where the climb would not run,
  // and never where a climb ran out of iterations, as at that iteration of a run with more of them.
  hooks.stop = [&blocks, steps, shared, ran_out_at, max_iter, stop = std::move(hooks.stop)](const em::StopInput& s) {
    if (!stop(s)) return false;
    if (s.t < max_iter) return true;
    if (s.objective == *ran_out_at) return false;
    return !(gain_to_come(*shared, em::gather(blocks).size(), *steps, s.objective) > em::kStallGain);
  };
  hooks.climb = [&blocks, steps, shared, ran_out_at, hooks](double objective, std::size_t budget, double& trial,
                                                            em::ClimbTrace& trace) {
    return run(blocks, *shared, hooks, *steps, objective, budget, trial, trace, *ran_out_at);
  };
}

Result<em::Summary> run_em(em::Hooks hooks, const std::vector<em::ParamBlock>& blocks, Parts parts,
                           std::size_t max_iter) {
  install(hooks, blocks, std::move(parts), max_iter);
  em::Options options;
  options.max_iter = max_iter;
  options.climb_at_stop_only = true;
  options.final_e_step = false;
  return em::run_em(hooks, blocks, options);
}

}  // namespace ortavel_core::bifactor_grm::climb
