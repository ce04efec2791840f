// Higher-order diagnosis models: profiles follow a standard normal trait through per-attribute
// logistic regressions, integrated on the 41-node probabilists' Gauss-Hermite grid.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "cdm/em.hpp"
#include "quadrature.hpp"

namespace ortavel_core::cdm {

using detail::clamp_prob;

namespace {

constexpr std::size_t Q = kHoNodes;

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

// Structural log-prior table, L x 41 profile-major.
void structural_table(const Grid& grid, Reals a, Reals b, std::size_t K, std::vector<double>& out,
                      std::vector<double>& lp1, std::vector<double>& lp0) {
  attr_log_tables(grid, a, b, K, lp1, lp0);
  const std::size_t L = std::size_t{1} << K;
  out.resize(L * Q);
  for (std::size_t l = 0; l < L; ++l) {
    for (std::size_t q = 0; q < Q; ++q) {
      double s = 0.0;
      for (std::size_t k = 0; k < K; ++k) s += ((l >> k) & 1U) ? lp1[k * Q + q] : lp0[k * Q + q];
      out[l * Q + q] = s;
    }
  }
}

// Joint posterior over (profile, node) cells of one person; returns the log-likelihood.
double joint_e_step(const Grid& grid, const std::vector<double>& ell, const std::vector<double>& slp,
                    std::vector<double>& post) {
  const std::size_t L = ell.size();
  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t l = 0; l < L; ++l) {
    for (std::size_t q = 0; q < Q; ++q) {
      const double v = (ell[l] + slp[l * Q + q]) + grid.lnw[q];
      post[l * Q + q] = v;
      if (v > m) m = v;
    }
  }
  double total = 0.0;
  for (std::size_t c = 0; c < L * Q; ++c) {
    post[c] = std::exp(post[c] - m);
    total += post[c];
  }
  for (std::size_t c = 0; c < L * Q; ++c) post[c] /= total;
  return m + std::log(total);
}

// Profile masses m_l = sum over nodes of the joint posterior.
const std::vector<double>& profile_masses(const std::vector<double>& post, std::vector<double>& mass) {
  for (std::size_t l = 0; l < mass.size(); ++l) {
    double m = 0.0;
    for (std::size_t q = 0; q < Q; ++q) m += post[l * Q + q];
    mass[l] = m;
  }
  return mass;
}

// Estimator-specific side of the cycle.
struct ItemSide {
  virtual ~ItemSide() = default;
  virtual void build_tables() = 0;
  virtual void profile_loglik(std::size_t i, std::vector<double>& ell) const = 0;
  virtual void zero_stats() = 0;
  // Item statistics of person i from its profile masses.
  virtual void accumulate(std::size_t i, const std::vector<double>& mass) = 0;
  virtual bool stop(double ll, double prev) const = 0;
  virtual void m_step() = 0;
};

struct HoCommon {
  std::vector<double> slope, intercept, profile_prob, theta, attr_prob, loglik_trace;
  std::vector<std::uint32_t> map_profile;
  std::size_t n_iter = 0;
  bool converged = false;
};

HoCommon run_cycle(ItemSide& side, std::size_t N, std::size_t K, const CdmConfig& config) {
  const Grid grid = make_grid();
  const std::size_t L = std::size_t{1} << K;
  HoCommon out;
  out.slope.assign(K, 1.0);
  out.intercept.assign(K, 0.0);
  std::vector<double> slp, lp1, lp0, ell(L), post(L * Q), mass(L), nq(Q), rkq(K * Q), sq(Q);
  out.n_iter = config.max_iter;
  for (std::size_t t = 0; t < config.max_iter; ++t) {
    side.build_tables();
    structural_table(grid, out.slope, out.intercept, K, slp, lp1, lp0);
    side.zero_stats();
    std::fill(nq.begin(), nq.end(), 0.0);
    std::fill(rkq.begin(), rkq.end(), 0.0);
    double ll = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
      side.profile_loglik(i, ell);
      ll += joint_e_step(grid, ell, slp, post);
      side.accumulate(i, profile_masses(post, mass));
      std::fill(sq.begin(), sq.end(), 0.0);
      for (std::size_t l = 0; l < L; ++l) {
        const double* pl = post.data() + l * Q;
        for (std::uint64_t bits = l; bits != 0; bits &= bits - 1) {
          double* rk = rkq.data() + static_cast<std::size_t>(std::countr_zero(bits)) * Q;
          for (std::size_t q = 0; q < Q; ++q) rk[q] += pl[q];
        }
        for (std::size_t q = 0; q < Q; ++q) sq[q] += pl[q];
      }
      for (std::size_t q = 0; q < Q; ++q) nq[q] += sq[q];
    }
    out.loglik_trace.push_back(ll);
    if (t >= 1 && side.stop(ll, out.loglik_trace[t - 1])) {
      out.converged = true;
      out.n_iter = t;
      break;
    }
    side.m_step();
    for (std::size_t k = 0; k < K; ++k) {
      const auto ab = newton_attr_2pl(Reals(rkq.data() + k * Q, Q), nq, Q, out.slope[k], out.intercept[k]);
      out.slope[k] = ab.first;
      out.intercept[k] = ab.second;
    }
  }
  // Final scoring pass.
  side.build_tables();
  structural_table(grid, out.slope, out.intercept, K, slp, lp1, lp0);
  out.theta.resize(N);
  out.map_profile.resize(N);
  out.attr_prob.resize(N * K);
  double ll = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    side.profile_loglik(i, ell);
    ll += joint_e_step(grid, ell, slp, post);
    out.map_profile[i] = detail::score_row(profile_masses(post, mass), K, out.attr_prob.data() + i * K);
    double th = 0.0;
    for (std::size_t q = 0; q < Q; ++q) {
      double s = 0.0;
      for (std::size_t l = 0; l < L; ++l) s += post[l * Q + q];
      th += grid.theta[q] * s;
    }
    out.theta[i] = th;
  }
  if (!out.converged) out.loglik_trace.push_back(ll);
  out.profile_prob = ho_pi_from_params(out.slope, out.intercept, K);
  return out;
}

}  // namespace

