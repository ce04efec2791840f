#include "special/testlet.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/em_driver.hpp"
#include "lib/interrupt.hpp"
#include "lib/rows.hpp"
#include "parallel.hpp"
#include "poly_kernels.hpp"
#include "quadrature.hpp"

namespace ortavel_core::testlet {

namespace {

constexpr std::size_t kNodes = 41;
// The box of a trial point: slopes within +-kSlopeBound, free variances in [0, kVarianceClamp].
constexpr double kSlopeBound = 10.0;
constexpr double kVarianceClamp = 100.0;
// A free variance below this is near its boundary 0, where its EM step (a factor of E[z^2 | y], which
// tends to 1 as the variance falls) all but stops, and at 0 stops: the E-step also gives the slope of
// the log-likelihood in the variance at 0. Where it falls off 0 the M-step takes the variance there;
// where it rises and the variance is still to rise, it steps off the boundary at least as far as a
// scoring step from 0.
constexpr double kNearBoundary = 0.05;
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
  bool estimated = true;  // the free variances are estimated
  double z2 = 1.0;        // the testlet-effect rule's second moment (0 for a one-node rule)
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
  // Per testlet near its boundary: the slope of the log-likelihood in its variance at 0 (the other
  // parameters as they are) and the sum of the persons' squared shares of it; 0 elsewhere.
  std::vector<double> slope0, slope0_sq;
  double loglik = 0.0;
  std::vector<double> theta_eap;
};

// Buffers of the E-steps, allocated once per fit.
struct Workspace {
  std::vector<double> lp1, lp0;      // n_items x 41 x n_z: items of testlets with a variance
  std::vector<double> q1, q0;        // n_items x 41: items of testlets without one
  // n_items x 41, items of testlets near 0: at a testlet effect 0, P(right) and the log-probabilities
  std::vector<double> right0, log_right0, log_wrong0;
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
  std::vector<double> l, post, s, norm, marginal;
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
  std::vector<char> near(T);
  for (std::size_t t = 0; t < T; ++t) {
    route[t] = p.sigma2[t] == 0.0             ? Route::NoVariance
               : !ctx.pattern_rep[t].empty() ? Route::PerPattern
                                             : Route::PerPerson;
    near[t] = ctx.estimated && ctx.free[t] && p.sigma2[t] < kNearBoundary && ctx.z2 > 0.0;
  }
  e.slope0.assign(T, 0.0);
  e.slope0_sq.assign(T, 0.0);
  // Item tables: 41 values for items of testlets without a variance, 41 x n_z for the others.
  ws.lp1.resize(J * stride);
  ws.lp0.resize(J * stride);
  ws.q1.resize(J * kNodes);
  ws.q0.resize(J * kNodes);
  ws.right0.resize(J * kNodes);
  ws.log_right0.resize(J * kNodes);
  ws.log_wrong0.resize(J * kNodes);
  for_units(
      J, 4,
      [&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) {
          check_interrupt();  // an item fills 41 x n_z entries
          const double s2 = p.sigma2[ctx.item_testlet[j]];
          if (near[ctx.item_testlet[j]]) {
            for (std::size_t k = 0; k < kNodes; ++k) {
              const double eta = p.beta[j] + p.a[j] * ctx.x[k];
              ws.right0[j * kNodes + k] = logistic(eta);
              ws.log_right0[j * kNodes + k] = poly::log_sigmoid(eta);
              ws.log_wrong0[j * kNodes + k] = poly::log1m_sigmoid(eta);
            }
          }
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

  // Person pass. Block sums: [log-likelihood, ez2 (T), the slopes at 0 and their squared shares (2 T),
  // pattern posteriors (slots x 41), then per item n and r: 41 each without a variance, 41 x n_z each
  // when integrated person by person].
  const std::size_t off_slope = 1 + T, off_pattern = 1 + 3 * T;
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
                             std::vector<double>(T * kNodes), std::vector<const double*>(J),
                             std::vector<double*>(2 * J)};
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
              double* lm = sc.marginal.data() + t * kNodes;
              testlet_terms(ctx, st, m, lm);
              rows::add(l, lm, kNodes);
            }
          }
          std::copy(l, l + kNodes, post);
          seg[0] += rows::normalise_exp(post, kNodes);
          double eap = 0.0;
          for (std::size_t k = 0; k < kNodes; ++k) eap += post[k] * ctx.x[k];
          e.theta_eap[i] = eap;
          // The person's share of the slope of the log-likelihood in testlet t's variance at 0 (the other
          // parameters as they are): with u the testlet's effect and g(u) the likelihood of the person's
          // answers to it, d ln L / d var = E[g''(0) / g(0)] z2 / 2 over the ability posterior with u = 0,
          // g'' / g = (sum a (y - P))^2 - sum a^2 P (1 - P). That posterior is this one reweighted by g(0)
          // over the testlet's marginal.
          for (std::size_t t = 0; t < T; ++t) {
            if (!near[t]) continue;
            double w[kNodes], first[kNodes], second[kNodes], lg[kNodes];
            std::fill(first, first + kNodes, 0.0);
            std::fill(second, second + kNodes, 0.0);
            std::fill(lg, lg + kNodes, 0.0);
            for (std::size_t j : ctx.members[t]) {
              const std::size_t cell = i * J + j;
              if (!ctx.observed[cell]) continue;
              const bool right = ctx.y[cell] != 0.0;
              const double* pr = ws.right0.data() + j * kNodes;
              const double* lp = (right ? ws.log_right0 : ws.log_wrong0).data() + j * kNodes;
              for (std::size_t k = 0; k < kNodes; ++k) {
                first[k] += p.a[j] * ((right ? 1.0 : 0.0) - pr[k]);
                second[k] += p.a[j] * p.a[j] * pr[k] * (1.0 - pr[k]);
                lg[k] += lp[k];
              }
            }
            if (route[t] == Route::NoVariance) {
              std::copy(post, post + kNodes, w);
            } else {
              const double* lm = route[t] == Route::PerPattern
                                     ? ws.plog.data() + (ctx.pattern_slot[t] + ctx.pattern_of[t][i]) * kNodes
                                     : sc.marginal.data() + t * kNodes;
              double mx = -std::numeric_limits<double>::infinity();
              for (std::size_t k = 0; k < kNodes; ++k) {
                w[k] = post[k] > 0.0 ? std::log(post[k]) + lg[k] - lm[k] : -std::numeric_limits<double>::infinity();
                mx = std::max(mx, w[k]);
              }
              double sum = 0.0;
              for (std::size_t k = 0; k < kNodes; ++k) sum += (w[k] = std::exp(w[k] - mx));
              for (std::size_t k = 0; k < kNodes; ++k) w[k] /= sum;
            }
            double share = 0.0;
            for (std::size_t k = 0; k < kNodes; ++k) share += w[k] * (first[k] * first[k] - second[k]);
            share *= 0.5 * ctx.z2;
            seg[off_slope + t] += share;
            seg[off_slope + T + t] += share * share;
          }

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
  for (std::size_t t = 0; t < T; ++t) {
    if (route[t] == Route::PerPerson) e.ez2[t] = ws.acc[1 + t];
    e.slope0[t] = ws.acc[off_slope + t];
    e.slope0_sq[t] = ws.acc[off_slope + T + t];
  }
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
              if (std::fabs(a) >= kSlopeBound && std::fabs(a - da) > kSlopeBound && (a - da) * a > 0.0) {
                da = 0.0;
                db = gb / hbb;
              }
            }
            // The objective is concave: a short step lies where Newton's model holds and is taken as it is.
            const double size = std::fabs(da) + std::fabs(db);
            if (size < kShortStep) {
              a = std::clamp(a - da, -kSlopeBound, kSlopeBound);
              beta -= db;
              q_at = std::numeric_limits<double>::quiet_NaN();
              if (size < 1e-8) break;
              continue;
            }
            if (std::isnan(q_at)) q_at = item_q(a, beta);
            double na = std::clamp(a - da, -kSlopeBound, kSlopeBound), nb = beta - db;
            double q_new = item_q(na, nb);
            while (!(q_new >= q_at) && std::fabs(da) + std::fabs(db) >= 1e-8) {
              da *= 0.5;
              db *= 0.5;
              na = std::clamp(a - da, -kSlopeBound, kSlopeBound);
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
      if (!ctx.free[t]) continue;
      double next = cur.sigma2[t] * e.ez2[t] / n;
      if (cur.sigma2[t] < kNearBoundary && ctx.z2 > 0.0) {
        // The slope at 0 over the sum of the persons' squared shares of it: the scoring step from 0.
        if (!(e.slope0[t] > 0.0)) {
          next = 0.0;
        } else if ((cur.sigma2[t] == 0.0 || e.ez2[t] > n) && e.slope0_sq[t] > 0.0) {
          next = std::max(next, e.slope0[t] / e.slope0_sq[t]);
        }
      }
      out.sigma2[t] = std::clamp(next, 0.0, kVarianceClamp);
    }
  }
  return out;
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
  ctx.estimated = cfg.estimate_sigma;
  ctx.z2 = 0.0;
  for (std::size_t g = 0; g < zrule.size(); ++g) ctx.z2 += zrule.weights[g] * zrule.nodes[g] * zrule.nodes[g];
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
  TestletEStep elast;  // the E-step of the point last evaluated
  // The objective the fit maximises: the log-likelihood less the ridges' penalties.
  auto objective = [&](double loglik) {
    double pen = 0.0;
    for (std::size_t j = 0; j < n_items; ++j) {
      if (model == TestletModel::TwoPl) pen += cfg.ridge_a * cur.a[j] * cur.a[j];
      pen += cfg.ridge_b * cur.beta[j] * cur.beta[j];
    }
    return loglik - 0.5 * pen;
  };
  const bool variances_move = cfg.estimate_sigma && n_free > 0;
  em::Hooks hooks;
  hooks.e_step = [&] {
    elast = estep(cur);
    return objective(elast.loglik);
  };
  // The parameters move in place: the driver holds spans over them.
  hooks.m_step = [&] {
    const Params next = m_step(ctx, cur, elast, model, cfg);
    std::copy(next.a.begin(), next.a.end(), cur.a.begin());
    std::copy(next.beta.begin(), next.beta.end(), cur.beta.begin());
    std::copy(next.sigma2.begin(), next.sigma2.end(), cur.sigma2.begin());
  };
  hooks.project = [&] {
    for (double& a : cur.a) a = std::clamp(a, -kSlopeBound, kSlopeBound);
    for (std::size_t t = 0; t < n_testlets; ++t)
      if (ctx.free[t]) cur.sigma2[t] = std::clamp(cur.sigma2[t], 0.0, kVarianceClamp);
  };
  hooks.trace_value = [&](double) { return elast.loglik; };
  hooks.stop = [&](const em::StopInput& s) { return std::fabs(s.value - s.previous_value) < cfg.tol; };
  std::vector<em::ParamBlock> blocks{{std::span<double>(cur.beta), false}};
  if (model == TestletModel::TwoPl) blocks.push_back({std::span<double>(cur.a), false});
  if (variances_move) blocks.push_back({std::span<double>(cur.sigma2), false});
  em::Options options;
  options.max_iter = cfg.max_iter;
  OV_TRY(em::Summary run, em::run_em(hooks, std::move(blocks), options));
  fit.loglik_trace = std::move(run.trace);
  const std::vector<double>& trace = fit.loglik_trace;
  bool converged = run.converged;
  std::string reason = run.end == em::End::Converged ? "converged"
                       : run.end == em::End::Fell    ? "loglik_decreased"
                                                     : em::with_going_on("max_iter_reached", run);
  // A variance held at its clamp, or a slope at its box, with the likelihood still rising beyond: the
  // maximum lies outside the box. Where the likelihood fell, such a unit is the one running off.
  if (run.end == em::End::Converged || run.end == em::End::Fell) {
    bool named = false;
    for (std::size_t t = 0; t < n_testlets && !named; ++t) {
      if (variances_move && ctx.free[t] && cur.sigma2[t] >= kVarianceClamp) {
        reason = format("hyperparameter_at_clamp (testlet {})", t);
        named = true;
      }
    }
    for (std::size_t j = 0; j < n_items && !named && model == TestletModel::TwoPl; ++j) {
      if (std::fabs(cur.a[j]) >= kSlopeBound) {
        reason = format("slope_at_bound (item {})", j);
        named = true;
      }
    }
    if (named) converged = false;
  }

  TestletEStep fin = std::move(elast);  // the E-step at the parameters left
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
  fit.n_iter = run.n_iter;
  fit.n_parameters = (model == TestletModel::Rasch ? n_items : 2 * n_items) + (cfg.estimate_sigma ? n_free : 0);
  fit.model = model;
  fit.converged = converged;
  fit.termination_reason = reason;
  return fit;
}

}  // namespace ortavel_core::testlet
