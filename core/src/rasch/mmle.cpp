// 2PL marginal EM over the fixed 41-node rule.
#include "rasch/mmle.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "format.hpp"
#include "lib/interrupt.hpp"
#include "lib/rows.hpp"
#include "quadrature_tables.hpp"

namespace ortavel_core::mmle {

namespace {

const std::array<double, kNodes>& log_weight_table() {
  static const std::array<double, kNodes> table = [] {
    std::array<double, kNodes> t{};
    for (std::size_t k = 0; k < kNodes; ++k) t[k] = std::log(quadrature::tables::kWeights41[k]);
    return t;
  }();
  return table;
}

}  // namespace

std::span<const double> nodes41() { return {quadrature::tables::kNodes41, kNodes}; }
std::span<const double> log_weights41() { return log_weight_table(); }

double log_p(double z) { return z >= 0.0 ? -std::log1p(std::exp(-z)) : z - std::log1p(std::exp(z)); }
double log_q(double z) { return z > 0.0 ? -z - std::log1p(std::exp(-z)) : -std::log1p(std::exp(z)); }

namespace {

// The item's Q on its expected counts at (a, b), sum_k r_k ln P_k + (n_k - r_k) ln(1 - P_k) less the
// ridges, with its gradient and Hessian, from one exponential and one logarithm per node.
struct ItemPoint {
  double q = 0.0, ga = 0.0, gb = 0.0, haa = 0.0, hab = 0.0, hbb = 0.0;
};

ItemPoint item_point(double a, double b, std::span<const double> n_k, std::span<const double> r_k, double ridge_a,
                     double ridge_b) {
  const std::span<const double> x = nodes41();
  ItemPoint pt;
  pt.q = -0.5 * (ridge_a * a * a + ridge_b * b * b);
  pt.ga = -ridge_a * a;
  pt.gb = -ridge_b * b;
  pt.haa = -ridge_a;
  pt.hbb = -ridge_b;
  for (std::size_t k = 0; k < kNodes; ++k) {
    const double z = b + a * x[k];
    const double e = std::exp(-std::fabs(z)), l = std::log1p(e);
    const double lp = z >= 0.0 ? -l : z - l, lq = z >= 0.0 ? -z - l : -l;
    const double p = z >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
    pt.q += r_k[k] * lp + (n_k[k] - r_k[k]) * lq;
    const double en = p * n_k[k], w = (1.0 - p) * en, res = r_k[k] - en;
    pt.ga += x[k] * res;
    pt.gb += res;
    pt.haa -= x[k] * x[k] * w;
    pt.hbb -= w;
    pt.hab -= x[k] * w;
  }
  return pt;
}

}  // namespace

void newton_2pl_item(double& a, double& b, std::span<const double> n_k, std::span<const double> r_k,
                     double ridge_a, double ridge_b, std::size_t newton_iter, bool slope_free) {
  ItemPoint cur = item_point(a, b, n_k, r_k, ridge_a, ridge_b);
  for (std::size_t it = 0; it < newton_iter; ++it) {
    // A slope at its bound with the gradient outward stays there: the intercept alone moves.
    const bool intercept_only = !slope_free || (std::fabs(a) >= kSlopeBound && cur.ga * a > 0.0);
    double da = 0.0, db = 0.0;
    if (intercept_only) {
      if (!(std::fabs(cur.hbb) >= 1e-12)) return;
      db = cur.gb / cur.hbb;
    } else {
      const double det = cur.haa * cur.hbb - cur.hab * cur.hab;
      if (std::fabs(det) < 1e-12) return;
      da = (cur.hbb * cur.ga - cur.hab * cur.gb) / det;
      db = (cur.haa * cur.gb - cur.hab * cur.ga) / det;
    }
    if (std::fabs(da) + std::fabs(db) < 1e-8) {  // converged: a step this small moves Q by its rounding
      a = std::clamp(a - da, -kSlopeBound, kSlopeBound);
      b -= db;
      return;
    }
    // Q is concave, so the Newton step ascends; halved where it overshoots so that Q never falls.
    bool taken = false;
    for (int h = 0; h < 30 && !taken; ++h) {
      const double f = std::ldexp(1.0, -h);
      const double ta = std::clamp(a - f * da, -kSlopeBound, kSlopeBound), tb = b - f * db;
      const ItemPoint trial = item_point(ta, tb, n_k, r_k, ridge_a, ridge_b);
      if (trial.q >= cur.q) {
        a = ta;
        b = tb;
        cur = trial;
        taken = true;
      }
    }
    if (!taken) return;
  }
}

std::string run_reason(const em::Summary& run) {
  if (run.converged) return "tolerance";
  return run.end == em::End::Fell ? "loglik_decreased" : em::with_going_on("max_iter_reached", run);
}

double start_intercept(std::span<const double> y, std::span<const std::uint8_t> observed, std::size_t n_persons,
                       std::size_t n_items, std::size_t j) {
  double s = 0.0, n = 0.0;
  for (std::size_t i = 0; i < n_persons; ++i)
    if (observed[i * n_items + j] != 0) {
      s += y[i * n_items + j];
      n += 1.0;
    }
  if (!(n > 0.0)) return 0.0;
  const double p = std::clamp(s / n, 0.02, 0.98);
  return std::log(p / (1.0 - p));
}

Result<MmleResult> fit_mmle_2pl(std::span<const double> y, std::span<const std::uint8_t> observed, std::size_t n_persons,
                        std::size_t n_items, const MmleConfig& config) {
  const std::span<const double> x = nodes41();
  const std::span<const double> lw = log_weights41();
  MmleResult res;
  res.a.assign(n_items, 1.0);
  res.b.assign(n_items, 0.0);
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt();
    res.b[j] = start_intercept(y, observed, n_persons, n_items, j);
  }
  // Item-major tables (j * 41 + k) keep each person's accumulation contiguous.
  std::vector<double> lp(n_items * kNodes), lq(n_items * kNodes), post(n_persons * kNodes, 0.0);
  std::vector<double> nk(n_items * kNodes), rk(n_items * kNodes);
  std::vector<const double*> row_ptrs(n_items);
  std::vector<double*> dsts(2 * n_items);
  std::vector<double> blended(n_items * kNodes);          // rows of the responses other than 0 and 1
  std::vector<std::pair<double*, double>> scaled(n_items);  // their r rows and weights
  // The E-step at the parameters: posteriors, expected counts and the log-likelihood (`loglik`); returns
  // the objective the M-step maximises, the log-likelihood less the ridges.
  double loglik = 0.0;
  auto e_step = [&] {
    for (std::size_t j = 0; j < n_items; ++j)
      for (std::size_t k = 0; k < kNodes; ++k) {
        const double z = res.a[j] * x[k] + res.b[j];
        lp[j * kNodes + k] = log_p(z);
        lq[j * kNodes + k] = log_q(z);
      }
    std::fill(nk.begin(), nk.end(), 0.0);
    std::fill(rk.begin(), rk.end(), 0.0);
    // Persons in order on the calling thread. A response of 0 or 1 gathers its row, and a zero adds
    // nothing to r; any other value y adds y log P + (1 - y) log(1 - P) and y times the posterior to r.
    double total = 0.0;
    unsigned tick = 0;
    const unsigned period = interrupt_period(n_items * kNodes);
    for (std::size_t i = 0; i < n_persons; ++i) {
      check_interrupt_every(tick, period);
      double* l = post.data() + i * kNodes;
      std::copy(lw.begin(), lw.end(), l);
      std::size_t n_rows = 0, n_dsts = 0, n_scaled = 0;
      for (std::size_t j = 0; j < n_items; ++j) {
        const std::size_t cell = i * n_items + j;
        if (observed[cell] == 0) continue;
        const double v = y[cell];
        const double* p = lp.data() + j * kNodes;
        dsts[n_dsts++] = nk.data() + j * kNodes;
        if (v == 0.0) {
          row_ptrs[n_rows++] = lq.data() + j * kNodes;
        } else if (v == 1.0) {
          row_ptrs[n_rows++] = p;
          dsts[n_dsts++] = rk.data() + j * kNodes;
        } else {
          const double* q = lq.data() + j * kNodes;
          double* b = blended.data() + n_scaled * kNodes;
          for (std::size_t k = 0; k < kNodes; ++k) b[k] = v * p[k] + (1.0 - v) * q[k];
          row_ptrs[n_rows++] = b;
          scaled[n_scaled++] = {rk.data() + j * kNodes, v};
        }
      }
      rows::gather_add(l, row_ptrs.data(), n_rows, kNodes);
      total += rows::normalise_exp(l, kNodes);
      rows::scatter_add(dsts.data(), n_dsts, l, kNodes);
      for (std::size_t c = 0; c < n_scaled; ++c) rows::add_scaled(scaled[c].first, l, scaled[c].second, kNodes);
    }
    loglik = total;
    return total - 0.5 * (config.ridge_a * sum_sq(res.a) + config.ridge_b * sum_sq(res.b));
  };
  auto m_step = [&] {
    for (std::size_t j = 0; j < n_items; ++j)
      newton_2pl_item(res.a[j], res.b[j], {nk.data() + j * kNodes, kNodes}, {rk.data() + j * kNodes, kNodes},
                      config.ridge_a, config.ridge_b, config.newton_iter);
  };
  auto project = [&] {
    for (double& v : res.a) v = std::clamp(v, -kSlopeBound, kSlopeBound);
  };
  em::Hooks hooks;
  hooks.e_step = e_step;
  hooks.m_step = m_step;
  hooks.project = project;
  hooks.trace_value = [&](double) { return loglik; };
  hooks.stop = [&](const em::StopInput& st) { return std::fabs(st.value - st.previous_value) < config.tol; };
  em::Options options;
  options.max_iter = config.max_iter;
  // The posteriors of the theta scores are those of the parameters left.
  OV_TRY(em::Summary run, em::run_em(hooks, {{res.a, false}, {res.b, false}}, options));
  res.loglik_trace = std::move(run.trace);
  res.n_iter = run.n_iter;
  res.converged = run.converged;
  res.termination_reason = run_reason(run);
  // A slope held at its bound is not a maximum of the likelihood the trace reports, and is what runs off
  // where the likelihood fell.
  if (const std::size_t j = first_slope_at_bound(res.a); j < n_items) {
    res.converged = false;
    res.termination_reason = format("slope_at_bound (item {})", j);
  }
  res.theta.assign(n_persons, 0.0);
  for (std::size_t i = 0; i < n_persons; ++i) {
    double m = 0.0;
    for (std::size_t k = 0; k < kNodes; ++k) m += x[k] * post[i * kNodes + k];
    res.theta[i] = m;
  }
  if (n_items > 0) {
    std::size_t best = 0;
    for (std::size_t j = 0; j < n_items; ++j)
      if (std::fabs(res.a[j]) >= std::fabs(res.a[best])) best = j;
    if (res.a[best] < 0.0) {
      for (double& v : res.a) v = -v;
      for (double& v : res.theta) v = -v;
    }
  }
  return res;
}

}  // namespace ortavel_core::mmle
