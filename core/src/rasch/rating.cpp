// Rating scale and many-facet Rasch models: one EM engine over "pairs" (item x rater cells, one
// rater for the rating scale model) with damped Newton searches on every location and on the shared
// thresholds, and a final posterior-mean pass.
#include "rasch/rating.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/em_driver.hpp"
#include "lib/interrupt.hpp"
#include "poly_kernels.hpp"
#include "quadrature.hpp"

namespace ortavel_core::rsm {

namespace {

constexpr std::size_t kMaxCat = 64;
constexpr std::size_t kMaxIter = 100000;
constexpr std::size_t kCellCap = 60000000;
constexpr std::size_t kNewtonSteps = 25;
constexpr std::size_t kTrials = 24;
constexpr double kAcceptSlack = 1e-12;
constexpr double kStepTol = 1e-9;
constexpr double kFdStep = 1e-5;
constexpr double kHessRidge = 1e-8;

void fill_intercepts(std::span<const double> tau, double location, std::span<double> c) {
  c[0] = 0.0;
  for (std::size_t k = 1; k < c.size(); ++k) c[k] = c[k - 1] - location - tau[k - 1];
}

double clamp_start(double mean, double k_max) {
  const double p = mean / k_max;
  const double hi = std::clamp(1.0 - p, 0.02, 0.98);
  const double lo = std::clamp(p, 0.02, 0.98);
  return std::log(hi / lo);
}

// Shared engine. Pair u = i * R + j; its location is d_i + c_j.
class Engine {
 public:
  Engine(std::span<const std::size_t> y, std::optional<std::span<const std::uint8_t>> observed, std::size_t n,
         std::size_t j, std::size_t r, std::size_t c, quadrature::GaussHermiteRule rule, bool has_raters)
      : y_(y), obs_(observed), n_(n), j_(j), r_(r), c_(c), k_(c - 1), q_(rule.size()), pairs_(j * r),
        nodes_(rule.nodes), has_raters_(has_raters) {
    log_w_.resize(q_);
    for (std::size_t q = 0; q < q_; ++q) log_w_[q] = std::log(rule.weights[q]);
    scores_.resize(c_);
    for (std::size_t k = 0; k < c_; ++k) scores_[k] = static_cast<double>(k);
    icpt_.resize(c_);
    lp_.resize(c_);
    tables_.assign(pairs_ * q_ * c_, 0.0);
    counts_.assign(pairs_ * q_ * c_, 0.0);
    lambda_.resize(q_);
    loc_.resize(pairs_);
    pair_period_ = interrupt_period(q_ * c_ * 4);
    d_.assign(j_, 0.0);
    sev_.assign(r_, 0.0);
    tau_.assign(k_, 0.0);
  }

  bool observed(std::size_t cell) const { return !obs_ || (*obs_)[cell] != 0; }

  void start_values() {
    std::vector<double> sum(j_, 0.0), cnt(j_, 0.0);
    unsigned tick = 0;
    const unsigned period = interrupt_period(pairs_);
    for (std::size_t p = 0; p < n_; ++p)
      for (std::size_t u = 0; u < pairs_; ++u) {
        if (u == 0) check_interrupt_every(tick, period);
        const std::size_t cell = p * pairs_ + u;
        if (!observed(cell)) continue;
        sum[u / r_] += static_cast<double>(y_[cell]);
        cnt[u / r_] += 1.0;
      }
    for (std::size_t i = 0; i < j_; ++i)
      if (cnt[i] > 0.0) d_[i] = clamp_start(sum[i] / cnt[i], static_cast<double>(k_));
  }

  // Items and raters (flags, one per unit; empty: none) whose cells the mask already hides: their
  // locations are not searched and the severities are centred over the raters kept.
  void leave_out(std::vector<std::uint8_t> items, std::vector<std::uint8_t> raters) {
    item_out_ = std::move(items);
    rater_out_ = std::move(raters);
  }

  void set_locations() {
    for (std::size_t u = 0; u < pairs_; ++u) loc_[u] = d_[u / r_] + sev_[u % r_];
  }

  // ln P_k at every node for pair location `location`, written into out (Q*C, node-major).
  void logprobs_at(std::span<const double> tau, double location, double* out) {
    tick();
    fill_intercepts(tau, location, icpt_);
    for (std::size_t q = 0; q < q_; ++q)
      poly::gpcm_logprobs_into(scores_, icpt_, nodes_[q], std::span<double>(out + q * c_, c_));
  }

  void build_tables() {
    set_locations();
    for (std::size_t u = 0; u < pairs_; ++u) logprobs_at(tau_, loc_[u], tables_.data() + u * q_ * c_);
  }

