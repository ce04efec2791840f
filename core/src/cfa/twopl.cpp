/*
 * Fits item slopes and intercepts by marginal EM over trait nodes, optionally together with the
 * trait correlations. fit_2pl checks the input, builds the nodes and gives em::run_em a set of
 * hooks that share the parameters, the mapped nodes and the expected counts by reference. An
 * E-step fills log-probability tables from the parameters and turns them into counts per item and
 * node; the M-step then solves each item by damped Newton steps and may move the correlations. The
 * mapped nodes must fit the correlations before a table is filled, so the E-step maps them first.
 * Bound checks, scoring and sign reflection follow the run, in that order.
 */
#include "cfa/twopl.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "cfa/corr.hpp"
#include "cfa/estep.hpp"
#include "cfa/pattern.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/em_driver.hpp"
#include "lib/interrupt.hpp"
#include "poly_kernels.hpp"
#include "quadrature.hpp"

namespace ortavel_core::twopl {

namespace {

constexpr std::size_t kMaxIter = 100000;
constexpr std::size_t kNodeCap = 200000;
// Counts nodes times items; each table holds twice as many doubles, one row per answer.
constexpr std::size_t kCellCap = 60000000;
constexpr std::size_t kMaxGhDims = 3;
constexpr std::size_t kMaxRandomDims = 6;
constexpr double kLoadingBound = 10.0;
constexpr std::size_t kSecondTableCap = std::size_t{1} << 24;  // table values held twice at most

using FreeDims = std::vector<std::vector<std::size_t>>;

// Each branch passes exp a non-positive argument, so it cannot overflow: eta = -800 gives 0 / 1 =
// 0, where exp(800) would be infinite.
double sigmoid(double eta) {
  if (eta >= 0.0) return 1.0 / (1.0 + std::exp(-eta));
  const double e = std::exp(eta);
  return e / (1.0 + e);
}

// Writes the bound itself, so later tests with >= kLoadingBound recognise a held slope exactly.
double clamp_loading(double v) {
  if (v < -kLoadingBound) return -kLoadingBound;
  if (v > kLoadingBound) return kLoadingBound;
  return v;
}

double clamp_corr(double v) {
  if (v < -0.999) return -0.999;
  if (v > 0.999) return 0.999;
  return v;
}

// Inputs that stay fixed during a fit.
struct Data {
  // Cells run person by person: item j of person i is at i * n_items + j. The struct holds views
  // and a reference, so the caller's arrays and the free-dimension lists must outlive it.
  std::span<const double> y;
  std::span<const bool> observed;
  std::size_t n_persons, n_items, n_dims;
  const FreeDims& free;
};

// The E-step of one fit and the tables its passes fill and use up. Table rows 2j (y = 0) and 2j + 1
// (y = 1) of every item; counts in the same rows: 2j every observed cell, 2j + 1 those with y = 1.
// `other`, when not empty, lets the correlation step sweep over two tables at once.
struct EStepState {
  cfa::EStep estep;
  std::vector<double> tables, other;
};

EStepState make_estep_state(const Data& d, std::span<const double> log_weights, bool two_tables = false) {
  const std::size_t Q = log_weights.size();
  // Category 2 stands for a missing cell. The mask is tested first, so y may hold anything where
  // nothing was observed.
  auto category = [&](std::size_t cell) -> std::size_t {
    if (!d.observed[cell]) return 2;
    return d.y[cell] == 1.0 ? 1 : 0;
  };
  const std::size_t cells = 2 * d.n_items * Q;
  // `other` stays empty when it was not asked for or would exceed the cap; correlation_step reads
  // that as the signal to sweep twice over one table.
  return {cfa::EStep({d.n_persons, d.n_items, 2, Q, cfa::CountLayout::TotalAndPositive},
                     cfa::CellRows::build(d.n_persons, d.n_items, 2, category), log_weights),
          std::vector<double>(cells), std::vector<double>(two_tables && cells <= kSecondTableCap ? cells : 0)};
}

// Fills the table rows of the items on `nodes`, for the nodes of the range it is given: lp1 and lp0
// of every item and node.
auto table_fill(const Data& d, std::span<const double> loading, std::span<const double> intercept,
                std::span<const double> nodes, std::size_t Q, std::vector<double>& tables) {
  // The closure keeps pointers and views, not copies: parameters are read when it runs, and
  // neither they nor the table may be reallocated before then. Calls on disjoint node ranges write
  // disjoint columns. Q is the row stride, whatever range is given.
  return [&d, loading, intercept, nodes, Q, out = tables.data()](std::size_t g0, std::size_t g1) {
    const std::size_t D = d.n_dims;
    for (std::size_t j = 0; j < d.n_items; ++j) {
      const std::vector<std::size_t>& F = d.free[j];
      const double* a = loading.data() + j * D;
      double* lp0 = out + 2 * j * Q;
      double* lp1 = lp0 + Q;
      for (std::size_t g = g0; g < g1; ++g) {
        const double* th = nodes.data() + g * D;
        double s = 0.0;
        // Only free dimensions enter the sum, so a loading at a fixed position has no effect on
        // the table.
        for (std::size_t dd : F) s += a[dd] * th[dd];
        poly::log_sigmoid_pair(intercept[j] + s, lp1[g], lp0[g]);
      }
    }
  };
}

// Penalised expected complete-data log-likelihood of one item at x = (a_1..a_k, b), over the nodes
// that carry weight. u holds the item's node coordinates (Q x k), cnt/rsp its expected counts.
struct ItemProblem {
  std::span<const double> u, cnt, rsp;
  std::vector<std::size_t> active;  // nodes with a non-zero count, in order
  std::size_t k;
  double ridge_a, ridge_b;

