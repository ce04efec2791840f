#include "cfa/twopl.hpp"

#include <cmath>
#include <limits>

#include "cfa/corr.hpp"
#include "cfa/pattern.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "poly_kernels.hpp"
#include "quadrature.hpp"

namespace ortavel_core::twopl {

namespace {

constexpr std::size_t kMaxIter = 100000;
constexpr std::size_t kNodeCap = 200000;
constexpr std::size_t kCellCap = 60000000;
constexpr std::size_t kMaxGhDims = 3;
constexpr std::size_t kMaxRandomDims = 6;
constexpr double kLoadingBound = 10.0;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

using FreeDims = std::vector<std::vector<std::size_t>>;

double sigmoid(double eta) {
  if (eta >= 0.0) return 1.0 / (1.0 + std::exp(-eta));
  const double e = std::exp(eta);
  return e / (1.0 + e);
}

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
  std::span<const double> y;
  std::span<const bool> observed;
  std::size_t n_persons, n_items, n_dims;
  const FreeDims& free;
};

// Node x item log tables (item-major: entry j * Q + g) and one node-length posterior buffer.
struct Workspace {
  std::vector<double> lp1, lp0, post;
  explicit Workspace(std::size_t cells, std::size_t q) : lp1(cells), lp0(cells), post(q) {}
};

void build_tables(const Data& d, std::span<const double> loading, std::span<const double> intercept,
                  std::span<const double> nodes, std::size_t Q, Workspace& ws) {
  const std::size_t D = d.n_dims;
  for (std::size_t j = 0; j < d.n_items; ++j) {
    const std::vector<std::size_t>& F = d.free[j];
    const double* a = loading.data() + j * D;
    double* lp1 = ws.lp1.data() + j * Q;
    double* lp0 = ws.lp0.data() + j * Q;
    for (std::size_t g = 0; g < Q; ++g) {
      const double* th = nodes.data() + g * D;
      double s = 0.0;
      for (std::size_t dd : F) s += a[dd] * th[dd];
      const double eta = intercept[j] + s;
      lp1[g] = poly::log_sigmoid(eta);
      lp0[g] = poly::log1m_sigmoid(eta);
    }
  }
}

// Accumulators of one E-step; null members are not filled.
struct Accumulators {
  double* n = nullptr;      // J x Q expected counts
  double* r = nullptr;      // J x Q expected counts of y = 1
  double* w = nullptr;      // Q summed posterior weights
  double* theta = nullptr;  // N x D posterior means
};

// Observed-data log-likelihood from the current tables, persons in order, filling `acc`.
double person_pass(const Data& d, std::span<const double> nodes, std::span<const double> log_weights,
                   Workspace& ws, const Accumulators& acc) {
  const std::size_t Q = log_weights.size(), J = d.n_items, D = d.n_dims;
  const bool need_post = acc.n != nullptr || acc.w != nullptr || acc.theta != nullptr;
  double total = 0.0;
  double* ell = ws.post.data();
  for (std::size_t i = 0; i < d.n_persons; ++i) {
    for (std::size_t g = 0; g < Q; ++g) ell[g] = log_weights[g];
    const std::size_t row = i * J;
    for (std::size_t j = 0; j < J; ++j) {
      if (!d.observed[row + j]) continue;
      const double* t = (d.y[row + j] == 1.0 ? ws.lp1.data() : ws.lp0.data()) + j * Q;
      for (std::size_t g = 0; g < Q; ++g) ell[g] += t[g];
    }
    double M = kNegInf;
    for (std::size_t g = 0; g < Q; ++g)
      if (ell[g] > M) M = ell[g];
    if (M == kNegInf) {  // no node carries weight: nothing to distribute
      total += kNegInf;
      if (acc.theta != nullptr)
        for (std::size_t dd = 0; dd < D; ++dd) acc.theta[i * D + dd] = 0.0;
      continue;
    }
    double S = 0.0;
    for (std::size_t g = 0; g < Q; ++g) {
      ell[g] = std::exp(ell[g] - M);
      S += ell[g];
    }
    total += M + std::log(S);
    if (!need_post) continue;
    for (std::size_t g = 0; g < Q; ++g) ell[g] /= S;
    if (acc.w != nullptr)
      for (std::size_t g = 0; g < Q; ++g) acc.w[g] += ell[g];
    if (acc.n != nullptr) {
      for (std::size_t j = 0; j < J; ++j) {
        if (!d.observed[row + j]) continue;
        double* nj = acc.n + j * Q;
        for (std::size_t g = 0; g < Q; ++g) nj[g] += ell[g];
        if (d.y[row + j] == 1.0) {
          double* rj = acc.r + j * Q;
          for (std::size_t g = 0; g < Q; ++g) rj[g] += ell[g];
        }
      }
    }
    if (acc.theta != nullptr) {
      double* th = acc.theta + i * D;
      for (std::size_t dd = 0; dd < D; ++dd) th[dd] = 0.0;
      for (std::size_t g = 0; g < Q; ++g) {
        const double* node = nodes.data() + g * D;
        for (std::size_t dd = 0; dd < D; ++dd) th[dd] += ell[g] * node[dd];
      }
    }
  }
  return total;
}

double loglik_with(const Data& d, std::span<const double> loading, std::span<const double> intercept,
                   std::span<const double> nodes, std::span<const double> log_weights, Workspace& ws) {
  build_tables(d, loading, intercept, nodes, log_weights.size(), ws);
  return person_pass(d, nodes, log_weights, ws, {});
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
      const double eta = b + s;
      f += rsp[g] * poly::log_sigmoid(eta) + (cnt[g] - rsp[g]) * poly::log1m_sigmoid(eta);
    }
    double sa = 0.0;
    for (std::size_t m = 0; m < k; ++m) sa += x[m] * x[m];
    return f - 0.5 * (ridge_b * b * b + ridge_a * sa);
  }
};

