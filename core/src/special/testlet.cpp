#include "special/testlet.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>

#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/em_check.hpp"
#include "lib/interrupt.hpp"
#include "lib/rows.hpp"
#include "parallel.hpp"
#include "poly_kernels.hpp"
#include "quadrature.hpp"

namespace ortavel_core::testlet {

namespace {

constexpr std::size_t kNodes = 41;
// A free variance below this that still falls is tried at 0.
constexpr double kSmallVariance = 0.05;
// Item Newton steps (|d_a| + |d_b|) this short are taken without testing the objective.
constexpr double kShortStep = 0.05;
// Testlets whose response patterns repeat are integrated once per pattern; the per-pattern terms
// kept between the two passes of an E-step are bounded by this many values.
constexpr std::size_t kPatternCache = std::size_t{1} << 22;
// Base-3 codes (missing, 0, 1) of at most 40 items fit 64 bits.
constexpr std::size_t kMaxPatternItems = 40;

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
  // Response patterns of the free testlets whose patterns repeat: the pattern of every person
  // (pattern_of[t][i]), one person showing each pattern (pattern_rep[t][u]) and the first slot of
  // the testlet in the per-pattern buffers. Empty for testlets integrated person by person.
  std::vector<std::vector<std::uint32_t>> pattern_of;
  std::vector<std::vector<std::size_t>> pattern_rep;
  std::vector<std::size_t> pattern_slot;
  std::size_t n_pattern_slots = 0;
};

struct TestletEStep {
  std::vector<double> n, r;  // (j * 41 + k) * n_z + g
  std::vector<double> ez2;
  double loglik = 0.0;
  std::vector<double> theta_eap;
};

// Buffers of the E-steps, allocated once per fit.
struct Workspace {
  std::vector<double> lp1, lp0;      // n_items x 41 x n_z: items of testlets with a variance
  std::vector<double> q1, q0;        // n_items x 41: items of testlets without one
  std::vector<double> pw;            // per pattern slot, the scaled terms (41 x n_z)
  std::vector<double> pnorm, plog;   // per pattern slot, their sums over z and the log-marginals (41)
  std::vector<double> acc, partial;  // block sums of the person pass
};

double logistic(double eta) {
  if (eta < 0.0) {
    const double e = std::exp(eta);
    return e / (1.0 + e);
  }
  return 1.0 / (1.0 + std::exp(-eta));
}

// Finds the response patterns of the free testlets (the data do not change during a fit), numbered
// in order of first appearance. A testlet is integrated per pattern when it has at most half as many
// patterns as persons and the cache bound allows it; the scan of a testlet stops as soon as it fails.
void find_patterns(Context& ctx) {
  const std::size_t N = ctx.n_persons, J = ctx.n_items, T = ctx.n_testlets, stride = kNodes * ctx.n_z;
  ctx.pattern_of.assign(T, {});
  ctx.pattern_rep.assign(T, {});
  ctx.pattern_slot.assign(T, 0);
  std::unordered_map<std::uint64_t, std::uint32_t> ids;
  for (std::size_t t = 0; t < T; ++t) {
    const std::vector<std::size_t>& mem = ctx.members[t];
    if (!ctx.free[t] || mem.size() > kMaxPatternItems) continue;
    const std::size_t room = (kPatternCache / stride) - std::min(kPatternCache / stride, ctx.n_pattern_slots);
    const std::size_t most = std::min(N / 2, room);
    std::vector<std::uint32_t>& of = ctx.pattern_of[t];
    std::vector<std::size_t>& rep = ctx.pattern_rep[t];
    ids.clear();
    of.resize(N);
    unsigned tick = 0;
    const unsigned period = interrupt_period(4 * mem.size());
    for (std::size_t i = 0; i < N; ++i) {
      check_interrupt_every(tick, period);
      std::uint64_t code = 0;
      for (std::size_t j : mem) {
        const std::size_t cell = i * J + j;
        code = code * 3 + (ctx.observed[cell] ? (ctx.y[cell] != 0.0 ? 2 : 1) : 0);
      }
      const auto [it, added] = ids.try_emplace(code, static_cast<std::uint32_t>(rep.size()));
      if (added) {
        if (rep.size() == most) break;
        rep.push_back(i);
      }
      of[i] = it->second;
    }
    if (ids.size() > rep.size()) {  // stopped early: integrated person by person
      of = {};
      rep = {};
      continue;
    }
    ctx.pattern_slot[t] = ctx.n_pattern_slots;
    ctx.n_pattern_slots += rep.size();
  }
}

// The log-probability rows (p1 for a 1, p0 for a 0, `width` values per item) of person i's answers to
// the members of testlet t, in member order; returns their number.
std::size_t answer_rows(const Context& ctx, std::size_t t, std::size_t i, const double* p1, const double* p0,
                        std::size_t width, const double** rows) {
  std::size_t n = 0;
  for (std::size_t j : ctx.members[t]) {
    const std::size_t cell = i * ctx.n_items + j;
    if (ctx.observed[cell]) rows[n++] = (ctx.y[cell] != 0.0 ? p1 : p0) + j * width;
  }
  return n;
}

// Log-marginals of one testlet at the 41 theta nodes from its node sums s (41 x n_z): the scaled
// terms exp(ln v_g + s_kg - M_k) replace s, their sums go to norm and M_k + ln(sum) to out.
void testlet_terms(const Context& ctx, double* s, double* norm, double* out) {
  const std::size_t G = ctx.n_z;
  const double* log_v = ctx.log_v.data();
  for (std::size_t k = 0; k < kNodes; ++k) {
    double* sk = s + k * G;
    double mx = -std::numeric_limits<double>::infinity();
    for (std::size_t g = 0; g < G; ++g) mx = std::max(mx, log_v[g] + sk[g]);
    double sum = 0.0;
    for (std::size_t g = 0; g < G; ++g) {
      const double w = std::exp(log_v[g] + sk[g] - mx);
      sk[g] = w;
      sum += w;
    }
    norm[k] = sum;
    out[k] = mx + std::log(sum);
  }
}

// Joint posterior of (theta node, z node) in place of the scaled terms c, given the theta
// posterior; returns the sum of z^2 over it.
double joint_posterior(const Context& ctx, const double* post, const double* norm, double* c) {
  const std::size_t G = ctx.n_z;
  double ez2 = 0.0;
  for (std::size_t k = 0; k < kNodes; ++k) {
    const double scale = post[k] / norm[k];
    for (std::size_t g = 0; g < G; ++g) {
      const double ckg = scale * c[k * G + g];
      c[k * G + g] = ckg;
      ez2 += ctx.z[g] * ctx.z[g] * ckg;
    }
  }
  return ez2;
}

enum class Route : std::uint8_t { NoVariance, PerPattern, PerPerson };

// Worker scratch of the person pass.
struct PersonScratch {
  std::vector<double> l, post, s, norm;
  std::vector<const double*> rows;
  std::vector<double*> dsts;
};

TestletEStep full_estep(const Context& ctx, const Params& p, Workspace& ws) {
  const std::size_t J = ctx.n_items, G = ctx.n_z, T = ctx.n_testlets, N = ctx.n_persons;
  const std::size_t stride = kNodes * G;
  TestletEStep e;
  e.n.assign(J * stride, 0.0);
  e.r.assign(J * stride, 0.0);
  e.ez2.assign(T, 0.0);
  e.theta_eap.assign(N, 0.0);

  std::vector<Route> route(T);
  for (std::size_t t = 0; t < T; ++t) {
    route[t] = p.sigma2[t] == 0.0             ? Route::NoVariance
               : !ctx.pattern_rep[t].empty() ? Route::PerPattern
                                             : Route::PerPerson;
  }
  // Item tables: 41 values for items of testlets without a variance, 41 x n_z for the others.
  ws.lp1.resize(J * stride);
  ws.lp0.resize(J * stride);
  ws.q1.resize(J * kNodes);
  ws.q0.resize(J * kNodes);
  for_units(
      J, 4,
      [&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) {
          check_interrupt();  // an item fills 41 x n_z entries
          const double s2 = p.sigma2[ctx.item_testlet[j]];
          if (s2 == 0.0) {
            for (std::size_t k = 0; k < kNodes; ++k) {
              const double eta = p.beta[j] + p.a[j] * ctx.x[k];
              ws.q1[j * kNodes + k] = poly::log_sigmoid(eta);
              ws.q0[j * kNodes + k] = poly::log1m_sigmoid(eta);
            }
            continue;
          }
          const double sd = std::sqrt(s2);
          for (std::size_t k = 0; k < kNodes; ++k)
            for (std::size_t g = 0; g < G; ++g) {
              const double eta = p.a[j] * ctx.x[k] + p.beta[j] - sd * p.a[j] * ctx.z[g];
              ws.lp1[j * stride + k * G + g] = poly::log_sigmoid(eta);
              ws.lp0[j * stride + k * G + g] = poly::log1m_sigmoid(eta);
            }
        }
      },
      "testlet table worker failed");

