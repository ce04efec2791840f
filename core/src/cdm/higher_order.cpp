// Higher-order diagnosis models: profiles follow a standard normal trait through per-attribute
// logistic regressions, integrated on the 41-node probabilists' Gauss-Hermite grid.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "cdm/estep.hpp"
#include "lib/em_ascent.hpp"
#include "lib/interrupt.hpp"
#include "lib/rows.hpp"
#include "parallel.hpp"
#include "quadrature.hpp"

namespace ortavel_core::cdm {

using detail::clamp_prob;

namespace {

constexpr std::size_t Q = kHoNodes;
// Box of the attribute slopes.
constexpr double kMaxAttrSlope = 10.0;
// Ridge of the attribute update: the fit maximises the log-likelihood less kAttrRidge / 2 times the sum
// of the squared attribute slopes and intercepts.
constexpr double kAttrRidge = 1e-3;

double attr_penalty(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * a[k] + b[k] * b[k];
  return 0.5 * kAttrRidge * s;
}

double sigmoid(double z) {
  if (z >= 0.0) return 1.0 / (1.0 + std::exp(-z));
  const double e = std::exp(z);
  return e / (1.0 + e);
}
double log_sigmoid(double z) { return z >= 0.0 ? -std::log1p(std::exp(-z)) : z - std::log1p(std::exp(z)); }
double log_one_minus_sigmoid(double z) {
  return z <= 0.0 ? -std::log1p(std::exp(z)) : -z - std::log1p(std::exp(-z));
}

struct Grid {
  const double* theta;
  const double* w;
  double lnw[Q];
};

Grid make_grid() {
  auto rule = quadrature::resolve_gh_rule(Q);
  if (!rule) throw InternalError("41-node Gauss-Hermite rule unavailable");
  Grid g{rule->nodes.data(), rule->weights.data(), {}};
  for (std::size_t q = 0; q < Q; ++q) g.lnw[q] = std::log(g.w[q]);
  return g;
}

// The two K x 41 log-sigmoid tables of the attribute parameters.
void attr_log_tables(const Grid& grid, Reals a, Reals b, std::size_t K, std::vector<double>& lp1,
                     std::vector<double>& lp0) {
  lp1.resize(K * Q);
  lp0.resize(K * Q);
  for (std::size_t k = 0; k < K; ++k) {
    for (std::size_t q = 0; q < Q; ++q) {
      const double z = b[k] + a[k] * grid.theta[q];
      lp1[k * Q + q] = log_sigmoid(z);
      lp0[k * Q + q] = log_one_minus_sigmoid(z);
    }
  }
}

// For every profile l the log prior ln P(l) = ln sum_q w_q P(l | theta_q) and the node posterior given
// the profile, P(theta_q | l) (L x 41, profile-major), from the structural log-prior
// ln P(l | theta_q) = sum over k (in increasing order) of ln P(bit k of l | theta_q). The responses
// depend on theta only through the profile, so a person's posterior over (profile, node) cells is the
// profile posterior times P(theta_q | l): the E-step runs over the profiles alone.
void structural_prior(const Grid& grid, Reals a, Reals b, std::size_t K, std::vector<double>& lp,
                      std::vector<double>& cond) {
  std::vector<double> lp1, lp0;
  attr_log_tables(grid, a, b, K, lp1, lp0);
  const std::size_t L = lp.size();
  cond.resize(L * Q);
  auto fill = [&](std::size_t first, std::size_t end) {
    for (std::size_t l = first; l < end; ++l) {
      double* c = cond.data() + l * Q;
      std::fill(c, c + Q, 0.0);
      for (std::size_t k = 0; k < K; ++k) {
        const double* t = ((l >> k) & 1U) ? lp1.data() + k * Q : lp0.data() + k * Q;
        for (std::size_t q = 0; q < Q; ++q) c[q] += t[q];
      }
      for (std::size_t q = 0; q < Q; ++q) c[q] += grid.lnw[q];
      lp[l] = rows::normalise_exp(c, Q);
    }
  };
  // Each profile writes its own row only.
  for_units(L, 4096, fill, "higher-order structural worker failed");
}

// Node mass n_q and attribute mass r_kq (out: Q + K x Q) of an E-step from its posterior profile masses,
// summed over fixed blocks of profiles.
void node_masses(const std::vector<double>& cond, const std::vector<double>& mass, std::vector<double>& out,
                 std::vector<double>& partial) {
  const std::size_t L = mass.size();
  block_accumulate(
      L, accumulation_block_size(L, out.size(), 1024), out, partial, [] { return 0; },
      [&](int, std::size_t first, std::size_t end, double* seg) {
        double w[Q];
        for (std::size_t l = first; l < end; ++l) {
          const double* c = cond.data() + l * Q;
          for (std::size_t q = 0; q < Q; ++q) w[q] = mass[l] * c[q];
          for (std::size_t q = 0; q < Q; ++q) seg[q] += w[q];
          for (std::uint64_t bits = l; bits != 0; bits &= bits - 1) {
            double* rk = seg + Q + static_cast<std::size_t>(std::countr_zero(bits)) * Q;
            for (std::size_t q = 0; q < Q; ++q) rk[q] += w[q];
          }
        }
      },
      "higher-order structural worker failed");
}

// Final scores: most probable profile, attribute mastery and the posterior mean of theta, the profile
// posterior weighted by E[theta | l].
struct HoScores final : detail::RowVisitor {
  detail::ProfileScores profiles;
  const std::vector<double>& theta_of_profile;
  std::vector<double> theta;
  HoScores(std::size_t N, std::size_t K, const std::vector<double>& tl)
      : profiles(N, K), theta_of_profile(tl), theta(N) {}
  void visit(std::size_t i, std::span<const double> row) override {
    profiles.visit(i, row);
    double th = 0.0;
    for (std::size_t l = 0; l < row.size(); ++l) th += row[l] * theta_of_profile[l];
    theta[i] = th;
  }
};

struct HoCommon {
  std::vector<double> slope, intercept, profile_prob, theta, attr_prob, loglik_trace;
  std::vector<std::uint32_t> map_profile;
  std::size_t n_iter = 0;
  bool converged = false;
};

// The item side of a climb as success probabilities, each with the expected counts (n, r) of its cell at
// the last E-step: a saturated item's per group; a slip-guess item's guess (its non-ideal groups) and
// 1 - slip (its ideal ones). refresh() reads the counts after an E-step.
struct GdinaView {
  detail::GdinaItems& items;
  const std::vector<double>& counts;
  std::size_t size() const { return items.prob.size(); }
  void refresh() {}
  double get(std::size_t c) const { return items.prob[c]; }
  void set(std::size_t c, double p) { items.prob[c] = p; }
  double n(std::size_t c) const { return counts[2 * c]; }
  double r(std::size_t c) const { return counts[2 * c + 1]; }
  bool fixed(std::size_t) const { return false; }
};
struct SlipGuessView {
  detail::SlipGuessItems& items;
  const std::vector<double>& counts;
  std::size_t size() const { return 2 * items.slip.size(); }
  void refresh() { items.tally(counts); }
  double get(std::size_t c) const { return c % 2 ? 1.0 - items.slip[c / 2] : items.guess[c / 2]; }
  void set(std::size_t c, double p) { (c % 2 ? items.slip[c / 2] : items.guess[c / 2]) = c % 2 ? 1.0 - p : p; }
  double n(std::size_t c) const { return c % 2 ? items.n1[c / 2] : items.n0[c / 2]; }
  double r(std::size_t c) const { return c % 2 ? items.r1[c / 2] : items.r0[c / 2]; }
  bool fixed(std::size_t c) const { return items.constant[c / 2] >= 0; }  // at its bound throughout
};

// Where the stop test is met and no point on the EM's line gains, the fit climbs the penalised objective
// by limited-memory BFGS over the success probabilities (on the logit scale) and the attribute slopes and
// intercepts, from the current point (its E-step run, objective `ll`). The gradient is that of the
// M-step objective at the last E-step's posteriors (Fisher's identity): r - n p per probability, and per
// attribute the node sums of (r_kq - n_q P_k(theta_q)) (theta_q, 1) less the ridge. An attribute measured
// by few items couples those items' probabilities with its structural slope, a direction the EM crosses
// in thousands of steps; the quasi-Newton, started from the complete-data curvature, in a few hundred
// E-steps. A probability or slope held at a bound with its gradient outward stays there, bit for bit;
// box() projects a trial (the slip-guess back-off included). True when it gained more than the check's
// threshold, the parameters and the last E-step (objective `trial`) then being its end point's.
template <class View, class EStep, class Box>
bool climb(View items, std::vector<double>& slope, std::vector<double>& intercept, const Grid& grid,
           const std::vector<double>& cond, const std::vector<double>& mass, std::vector<double>& masses,
           std::vector<double>& partial, double eps, double ll, EStep& e_step, Box& box, double& trial) {
  const std::size_t P = items.size(), K = slope.size(), n = P + 2 * K;
  std::vector<double> x(n);
  std::vector<unsigned char> held(n, 0);  // at a bound with the gradient outward: not moved
  for (std::size_t c = 0; c < P; ++c) held[c] = items.fixed(c);
  auto get_x = [&](std::vector<double>& to) {
    for (std::size_t c = 0; c < P; ++c) {
      const double p = items.get(c);
      to[c] = std::log(p / (1.0 - p));
    }
    for (std::size_t k = 0; k < K; ++k) {
      to[P + k] = slope[k];
      to[P + K + k] = intercept[k];
    }
  };
  auto set_x = [&](const std::vector<double>& from) {
    for (std::size_t c = 0; c < P; ++c) {
      if (!held[c]) items.set(c, sigmoid(from[c]));
    }
    for (std::size_t k = 0; k < K; ++k) {
      if (!held[P + k]) slope[k] = from[P + k];
      intercept[k] = from[P + K + k];
    }
    box();
  };
  auto value = [&](std::vector<double>& at) {
    set_x(at);
    const double f = e_step();
    get_x(at);  // as projected
    return f;
  };
  // At the last E-step, which was run at the parameters.
  auto gradient = [&](std::vector<double>& to, std::vector<double>& h0) {
    items.refresh();
    for (std::size_t c = 0; c < P; ++c) {
      const double p = items.get(c), nc = items.n(c);
      to[c] = items.r(c) - nc * p;
      h0[c] = 1.0 / (nc * p * (1.0 - p) + 1e-8);
      held[c] = items.fixed(c) || (p <= eps && to[c] <= 0.0) || (p >= 1.0 - eps && to[c] >= 0.0);
    }
    node_masses(cond, mass, masses, partial);
    for (std::size_t k = 0; k < K; ++k) {
      double ga = 0.0, gb = 0.0, haa = kAttrRidge, hbb = kAttrRidge;
      for (std::size_t q = 0; q < Q; ++q) {
        const double p = sigmoid(intercept[k] + slope[k] * grid.theta[q]);
        const double res = masses[Q + k * Q + q] - masses[q] * p, v = masses[q] * p * (1.0 - p);
        ga += grid.theta[q] * res;
        gb += res;
        haa += grid.theta[q] * grid.theta[q] * v;
        hbb += v;
      }
      h0[P + k] = 1.0 / haa;
      h0[P + K + k] = 1.0 / hbb;
      to[P + k] = ga - kAttrRidge * slope[k];
      to[P + K + k] = gb - kAttrRidge * intercept[k];
      held[P + k] = (slope[k] <= 0.0 && to[P + k] <= 0.0) || (slope[k] >= kMaxAttrSlope && to[P + k] >= 0.0);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (held[i]) to[i] = 0.0;
    }
  };
  em::AscentRule rule;
  rule.max_steps = 300;
  rule.diagonal = true;
  rule.min_step = 1e-10;
  rule.pair_floor = 1e-12;
  rule.last_gain = 1e-9;
  get_x(x);
  const em::AscentOutcome out = em::ascend(x, ll, rule, value, gradient, &held);
  // The parameters and the last E-step become those of the last point taken.
  trial = out.value;
  if (!out.at_x) {
    set_x(x);
    trial = e_step();
  }
  return trial > ll + em::kStallGain;
}

// The higher-order EM cycle over an item side with log_table(tab, eps), m_step(counts, config) and
// params(); `stop(ll, previous)` is the estimator's stop test and `project(items)` brings extrapolated
// item parameters back into their box.
template <class Items, class Stop, class Project>
HoCommon run_cycle(Items& items, detail::ProfileEStep& estep, std::size_t N, std::size_t K, const CdmConfig& config,
                   Stop stop, Project project) {
  const Grid grid = make_grid();
  const std::size_t L = std::size_t{1} << K;
  HoCommon out;
  out.slope.assign(K, 1.0);
  out.intercept.assign(K, 0.0);
  std::vector<double> lp(L), cond, mass(L), masses(Q + K * Q), partial;
  std::vector<double> tab(estep.n_cells()), counts(estep.n_cells());
  auto rebuild = [&] {
    items.log_table(tab, config.eps);
    structural_prior(grid, out.slope, out.intercept, K, lp, cond);
  };
  std::vector<detail::ParamBlock> params = items.params();
  params.push_back({out.slope, false});
  params.push_back({out.intercept, false});
  detail::EmRun run;
  // The check judges the penalised objective; the trace and the stop test keep the log-likelihood, that
  // of the last E-step run (the one whose objective the loop takes, a trial's included).
  double last_ll = 0.0;
  auto e_step = [&] {
    rebuild();
    last_ll = estep.run(tab, lp, counts, mass);
    return last_ll - attr_penalty(out.slope, out.intercept);
  };
  auto m_step = [&] {
    items.m_step(counts, config);
    node_masses(cond, mass, masses, partial);
    const Reals nq(masses.data(), Q);
    for (std::size_t k = 0; k < K; ++k) {
      const auto ab = newton_attr_2pl(Reals(masses.data() + Q + k * Q, Q), nq, Q, out.slope[k], out.intercept[k]);
      out.slope[k] = ab.first;
      out.intercept[k] = ab.second;
    }
  };
  auto box = [&] {
    project(items);
    for (double& a : out.slope) a = std::clamp(a, 0.0, kMaxAttrSlope);  // NaN stays NaN
  };
  auto trace_value = [&](double) { return last_ll; };
  using View = std::conditional_t<std::is_same_v<Items, detail::GdinaItems>, GdinaView, SlipGuessView>;
  auto climb_hook = [&](double ll, double& trial) {
    return climb(View{items, counts}, out.slope, out.intercept, grid, cond, mass, masses, partial, config.eps, ll,
                 e_step, box, trial);
  };
  em::run_em(run, std::move(params), config.max_iter, e_step, m_step, stop, box, trace_value, &climb_hook);
  out.loglik_trace = std::move(run.loglik_trace);
  out.n_iter = run.n_iter;
  out.converged = run.converged;
  // Final scoring pass.
  rebuild();
  std::vector<double> theta_of_profile(L);
  for (std::size_t l = 0; l < L; ++l) {
    double th = 0.0;
    for (std::size_t q = 0; q < Q; ++q) th += grid.theta[q] * cond[l * Q + q];
    theta_of_profile[l] = th;
  }
  HoScores scores(N, K, theta_of_profile);
  const double ll = estep.score(tab, lp, scores);
  if (!out.converged) out.loglik_trace.push_back(ll);
  out.theta = std::move(scores.theta);
  out.map_profile = std::move(scores.profiles.map_profile);
  out.attr_prob = std::move(scores.profiles.attr_prob);
  out.profile_prob = ho_pi_from_params(out.slope, out.intercept, K);
  return out;
}

}  // namespace

std::pair<double, double> newton_attr_2pl(Reals r, Reals n, std::size_t count, double a, double b) {
  (void)count;
  const Grid grid = make_grid();
  const double* th = grid.theta;
  constexpr double lambda = kAttrRidge;
  auto objective = [&](double aa, double bb) {
    double o = 0.0;
    for (std::size_t q = 0; q < Q; ++q) {
      const double z = bb + aa * th[q];
      o += r[q] * log_sigmoid(z) + (n[q] - r[q]) * log_one_minus_sigmoid(z);
    }
    return o;
  };
  for (int iter = 0; iter < 25; ++iter) {
    double ga = 0.0, gb = 0.0, haa = 0.0, hbb = 0.0, hab = 0.0;
    for (std::size_t q = 0; q < Q; ++q) {
      const double p = sigmoid(b + a * th[q]);
      const double v = n[q] * p * (1.0 - p);
      const double res = r[q] - n[q] * p;
      ga += th[q] * res;
      gb += res;
      haa += th[q] * th[q] * v;
      hbb += v;
      hab += th[q] * v;
    }
    ga -= lambda * a;
    gb -= lambda * b;
    haa = -haa - lambda;
    hbb = -hbb - lambda;
    hab = -hab;
    double da, db;
    if ((a >= kMaxAttrSlope && ga > 0.0) || (a <= 0.0 && ga < 0.0)) {
      // The slope is held at its bound with the gradient pointing out of the box: the step is the
      // Newton step in the intercept alone (a full step clamped back onto the bound moves the intercept
      // by a cross term that belongs to the slope, and no trial of it gains).
      da = 0.0;
      db = gb / hbb;
    } else {
      const double det = hbb * haa - hab * hab;
      da = (hbb * ga - hab * gb) / det;
      db = (haa * gb - hab * ga) / det;
    }
    const double o0 = objective(a, b);
    bool taken = false;
    double na = a, nb = b, step = 1.0;
    for (int trial = 0; trial < 30; ++trial, step *= 0.5) {
      double ta = a - step * da;
      if (ta < 0.0) ta = 0.0;
      if (ta > kMaxAttrSlope) ta = kMaxAttrSlope;
      const double tb = b - step * db;
      const double o = objective(ta, tb);
      if (std::isfinite(o) && o >= o0 - 1e-12) {
        na = ta;
        nb = tb;
        taken = true;
        break;
      }
    }
    if (!taken) return {a, b};
    if (std::fabs(nb - b) + std::fabs(na - a) < 1e-8) return {na, nb};
    a = na;
    b = nb;
  }
  return {a, b};
}

std::vector<double> ho_pi_from_params(Reals slopes, Reals intercepts, std::size_t n_attributes) {
  const Grid grid = make_grid();
  const std::size_t K = n_attributes, L = std::size_t{1} << K;
  std::vector<double> lp1, lp0;
  attr_log_tables(grid, slopes, intercepts, K, lp1, lp0);
  std::vector<double> pi(L, 0.0);
  for (std::size_t l = 0; l < L; ++l) {
    double s = 0.0;
    for (std::size_t q = 0; q < Q; ++q) {
      double e = 0.0;
      for (std::size_t k = 0; k < K; ++k) e += ((l >> k) & 1U) ? lp1[k * Q + q] : lp0[k * Q + q];
      s += grid.w[q] * std::exp(e);
    }
    pi[l] = s;
  }
  return pi;
}

Result<HoCdmResult> fit_ho_cdm(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                               std::size_t n_attributes, bool is_dino, const CdmConfig& config) {
  OV_CHECK(validate(y, observed, q, n_persons, n_items, n_attributes, config));
  const std::size_t J = n_items, K = n_attributes, L = std::size_t{1} << K;
  const auto masks = row_masks(q, J, K);
  const auto group = group_table(masks, L);
  const auto codes = detail::response_codes(y, observed);
  detail::SlipGuessItems side(masks, detail::codes_seen(codes, n_persons, J), is_dino, config);
  detail::ProfileEStep estep(codes, n_persons, J, L, group.data(), masks, side.cells);
  HoCommon c = run_cycle(
      side, estep, n_persons, K, config, [&](double ll, double prev) { return std::fabs(ll - prev) < config.tol; },
      [&](detail::SlipGuessItems& items) { items.project(config); });
  HoCdmResult out;
  out.model = is_dino ? CdmModel::Dino : CdmModel::Dina;
  out.slip = std::move(side.slip);
  out.guess = std::move(side.guess);
  out.attr_slope = std::move(c.slope);
  out.attr_intercept = std::move(c.intercept);
  out.theta = std::move(c.theta);
  detail::move_common(out, c);
  out.max_iter = config.max_iter;
  out.termination_reason = c.converged ? "tolerance_met" : "max_iter_reached";
  out.final_loglik_change = detail::last_change(out.loglik_trace);
  out.stopping_tolerance = config.tol;
  out.n_parameters = 2 * J + 2 * K;
  return out;
}

Result<HoGdinaResult> fit_ho_gdina(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                                   std::size_t n_attributes, const CdmConfig& config) {
  OV_CHECK(validate(y, observed, q, n_persons, n_items, n_attributes, config));
  if (n_attributes < 3) {
    return fail("higher-order G-DINA requires at least 3 attributes for identified structural parameters");
  }
  const std::size_t J = n_items, K = n_attributes, L = std::size_t{1} << K;
  const auto masks = row_masks(q, J, K);
  const auto group = group_table(masks, L);
  const auto codes = detail::response_codes(y, observed);
  detail::GdinaItems side(masks, detail::codes_seen(codes, n_persons, J), config);
  detail::ProfileEStep estep(codes, n_persons, J, L, group.data(), masks, side.cells());
  HoCommon c = run_cycle(
      side, estep, n_persons, K, config,
      [&](double ll, double prev) { return std::fabs(ll - prev) / (std::fabs(prev) + 1.0) < config.tol; },
      [&](detail::GdinaItems& items) { items.project(config.eps); });
  HoGdinaResult out;
  out.item_off = std::move(side.item_off);
  out.item_prob = std::move(side.prob);
  out.item_delta = out.item_prob;
  moebius_in_place(out.item_delta, out.item_off, side.k_required);
  out.k_required = std::move(side.k_required);
  out.attr_slope = std::move(c.slope);
  out.attr_intercept = std::move(c.intercept);
  out.theta = std::move(c.theta);
  detail::move_common(out, c);
  out.termination_reason = c.converged ? "tolerance_met" : "max_iter_reached";
  out.final_loglik_change = detail::last_change(out.loglik_trace);
  out.final_relative_loglik_change = detail::last_relative_change(out.loglik_trace);
  out.stopping_tolerance = config.tol;
  out.n_parameters = out.item_off[J] + 2 * K;
  return out;
}

}  // namespace ortavel_core::cdm