  // One pass over the persons: returns the log-likelihood; fills counts when asked, theta when given.
  double person_pass(bool accumulate, std::vector<double>* theta) {
    if (accumulate) std::fill(counts_.begin(), counts_.end(), 0.0);
    double total = 0.0;
    unsigned tick = 0;
    const unsigned period = interrupt_period(pairs_ * (q_ + 1));
    for (std::size_t p = 0; p < n_; ++p) {
      check_interrupt_every(tick, period);
      std::copy(log_w_.begin(), log_w_.end(), lambda_.begin());
      std::size_t n_obs = 0;
      const std::size_t base = p * pairs_;
      for (std::size_t u = 0; u < pairs_; ++u) {
        if (!observed(base + u)) continue;
        ++n_obs;
        const double* t = tables_.data() + u * q_ * c_ + y_[base + u];
        for (std::size_t q = 0; q < q_; ++q) lambda_[q] += t[q * c_];
      }
      if (n_obs == 0) {
        if (theta) {
          double m = 0.0;
          for (std::size_t q = 0; q < q_; ++q) m += nodes_[q] * std::exp(log_w_[q]);
          (*theta)[p] = m;
        }
        continue;
      }
      double m = -std::numeric_limits<double>::infinity();
      for (double v : lambda_)
        if (v > m) m = v;
      double s = 0.0;
      for (std::size_t q = 0; q < q_; ++q) {
        lambda_[q] = std::exp(lambda_[q] - m);
        s += lambda_[q];
      }
      total += m + std::log(s);
      for (double& v : lambda_) v /= s;
      if (theta) {
        double mean = 0.0;
        for (std::size_t q = 0; q < q_; ++q) mean += nodes_[q] * lambda_[q];
        (*theta)[p] = mean;
      }
      if (accumulate)
        for (std::size_t u = 0; u < pairs_; ++u) {
          if (!observed(base + u)) continue;
          double* r = counts_.data() + u * q_ * c_ + y_[base + u];
          for (std::size_t q = 0; q < q_; ++q) r[q * c_] += lambda_[q];
        }
    }
    return total;
  }

  // Sum over nodes and categories of r * ln P for one pair at `location`.
  double pair_ell(std::span<const double> tau, std::size_t u, double location) {
    tick();
    fill_intercepts(tau, location, icpt_);
    const double* r = counts_.data() + u * q_ * c_;
    double ell = 0.0;
    for (std::size_t q = 0; q < q_; ++q) {
      poly::gpcm_logprobs_into(scores_, icpt_, nodes_[q], lp_);
      for (std::size_t k = 0; k < c_; ++k)
        if (r[q * c_ + k] != 0.0) ell += r[q * c_ + k] * lp_[k];
    }
    return ell;
  }

  // First (g) and second (h) derivative of the pair's expected log-likelihood in its location.
  void score_terms(std::size_t u, double location, double& g, double& h) {
    tick();
    fill_intercepts(tau_, location, icpt_);
    const double* r = counts_.data() + u * q_ * c_;
    for (std::size_t q = 0; q < q_; ++q) {
      double nq = 0.0;
      for (std::size_t k = 0; k < c_; ++k) nq += r[q * c_ + k];
      if (!(nq > 0.0)) continue;
      poly::gpcm_logprobs_into(scores_, icpt_, nodes_[q], lp_);
      double e1 = 0.0, e2 = 0.0, gs = 0.0;
      for (std::size_t k = 0; k < c_; ++k) {
        const double pk = std::exp(lp_[k]);
        const double kk = static_cast<double>(k);
        e1 += kk * pk;
        e2 += kk * kk * pk;
        gs += (r[q * c_ + k] - nq * pk) * kk;
      }
      g -= gs;
      h -= nq * (e2 - e1 * e1);
    }
  }

  // Newton on the location of item i of the rating scale model (pair i, the one rater's), the thresholds
  // fixed: the items' searches are independent.
  void item_search(std::size_t i) {
    double& x = d_[i];
    for (std::size_t step = 0; step < kNewtonSteps;) {
      double g = 0.0, h = 0.0;
      score_terms(i, x, g, h);
      if (!(h < 0.0)) break;
      const double delta = g / h;
      const double current = pair_ell(tau_, i, x);
      double s = 1.0;
      bool taken = false;
      for (std::size_t t = 0; t < kTrials; ++t, s *= 0.5) {
        const double trial = x - s * delta;
        if (pair_ell(tau_, i, trial) >= current - kAcceptSlack) {
          x = trial;
          taken = true;
          break;
        }
      }
      if (!taken) break;
      ++step;
      if (!(std::fabs(s * delta) >= kStepTol)) break;
    }
  }

  double total_ell(std::span<const double> tau) {
    double ell = 0.0;
    for (std::size_t u = 0; u < pairs_; ++u) ell += pair_ell(tau, u, loc_[u]);
    return ell;
  }