std::pair<double, double> newton_attr_2pl(Reals r, Reals n, std::size_t count, double a, double b) {
  (void)count;
  const Grid grid = make_grid();
  const double* th = grid.theta;
  constexpr double lambda = 1e-3;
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
    const double det = hbb * haa - hab * hab;
    const double da = (hbb * ga - hab * gb) / det;
    const double db = (haa * gb - hab * ga) / det;
    const double o0 = objective(a, b);
    bool taken = false;
    double na = a, nb = b, step = 1.0;
    for (int trial = 0; trial < 30; ++trial, step *= 0.5) {
      double ta = a - step * da;
      if (ta < 0.0) ta = 0.0;
      if (ta > 10.0) ta = 10.0;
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

namespace {

// DINA/DINO items: one slip and one guess per item.
struct SlipGuessItems final : ItemSide {
  Reals y;
  Bools observed;
  std::size_t J, L;
  const CdmConfig& config;
  std::vector<std::uint8_t> ideal;
  std::vector<double> slip, guess, ls, lf, n1, r1, n0, r0;
  SlipGuessItems(Reals y_, Bools o_, std::size_t J_, std::size_t L_, const CdmConfig& c)
      : y(y_), observed(o_), J(J_), L(L_), config(c), slip(J_, c.init_slip), guess(J_, c.init_guess),
        ls(2 * J_), lf(2 * J_), n1(J_), r1(J_), n0(J_), r0(J_) {}
  void build_tables() override {
    for (std::size_t j = 0; j < J; ++j) {
      const double s = clamp_prob(slip[j], config.eps), g = clamp_prob(guess[j], config.eps);
      ls[2 * j + 1] = std::log(1.0 - s);
      ls[2 * j] = std::log(g);
      lf[2 * j + 1] = std::log(s);
      lf[2 * j] = std::log(1.0 - g);
    }
  }
  void profile_loglik(std::size_t i, std::vector<double>& ell) const override {
    const double* yi = y.data() + i * J;
    const bool* oi = observed.data() + i * J;
    for (std::size_t l = 0; l < L; ++l) {
      double s = 0.0;
      for (std::size_t j = 0; j < J; ++j) {
        if (!oi[j]) continue;
        const std::size_t c = 2 * j + ideal[j * L + l];
        s += yi[j] * ls[c] + (1.0 - yi[j]) * lf[c];
      }
      ell[l] = s;
    }
  }
  void zero_stats() override {
    std::fill(n1.begin(), n1.end(), 0.0);
    std::fill(r1.begin(), r1.end(), 0.0);
    std::fill(n0.begin(), n0.end(), 0.0);
    std::fill(r0.begin(), r0.end(), 0.0);
  }
  void accumulate(std::size_t i, const std::vector<double>& mass) override {
    for (std::size_t j = 0; j < J; ++j) {
      if (!observed[i * J + j]) continue;
      const std::uint8_t* e = ideal.data() + j * L;
      double pc = 0.0;
      for (std::size_t l = 0; l < L; ++l) {
        if (e[l]) pc += mass[l];
      }
      const double yij = y[i * J + j];
      n1[j] += pc;
      r1[j] += pc * yij;
      n0[j] += 1.0 - pc;
      r0[j] += (1.0 - pc) * yij;
    }
  }
  bool stop(double ll, double prev) const override { return std::fabs(ll - prev) < config.tol; }
  void m_step() override {
    for (std::size_t j = 0; j < J; ++j) update_item(j, n1, r1, n0, r0, slip, guess, config);
  }
};

// Saturated G-DINA items: one success probability per reduced group.
struct GdinaItems final : ItemSide {
  Reals y;
  Bools observed;
  std::size_t J, L;
  const CdmConfig& config;
  std::vector<std::uint16_t> group;
  std::vector<std::size_t> item_off;
  std::vector<double> prob, ls, lf, nc, rc;
  GdinaItems(Reals y_, Bools o_, std::size_t J_, std::size_t L_, const CdmConfig& c)
      : y(y_), observed(o_), J(J_), L(L_), config(c) {}
  void build_tables() override {
    for (std::size_t c = 0; c < prob.size(); ++c) {
      const double p = clamp_prob(prob[c], config.eps);
      ls[c] = std::log(p);
      lf[c] = std::log(1.0 - p);
    }
  }
  void profile_loglik(std::size_t i, std::vector<double>& ell) const override {
    const double* yi = y.data() + i * J;
    const bool* oi = observed.data() + i * J;
    for (std::size_t l = 0; l < L; ++l) {
      double s = 0.0;
      for (std::size_t j = 0; j < J; ++j) {
        if (!oi[j]) continue;
        const std::size_t c = item_off[j] + group[j * L + l];
        s += yi[j] * ls[c] + (1.0 - yi[j]) * lf[c];
      }
      ell[l] = s;
    }
  }
  void zero_stats() override {
    std::fill(nc.begin(), nc.end(), 0.0);
    std::fill(rc.begin(), rc.end(), 0.0);
  }
  void accumulate(std::size_t i, const std::vector<double>& mass) override {
    for (std::size_t j = 0; j < J; ++j) {
      if (!observed[i * J + j]) continue;
      const double yij = y[i * J + j];
      const std::uint16_t* gj = group.data() + j * L;
      double* nj = nc.data() + item_off[j];
      double* rj = rc.data() + item_off[j];
      for (std::size_t l = 0; l < L; ++l) {
        nj[gj[l]] += mass[l];
        rj[gj[l]] += yij * mass[l];
      }
    }
  }
  bool stop(double ll, double prev) const override { return std::fabs(ll - prev) / (std::fabs(prev) + 1.0) < config.tol; }
  void m_step() override {
    for (std::size_t c = 0; c < prob.size(); ++c) {
      if (nc[c] > config.count_floor) prob[c] = std::min(std::max(rc[c] / nc[c], config.eps), 1.0 - config.eps);
    }
  }
};

}  // namespace

Result<HoCdmResult> fit_ho_cdm(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                               std::size_t n_attributes, bool is_dino, const CdmConfig& config) {
  OV_CHECK(validate(y, observed, q, n_persons, n_items, n_attributes, config));
  const std::size_t J = n_items, K = n_attributes, L = std::size_t{1} << K;
  SlipGuessItems side(y, observed, J, L, config);
  const auto masks = row_masks(q, J, K);
  side.ideal.resize(J * L);
  for (std::size_t j = 0; j < J; ++j) {
    for (std::size_t l = 0; l < L; ++l) {
      side.ideal[j * L + l] = is_dino ? ((masks[j] & l) != 0) : ((masks[j] & ~std::uint64_t(l)) == 0);
    }
  }
  HoCommon c = run_cycle(side, n_persons, K, config);
  HoCdmResult out;
  out.model = is_dino ? CdmModel::Dino : CdmModel::Dina;
  out.slip = std::move(side.slip);
  out.guess = std::move(side.guess);
  out.attr_slope = std::move(c.slope);
  out.attr_intercept = std::move(c.intercept);
  out.profile_prob = std::move(c.profile_prob);
  out.theta = std::move(c.theta);
  out.map_profile = std::move(c.map_profile);
  out.attr_prob = std::move(c.attr_prob);
  out.loglik_trace = std::move(c.loglik_trace);
  out.n_iter = c.n_iter;
  out.converged = c.converged;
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
  GdinaItems side(y, observed, J, L, config);
  const auto masks = row_masks(q, J, K);
  std::vector<std::uint32_t> kreq(J);
  for (std::size_t j = 0; j < J; ++j) kreq[j] = static_cast<std::uint32_t>(std::popcount(masks[j]));
  side.item_off = detail::item_offsets(kreq);
  side.group = group_table(masks, L);
  const std::size_t C = side.item_off[J];
  side.prob.resize(C);
  for (std::size_t j = 0; j < J; ++j) {
    for (std::size_t g = 0; g < (std::size_t{1} << kreq[j]); ++g) {
      side.prob[side.item_off[j] + g] = config.init_guess + (1.0 - config.init_slip - config.init_guess) *
                                                                static_cast<double>(std::popcount(g)) /
                                                                static_cast<double>(kreq[j]);
    }
  }
  side.ls.resize(C);
  side.lf.resize(C);
  side.nc.resize(C);
  side.rc.resize(C);
  HoCommon c = run_cycle(side, n_persons, K, config);
  HoGdinaResult out;
  out.item_off = side.item_off;
  out.item_prob = side.prob;
  out.item_delta = side.prob;
  moebius_in_place(out.item_delta, out.item_off, kreq);
  out.k_required = std::move(kreq);
  out.attr_slope = std::move(c.slope);
  out.attr_intercept = std::move(c.intercept);
  out.profile_prob = std::move(c.profile_prob);
  out.theta = std::move(c.theta);
  out.map_profile = std::move(c.map_profile);
  out.attr_prob = std::move(c.attr_prob);
  out.loglik_trace = std::move(c.loglik_trace);
  out.n_iter = c.n_iter;
  out.converged = c.converged;
  out.termination_reason = c.converged ? "tolerance_met" : "max_iter_reached";
  out.final_loglik_change = detail::last_change(out.loglik_trace);
  out.final_relative_loglik_change = detail::last_relative_change(out.loglik_trace);
  out.stopping_tolerance = config.tol;
  out.n_parameters = C + 2 * K;
  return out;
}

}  // namespace ortavel_core::cdm