struct MStepScratch {
  std::vector<double> u, grad, hess, step, cand;
  std::vector<std::size_t> active;
};

void item_m_step(const Data& d, std::size_t j, std::span<const double> nodes, std::size_t Q,
                 std::span<const double> N, std::span<const double> R, std::vector<double>& loading,
                 std::vector<double>& intercept, const TwoPlConfig& cfg, MStepScratch& sc) {
  const std::size_t D = d.n_dims;
  const std::vector<std::size_t>& F = d.free[j];
  const std::size_t k = F.size(), n = k + 1;
  sc.u.resize(Q * k);
  sc.active.clear();
  const double* cnt = N.data() + j * Q;
  const double* rsp = R.data() + j * Q;
  for (std::size_t g = 0; g < Q; ++g) {
    for (std::size_t m = 0; m < k; ++m) sc.u[g * k + m] = nodes[g * D + F[m]];
    if (cnt[g] != 0.0) sc.active.push_back(g);
  }
  ItemProblem prob{sc.u, {cnt, Q}, {rsp, Q}, std::move(sc.active), k, cfg.ridge_a, cfg.ridge_b};

  std::vector<double> x(n);
  for (std::size_t m = 0; m < k; ++m) x[m] = loading[j * D + F[m]];
  x[k] = intercept[j];
  sc.grad.resize(n);
  sc.hess.resize(n * n);
  sc.cand.resize(n);

  for (std::size_t it = 0; it < cfg.newton_iter; ++it) {
    std::fill(sc.grad.begin(), sc.grad.end(), 0.0);
    std::fill(sc.hess.begin(), sc.hess.end(), 0.0);
    for (std::size_t g : prob.active) {
      const double* ug = prob.u.data() + g * k;
      double s = 0.0;
      for (std::size_t m = 0; m < k; ++m) s += x[m] * ug[m];
      const double p = sigmoid(x[k] + s);
      const double res = rsp[g] - cnt[g] * p;
      const double w = cnt[g] * p * (1.0 - p);
      for (std::size_t m = 0; m < n; ++m) {
        const double um = m < k ? ug[m] : 1.0;
        sc.grad[m] += res * um;
        for (std::size_t l = 0; l < n; ++l) sc.hess[m * n + l] += w * um * (l < k ? ug[l] : 1.0);
      }
    }
    for (std::size_t m = 0; m < k; ++m) {
      sc.grad[m] -= cfg.ridge_a * x[m];
      sc.hess[m * n + m] += cfg.ridge_a;
    }
    sc.grad[k] -= cfg.ridge_b * x[k];
    sc.hess[k * n + k] += cfg.ridge_b;
    sc.step = sc.grad;
    poly::solve_small_inplace(sc.hess, sc.step);

    const double f0 = prob.objective(x.data());
    bool accepted = false;
    double s = 1.0;
    for (int trial = 0; trial < 20; ++trial, s *= 0.5) {
      for (std::size_t m = 0; m < k; ++m) sc.cand[m] = clamp_loading(x[m] + s * sc.step[m]);
      sc.cand[k] = x[k] + s * sc.step[k];
      if (prob.objective(sc.cand.data()) >= f0 - 1e-12) {
        accepted = true;
        break;
      }
    }
    if (!accepted) break;
    double change = 0.0;
    for (std::size_t m = 0; m < n; ++m) change += std::fabs(sc.cand[m] - x[m]);
    x = sc.cand;
    if (change < 1e-9) break;
  }
  for (std::size_t m = 0; m < k; ++m) loading[j * D + F[m]] = x[m];
  intercept[j] = x[k];
  sc.active = std::move(prob.active);
}