  // d total_ell / d tau_h, h = 1..K, into g.
  void tau_gradient(std::span<const double> tau, std::span<double> g) {
    std::fill(g.begin(), g.end(), 0.0);
    for (std::size_t u = 0; u < pairs_; ++u) {
      tick();
      fill_intercepts(tau, loc_[u], icpt_);
      const double* r = counts_.data() + u * q_ * c_;
      for (std::size_t q = 0; q < q_; ++q) {
        double nq = 0.0;
        for (std::size_t k = 0; k < c_; ++k) nq += r[q * c_ + k];
        if (!(nq > 0.0)) continue;
        poly::gpcm_logprobs_into(scores_, icpt_, nodes_[q], lp_);
        double cum = 0.0;
        for (std::size_t k = k_; k >= 1; --k) {
          cum += r[q * c_ + k] - nq * std::exp(lp_[k]);
          g[k - 1] -= cum;
        }
      }
    }
  }

  void threshold_search() {
    set_locations();
    std::vector<double> g(k_), gp(k_), trial(k_), shifted(k_), hm(k_ * k_);
    for (std::size_t step = 0; step < kNewtonSteps;) {
      tau_gradient(tau_, g);
      for (std::size_t col = 0; col < k_; ++col) {
        shifted = tau_;
        shifted[col] += kFdStep;
        tau_gradient(shifted, gp);
        for (std::size_t row = 0; row < k_; ++row) hm[row * k_ + col] = (gp[row] - g[row]) / kFdStep;
      }
      std::vector<std::vector<double>> a(k_, std::vector<double>(k_));
      for (std::size_t row = 0; row < k_; ++row)
        for (std::size_t col = 0; col < k_; ++col)
          a[row][col] = 0.5 * (hm[row * k_ + col] + hm[col * k_ + row]) - (row == col ? kHessRidge : 0.0);
      const std::vector<double> dir = poly::solve_small(std::move(a), g);
      const double current = total_ell(tau_);
      double s = 1.0;
      bool taken = false;
      for (std::size_t t = 0; t < kTrials; ++t, s *= 0.5) {
        for (std::size_t h = 0; h < k_; ++h) trial[h] = tau_[h] - s * dir[h];
        if (total_ell(trial) >= current - kAcceptSlack) {
          tau_ = trial;
          taken = true;
          break;
        }
      }
      if (!taken) return;
      ++step;
      double biggest = 0.0;
      for (std::size_t h = 0; h < k_; ++h) biggest = std::max(biggest, std::fabs(s * dir[h]));
      if (biggest < kStepTol) return;
    }
  }

  void centre() {
    const double mu = std::accumulate(tau_.begin(), tau_.end(), 0.0) / static_cast<double>(k_);
    for (double& t : tau_) t -= mu;
    for (double& d : d_) d += mu;
    if (has_raters_) {
      double sum = 0.0, kept = 0.0;
      for (std::size_t j = 0; j < r_; ++j)
        if (rater_out_.empty() || !rater_out_[j]) {
          sum += sev_[j];
          kept += 1.0;
        }
      const double nu = sum / kept;
      for (double& c : sev_) c -= nu;
      for (double& d : d_) d += nu;
    }
  }

  struct Outcome {
    std::vector<double> theta, trace;
    std::size_t n_iter = 0;
    bool converged = false;
  };

  // E-step at the current parameters: the log-likelihood, with the counts of the next M-step.
  double e_step() {
    build_tables();
    return person_pass(true, nullptr);
  }