  double objective(const double* x) const {
    const double b = x[k];
    double f = 0.0;
    for (std::size_t g : active) {
      const double* ug = u.data() + g * k;
      double s = 0.0;
      for (std::size_t m = 0; m < k; ++m) s += x[m] * ug[m];
      double one, zero;
      poly::log_sigmoid_pair(b + s, one, zero);
      // cnt - rsp is the expected number of zeros: with cnt = 10 and rsp = 4 the node adds 4 log
      // P(1) + 6 log P(0).
      f += rsp[g] * one + (cnt[g] - rsp[g]) * zero;
    }
    double sa = 0.0;
    for (std::size_t m = 0; m < k; ++m) sa += x[m] * x[m];
    return f - 0.5 * (ridge_b * b * b + ridge_a * sa);
  }
};

// Buffers reused from item to item within one work unit. They are overwritten by each call, so two
// threads must not share one.
struct MStepScratch {
  std::vector<double> u, x, grad, hess, step, cand;
  std::vector<std::size_t> active;
};

// Maximises ItemProblem by Newton steps with step halving, starting from the item's current
// values. It only reads the sums and writes only row j and intercept j, which lets different items
// run at the same time.
void item_m_step(const Data& d, std::size_t j, std::span<const double> nodes, std::size_t Q,
                 const cfa::EStepSums& sums, std::vector<double>& loading, std::vector<double>& intercept,
                 const TwoPlConfig& cfg, MStepScratch& sc) {
  const std::size_t D = d.n_dims;
  const std::vector<std::size_t>& F = d.free[j];
  const std::size_t k = F.size(), n = k + 1;
  sc.u.resize(Q * k);
  sc.active.clear();
  const double* cnt = sums.row(2 * j);
  const double* rsp = sums.row(2 * j + 1);
  for (std::size_t g = 0; g < Q; ++g) {
    // Gathers the coordinates of the item's free traits side by side, so the loops below need no
    // lookup through F.
    for (std::size_t m = 0; m < k; ++m) sc.u[g * k + m] = nodes[g * D + F[m]];
    if (cnt[g] != 0.0) sc.active.push_back(g);
  }
  // The active list is moved in here and moved back at the end to keep its capacity for the next
  // item. u, cnt and rsp are views, so sc.u and the sums must not change while prob is in use.
  ItemProblem prob{sc.u, {cnt, Q}, {rsp, Q}, std::move(sc.active), k, cfg.ridge_a, cfg.ridge_b};

  std::vector<double>& x = sc.x;
  x.resize(n);
  for (std::size_t m = 0; m < k; ++m) x[m] = loading[j * D + F[m]];
  x[k] = intercept[j];
  sc.grad.resize(n);
  sc.hess.resize(n * n);
  sc.cand.resize(n);

  double f0 = prob.objective(x.data());
  for (std::size_t it = 0; it < cfg.newton_iter; ++it) {
    std::fill(sc.grad.begin(), sc.grad.end(), 0.0);
    std::fill(sc.hess.begin(), sc.hess.end(), 0.0);
    for (std::size_t g : prob.active) {
      const double* ug = prob.u.data() + g * k;
      double s = 0.0;
      for (std::size_t m = 0; m < k; ++m) s += x[m] * ug[m];
      const double p = sigmoid(x[k] + s);
      const double res = rsp[g] - cnt[g] * p;
      // hess collects the negative Hessian, so solving against the gradient gives an uphill step.
      // For an intercept alone with cnt = 10, rsp = 7 and p = 0.5, res = 2 and w = 2.5, a step of
      // 0.8 before the ridge.
      const double w = cnt[g] * p * (1.0 - p);
      for (std::size_t m = 0; m < n; ++m) {
        const double um = m < k ? ug[m] : 1.0;
        sc.grad[m] += res * um;
        for (std::size_t l = 0; l < n; ++l) sc.hess[m * n + l] += w * um * (l < k ? ug[l] : 1.0);
      }
    }
    // These are the derivatives of the penalty in objective and must change along with it. The
    // positive ridges also keep the matrix positive definite when the nodes alone do not determine
    // every slope.
    for (std::size_t m = 0; m < k; ++m) {
      sc.grad[m] -= cfg.ridge_a * x[m];
      sc.hess[m * n + m] += cfg.ridge_a;
    }
    sc.grad[k] -= cfg.ridge_b * x[k];
    sc.hess[k * n + k] += cfg.ridge_b;
    sc.step = sc.grad;
    // step goes in as the gradient and comes out as the Newton step. hess is rebuilt from zero in
    // the next iteration, so it may be used up here.
    poly::solve_small_inplace(sc.hess, sc.step);

    bool accepted = false;
    double s = 1.0;
    for (int trial = 0; trial < 20; ++trial, s *= 0.5) {
      // Slopes are clamped before the objective is evaluated, so the accepted value belongs to the
      // point that is stored. The intercept has no bound.
      for (std::size_t m = 0; m < k; ++m) sc.cand[m] = clamp_loading(x[m] + s * sc.step[m]);
      sc.cand[k] = x[k] + s * sc.step[k];
      const double f = prob.objective(sc.cand.data());
      // The small slack accepts a step that is flat up to rounding. If all 20 lengths, from 1 down
      // to 2^-19, are refused, x keeps its last accepted value.
      if (f >= f0 - 1e-12) {
        f0 = f;  // the objective at the new x
        accepted = true;
        break;
      }
    }
    if (!accepted) break;
    double change = 0.0;
    // Measures the move after clamping, so a slope pinned at its bound adds nothing and cannot
    // keep the loop going.
    for (std::size_t m = 0; m < n; ++m) change += std::fabs(sc.cand[m] - x[m]);
    x = sc.cand;
    if (change < 1e-9) break;
  }
  for (std::size_t m = 0; m < k; ++m) loading[j * D + F[m]] = x[m];
  intercept[j] = x[k];
  sc.active = std::move(prob.active);
}

// The first item with a free loading held at its bound while the penalised objective still rises past
// it (its gradient at the posteriors of the E-step at the parameters pointing out of the box): no maximum.
std::optional<std::size_t> loading_held(const Data& d, std::span<const double> nodes, std::size_t Q,
                                        const cfa::EStepSums& sums, std::span<const double> loading,
                                        std::span<const double> intercept, double ridge_a) {
  const std::size_t D = d.n_dims;
  for (std::size_t j = 0; j < d.free.size(); ++j) {
    const std::vector<std::size_t>& F = d.free[j];
    for (std::size_t m = 0; m < F.size(); ++m) {
      const double a = loading[j * D + F[m]];
      if (std::fabs(a) < kLoadingBound) continue;
      const double* cnt = sums.row(2 * j);
      const double* rsp = sums.row(2 * j + 1);
      // The same slope gradient as in item_m_step, at the full parameters. It describes the
      // penalised likelihood only if sums come from an E-step at these very parameters.
      double grad = -ridge_a * a;
      for (std::size_t g = 0; g < Q; ++g) {
        if (cnt[g] == 0.0) continue;
        double eta = intercept[j];
        for (std::size_t l = 0; l < F.size(); ++l) eta += loading[j * D + F[l]] * nodes[g * D + F[l]];
        grad += (rsp[g] - cnt[g] * sigmoid(eta)) * nodes[g * D + F[m]];
      }
      // The product is positive when the gradient points outward: a = 10 with gradient 0.3 is
      // held, while a = -10 with gradient 0.3 is being pulled back inside and passes.
      if (grad * a > 0.0) return j;
    }
  }
  return std::nullopt;
}

// The posterior second moments of the traits per person, from the E-step's node weights W.
std::vector<double> posterior_moments(std::span<const double> theta, const double* W, std::size_t Q, std::size_t D,
                                      std::size_t n_persons) {
  const double n = static_cast<double>(n_persons);
  std::vector<double> M(D * D, 0.0);
  for (std::size_t g = 0; g < Q; ++g) {
    // Dividing by the number of persons makes M an average over persons, so the size of the
    // correlation gradient does not grow with the sample.
    const double wg = W[g] / n;
    const double* th = theta.data() + g * D;
    for (std::size_t k = 0; k < D; ++k)
      for (std::size_t l = 0; l < D; ++l) M[k * D + l] += wg * th[k] * th[l];
  }
  return M;
}

// The first trait pair whose correlation is held at its clamp while the latent normal Q function at the
// posteriors of the E-step at the parameters still rises past it (the direction the correlation step
// would take it): no maximum.
std::optional<std::pair<std::size_t, std::size_t>> correlation_held(std::span<const double> r,
                                                                    std::span<const double> theta, const double* W,
                                                                    std::size_t Q, std::size_t D,
                                                                    std::size_t n_persons) {
  const auto G = sigma_grad(build_corr(r, D), posterior_moments(theta, W, Q, D, n_persons), D);
  // Without a gradient there is no evidence of a held pair, so none is reported.
  if (!G) return std::nullopt;
  std::size_t p = 0;
  // p walks the upper triangle row by row; for three traits r holds the pairs (0,1), (0,2), (1,2).
  for (std::size_t k = 0; k < D; ++k)
    for (std::size_t l = k + 1; l < D; ++l, ++p)
      if (std::fabs(r[p]) >= 0.999 && (*G)[p] * r[p] > 0.0) return std::pair{k, l};
  return std::nullopt;
}

// ECM step on the trait correlations: gradient ascent on the latent normal Q function from the
// posterior second moments, then a backtracked move accepted only when the observed-data
// log-likelihood does not fall. The first trial is a full E-step into `next`; true when it was
// accepted, and then `next` holds the next iteration's E-step.
bool correlation_step(const Data& d, EStepState& pass, std::span<const double> loading,
                      std::span<const double> intercept, std::span<const double> z, std::size_t Q,
                      std::vector<double>& theta, const double* W, std::vector<double>& r, std::size_t newton_iter,
                      std::vector<double>& theta_try, cfa::EStepSums& next) {
  const std::size_t D = d.n_dims;
  // M stays fixed through the whole ascent below, so those steps cost no pass over the persons.
  // The data are consulted only afterwards, when the resulting move is tested.
  const std::vector<double> M = posterior_moments(theta, W, Q, D, d.n_persons);
  const std::vector<double> r_old = r;
  std::vector<double> rho = r_old, cand(rho.size());
  for (std::size_t step = 0; step < newton_iter; ++step) {
    const std::vector<double> C = build_corr(rho, D);
    const auto G = sigma_grad(C, M, D);
    const auto q0 = sigma_qprior(C, M, D);
    if (!G || !q0) break;
    double norm2 = 0.0;
    for (double v : *G) norm2 += v * v;
    // The gradient is empty when there is a single trait and so no pair; the function then returns
    // false with nothing changed.
    if (G->empty() || std::sqrt(norm2) < 1e-10) break;
    bool accepted = false;
    double s = 1.0;
    for (int trial = 0; trial < 40; ++trial, s *= 0.5) {
      for (std::size_t p = 0; p < rho.size(); ++p) cand[p] = clamp_corr(rho[p] + s * (*G)[p]);
      // A candidate for which no Q value can be computed is refused like one that lowers it, and
      // the step is halved.
      const auto q1 = sigma_qprior(build_corr(cand, D), M, D);
      if (q1 && *q1 >= *q0 - 1e-12) {
        accepted = true;
        break;
      }
    }
    if (!accepted) break;
    rho = cand;
  }
  if (rho == r_old) return false;  // the full-length trial would reproduce the current state exactly

  // The current state's likelihood and the full-length trial, the one normally accepted and then the
  // next E-step, share one sweep over the persons when a second table fits; shorter trials only test.
  std::vector<double> r_try(rho.size());
  auto map_trial = [&](double lambda) {
    // Moves along the line from the old correlations to the target: from 0.2 to 0.6, lambda = 0.5
    // tries 0.4. r_try and theta_try are written together and belong together.
    for (std::size_t p = 0; p < rho.size(); ++p) r_try[p] = r_old[p] + lambda * (rho[p] - r_old[p]);
    return map_corr_nodes(r_try, z, D, theta_try);
  };
  auto trial_fill = [&] { return table_fill(d, loading, intercept, theta_try, Q, pass.tables); };
  const bool first_maps = map_trial(1.0);
  double before = 0.0, l_first = 0.0;
  if (first_maps && !pass.other.empty()) {
    // The trial fills pass.tables and its counts go to `next`; the current state fills pass.other
    // and yields only `before`.
    l_first = pass.estep.counts_and_loglik(pass.tables, trial_fill(), next, pass.other,
                                           table_fill(d, loading, intercept, theta, Q, pass.other), before);
  } else {
    // Both sweeps use the same table, so the current state's likelihood must be finished before
    // the trial refills it.
    before = pass.estep.loglik(pass.tables, table_fill(d, loading, intercept, theta, Q, pass.tables));
    if (first_maps) l_first = pass.estep.counts(pass.tables, trial_fill(), next);
  }
  double lambda = 1.0;
  for (int trial = 0; trial < 20; ++trial, lambda *= 0.5) {
    // The first trial is already mapped and evaluated. Later ones overwrite theta_try, and one
    // that cannot be mapped is skipped while lambda still halves.
    if (trial == 0 ? !first_maps : !map_trial(lambda)) continue;
    const double l_try = trial == 0 ? l_first : pass.estep.loglik(pass.tables, trial_fill());
    if (l_try >= before - 1e-10) {
      r = r_try;
      // The swap keeps theta in step with the new r without mapping again; the old nodes become
      // scratch space.
      theta.swap(theta_try);
      // After a shorter trial `next` still holds the counts of the refused full-length one, or
      // none at all, so the caller must run a fresh E-step.
      return trial == 0;
    }
  }
  // With every trial refused, r and theta are as they were on entry.
  return false;
}

}  // namespace

Result<std::size_t> check_sizes(std::size_t y_size, std::size_t observed_size, std::size_t pattern_size,
                                std::size_t n_persons, std::size_t n_items, std::size_t n_dims,
                                const TwoPlConfig& config) {
  if (n_persons == 0 || n_items == 0) return fail("n_persons and n_items must be >= 1");
  if (config.max_iter < 1 || config.max_iter > kMaxIter) return fail(format("max_iter must be in 1..={}", kMaxIter));
  if (!std::isfinite(config.tol) || !(config.tol > 0.0)) return fail("tol must be finite and positive");
  if (!std::isfinite(config.ridge_a) || !(config.ridge_a > 0.0)) return fail("ridge_a must be finite and positive");
  if (!std::isfinite(config.ridge_b) || !(config.ridge_b > 0.0)) return fail("ridge_b must be finite and positive");

  std::size_t Q = 0;
  if (config.node_rule == marginal::XiRuleKind::GaussHermite) {
    if (n_dims < 1 || n_dims > kMaxGhDims)
      return fail(format("n_dims must be in 1..={} for the Gauss-Hermite grid; use xi_rule Halton/MonteCarlo for D up to {}",
                         kMaxGhDims, kMaxRandomDims));
    if (config.q == 0) return fail(format("q must be >= 1 (Gauss-Hermite rules); got {}", config.q));
    Q = 1;
    for (std::size_t dd = 0; dd < n_dims; ++dd) {
      // The cap is tested after each factor, so the product cannot wrap around: q = 60 in three
      // dimensions gives 60, 3600, then 216000, which is refused. build_grid relies on this and
      // multiplies unchecked.
      auto next = checked_mul_usize(Q, config.q, "");
      if (!next || *next > kNodeCap) return fail(format("q^n_dims exceeds the node cap {}", kNodeCap));
      Q = *next;
    }
  } else {
    if (n_dims < 1 || n_dims > kMaxRandomDims)
      return fail(format("n_dims must be in 1..={} for the Halton/MonteCarlo rules", kMaxRandomDims));
    if (config.xi_points < 1 || config.xi_points > kNodeCap)
      return fail(format("xi_points must be in 1..={} for the Halton/MonteCarlo rules; got {}", kNodeCap,
                         config.xi_points));
    Q = config.xi_points;
  }
  OV_TRY(const std::size_t cells, checked_mul_usize(Q, n_items, "node * item table size overflows usize"));
  if (cells > kCellCap)
    return fail(format("node * item table has {} cells, exceeding the cap {}; reduce nodes or items", cells, kCellCap));
  OV_CHECK(checked_mul_usize(Q, n_dims, "node-dimension size overflows"));
  OV_TRY(const std::size_t nj, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  // From here on every index i * n_items + j lies inside both arrays, which lets validate read
  // them without further bounds checks.
  if (y_size != nj || observed_size != nj) return fail("y and observed must have length n_persons * n_items");
  OV_TRY(const std::size_t jd, checked_mul_usize(n_items, n_dims, "n_items * n_dims overflows usize"));
  if (pattern_size != jd) return fail("loading_pattern must have length n_items * n_dims");
  // The computed Gauss-Hermite rule has a cap of its own.
  if (config.node_rule == marginal::XiRuleKind::GaussHermite) OV_CHECK(quadrature::check_node_cap(config.q, "q"));
  return Q;
}

Result<std::size_t> validate(std::span<const double> y, std::span<const bool> observed,
                             std::span<const std::uint8_t> loading_pattern, std::size_t n_persons,
                             std::size_t n_items, std::size_t n_dims, const TwoPlConfig& config) {
  OV_TRY(const std::size_t Q,
         check_sizes(y.size(), observed.size(), loading_pattern.size(), n_persons, n_items, n_dims, config));
  const std::size_t nj = y.size(), jd = loading_pattern.size();
  unsigned tick = 0;
  for (std::size_t c = 0; c < nj; ++c) {
    check_interrupt_every(tick, interrupt_period(1));
    // An observed NaN differs from both 0 and 1 and is refused too; unobserved cells are not
    // looked at.
    if (observed[c] && y[c] != 0.0 && y[c] != 1.0)
      return fail(format("y[{}] must be 0 or 1 where observed; got {}", c, y[c]));
  }
  for (std::size_t c = 0; c < jd; ++c)
    if (loading_pattern[c] > 1)
      return fail(format("loading_pattern[{}] must be 0 or 1; got {}", c, static_cast<unsigned>(loading_pattern[c])));
  for (std::size_t j = 0; j < n_items; ++j) {
    bool loads = false;
    for (std::size_t dd = 0; dd < n_dims; ++dd) loads = loads || loading_pattern[j * n_dims + dd] == 1;
    if (!loads) return fail(format("item {} loads no dimension (all-zero loading_pattern row)", j));
    check_interrupt_every(tick, interrupt_period(n_persons));
    bool seen = false;
    for (std::size_t i = 0; i < n_persons && !seen; ++i) seen = observed[i * n_items + j];
    // One observed answer per item also keeps the starting proportion in fit_2pl from being 0 / 0.
    if (!seen) return fail(format("item {} has no observed responses", j));
  }
  // An item everyone answers alike runs its intercept off while the others are fitted as without it;
  // with every item so there is nothing left to fit (the likelihood's supremum is 0, at no point).
  bool any_varies = false;
  for (std::size_t j = 0; j < n_items && !any_varies; ++j) {
    check_interrupt_every(tick, interrupt_period(n_persons));
    // -1 means that no answer has been seen yet, so missing cells neither set the reference nor
    // count as variation.
    int first = -1;
    for (std::size_t i = 0; i < n_persons && !any_varies; ++i) {
      const std::size_t c = i * n_items + j;
      if (!observed[c]) continue;
      const int v = y[c] == 1.0 ? 1 : 0;
      if (first < 0) first = v;
      any_varies = v != first;
    }
  }
  if (!any_varies)
    return fail("every item is answered alike by every person who answered it: no item is left to fit");
  // A result of n_dims or more is taken to mean that every trait has an anchor.
  const std::size_t missing = cfa::first_trait_without_anchor(loading_pattern, n_items, n_dims);
  if (missing < n_dims)
    return fail(format("dimension {} has no pure single-loading anchor item (needed for identification; "
                       "rotationally-degenerate pattern)",
                       missing));
  return Q;
}

Result<nodes::NodeSet> build_grid(std::size_t q, std::size_t n_dims) {
  OV_TRY(const quadrature::GaussHermiteRule rule, quadrature::resolve_gh_rule(q));
  std::vector<double> log_w(q);
  for (std::size_t k = 0; k < q; ++k) log_w[k] = std::log(rule.weights[k]);
  std::size_t Q = 1;
  for (std::size_t dd = 0; dd < n_dims; ++dd) Q *= q;
  nodes::NodeSet out{std::vector<double>(Q * n_dims), std::vector<double>(Q)};
  // The node number is read as base-q digits, one per trait: with q = 3 and two traits, g = 5
  // gives digit 2 for trait 0 and digit 1 for trait 1. Adding log weights multiplies the weights
  // of the rule.
  for (std::size_t g = 0; g < Q; ++g) {
    std::size_t rest = g;
    double lw = 0.0;
    for (std::size_t dd = 0; dd < n_dims; ++dd) {
      const std::size_t idx = rest % q;
      rest /= q;
      out.points[g * n_dims + dd] = rule.nodes[idx];
      lw += log_w[idx];
    }
    out.log_weights[g] = lw;
  }
  return out;
}

// Makes no checks and uses the nodes as given, so for correlated traits the caller must pass nodes
// already mapped. It needs one pass and keeps no counts.
double marginal_loglik_on_nodes(std::span<const double> y, std::span<const bool> observed,
                                std::span<const double> loading, std::span<const double> intercept,
                                const std::vector<std::vector<std::size_t>>& free_dims, std::size_t n_persons,
                                std::size_t n_items, std::size_t n_dims, std::span<const double> nodes,
                                std::span<const double> log_weights) {
  const Data d{y, observed, n_persons, n_items, n_dims, free_dims};
  EStepState pass = make_estep_state(d, log_weights);
  return pass.estep.loglik(pass.tables, table_fill(d, loading, intercept, nodes, log_weights.size(), pass.tables));
}

// Refused input and a failed grid or EM run come back as an error; states that the checks should
// rule out throw InternalError. Ending at a bound is no error, but can clear `converged` and set
// the reason.
Result<TwoPlFit> fit_2pl(std::span<const double> y, std::span<const bool> observed,
                         std::span<const std::uint8_t> loading_pattern, std::size_t n_persons, std::size_t n_items,
                         std::size_t n_dims, const TwoPlConfig& config) {
  OV_TRY(const std::size_t Q, validate(y, observed, loading_pattern, n_persons, n_items, n_dims, config));
  nodes::NodeSet base;
  if (config.node_rule == marginal::XiRuleKind::GaussHermite) {
    OV_TRY(base, build_grid(config.q, n_dims));
  } else {
    auto built = nodes::build_xi_nodes(XiRule::from_kind(config.node_rule, config.q, config.xi_points, config.xi_seed),
                                       n_dims);
    if (!built || built->n_points() != Q) throw InternalError("confirmatory 2PL node set does not match its checks");
    base = std::move(built).value();
  }

  const std::size_t N = n_persons, J = n_items, D = n_dims;
  // data keeps a reference to this list, so it must live as long as the fit does.
  const FreeDims free = cfa::free_dims(loading_pattern, J, D);
  const Data data{y, observed, N, J, D, free};
  const bool corr_on = config.estimate_corr;
  const std::size_t n_pairs = D * (D - 1) / 2;

  std::vector<double> loading(J * D, 0.0), intercept(J, 0.0);
  // Free slopes start at 1 because at 0 every person's posterior would equal the prior, leaving
  // the first M-step almost nothing to move them by.
  for (std::size_t c = 0; c < J * D; ++c)
    if (loading_pattern[c] == 1) loading[c] = 1.0;
  unsigned tick = 0;
  for (std::size_t j = 0; j < J; ++j) {
    check_interrupt_every(tick, interrupt_period(N));
    double sum = 0.0, count = 0.0;
    for (std::size_t i = 0; i < N; ++i)
      if (observed[i * J + j]) {
        sum += y[i * J + j];
        count += 1.0;
      }
    // The start is the logit of the share of ones: 3 of 4 gives log(3), about 1.10. The limits
    // keep it finite when all answers agree; all ones give log(49), about 3.89.
    double p = sum / count;
    if (p < 0.02) p = 0.02;
    if (p > 0.98) p = 0.98;
    intercept[j] = std::log(p / (1.0 - p));
  }
  std::vector<double> r(n_pairs, 0.0);

  // A single trait has no correlation to move, so the second table is not requested for it.
  EStepState pass = make_estep_state(data, base.log_weights, corr_on && D >= 2);
  cfa::EStepSums sums, next;
  std::vector<double> theta_nodes = base.points;
  std::vector<double> theta_try(corr_on ? Q * D : 0);
  // Always maps from base.points, not from the last mapped nodes, so repeated calls do not
  // compound. Without estimated correlations theta_nodes stays a plain copy of the base nodes.
  auto map_nodes = [&] {
    if (corr_on && !map_corr_nodes(r, base.points, D, theta_nodes))
      throw InternalError("trait correlations lost positive definiteness");
  };

  TwoPlFit fit;
  bool ready = false;  // the accepted correlation trial already was this iteration's E-step
  // The objective the M-step climbs: the log-likelihood less the ridges on the loadings and intercepts.
  auto objective = [&](double L) {
    double pa = 0.0, pb = 0.0;
    for (std::size_t c = 0; c < J * D; ++c)
      if (loading_pattern[c] == 1) pa += loading[c] * loading[c];
    for (double b : intercept) pb += b * b;
    return L - 0.5 * (config.ridge_a * pa + config.ridge_b * pb);
  };
  auto e_step = [&] {
    // r may have changed since the last mapping, for instance through the project hook, so the
    // nodes are renewed before the table is filled.
    map_nodes();
    pass.estep.counts(pass.tables, table_fill(data, loading, intercept, theta_nodes, Q, pass.tables), sums);
    return objective(sums.loglik());
  };
  // A trial keeps the loadings and the correlations in their clamps, and the correlations where they stay
  // positive definite (else those of the last E-step, which are).
  std::vector<double> r_current, r_scratch(corr_on ? Q * D : 0);
  em::Hooks hooks;
  hooks.e_step = [&] {
    // A plain E-step overwrites sums, so a correlation trial kept from before no longer counts.
    ready = false;
    r_current = r;
    return e_step();
  };
  hooks.e_step_after_m_step = [&] {
    // When ready, sums already belong to the new loadings and correlations, and only the penalty
    // has to be added. The flag is cleared so that the shortcut serves once.
    if (!ready) return hooks.e_step();
    ready = false;
    r_current = r;
    return objective(sums.loglik());
  };
  hooks.m_step = [&] {
    // All items read the sums of the same E-step and write separate entries; each work unit has
    // its own scratch.
    cfa::for_units_by_work(
        J, 64 * Q,
        [&](std::size_t j0, std::size_t j1) {
          MStepScratch scratch;
          for (std::size_t j = j0; j < j1; ++j)
            item_m_step(data, j, theta_nodes, Q, sums, loading, intercept, config, scratch);
        },
        "confirmatory 2PL M-step worker failed");
    // Must follow the item updates: the trial is evaluated with the new loadings, which is what
    // makes it valid as the next E-step. The weights are still those of the E-step before the
    // M-step.
    ready = corr_on && correlation_step(data, pass, loading, intercept, base.points, Q, theta_nodes, sums.weights(),
                                        r, config.newton_iter, theta_try, next);
    if (ready) std::swap(sums, next);
  };
  hooks.project = [&] {
    for (std::size_t c = 0; c < J * D; ++c)
      if (loading_pattern[c] == 1) loading[c] = clamp_loading(loading[c]);
    if (!corr_on) return;
    for (double& v : r) v = clamp_corr(v);
    // The mapping goes to r_scratch, so this test of positive definiteness leaves theta_nodes
    // alone.
    if (!map_corr_nodes(r, base.points, D, r_scratch)) r = r_current;
  };
  // The trace records the log-likelihood without the ridges and ignores the value it is handed.
  hooks.trace_value = [&](double) { return sums.loglik(); };
  // tol is an absolute change, not one relative to the size of the value.
  hooks.stop = [&](const em::StopInput& s) { return std::fabs(s.value - s.previous_value) < config.tol; };
  std::vector<em::ParamBlock> blocks{{loading, false}, {intercept, false}};
  if (corr_on) blocks.push_back({r, false});
  em::Options options;
  options.max_iter = config.max_iter;
  options.final_e_step = false;  // the scoring pass below runs the last E-step
  OV_TRY(em::Summary run, em::run_em(hooks, std::move(blocks), options));
  fit.loglik_trace = std::move(run.trace);
  fit.n_iter = run.n_iter;
  fit.converged = run.converged;
  std::string reason = run.end == em::End::Converged ? "converged"
                       : run.end == em::End::Fell   ? "loglik_decreased"
                                                    : em::with_going_on("max_iter_reached", run);
  const bool loading_at_bound =
      std::any_of(loading.begin(), loading.end(), [](double a) { return std::fabs(a) >= kLoadingBound; });
  const bool corr_at_bound = std::any_of(r.begin(), r.end(), [](double v) { return std::fabs(v) >= 0.999; });
  if (loading_at_bound || corr_at_bound) {
    // The sums may still belong to the parameters before the last M-step, and both gradient tests
    // need posteriors at the final ones.
    e_step();  // the posteriors at the parameters left
    // Touching a bound is not enough: the objective must still rise past it. Loadings are tested
    // first, so when both kinds are held the reason names the item.
    if (const auto j = loading_held(data, theta_nodes, Q, sums, loading, intercept, config.ridge_a)) {
      fit.converged = false;
      reason = format("loading_at_bound (item {})", *j);
    } else if (const auto kl = correlation_held(r, theta_nodes, sums.weights(), Q, D, N)) {
      fit.converged = false;
      reason = format("correlation_at_bound (traits {}, {})", kl->first, kl->second);
    }
  }

  map_nodes();
  fit.theta.assign(N * D, 0.0);
  const auto final_fill = table_fill(data, loading, intercept, theta_nodes, Q, pass.tables);
  // Scoring uses the mapped nodes as trait values, so theta comes out on the scale of the
  // correlated traits.
  pass.estep.scores(pass.tables, final_fill, theta_nodes, D, fit.theta);

  // Flipping a trait's slopes and scores together leaves the fit unchanged: -1.2 * 0.5 equals 1.2
  // * -0.5. It therefore has to come after scoring, and the correlations must follow before
  // fit.corr is built.
  const std::vector<bool> reflected = cfa::reflect_negative_traits(loading_pattern, J, D, loading, fit.theta);
  cfa::reflect_correlations(r, reflected, D);

  const std::size_t len = fit.loglik_trace.size();
  fit.loading = std::move(loading);
  fit.intercept = std::move(intercept);
  fit.corr = build_corr(r, D);
  fit.termination_reason = std::move(reason);
  fit.n_dims = D;
  // With fewer than two trace entries there is no change to report, and the result is 0.
  fit.final_loglik_change = len >= 2 ? std::fabs(fit.loglik_trace[len - 1] - fit.loglik_trace[len - 2]) : 0.0;
  // Ten items with one free slope each and three correlated traits give 10 + 10 + 3 = 23.
  // Parameters held at a bound are counted as well.
  fit.n_parameters = cfa::count_free(loading_pattern) + J + (corr_on ? n_pairs : 0);
  return fit;
}

}  // namespace ortavel_core::twopl