// ECM step on the trait correlations: gradient ascent on the latent normal Q function from the
// posterior second moments, then a backtracked move accepted only when the observed-data
// log-likelihood does not fall.
void correlation_step(const Data& d, std::span<const double> loading, std::span<const double> intercept,
                      std::span<const double> z, std::span<const double> log_weights, std::vector<double>& theta,
                      std::span<const double> W, std::vector<double>& r, std::size_t newton_iter, Workspace& ws,
                      std::vector<double>& theta_try) {
  const std::size_t D = d.n_dims, Q = log_weights.size();
  const double n = static_cast<double>(d.n_persons);
  std::vector<double> M(D * D, 0.0);
  for (std::size_t g = 0; g < Q; ++g) {
    const double wg = W[g] / n;
    const double* th = theta.data() + g * D;
    for (std::size_t k = 0; k < D; ++k)
      for (std::size_t l = 0; l < D; ++l) M[k * D + l] += wg * th[k] * th[l];
  }
  const std::vector<double> r_old = r;
  std::vector<double> rho = r_old, cand(rho.size());
  for (std::size_t step = 0; step < newton_iter; ++step) {
    const std::vector<double> C = build_corr(rho, D);
    const auto G = sigma_grad(C, M, D);
    const auto q0 = sigma_qprior(C, M, D);
    if (!G || !q0) break;
    double norm2 = 0.0;
    for (double v : *G) norm2 += v * v;
    if (G->empty() || std::sqrt(norm2) < 1e-10) break;
    bool accepted = false;
    double s = 1.0;
    for (int trial = 0; trial < 40; ++trial, s *= 0.5) {
      for (std::size_t p = 0; p < rho.size(); ++p) cand[p] = clamp_corr(rho[p] + s * (*G)[p]);
      const auto q1 = sigma_qprior(build_corr(cand, D), M, D);
      if (q1 && *q1 >= *q0 - 1e-12) {
        accepted = true;
        break;
      }
    }
    if (!accepted) break;
    rho = cand;
  }
  if (rho == r_old) return;  // the full-length trial would reproduce the current state exactly

  const double before = loglik_with(d, loading, intercept, theta, log_weights, ws);
  std::vector<double> r_try(rho.size());
  double lambda = 1.0;
  for (int trial = 0; trial < 20; ++trial, lambda *= 0.5) {
    for (std::size_t p = 0; p < rho.size(); ++p) r_try[p] = r_old[p] + lambda * (rho[p] - r_old[p]);
    if (!map_corr_nodes(r_try, z, D, theta_try)) continue;
    const double l_try = loglik_with(d, loading, intercept, theta_try, log_weights, ws);
    if (l_try >= before - 1e-10) {
      r = r_try;
      theta.swap(theta_try);
      return;
    }
  }
}

}  // namespace