  // Newton on every kept item difficulty and rater severity at once, the thresholds fixed, to the maximum
  // of the expected complete-data log-likelihood. A pair's location is d_i + c_j, so where few persons
  // link two blocks of the design, a shift of one block's items against its raters is nearly free:
  // searches of one location at a time crawl along it, a joint step takes it whole. The Hessian couples
  // items only through raters; the larger side, whose block is diagonal, is eliminated. A ridge of 1e-9
  // of the largest curvature fixes the free shift of items against raters (and of each block of a
  // disconnected design): the gradient has no part along it, so the step has none either.
  void location_newton() {
    // The side solved for, by the units kept (so that a fit with a unit left out runs as the fit without
    // it); the other side is eliminated.
    const auto kept = [](const std::vector<std::uint8_t>& out, std::size_t n) {
      return out.empty() ? n : static_cast<std::size_t>(std::count(out.begin(), out.end(), std::uint8_t{0}));
    };
    const bool raters_kept = kept(rater_out_, r_) <= kept(item_out_, j_);
    const std::size_t nk = raters_kept ? r_ : j_, ne = raters_kept ? j_ : r_;
    ge_.resize(ne);
    gk_.resize(nk);
    ae_.resize(ne);
    s_.resize(nk * nk);
    h_pair_.resize(pairs_);
    for (std::size_t step = 0; step < kNewtonSteps; ++step) {
      set_locations();
      std::fill(ge_.begin(), ge_.end(), 0.0);
      std::fill(gk_.begin(), gk_.end(), 0.0);
      std::fill(ae_.begin(), ae_.end(), 0.0);
      std::fill(s_.begin(), s_.end(), 0.0);
      double scale = 1.0;
      for (std::size_t u = 0; u < pairs_; ++u) {
        double g = 0.0, h = 0.0;
        score_terms(u, loc_[u], g, h);
        h_pair_[u] = h;
        const std::size_t e = raters_kept ? u / r_ : u % r_, k = raters_kept ? u % r_ : u / r_;
        ge_[e] += g;
        gk_[k] += g;
        ae_[e] -= h;
        s_[k * nk + k] -= h;
      }
      for (double a : ae_) scale = std::max(scale, a);
      for (std::size_t k = 0; k < nk; ++k) scale = std::max(scale, s_[k * nk + k]);
      const double ridge = 1e-9 * scale;
      for (double& a : ae_) a += ridge;
      for (std::size_t k = 0; k < nk; ++k) s_[k * nk + k] += ridge;
      // S = B - C' A^-1 C and its right side g_k - C' A^-1 g_e, C the pairs' -h.
      auto h_at = [&](std::size_t e, std::size_t k) { return raters_kept ? h_pair_[e * r_ + k] : h_pair_[k * r_ + e]; };
      for (std::size_t e = 0; e < ne; ++e) {
        check_interrupt();
        for (std::size_t k = 0; k < nk; ++k) {
          const double f = h_at(e, k) / ae_[e];
          if (f == 0.0) continue;
          gk_[k] += f * ge_[e];
          for (std::size_t l = 0; l < nk; ++l) s_[k * nk + l] -= f * h_at(e, l);
        }
      }
      if (!poly::solve_small_inplace(s_, gk_)) return;
      // The eliminated side: (g_e - sum_k C_ek dk) / a_e.
      for (std::size_t e = 0; e < ne; ++e) {
        double v = ge_[e];
        for (std::size_t k = 0; k < nk; ++k) v += h_at(e, k) * gk_[k];
        ge_[e] = v / ae_[e];
      }
      std::span<double> dk = raters_kept ? std::span<double>(sev_) : std::span<double>(d_);
      std::span<double> de = raters_kept ? std::span<double>(d_) : std::span<double>(sev_);
      const double current = total_ell(tau_);
      start_k_.assign(dk.begin(), dk.end());
      start_e_.assign(de.begin(), de.end());
      double s = 1.0, moved = 0.0;
      bool taken = false;
      for (std::size_t t = 0; t < kTrials && !taken; ++t, s *= 0.5) {
        moved = 0.0;
        for (std::size_t k = 0; k < nk; ++k) {
          dk[k] = start_k_[k] + s * gk_[k];
          moved = std::max(moved, std::fabs(s * gk_[k]));
        }
        for (std::size_t e = 0; e < ne; ++e) {
          de[e] = start_e_[e] + s * ge_[e];
          moved = std::max(moved, std::fabs(s * ge_[e]));
        }
        set_locations();
        taken = total_ell(tau_) >= current - kAcceptSlack;
      }
      if (!taken) {
        std::copy(start_k_.begin(), start_k_.end(), dk.begin());
        std::copy(start_e_.begin(), start_e_.end(), de.begin());
        return;
      }
      if (!(moved >= kStepTol)) return;
    }
  }

  void m_step() {
    if (has_raters_) {
      location_newton();
    } else {
      for (std::size_t i = 0; i < j_; ++i)
        if (item_out_.empty() || !item_out_[i]) item_search(i);
    }
    threshold_search();
    centre();
  }

  // The EM through the shared driver; tol is relative to |L| + 1. n_iter counts the points moved to, the
  // trace holding one entry more (the start's). An EM whose step no halving keeps from lowering the
  // likelihood ends at the point it left, not converged.
  Result<Outcome> run(std::size_t max_iter, double tol) {
    Outcome out;
    start_values();
    em::Hooks hooks;
    hooks.e_step = [&] { return e_step(); };
    hooks.m_step = [&] { m_step(); };
    // Every parameter is free; a trial between centred points is centred too, and centre() only removes
    // the rounding of the extrapolation.
    hooks.project = [&] { centre(); };
    hooks.stop = [&](const em::StopInput& s) {
      return std::fabs(s.value - s.previous_value) < tol * (std::fabs(s.previous_value) + 1.0);
    };
    em::Options options;
    options.max_iter = max_iter;
    options.final_e_step = false;  // the posterior-mean pass below reruns it
    OV_TRY(em::Summary summary, em::run_em(hooks, {{d_, false}, {sev_, false}, {tau_, false}}, options));
    out.trace = std::move(summary.trace);
    out.converged = summary.converged;
    out.n_iter = summary.n_iter;
    build_tables();
    out.theta.assign(n_, 0.0);
    person_pass(false, &out.theta);
    return out;
  }