  // Per-pattern log-marginals of the testlets integrated per pattern.
  const std::size_t n_slots = ctx.n_pattern_slots;
  ws.pw.resize(n_slots * stride);
  ws.pnorm.resize(n_slots * kNodes);
  ws.plog.resize(n_slots * kNodes);
  std::vector<std::size_t> slot_testlet(n_slots);
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t u = 0; u < ctx.pattern_rep[t].size(); ++u) slot_testlet[ctx.pattern_slot[t] + u] = t;
  for_units(
      n_slots, 8,
      [&](std::size_t s0, std::size_t s1) {
        std::vector<const double*> picked(J);
        for (std::size_t slot = s0; slot < s1; ++slot) {
          check_interrupt();  // a pattern gathers its answers over 41 x n_z nodes
          const std::size_t t = slot_testlet[slot];
          if (route[t] != Route::PerPattern) continue;
          const std::size_t rep = ctx.pattern_rep[t][slot - ctx.pattern_slot[t]];
          double* s = ws.pw.data() + slot * stride;
          std::fill(s, s + stride, 0.0);
          const std::size_t n = answer_rows(ctx, t, rep, ws.lp1.data(), ws.lp0.data(), stride, picked.data());
          rows::gather_add(s, picked.data(), n, stride);
          testlet_terms(ctx, s, ws.pnorm.data() + slot * kNodes, ws.plog.data() + slot * kNodes);
        }
      },
      "testlet pattern worker failed");

  // Person pass. Block sums: [log-likelihood, ez2 (T), pattern posteriors (slots x 41), then per
  // item n and r: 41 each without a variance, 41 x n_z each when integrated person by person].
  const std::size_t off_pattern = 1 + T;
  std::vector<std::size_t> off_item(J, 0);
  std::size_t width = off_pattern + n_slots * kNodes;
  for (std::size_t j = 0; j < J; ++j) {
    const Route rt = route[ctx.item_testlet[j]];
    if (rt == Route::PerPattern) continue;
    off_item[j] = width;
    width += 2 * (rt == Route::NoVariance ? kNodes : stride);
  }
  ws.acc.assign(width, 0.0);
  const double* q1 = ws.q1.data();
  const double* q0 = ws.q0.data();
  const double* lp1 = ws.lp1.data();
  const double* lp0 = ws.lp0.data();
  block_accumulate(
      N, accumulation_block_size(N, width), std::span<double>(ws.acc), ws.partial,
      [&] {
        return PersonScratch{std::vector<double>(kNodes), std::vector<double>(kNodes),
                             std::vector<double>(T * stride), std::vector<double>(T * kNodes),
                             std::vector<const double*>(J), std::vector<double*>(2 * J)};
      },
      [&](PersonScratch& sc, std::size_t first, std::size_t end, double* seg) {
        double* l = sc.l.data();
        double* post = sc.post.data();
        const double** picked = sc.rows.data();
        unsigned tick = 0;
        const unsigned period = interrupt_period(J * stride);  // a block may hold every person
        for (std::size_t i = first; i < end; ++i) {
          check_interrupt_every(tick, period);
          std::copy(ctx.log_w.begin(), ctx.log_w.end(), l);
          for (std::size_t t = 0; t < T; ++t) {
            if (route[t] == Route::NoVariance) {
              rows::gather_add(l, picked, answer_rows(ctx, t, i, q1, q0, kNodes, picked), kNodes);
            } else if (route[t] == Route::PerPattern) {
              rows::add(l, ws.plog.data() + (ctx.pattern_slot[t] + ctx.pattern_of[t][i]) * kNodes, kNodes);
            } else {
              double* st = sc.s.data() + t * stride;
              double* m = sc.norm.data() + t * kNodes;
              std::fill(st, st + stride, 0.0);
              rows::gather_add(st, picked, answer_rows(ctx, t, i, lp1, lp0, stride, picked), stride);
              double lm[kNodes];
              testlet_terms(ctx, st, m, lm);
              rows::add(l, lm, kNodes);
            }
          }
          std::copy(l, l + kNodes, post);
          seg[0] += rows::normalise_exp(post, kNodes);
          double eap = 0.0;
          for (std::size_t k = 0; k < kNodes; ++k) eap += post[k] * ctx.x[k];
          e.theta_eap[i] = eap;

          for (std::size_t t = 0; t < T; ++t) {
            if (route[t] == Route::PerPattern) {
              rows::add(seg + off_pattern + (ctx.pattern_slot[t] + ctx.pattern_of[t][i]) * kNodes, post, kNodes);
              continue;
            }
            const double* src = post;
            std::size_t width_t = kNodes;
            if (route[t] == Route::PerPerson) {
              double* c = sc.s.data() + t * stride;
              seg[1 + t] += joint_posterior(ctx, post, sc.norm.data() + t * kNodes, c);
              src = c;
              width_t = stride;
            }
            std::size_t n_dsts = 0;
            for (std::size_t j : ctx.members[t]) {
              const std::size_t cell = i * J + j;
              if (!ctx.observed[cell]) continue;
              sc.dsts[n_dsts++] = seg + off_item[j];
              if (ctx.y[cell] != 0.0) sc.dsts[n_dsts++] = seg + off_item[j] + width_t;
            }
            rows::scatter_add(sc.dsts.data(), n_dsts, src, width_t);
          }
        }
      },
      "testlet E-step worker failed");
  e.loglik = ws.acc[0];
  for (std::size_t t = 0; t < T; ++t)
    if (route[t] == Route::PerPerson) e.ez2[t] = ws.acc[1 + t];
  for (std::size_t j = 0; j < J; ++j) {
    const Route rt = route[ctx.item_testlet[j]];
    const double* src = ws.acc.data() + off_item[j];
    if (rt == Route::NoVariance) {
      for (std::size_t k = 0; k < kNodes; ++k) {
        e.n[j * stride + k * G] = src[k];
        e.r[j * stride + k * G] = src[kNodes + k];
      }
    } else if (rt == Route::PerPerson) {
      std::copy(src, src + stride, e.n.begin() + static_cast<std::ptrdiff_t>(j * stride));
      std::copy(src + stride, src + 2 * stride, e.r.begin() + static_cast<std::ptrdiff_t>(j * stride));
    }
  }

  // Counts of the testlets integrated per pattern, pattern by pattern in a fixed order.
  std::vector<std::size_t> by_pattern;
  for (std::size_t t = 0; t < T; ++t)
    if (route[t] == Route::PerPattern) by_pattern.push_back(t);
  for_units(
      by_pattern.size(), 1,
      [&](std::size_t b0, std::size_t b1) {
        std::vector<double> c(stride);
        for (std::size_t b = b0; b < b1; ++b) {
          const std::size_t t = by_pattern[b];
          for (std::size_t u = 0; u < ctx.pattern_rep[t].size(); ++u) {
            check_interrupt();
            const std::size_t slot = ctx.pattern_slot[t] + u;
            std::copy_n(ws.pw.data() + slot * stride, stride, c.data());
            e.ez2[t] += joint_posterior(ctx, ws.acc.data() + off_pattern + slot * kNodes,
                                        ws.pnorm.data() + slot * kNodes, c.data());
            const std::size_t rep = ctx.pattern_rep[t][u];
            for (std::size_t j : ctx.members[t]) {
              const std::size_t cell = rep * J + j;
              if (!ctx.observed[cell]) continue;
              rows::add(e.n.data() + j * stride, c.data(), stride);
              if (ctx.y[cell] != 0.0) rows::add(e.r.data() + j * stride, c.data(), stride);
            }
          }
        }
      },
      "testlet count worker failed");
  return e;
}