Result<std::size_t> validate(std::span<const double> y, std::span<const bool> observed,
                             std::span<const std::uint8_t> loading_pattern, std::size_t n_persons,
                             std::size_t n_items, std::size_t n_dims, const TwoPlConfig& config) {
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
  if (y.size() != nj || observed.size() != nj) return fail("y and observed must have length n_persons * n_items");
  OV_TRY(const std::size_t jd, checked_mul_usize(n_items, n_dims, "n_items * n_dims overflows usize"));
  if (loading_pattern.size() != jd) return fail("loading_pattern must have length n_items * n_dims");
  for (std::size_t c = 0; c < nj; ++c)
    if (observed[c] && y[c] != 0.0 && y[c] != 1.0)
      return fail(format("y[{}] must be 0 or 1 where observed; got {}", c, y[c]));
  for (std::size_t c = 0; c < jd; ++c)
    if (loading_pattern[c] > 1)
      return fail(format("loading_pattern[{}] must be 0 or 1; got {}", c, static_cast<unsigned>(loading_pattern[c])));
  for (std::size_t j = 0; j < n_items; ++j) {
    bool loads = false;
    for (std::size_t dd = 0; dd < n_dims; ++dd) loads = loads || loading_pattern[j * n_dims + dd] == 1;
    if (!loads) return fail(format("item {} loads no dimension (all-zero loading_pattern row)", j));
    bool seen = false;
    for (std::size_t i = 0; i < n_persons && !seen; ++i) seen = observed[i * n_items + j];
    if (!seen) return fail(format("item {} has no observed responses", j));
  }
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

double marginal_loglik_on_nodes(std::span<const double> y, std::span<const bool> observed,
                                std::span<const double> loading, std::span<const double> intercept,
                                const std::vector<std::vector<std::size_t>>& free_dims, std::size_t n_persons,
                                std::size_t n_items, std::size_t n_dims, std::span<const double> nodes,
                                std::span<const double> log_weights) {
  const Data d{y, observed, n_persons, n_items, n_dims, free_dims};
  Workspace ws(log_weights.size() * n_items, log_weights.size());
  return loglik_with(d, loading, intercept, nodes, log_weights, ws);
}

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
  const FreeDims free = cfa::free_dims(loading_pattern, J, D);
  const Data data{y, observed, N, J, D, free};
  const bool corr_on = config.estimate_corr;
  const std::size_t n_pairs = D * (D - 1) / 2;

  std::vector<double> loading(J * D, 0.0), intercept(J, 0.0);
  for (std::size_t c = 0; c < J * D; ++c)
    if (loading_pattern[c] == 1) loading[c] = 1.0;
  for (std::size_t j = 0; j < J; ++j) {
    double sum = 0.0, count = 0.0;
    for (std::size_t i = 0; i < N; ++i)
      if (observed[i * J + j]) {
        sum += y[i * J + j];
        count += 1.0;
      }
    double p = sum / count;
    if (p < 0.02) p = 0.02;
    if (p > 0.98) p = 0.98;
    intercept[j] = std::log(p / (1.0 - p));
  }
  std::vector<double> r(n_pairs, 0.0);

  Workspace ws(Q * J, Q);
  std::vector<double> counts(J * Q), resp(J * Q), weights(corr_on ? Q : 0);
  std::vector<double> theta_nodes = base.points;
  std::vector<double> theta_try(corr_on ? Q * D : 0);
  MStepScratch scratch;
  auto map_nodes = [&] {
    if (corr_on && !map_corr_nodes(r, base.points, D, theta_nodes))
      throw InternalError("trait correlations lost positive definiteness");
  };

  TwoPlFit fit;
  bool stopped = false;
  for (std::size_t t = 0; t < config.max_iter; ++t) {
    map_nodes();
    build_tables(data, loading, intercept, theta_nodes, Q, ws);
    std::fill(counts.begin(), counts.end(), 0.0);
    std::fill(resp.begin(), resp.end(), 0.0);
    std::fill(weights.begin(), weights.end(), 0.0);
    Accumulators acc{counts.data(), resp.data(), corr_on ? weights.data() : nullptr, nullptr};
    const double L = person_pass(data, theta_nodes, base.log_weights, ws, acc);
    fit.loglik_trace.push_back(L);
    if (t >= 1 && std::fabs(L - fit.loglik_trace[t - 1]) < config.tol) {
      fit.converged = true;
      fit.n_iter = t;
      stopped = true;
      break;
    }
    for (std::size_t j = 0; j < J; ++j)
      item_m_step(data, j, theta_nodes, Q, counts, resp, loading, intercept, config, scratch);
    if (corr_on)
      correlation_step(data, loading, intercept, base.points, base.log_weights, theta_nodes, weights, r,
                       config.newton_iter, ws, theta_try);
  }
  if (!stopped) fit.n_iter = config.max_iter;

  map_nodes();
  build_tables(data, loading, intercept, theta_nodes, Q, ws);
  fit.theta.assign(N * D, 0.0);
  Accumulators final_acc{nullptr, nullptr, nullptr, fit.theta.data()};
  const double final_l = person_pass(data, theta_nodes, base.log_weights, ws, final_acc);
  if (!stopped) {
    fit.converged = std::fabs(final_l - fit.loglik_trace.back()) < config.tol;
    fit.loglik_trace.push_back(final_l);
  }

  const std::vector<bool> reflected = cfa::reflect_negative_traits(loading_pattern, J, D, loading, fit.theta);
  cfa::reflect_correlations(r, reflected, D);

  const std::size_t len = fit.loglik_trace.size();
  fit.loading = std::move(loading);
  fit.intercept = std::move(intercept);
  fit.corr = build_corr(r, D);
  fit.termination_reason = fit.converged ? "converged" : "max_iter_reached";
  fit.n_dims = D;
  fit.final_loglik_change = std::fabs(fit.loglik_trace[len - 1] - fit.loglik_trace[len - 2]);
  fit.n_parameters = cfa::count_free(loading_pattern) + J + (corr_on ? n_pairs : 0);
  return fit;
}

}  // namespace ortavel_core::twopl