  std::vector<double> d_, sev_, tau_;

 private:
  std::span<const std::size_t> y_;
  std::optional<std::span<const std::uint8_t>> obs_;
  std::size_t n_, j_, r_, c_, k_, q_, pairs_;
  std::span<const double> nodes_;
  bool has_raters_;
  std::vector<double> log_w_, scores_, icpt_, lp_, tables_, counts_, lambda_, loc_;
  // Scratch of location_newton.
  std::vector<double> ge_, gk_, ae_, s_, h_pair_, start_k_, start_e_;
  std::vector<std::uint8_t> item_out_, rater_out_;
  // Every pass over a pair's table (Q x C values) counts one tick; a check every pair_period_ of them.
  unsigned ticks_ = 0, pair_period_ = 1;
  void tick() { check_interrupt_every(ticks_, pair_period_); }
};

Status check_codes(std::span<const std::size_t> y, std::optional<std::span<const std::uint8_t>> observed,
                   std::size_t n_cat) {
  unsigned tick = 0;
  for (std::size_t cell = 0; cell < y.size(); ++cell) {
    check_interrupt_every(tick, interrupt_period(1));
    if ((!observed || (*observed)[cell] != 0) && y[cell] >= n_cat)
      return fail("response category out of range 0..n_cat-1");
  }
  return {};
}

// The first declared category that no counted response uses, if any. Stops at the first cell that
// completes the set; needs codes already checked against n_cat.
std::optional<std::size_t> first_unused_category(std::span<const std::size_t> y,
                                                 std::optional<std::span<const std::uint8_t>> observed,
                                                 std::size_t n_cat) {
  std::array<bool, kMaxCat> seen{};
  std::size_t n_seen = 0;
  unsigned tick = 0;
  for (std::size_t cell = 0; cell < y.size() && n_seen < n_cat; ++cell) {
    check_interrupt_every(tick, interrupt_period(1));
    if ((observed && (*observed)[cell] == 0) || seen[y[cell]]) continue;
    seen[y[cell]] = true;
    ++n_seen;
  }
  for (std::size_t k = 0; k < n_cat; ++k)
    if (!seen[k]) return k;
  return std::nullopt;
}

// Every declared category must be used by some counted response: the thresholds next to a category
// nobody uses are unidentified, and the likelihood is only approached as they run off to infinity.
Status check_categories_used(std::span<const std::size_t> y, std::optional<std::span<const std::uint8_t>> observed,
                             std::size_t n_cat) {
  if (const auto k = first_unused_category(y, observed, n_cat))
    return fail(format("category {} is never observed (unidentified threshold); every declared category must be "
                       "observed",
                       *k));
  return {};
}

// Items and raters whose every counted response is in the lowest (or the highest) category have no
// finite location: the likelihood only approaches its supremum as the location runs to +inf (or -inf),
// where their cells contribute ln 1. They are left out and the rest is fitted as if they were absent.
// Leaving a rater out can leave an item with only top (or bottom) ratings and the reverse, so the
// screen repeats until no unit is extreme.
struct Screen {
  std::vector<std::uint8_t> item_out, rater_out;      // flags; empty when nothing is left out
  std::vector<double> item_limit, rater_limit;        // -inf (all top) or +inf (all bottom) where left out
  std::vector<std::size_t> excluded_items, excluded_raters;  // ascending
  std::vector<std::uint8_t> mask;                     // the kept cells, once anything is left out
  bool any() const { return !excluded_items.empty() || !excluded_raters.empty(); }
};

std::string left_out_units(const Screen& s) {
  std::string out;
  auto add = [&](const char* kind, const std::vector<std::size_t>& units) {
    if (units.empty()) return;
    if (!out.empty()) out += " and ";
    out += kind;
    if (units.size() > 1) out += 's';
    out += " " + index_list(units);
  };
  add("item", s.excluded_items);
  add("rater", s.excluded_raters);
  return out;
}

constexpr const char* kLeftOutWhy = "each answered only in the lowest or only in the highest category";

// Cell p * J * R + i * R + j; with_raters false screens the items alone (the rating scale model).
Result<Screen> screen_extremes(std::span<const std::size_t> y, std::optional<std::span<const std::uint8_t>> observed,
                               std::size_t n, std::size_t n_items, std::size_t n_raters, std::size_t n_cat,
                               bool with_raters) {
  const std::size_t pairs = n_items * n_raters, top = n_cat - 1;
  const std::size_t units = n_items + n_raters;  // items first, then raters
  Screen s;
  // Per unit: left out, any cell kept, any code above the bottom, any code below the top.
  std::vector<std::uint8_t> out(units, 0), seen(units), above(units), below(units);
  std::vector<double> limit(units, 0.0);
  std::size_t items_left = n_items, raters_left = n_raters;
  unsigned tick = 0;
  const unsigned period = interrupt_period(pairs);
  for (;;) {
    std::fill(seen.begin(), seen.end(), 0);
    std::fill(above.begin(), above.end(), 0);
    std::fill(below.begin(), below.end(), 0);
    for (std::size_t p = 0; p < n; ++p) {
      check_interrupt_every(tick, period);
      for (std::size_t u = 0; u < pairs; ++u) {
        const std::size_t cell = p * pairs + u, i = u / n_raters, j = n_items + u % n_raters;
        if ((observed && (*observed)[cell] == 0) || out[i] || out[j]) continue;
        const std::size_t v = y[cell];
        seen[i] = seen[j] = 1;
        if (v > 0) above[i] = above[j] = 1;
        if (v < top) below[i] = below[j] = 1;
      }
    }
    bool changed = false;
    for (std::size_t k = 0; k < units; ++k) {
      if (out[k] || !seen[k] || (k >= n_items && !with_raters) || (above[k] && below[k])) continue;
      out[k] = 1;
      limit[k] = above[k] ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      (k < n_items ? s.excluded_items : s.excluded_raters).push_back(k < n_items ? k : k - n_items);
      --(k < n_items ? items_left : raters_left);
      changed = true;
    }
    if (!changed) break;
    std::sort(s.excluded_items.begin(), s.excluded_items.end());
    std::sort(s.excluded_raters.begin(), s.excluded_raters.end());
    if (items_left == 0 || raters_left == 0)
      return fail(format("no response is left to fit after leaving out {} ({})", left_out_units(s), kLeftOutWhy));
  }
  if (!s.any()) return s;
  for (std::size_t k = 0; k < units; ++k)
    if (!out[k] && !seen[k])
      return fail(format("{} {} has no responses left after leaving out {} ({})", k < n_items ? "item" : "rater",
                         k < n_items ? k : k - n_items, left_out_units(s), kLeftOutWhy));
  s.item_out.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n_items));
  s.item_limit.assign(limit.begin(), limit.begin() + static_cast<std::ptrdiff_t>(n_items));
  if (with_raters) {
    s.rater_out.assign(out.begin() + static_cast<std::ptrdiff_t>(n_items), out.end());
    s.rater_limit.assign(limit.begin() + static_cast<std::ptrdiff_t>(n_items), limit.end());
  }
  s.mask.resize(y.size());
  for (std::size_t cell = 0; cell < y.size(); ++cell) {
    check_interrupt_every(tick, interrupt_period(1));
    const std::size_t u = cell % pairs;
    s.mask[cell] = (!observed || (*observed)[cell] != 0) && !out[u / n_raters] && !out[n_items + u % n_raters];
  }
  return s;
}