Params m_step(const Context& ctx, const Params& cur, const TestletEStep& e, TestletModel model,
              const TestletConfig& cfg) {
  Params out = cur;
  const std::size_t G = ctx.n_z, stride = kNodes * G;
  // Items are independent: each worker updates its own range of items.
  for_units(
      ctx.n_items, std::max<std::size_t>(1, 4096 / stride),
      [&](std::size_t j0, std::size_t j1) {
        std::vector<double> u(stride);
        for (std::size_t j = j0; j < j1; ++j) {
          check_interrupt();  // Newton steps over 41 x n_z nodes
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
          // The item's penalised expected log-likelihood: a Newton step that lowers it is halved, so the
          // M-step never lowers the marginal log-likelihood (an unguarded step on a near-singular
          // system, as from two identical items, runs the intercepts off by thousands).
          auto item_q = [&](double a_, double b_) {
            double q = 0.0;
            for (std::size_t k = 0; k < np; ++k) {
              const double eta = b_ + a_ * u[k];
              const double r1 = rj[k * step_k];
              q += r1 * poly::log_sigmoid(eta) + (nj[k * step_k] - r1) * poly::log1m_sigmoid(eta);
            }
            return q - 0.5 * (cfg.ridge_a * a_ * a_ + cfg.ridge_b * b_ * b_);
          };
          double a = out.a[j], beta = out.beta[j];
          double q_at = std::numeric_limits<double>::quiet_NaN();  // evaluated where a step needs it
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
            double da = 0.0, db = 0.0;
            if (model == TestletModel::Rasch) {
              db = gb / hbb;
            } else {
              const double det = hbb * haa - hab * hab;
              da = (hbb * ga - hab * gb) / det;
              db = (haa * gb - hab * ga) / det;
              // A slope on its box whose step points out is held, and the intercept solved alone: the
              // clamp would undo the slope's share of the joint step and leave the intercept stuck.
              if (std::fabs(a) >= 10.0 && std::fabs(a - da) > 10.0 && (a - da) * a > 0.0) {
                da = 0.0;
                db = gb / hbb;
              }
            }
            // The objective is concave: a short step lies where Newton's model holds and is taken as it is.
            const double size = std::fabs(da) + std::fabs(db);
            if (size < kShortStep) {
              a = std::clamp(a - da, -10.0, 10.0);
              beta -= db;
              q_at = std::numeric_limits<double>::quiet_NaN();
              if (size < 1e-8) break;
              continue;
            }
            if (std::isnan(q_at)) q_at = item_q(a, beta);
            double na = std::clamp(a - da, -10.0, 10.0), nb = beta - db;
            double q_new = item_q(na, nb);
            while (!(q_new >= q_at) && std::fabs(da) + std::fabs(db) >= 1e-8) {
              da *= 0.5;
              db *= 0.5;
              na = std::clamp(a - da, -10.0, 10.0);
              nb = beta - db;
              q_new = item_q(na, nb);
            }
            if (!(q_new >= q_at)) break;  // no step gains: the item is at its maximum to rounding
            a = na;
            beta = nb;
            q_at = q_new;
          }
          out.a[j] = a;
          out.beta[j] = beta;
        }
      },
      "testlet M-step worker failed");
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
    check_interrupt();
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
  unsigned tick = 0;
  std::vector<std::uint8_t> seen(n_items, 0);  // per item: bit 0 a 0 observed, bit 1 a 1 observed
  for (std::size_t c = 0, j = 0; c < n_cells; ++c, j = j + 1 == n_items ? 0 : j + 1) {
    check_interrupt_every(tick, interrupt_period(1));
    if (!observed[c]) continue;
    if (y[c] != 0.0 && y[c] != 1.0) return fail(format("y[{}] must be 0 or 1 where observed; got {}", c, y[c]));
    seen[j] |= y[c] == 1.0 ? 2 : 1;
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
    if (seen[j] == 0) return fail(format("item {} has no observed responses", j));
  }
  // Such an item's intercept is infinite and was held only by the ridge, short of the likelihood's
  // supremum; leaving it out would change its testlet, so the caller decides.
  for (std::size_t j = 0; j < n_items; ++j) {
    if (seen[j] != 3)
      return fail(format("item {} is answered {} by every person who answered it: its intercept has no finite "
                         "estimate (leave the item out)",
                         j, seen[j] == 2 ? "right" : "wrong"));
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
  find_patterns(ctx);
  Workspace ws;
  auto estep = [&](const Params& at) { return full_estep(ctx, at, ws); };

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
  const char* reason = "max_iter_reached";
  std::size_t n_iter = 0;
  std::optional<TestletEStep> last;  // the E-step at the final parameters where the loop has it
  // The parameters move in place: the stop check holds spans over them.
  auto set = [](Params& to, const Params& from) {
    std::copy(from.a.begin(), from.a.end(), to.a.begin());
    std::copy(from.beta.begin(), from.beta.end(), to.beta.begin());
    std::copy(from.sigma2.begin(), from.sigma2.end(), to.sigma2.begin());
  };
  TestletEStep elast;  // the E-step of the point last evaluated
  Params best = cur;   // the point of the highest log-likelihood so far
  double best_ll = -std::numeric_limits<double>::infinity();
  // The objective the fit maximises: the log-likelihood less the ridges' penalties.
  auto objective = [&](double loglik) {
    double pen = 0.0;
    for (std::size_t j = 0; j < n_items; ++j) {
      if (model == TestletModel::TwoPl) pen += cfg.ridge_a * cur.a[j] * cur.a[j];
      pen += cfg.ridge_b * cur.beta[j] * cur.beta[j];
    }
    return loglik - 0.5 * pen;
  };
  auto e_at_cur = [&] {
    elast = estep(cur);
    return objective(elast.loglik);
  };
  auto m_from_last = [&] { set(cur, m_step(ctx, cur, elast, model, cfg)); };
  auto project = [&] {
    for (double& a : cur.a) a = std::clamp(a, -10.0, 10.0);
    if (!cfg.estimate_sigma) return;  // fixed variances do not move
    for (std::size_t t = 0; t < n_testlets; ++t)
      cur.sigma2[t] = ctx.free[t] ? std::clamp(cur.sigma2[t], 0.0, 100.0) : 0.0;
  };
  em::StopCheck check({{std::span<double>(cur.a), false},
                       {std::span<double>(cur.beta), false},
                       {std::span<double>(cur.sigma2), false}});
  const bool accelerated = cfg.estimate_sigma && n_free > 0;
  std::vector<double> sigma_before(cur.sigma2), saved_sigma;
  std::vector<bool> zeroed(n_testlets);
  std::size_t zero_from = 0, zero_rest = 1;
  // c counts EM steps (an extrapolation cycle three); the trace gets one entry per pass.
  for (std::size_t c = 0;;) {
    check_interrupt();
    double obj = check.has_trial() ? check.take_trial() : e_at_cur();
    // A variance whose maximum is 0 falls ever more slowly (its EM step scales it by a posterior mean of
    // z^2 that tends to 1 as it falls): a small variance still falling is tried at 0, the point taken
    // where it gains. Where it does not, the trial rests for 1, 2, 4, ... passes.
    if (accelerated && !trace.empty() && c + 2 < cfg.max_iter && trace.size() >= zero_from) {
      bool any = false;
      for (std::size_t t = 0; t < n_testlets; ++t) {
        zeroed[t] = ctx.free[t] && cur.sigma2[t] > 0.0 && cur.sigma2[t] < kSmallVariance &&
                    cur.sigma2[t] < sigma_before[t];
        any = any || zeroed[t];
      }
      if (any) {
        saved_sigma = cur.sigma2;
        TestletEStep saved = std::move(elast);
        for (std::size_t t = 0; t < n_testlets; ++t)
          if (zeroed[t]) cur.sigma2[t] = 0.0;
        const double at_zero = e_at_cur();
        if (at_zero > obj + em::kStallGain) {
          obj = at_zero;
          ++c;
        } else {
          std::copy(saved_sigma.begin(), saved_sigma.end(), cur.sigma2.begin());
          elast = std::move(saved);
          zero_from = trace.size() + zero_rest;
          zero_rest *= 2;
        }
      }
    }
    std::copy(cur.sigma2.begin(), cur.sigma2.end(), sigma_before.begin());
    const double l0 = elast.loglik;  // the trace holds log-likelihoods, the checks the objective
    const bool had = !trace.empty();
    const double prev = had ? trace.back() : 0.0;
    trace.push_back(l0);
    const std::size_t t = trace.size() - 1;
    check.track(t, l0);
    // The item steps never lower the likelihood, but the variance step rescales the testlet-effect
    // nodes, which on a coarse grid (a variance far out, slopes at their box) can: the fit steps back to
    // its best point and is not converged.
    if (had && obj < best_ll - 1e-6 * (std::fabs(best_ll) + 1.0)) {
      set(cur, best);
      n_iter = c + 1;
      reason = "loglik_decreased";
      break;
    }
    if (!had || obj > best_ll) {
      set(best, cur);
      best_ll = obj;
    }
    if (had && check.due(t) && std::fabs(l0 - prev) < cfg.tol) {
      const em::StopCheck::Verdict v = check.met(t, obj, m_from_last, e_at_cur, project);
      if (v == em::StopCheck::Verdict::Converged) {
        converged = true;
        n_iter = c + 1;
        break;  // the E-step state is a trial's: the final E-step below is run afresh
      }
      if (c + 1 >= cfg.max_iter) {  // no step left for the trial or the step: the point stays the last one
        check.iterates().restore_current();
        n_iter = c + 1;
        break;
      }
      ++c;
      continue;
    }
    if (accelerated ? c + 1 >= cfg.max_iter : c >= cfg.max_iter) {
      n_iter = accelerated ? c + 1 : c;
      last = std::move(elast);
      break;
    }
    if (accelerated && c + 2 < cfg.max_iter) {
      const Params p1 = m_step(ctx, cur, elast, model, cfg);
      const Params p2 = m_step(ctx, p1, estep(p1), model, cfg);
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
      for (std::size_t t2 = 0; t2 < n_testlets; ++t2) {
        pe.sigma2[t2] = ctx.free[t2] ? std::clamp(pe.sigma2[t2], 1e-8, 100.0) : 0.0;
      }
      const TestletEStep ee = estep(pe);
      const double le = ee.loglik;
      if (le >= l0 && std::isfinite(le) && vv > 1e-300) {
        set(cur, pe);
        check.before_m_step();
        set(cur, m_step(ctx, pe, ee, model, cfg));
      } else {
        set(cur, p1);
        check.before_m_step();
        set(cur, p2);
      }
      c += 3;
    } else {
      check.before_m_step();
      m_from_last();
      c += 1;
    }
  }
  if (converged) {
    // A variance held at its clamp, or a slope at its box, with the likelihood still rising beyond:
    // the maximum lies outside the box.
    for (std::size_t t = 0; t < n_testlets && converged; ++t) {
      if (cfg.estimate_sigma && ctx.free[t] && cur.sigma2[t] >= 100.0) {
        converged = false;
        reason = "hyperparameter_at_clamp";
      }
    }
    for (std::size_t j = 0; j < n_items && converged && model == TestletModel::TwoPl; ++j) {
      if (std::fabs(cur.a[j]) >= 10.0) {
        converged = false;
        reason = "slope_at_bound";
      }
    }
    if (converged) reason = "converged";
  }

  TestletEStep fin = last ? std::move(*last) : estep(cur);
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
  fit.termination_reason = reason;
  return fit;
}

}  // namespace ortavel_core::testlet
