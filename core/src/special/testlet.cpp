#include "special/testlet.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "format.hpp"
#include "lib/checked.hpp"
#include "poly_kernels.hpp"
#include "quadrature.hpp"

namespace ortavel_core::testlet {

namespace {

constexpr std::size_t kNodes = 41;

struct Params {
  std::vector<double> a, beta, sigma2;
};

struct Context {
  std::span<const double> y;
  std::span<const bool> observed;
  std::size_t n_persons, n_items, n_testlets, n_z;
  std::vector<std::vector<std::size_t>> members;
  std::vector<std::size_t> item_testlet;
  std::vector<bool> free;
  std::span<const double> x;   // theta nodes
  std::vector<double> log_w;
  std::span<const double> z;   // testlet-effect nodes
  std::vector<double> log_v;
};

struct TestletEStep {
  std::vector<double> n, r;  // (j * 41 + k) * n_z + g
  std::vector<double> ez2;
  double loglik = 0.0;
  std::vector<double> theta_eap;
};

double logistic(double eta) {
  if (eta < 0.0) {
    const double e = std::exp(eta);
    return e / (1.0 + e);
  }
  return 1.0 / (1.0 + std::exp(-eta));
}

TestletEStep full_estep(const Context& ctx, const Params& p) {
  const std::size_t J = ctx.n_items, G = ctx.n_z, T = ctx.n_testlets;
  const std::size_t stride = kNodes * G;
  TestletEStep e;
  e.n.assign(J * stride, 0.0);
  e.r.assign(J * stride, 0.0);
  e.ez2.assign(T, 0.0);
  e.theta_eap.assign(ctx.n_persons, 0.0);

  std::vector<double> lp1(J * stride, 0.0), lp0(J * stride, 0.0);
  for (std::size_t j = 0; j < J; ++j) {
    const double s2 = p.sigma2[ctx.item_testlet[j]];
    const double sd = std::sqrt(s2);
    const std::size_t ng = s2 == 0.0 ? 1 : G;
    for (std::size_t k = 0; k < kNodes; ++k) {
      for (std::size_t g = 0; g < ng; ++g) {
        const double eta = s2 == 0.0 ? p.beta[j] + p.a[j] * ctx.x[k]
                                     : p.a[j] * ctx.x[k] + p.beta[j] - sd * p.a[j] * ctx.z[g];
        const std::size_t idx = j * stride + k * G + g;
        lp1[idx] = poly::log_sigmoid(eta);
        lp0[idx] = poly::log1m_sigmoid(eta);
      }
    }
  }

  std::vector<double> l(kNodes), post(kNodes);
  std::vector<double> s(T * stride), m(T * kNodes);
  for (std::size_t i = 0; i < ctx.n_persons; ++i) {
    const double* yi = ctx.y.data() + i * J;
    const bool* oi = ctx.observed.data() + i * J;
    for (std::size_t k = 0; k < kNodes; ++k) l[k] = ctx.log_w[k];
    for (std::size_t t = 0; t < T; ++t) {
      if (p.sigma2[t] == 0.0) {
        for (std::size_t j : ctx.members[t]) {
          if (!oi[j]) continue;
          for (std::size_t k = 0; k < kNodes; ++k) {
            const std::size_t idx = j * stride + k * G;
            l[k] += yi[j] * lp1[idx] + (1.0 - yi[j]) * lp0[idx];
          }
        }
        continue;
      }
      double* st = s.data() + t * stride;
      std::fill(st, st + stride, 0.0);
      for (std::size_t j : ctx.members[t]) {
        if (!oi[j]) continue;
        const double* a1 = lp1.data() + j * stride;
        const double* a0 = lp0.data() + j * stride;
        for (std::size_t q = 0; q < stride; ++q) st[q] += yi[j] * a1[q] + (1.0 - yi[j]) * a0[q];
      }
      for (std::size_t k = 0; k < kNodes; ++k) {
        double mx = -std::numeric_limits<double>::infinity();
        for (std::size_t g = 0; g < G; ++g) mx = std::max(mx, ctx.log_v[g] + st[k * G + g]);
        // Keep the scaled terms in place: the joint posterior below reuses them.
        double sum = 0.0;
        for (std::size_t g = 0; g < G; ++g) {
          const double w = std::exp(ctx.log_v[g] + st[k * G + g] - mx);
          st[k * G + g] = w;
          sum += w;
        }
        m[t * kNodes + k] = sum;  // normaliser of the scaled terms
        l[k] += mx + std::log(sum);
      }
    }
    double L = -std::numeric_limits<double>::infinity();
    for (double v : l) L = std::max(L, v);
    double S = 0.0;
    for (std::size_t k = 0; k < kNodes; ++k) {
      post[k] = std::exp(l[k] - L);
      S += post[k];
    }
    e.loglik += L + std::log(S);
    double eap = 0.0;
    for (std::size_t k = 0; k < kNodes; ++k) {
      post[k] /= S;
      eap += post[k] * ctx.x[k];
    }
    e.theta_eap[i] = eap;

    for (std::size_t t = 0; t < T; ++t) {
      if (p.sigma2[t] == 0.0) {
        for (std::size_t j : ctx.members[t]) {
          if (!oi[j]) continue;
          for (std::size_t k = 0; k < kNodes; ++k) {
            const std::size_t idx = j * stride + k * G;
            e.n[idx] += post[k];
            e.r[idx] += yi[j] * post[k];
          }
        }
        continue;
      }
      // Joint posterior of (theta node, z node), in place of the scaled terms of this testlet.
      double* c = s.data() + t * stride;
      double ez2 = 0.0;
      for (std::size_t k = 0; k < kNodes; ++k) {
        const double scale = post[k] / m[t * kNodes + k];
        for (std::size_t g = 0; g < G; ++g) {
          const double ckg = scale * c[k * G + g];
          c[k * G + g] = ckg;
          ez2 += ctx.z[g] * ctx.z[g] * ckg;
        }
      }
      e.ez2[t] += ez2;
      for (std::size_t j : ctx.members[t]) {
        if (!oi[j]) continue;
        double* nj = e.n.data() + j * stride;
        double* rj = e.r.data() + j * stride;
        for (std::size_t q = 0; q < stride; ++q) {
          nj[q] += c[q];
          rj[q] += yi[j] * c[q];
        }
      }
    }
  }
  return e;
}

Params m_step(const Context& ctx, const Params& cur, const TestletEStep& e, TestletModel model,
              const TestletConfig& cfg) {
  Params out = cur;
  const std::size_t G = ctx.n_z, stride = kNodes * G;
  std::vector<double> u(stride);
  for (std::size_t j = 0; j < ctx.n_items; ++j) {
    const double s2 = cur.sigma2[ctx.item_testlet[j]];
    const std::size_t np = s2 == 0.0 ? kNodes : stride;
    const std::size_t step_k = s2 == 0.0 ? G : 1;  // index stride into the count tables
    const double sd = std::sqrt(s2);
    for (std::size_t k = 0; k < kNodes; ++k) {
      if (s2 == 0.0) {
        u[k] = ctx.x[k];
      } else {
        for (std::size_t g = 0; g < G; ++g) u[k * G + g] = ctx.x[k] - sd * ctx.z[g];
      }
    }
    const double* nj = e.n.data() + j * stride;
    const double* rj = e.r.data() + j * stride;
    double a = out.a[j], beta = out.beta[j];
    for (std::size_t it = 0; it < cfg.newton_iter; ++it) {
      double gb = 0.0, hbb = 0.0, ga = 0.0, haa = 0.0, hab = 0.0;
      for (std::size_t q = 0; q < np; ++q) {
        const double nq = nj[q * step_k], rq = rj[q * step_k];
        const double P = logistic(beta + a * u[q]);
        const double E = nq * P;
        const double W = (1.0 - P) * E;
        gb += rq - E;
        hbb -= W;
        ga += u[q] * (rq - E);
        haa -= u[q] * u[q] * W;
        hab -= u[q] * W;
      }
      gb -= cfg.ridge_b * beta;
      hbb -= cfg.ridge_b;
      ga -= cfg.ridge_a * a;
      haa -= cfg.ridge_a;
      if (model == TestletModel::Rasch) {
        const double d = gb / hbb;
        beta -= d;
        if (std::fabs(d) < 1e-8) break;
      } else {
        const double det = hbb * haa - hab * hab;
        const double da = (hbb * ga - hab * gb) / det;
        const double db = (haa * gb - hab * ga) / det;
        a = std::clamp(a - da, -10.0, 10.0);
        beta -= db;
        if (std::fabs(da) + std::fabs(db) < 1e-8) break;
      }
    }
    out.a[j] = a;
    out.beta[j] = beta;
  }
  if (cfg.estimate_sigma) {
    const double n = static_cast<double>(ctx.n_persons);
    for (std::size_t t = 0; t < ctx.n_testlets; ++t) {
      if (ctx.free[t]) out.sigma2[t] = std::clamp(cur.sigma2[t] * e.ez2[t] / n, 0.0, 100.0);
    }
  }
  return out;
}

std::vector<double> pack(const Params& p) {
  std::vector<double> v;
  v.reserve(p.a.size() * 2 + p.sigma2.size());
  v.insert(v.end(), p.a.begin(), p.a.end());
  v.insert(v.end(), p.beta.begin(), p.beta.end());
  v.insert(v.end(), p.sigma2.begin(), p.sigma2.end());
  return v;
}

Params unpack(const std::vector<double>& v, std::size_t J, std::size_t T) {
  Params p;
  p.a.assign(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(J));
  p.beta.assign(v.begin() + static_cast<std::ptrdiff_t>(J), v.begin() + static_cast<std::ptrdiff_t>(2 * J));
  p.sigma2.assign(v.begin() + static_cast<std::ptrdiff_t>(2 * J), v.begin() + static_cast<std::ptrdiff_t>(2 * J + T));
  return p;
}

std::vector<double> init_beta(std::span<const double> y, std::span<const bool> observed, std::size_t n_persons,
                              std::size_t n_items) {
  std::vector<double> beta(n_items, 0.0);
  for (std::size_t j = 0; j < n_items; ++j) {
    double sum = 0.0, cnt = 0.0;
    for (std::size_t i = 0; i < n_persons; ++i) {
      if (observed[i * n_items + j]) {
        sum += y[i * n_items + j];
        cnt += 1.0;
      }
    }
    const double p = std::clamp(sum / cnt, 0.02, 0.98);
    beta[j] = std::log(p / (1.0 - p));
  }
  return beta;
}

}  // namespace

Result<TestletFit> fit_testlet(std::span<const double> y, std::span<const bool> observed,
                               std::span<const std::size_t> testlet_id, std::size_t n_persons, std::size_t n_items,
                               std::size_t n_testlets, TestletModel model, const TestletConfig& cfg) {
  if (n_persons == 0 || n_items == 0 || n_testlets == 0) {
    return fail("n_persons, n_items and n_testlets must be >= 1");
  }
  if (n_testlets > n_items) return fail("n_testlets must not exceed n_items");
  if (cfg.max_iter < 1 || cfg.max_iter > 100000) return fail(format("max_iter must be in 1..={}", 100000));
  if (cfg.newton_iter == 0) return fail("newton_iter must be positive");
  if (!std::isfinite(cfg.tol) || cfg.tol < 0.0) return fail("tol must be finite and non-negative");
  if (!std::isfinite(cfg.ridge_a) || cfg.ridge_a < 0.0 || !std::isfinite(cfg.ridge_b) || cfg.ridge_b < 0.0) {
    return fail("ridge_a and ridge_b must be finite and non-negative");
  }
  if (!std::isfinite(cfg.init_sigma2) || cfg.init_sigma2 < 0.0) {
    return fail("init_sigma2 must be finite and non-negative");
  }
  if (cfg.q_gamma == 0) return fail(format("q_gamma must be >= 1; got {}", cfg.q_gamma));
  OV_TRY(const quadrature::GaussHermiteRule zrule, quadrature::require_gh_rule(cfg.q_gamma, "q_gamma"));
  OV_TRY(const std::size_t n_cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (y.size() != n_cells || observed.size() != n_cells) {
    return fail("y and observed must have length n_persons * n_items");
  }
  if (testlet_id.size() != n_items) return fail("testlet_id must have length n_items");
  for (std::size_t c = 0; c < n_cells; ++c) {
    if (observed[c] && y[c] != 0.0 && y[c] != 1.0) {
      return fail(format("y[{}] must be 0 or 1 where observed; got {}", c, y[c]));
    }
  }
  for (std::size_t j = 0; j < n_items; ++j) {
    if (testlet_id[j] >= n_testlets) {
      return fail(format("testlet_id[{}] = {} out of range 0..{}", j, testlet_id[j], n_testlets));
    }
  }
  Context ctx;
  ctx.members.assign(n_testlets, {});
  for (std::size_t j = 0; j < n_items; ++j) ctx.members[testlet_id[j]].push_back(j);
  for (std::size_t t = 0; t < n_testlets; ++t) {
    if (ctx.members[t].empty()) return fail(format("testlet {} has no items", t));
  }
  for (std::size_t j = 0; j < n_items; ++j) {
    bool any = false;
    for (std::size_t i = 0; i < n_persons && !any; ++i) any = observed[i * n_items + j];
    if (!any) return fail(format("item {} has no observed responses", j));
  }

  auto trule = quadrature::resolve_gh_rule(kNodes);
  if (!trule) throw InternalError("built-in 41-node Gauss-Hermite rule unavailable");
  ctx.y = y;
  ctx.observed = observed;
  ctx.n_persons = n_persons;
  ctx.n_items = n_items;
  ctx.n_testlets = n_testlets;
  ctx.n_z = cfg.q_gamma;
  ctx.item_testlet.assign(testlet_id.begin(), testlet_id.end());
  ctx.free.resize(n_testlets);
  for (std::size_t t = 0; t < n_testlets; ++t) ctx.free[t] = ctx.members[t].size() >= 2;
  ctx.x = trule.value().nodes;
  ctx.log_w.resize(kNodes);
  for (std::size_t k = 0; k < kNodes; ++k) ctx.log_w[k] = std::log(trule.value().weights[k]);
  ctx.z = zrule.nodes;
  ctx.log_v.resize(zrule.size());
  for (std::size_t g = 0; g < zrule.size(); ++g) ctx.log_v[g] = std::log(zrule.weights[g]);

  Params cur;
  cur.a.assign(n_items, 1.0);
  cur.beta = init_beta(y, observed, n_persons, n_items);
  cur.sigma2.assign(n_testlets, 0.0);
  std::size_t n_free = 0;
  for (std::size_t t = 0; t < n_testlets; ++t) {
    if (ctx.free[t]) {
      cur.sigma2[t] = cfg.init_sigma2;
      ++n_free;
    }
  }

  TestletFit fit;
  std::vector<double>& trace = fit.loglik_trace;
  bool converged = false;
  std::size_t n_iter = 0;
  if (cfg.estimate_sigma && n_free > 0) {
    std::size_t c = 0;
    for (;;) {
      const TestletEStep e0 = full_estep(ctx, cur);
      const double l0 = e0.loglik;
      const bool had = !trace.empty();
      const double prev = had ? trace.back() : 0.0;
      trace.push_back(l0);
      if (had && std::fabs(l0 - prev) < cfg.tol) {
        converged = true;
        n_iter = c + 1;
        break;
      }
      if (c + 1 >= cfg.max_iter) {
        n_iter = c + 1;
        break;
      }
      if (c + 2 < cfg.max_iter) {
        const Params p1 = m_step(ctx, cur, e0, model, cfg);
        const Params p2 = m_step(ctx, p1, full_estep(ctx, p1), model, cfg);
        const std::vector<double> v0 = pack(cur), v1 = pack(p1), v2 = pack(p2);
        std::vector<double> r(v0.size()), v(v0.size());
        double rr = 0.0, vv = 0.0;
        for (std::size_t k = 0; k < v0.size(); ++k) {
          r[k] = v1[k] - v0[k];
          v[k] = v2[k] - v1[k] - r[k];
          rr += r[k] * r[k];
          vv += v[k] * v[k];
        }
        double alpha = -1.0;
        if (vv > 1e-300) alpha = std::min(-std::sqrt(rr / vv), -1.0);
        std::vector<double> ve(v0.size());
        for (std::size_t k = 0; k < v0.size(); ++k) ve[k] = v0[k] - 2.0 * alpha * r[k] + alpha * alpha * v[k];
        Params pe = unpack(ve, n_items, n_testlets);
        for (double& a : pe.a) a = std::clamp(a, -10.0, 10.0);
        for (std::size_t t = 0; t < n_testlets; ++t) {
          pe.sigma2[t] = ctx.free[t] ? std::clamp(pe.sigma2[t], 1e-8, 100.0) : 0.0;
        }
        const TestletEStep ee = full_estep(ctx, pe);
        const double le = ee.loglik;
        if (le >= l0 && std::isfinite(le) && vv > 1e-300) {
          cur = m_step(ctx, pe, ee, model, cfg);
        } else {
          cur = p2;
        }
        c += 3;
      } else {
        cur = m_step(ctx, cur, e0, model, cfg);
        c += 1;
      }
    }
  } else {
    n_iter = cfg.max_iter;
    for (std::size_t p = 1; p <= cfg.max_iter; ++p) {
      const TestletEStep e = full_estep(ctx, cur);
      trace.push_back(e.loglik);
      if (p > 1 && std::fabs(e.loglik - trace[trace.size() - 2]) < cfg.tol) {
        converged = true;
        n_iter = p;
        break;
      }
      cur = m_step(ctx, cur, e, model, cfg);
    }
  }

  TestletEStep fin = full_estep(ctx, cur);
  if (!converged && std::bit_cast<std::uint64_t>(fin.loglik) != std::bit_cast<std::uint64_t>(trace.back())) {
    trace.push_back(fin.loglik);
  }
  fit.final_loglik_change = trace.size() >= 2 ? std::fabs(trace.back() - trace[trace.size() - 2])
                                              : std::numeric_limits<double>::infinity();
  std::size_t big = 0;
  for (std::size_t j = 1; j < n_items; ++j) {
    if (std::fabs(cur.a[j]) >= std::fabs(cur.a[big])) big = j;
  }
  fit.theta = std::move(fin.theta_eap);
  if (!(cur.a[big] >= 0.0)) {
    for (double& a : cur.a) a = -a;
    for (double& t : fit.theta) t = -t;
  }
  fit.b.resize(n_items);
  for (std::size_t j = 0; j < n_items; ++j) fit.b[j] = -cur.beta[j] / cur.a[j];
  fit.a = std::move(cur.a);
  fit.beta = std::move(cur.beta);
  fit.sigma2 = std::move(cur.sigma2);
  fit.n_iter = n_iter;
  fit.n_parameters = (model == TestletModel::Rasch ? n_items : 2 * n_items) + (cfg.estimate_sigma ? n_free : 0);
  fit.model = model;
  fit.converged = converged;
  fit.termination_reason = converged ? "converged" : "max_iter_reached";
  return fit;
}

}  // namespace ortavel_core::testlet