// The categories must also be used by the cells kept. A unit left out holds only the lowest or the
// highest category in the cells it takes away, so only those two can be lost.
Status check_categories_kept(std::span<const std::size_t> y, const Screen& s, std::size_t n_cat) {
  if (!s.any()) return {};
  if (const auto k = first_unused_category(y, std::span<const std::uint8_t>(s.mask), n_cat))
    return fail(format("category {} is never observed outside the left-out {} ({}), so its threshold is "
                       "unidentified; every declared category must be observed in the responses kept",
                       *k, left_out_units(s), kLeftOutWhy));
  return {};
}

constexpr const char* kRsmTableOverflow = "node * item * category count-table size overflows usize";

Result<quadrature::GaussHermiteRule> rule_and_cap(std::size_t q_theta, std::size_t units, std::size_t n_cat,
                                                  const char* overflow_message) {
  OV_CHECK(quadrature::check_node_cap(q_theta, "q_theta"));
  const auto rule = quadrature::gh_rule(q_theta);
  if (!rule) return fail(format("unsupported q_theta {}", q_theta));
  OV_TRY(const std::size_t a, checked_mul_usize(units, rule->size(), overflow_message));
  OV_TRY(const std::size_t cells, checked_mul_usize(a, n_cat, overflow_message));
  if (cells > kCellCap) return fail(format("count table {} cells exceeds the cap {}", cells, kCellCap));
  return *rule;
}

}  // namespace

std::vector<double> rsm_logprobs(std::span<const double> thresholds, double theta, double location) {
  const std::size_t c = thresholds.size() + 1;
  std::vector<double> icpt(c), scores(c), out(c);
  for (std::size_t k = 0; k < c; ++k) scores[k] = static_cast<double>(k);
  fill_intercepts(thresholds, location, icpt);
  poly::gpcm_logprobs_into(scores, icpt, theta, out);
  return out;
}

Status check_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t n_persons,
                   std::size_t n_items, std::size_t n_cat, std::size_t q_theta, std::size_t max_iter, double tol) {
  if (n_cat < 2 || n_cat > kMaxCat) return fail(format("n_cat must be in 2..={}", kMaxCat));
  if (n_persons == 0 || n_items == 0) return fail("n_persons and n_items must be >= 1");
  if (max_iter < 1 || max_iter > kMaxIter) return fail(format("max_iter must be in 1..={}", kMaxIter));
  if (!std::isfinite(tol) || !(tol > 0.0)) return fail("tol must be finite and > 0");
  OV_TRY(const std::size_t n_cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (y_size != n_cells) return fail("y must have length n_persons * n_items");
  if (observed_size && *observed_size != y_size) return fail("observed must have length n_persons * n_items");
  OV_TRY([[maybe_unused]] const auto rule, rule_and_cap(q_theta, n_items, n_cat, kRsmTableOverflow));
  return {};
}

Result<RsmFit> fit_rsm(std::span<const std::size_t> y, std::optional<std::span<const std::uint8_t>> observed,
                       std::size_t n_persons, std::size_t n_items, std::size_t n_cat, std::size_t q_theta,
                       std::size_t max_iter, double tol) {
  OV_CHECK(check_sizes(y.size(), observed ? std::optional(observed->size()) : std::nullopt, n_persons, n_items, n_cat,
                       q_theta, max_iter, tol));
  OV_TRY(const auto rule, rule_and_cap(q_theta, n_items, n_cat, kRsmTableOverflow));
  OV_CHECK(check_codes(y, observed, n_cat));
  if (observed) {
    for (std::size_t i = 0; i < n_items; ++i) {
      check_interrupt();
      bool any = false;
      for (std::size_t p = 0; p < n_persons && !any; ++p) any = (*observed)[p * n_items + i] != 0;
      if (!any) return fail(format("item {} has no observed responses", i));
    }
  }
  OV_CHECK(check_categories_used(y, observed, n_cat));
  OV_TRY(Screen screen, screen_extremes(y, observed, n_persons, n_items, 1, n_cat, false));
  OV_CHECK(check_categories_kept(y, screen, n_cat));

  Engine engine(y, screen.any() ? std::optional(std::span<const std::uint8_t>(screen.mask)) : observed, n_persons,
                n_items, 1, n_cat, rule, false);
  engine.leave_out(std::move(screen.item_out), {});
  OV_TRY(auto out, engine.run(max_iter, tol));
  RsmFit fit;
  for (std::size_t i : screen.excluded_items) engine.d_[i] = screen.item_limit[i];
  fit.item_location = std::move(engine.d_);
  fit.thresholds = std::move(engine.tau_);
  fit.theta = std::move(out.theta);
  fit.loglik_trace = std::move(out.trace);
  fit.n_iter = out.n_iter;
  fit.converged = out.converged;
  fit.n_parameters = n_items - screen.excluded_items.size() + n_cat - 2;
  fit.excluded_items = std::move(screen.excluded_items);
  return fit;
}

}  // namespace ortavel_core::rsm

namespace ortavel_core::facets {

namespace {

constexpr const char* kFacetsTableOverflow = "pair * node * category table size overflows usize";

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

void unite(std::vector<std::size_t>& parent, std::size_t a, std::size_t b) {
  a = find_root(parent, a);
  b = find_root(parent, b);
  if (a != b) parent[b] = a;
}

}  // namespace

bool design_connected(std::size_t n_persons, std::size_t n_items, std::size_t n_raters,
                      std::optional<std::span<const std::uint8_t>> observed) {
  const std::size_t nodes = n_items + n_raters;
  std::vector<std::size_t> parent(nodes);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  const std::size_t pairs = n_items * n_raters;
  unsigned tick = 0;
  const unsigned period = interrupt_period(pairs);
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, period);
    bool have_anchor = false;
    std::size_t anchor = 0;
    for (std::size_t u = 0; u < pairs; ++u) {
      if (observed && (*observed)[p * pairs + u] == 0) continue;
      const std::size_t item = u / n_raters, rater = u % n_raters;
      if (!have_anchor) {
        anchor = item;
        have_anchor = true;
      }
      unite(parent, anchor, item);
      unite(parent, anchor, n_items + rater);
    }
  }
  const std::size_t root = find_root(parent, 0);
  for (std::size_t k = 1; k < nodes; ++k)
    if (find_root(parent, k) != root) return false;
  return true;
}

Status check_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t n_persons,
                   std::size_t n_items, std::size_t n_raters, std::size_t n_cat, std::size_t q_theta,
                   std::size_t max_iter, double tol) {
  if (n_cat < 2 || n_cat > rsm::kMaxCat) return fail(format("n_cat must be in 2..={}", rsm::kMaxCat));
  if (n_persons == 0 || n_items == 0 || n_raters == 0) return fail("n_persons, n_items and n_raters must be >= 1");
  if (max_iter < 1 || max_iter > rsm::kMaxIter) return fail(format("max_iter must be in 1..={}", rsm::kMaxIter));
  if (!std::isfinite(tol) || !(tol > 0.0)) return fail("tol must be finite and > 0");
  OV_TRY(const std::size_t pairs, checked_mul_usize(n_items, n_raters, "n_items * n_raters overflows usize"));
  OV_TRY(const std::size_t n_cells, checked_mul_usize(n_persons, pairs, "n_persons * n_items * n_raters overflows"));
  if (y_size != n_cells) return fail("y must have length n_persons * n_items * n_raters");
  if (observed_size && *observed_size != y_size)
    return fail("observed must have length n_persons * n_items * n_raters");
  OV_TRY([[maybe_unused]] const auto rule, rsm::rule_and_cap(q_theta, pairs, n_cat, kFacetsTableOverflow));
  return {};
}

Result<FacetsFit> fit_facets(std::span<const std::size_t> y, std::optional<std::span<const std::uint8_t>> observed,
                             std::size_t n_persons, std::size_t n_items, std::size_t n_raters, std::size_t n_cat,
                             std::size_t q_theta, std::size_t max_iter, double tol) {
  OV_CHECK(check_sizes(y.size(), observed ? std::optional(observed->size()) : std::nullopt, n_persons, n_items,
                       n_raters, n_cat, q_theta, max_iter, tol));
  const std::size_t pairs = n_items * n_raters, n_cells = y.size();
  OV_TRY(const auto rule, rsm::rule_and_cap(q_theta, pairs, n_cat, kFacetsTableOverflow));
  OV_CHECK(rsm::check_codes(y, observed, n_cat));
  if (observed) {
    std::vector<std::uint8_t> item_seen(n_items, 0), rater_seen(n_raters, 0);
    unsigned tick = 0;
    for (std::size_t cell = 0; cell < n_cells; ++cell) {
      check_interrupt_every(tick, interrupt_period(1));
      if ((*observed)[cell] != 0) {
        const std::size_t u = cell % pairs;
        item_seen[u / n_raters] = 1;
        rater_seen[u % n_raters] = 1;
      }
    }
    for (std::size_t i = 0; i < n_items; ++i)
      if (!item_seen[i]) return fail(format("item {} has no observed responses", i));
    for (std::size_t j = 0; j < n_raters; ++j)
      if (!rater_seen[j]) return fail(format("rater {} has no observed responses", j));
  }
  OV_CHECK(rsm::check_categories_used(y, observed, n_cat));
  OV_TRY(rsm::Screen screen, rsm::screen_extremes(y, observed, n_persons, n_items, n_raters, n_cat, true));
  OV_CHECK(rsm::check_categories_kept(y, screen, n_cat));

  const bool connected = design_connected(n_persons, n_items, n_raters, observed);
  rsm::Engine engine(y, screen.any() ? std::optional(std::span<const std::uint8_t>(screen.mask)) : observed,
                     n_persons, n_items, n_raters, n_cat, rule, true);
  engine.leave_out(std::move(screen.item_out), std::move(screen.rater_out));
  OV_TRY(auto out, engine.run(max_iter, tol));
  for (std::size_t i : screen.excluded_items) engine.d_[i] = screen.item_limit[i];
  for (std::size_t j : screen.excluded_raters) engine.sev_[j] = screen.rater_limit[j];
  FacetsFit fit;
  fit.item_difficulty = std::move(engine.d_);
  fit.rater_severity = std::move(engine.sev_);
  fit.thresholds = std::move(engine.tau_);
  fit.theta = std::move(out.theta);
  fit.loglik_trace = std::move(out.trace);
  fit.n_iter = out.n_iter;
  fit.converged = out.converged;
  fit.connected = connected;
  fit.n_parameters = n_items - screen.excluded_items.size() + n_raters - screen.excluded_raters.size() + n_cat - 3;
  fit.excluded_items = std::move(screen.excluded_items);
  fit.excluded_raters = std::move(screen.excluded_raters);
  return fit;
}

}  // namespace ortavel_core::facets
