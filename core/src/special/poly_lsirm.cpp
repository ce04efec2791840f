#include "special/poly_lsirm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "format.hpp"
#include "lanes.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/em_ascent.hpp"
#include "lib/em_driver.hpp"
#include "lib/interrupt.hpp"
#include "lib/rows.hpp"
#include "parallel.hpp"
#include "poly/em_common.hpp"
#include "poly/graded_ties.hpp"
#include "poly_kernels.hpp"
#include "quadrature.hpp"

namespace ortavel_core::poly_marginal {

namespace {

constexpr double kDistEps = 1e-8;
constexpr double kAlphaPenalty = 1.0;
constexpr double kAlphaCentre = 0.0;
constexpr double kZetaPenalty = 1.0;
constexpr std::size_t kGridLimit = 200000;
constexpr double kStartGap = 1e-3;  // least spacing of the graded start thresholds
constexpr double kKinkRadius = 2e-3;      // a position this close to a grid point sits on its kink
constexpr std::size_t kCompassMoves = 64; // moves per step length of the position search
// A step of the climb gaining less ends it: its last steps shrink superlinearly, so the point is then
// far within em::kStallGain of the maximum.
constexpr double kClimbLastGain = 1e-6;
// The climb's point is taken only where it gains more than this, half the 0.01 within which a converged
// fit must lie: a point the check took for a maximum that a climb raises by less was at the maximum to
// that tolerance, and stays as it was, bit for bit (with its n_iter).
constexpr double kClimbWorth = 5e-3;

// What the item objective reads: the grids, the item's expected counts and the model constants.
struct PolyItemContext {
  std::span<const double> theta;
  std::span<const double> xi;        // n_xi x D
  std::span<const double> counts;    // n_cells x n_cat
  std::span<const double> cell_mass; // per cell, the sum of its counts
  std::size_t n_cat;
  std::size_t dim;
  std::size_t n_xi;
  PolyModel model;
  std::span<const double> scores;    // 0..n_cat-1 (partial credit)
};

// Per-call scratch of the item objective, allocated once per item M-step.
struct Scratch {
  std::vector<double> dist;
  std::vector<double> lp;
  std::vector<double> intercepts;
  std::vector<double> d_cat;
  std::vector<double> d_scores;
  poly::GradedTies ties;
  unsigned ticks = 0;  // objective evaluations since the last interrupt check
};

void poly_cell(double eta, PolyModel model, std::span<const double> cat, std::span<const double> scores,
               Scratch& s) {
  if (model == PolyModel::Grm) {
    poly::grm_logprobs_into(cat, eta, s.lp);
  } else {
    s.intercepts[0] = 0.0;
    std::copy(cat.begin(), cat.end(), s.intercepts.begin() + 1);
    poly::gpcm_logprobs_into(scores, s.intercepts, eta, s.lp);
  }
}

// Value of the negative penalised expected log-likelihood of one item and, when grad is given, its
// gradient.
double item_neg_ll(std::span<const double> par, const PolyItemContext& ctx, Scratch& s, std::span<double> grad) {
  const std::size_t K = ctx.n_cat, D = ctx.dim;
  check_interrupt_every(s.ticks, interrupt_period(ctx.counts.size() * (D + 2)));
  const double alpha = par[0];
  const double a = std::exp(alpha);
  const std::span<const double> cat = par.subspan(1, K - 1);
  const std::span<const double> zeta = par.subspan(K, D);
  for (std::size_t x = 0; x < ctx.n_xi; ++x) {
    double d2 = 0.0;
    for (std::size_t d = 0; d < D; ++d) {
      const double diff = ctx.xi[x * D + d] - zeta[d];
      d2 += diff * diff;
    }
    s.dist[x] = std::sqrt(kDistEps + d2);
  }
  if (ctx.model != PolyModel::Grm) {
    s.intercepts[0] = 0.0;
    std::copy(cat.begin(), cat.end(), s.intercepts.begin() + 1);
  }
  const bool want_grad = !grad.empty();
  if (want_grad) std::fill(grad.begin(), grad.end(), 0.0);
  double q = 0.0, g_alpha = 0.0;
  const unsigned node_period = interrupt_period(ctx.n_xi * K * 16);  // a theta node's cells
  for (std::size_t t = 0; t < ctx.theta.size(); ++t) {
    check_interrupt_every(s.ticks, node_period);
    for (std::size_t x = 0; x < ctx.n_xi; ++x) {
      const std::size_t c = t * ctx.n_xi + x;
      if (!(ctx.cell_mass[c] > 0.0)) continue;
      const std::span<const double> cnt = ctx.counts.subspan(c * K, K);
      const double eta = a * ctx.theta[t] - s.dist[x];
      double d_base = 0.0;
      if (!want_grad) {
        poly_cell(eta, ctx.model, cat, ctx.scores, s);
      } else if (ctx.model == PolyModel::Grm) {
        d_base = poly::grm_logprobs_gradient_into(cat, cnt, eta, s.lp, s.d_cat);
      } else {
        d_base = poly::gpcm_logprobs_gradient_into(ctx.scores, s.intercepts, cnt, eta, s.lp, s.d_cat, s.d_scores);
      }
      for (std::size_t k = 0; k < K; ++k) {
        if (cnt[k] != 0.0) q += cnt[k] * s.lp[k];
      }
      if (!want_grad) continue;
      const std::span<double> gr = grad;
      g_alpha += a * ctx.theta[t] * d_base;
      for (std::size_t k = 0; k + 1 < K; ++k) gr[1 + k] += s.d_cat[k];
      for (std::size_t d = 0; d < D; ++d) {
        gr[K + d] += d_base * (ctx.xi[x * D + d] - zeta[d]) / s.dist[x];
      }
    }
  }
  q -= 0.5 * kAlphaPenalty * (alpha - kAlphaCentre) * (alpha - kAlphaCentre);
  for (std::size_t d = 0; d < D; ++d) q -= 0.5 * kZetaPenalty * zeta[d] * zeta[d];
  if (want_grad) {
    const std::span<double> gr = grad;
    g_alpha -= kAlphaPenalty * (alpha - kAlphaCentre);
    gr[0] = g_alpha;
    for (std::size_t d = 0; d < D; ++d) gr[K + d] -= kZetaPenalty * zeta[d];
    for (double& g : gr) g = -g;
  }
  return -q;
}

// The Hessian h of f(x, grad) at par, whose gradient there is g: forward differences of the gradient,
// symmetrised, with a ridge of 1e-6 on the diagonal. trial and gp are scratch of par's size.
template <class F>
void difference_hessian(const std::vector<double>& par, std::span<const double> g, F&& f,
                        std::vector<std::vector<double>>& h, std::vector<double>& trial, std::vector<double>& gp) {
  const std::size_t n = par.size();
  for (std::size_t i = 0; i < n; ++i) {
    trial = par;
    trial[i] += 1e-5;
    f(std::span<const double>(trial), std::span<double>(gp));
    for (std::size_t j = 0; j < n; ++j) h[j][i] = (gp[j] - g[j]) / 1e-5;
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double m = 0.5 * (h[i][j] + h[j][i]);
      h[i][j] = m;
      h[j][i] = m;
    }
    h[i][i] += 1e-6;
  }
}

// At most 6 damped Newton iterations on f(x, grad) (empty grad: the value alone) from par.
template <class F>
void newton_steps(std::vector<double>& par, F&& f) {
  const std::size_t n = par.size();
  std::vector<double> g(n), gp(n), trial(n);
  std::vector<std::vector<double>> h(n, std::vector<double>(n));
  for (std::size_t it = 0; it < 6; ++it) {
    const double f0 = f(std::span<const double>(par), std::span<double>(g));
    difference_hessian(par, g, f, h, trial, gp);
    const std::vector<double> step = poly::solve_small(h, g);
    bool taken = false;
    double t = 1.0;
    for (std::size_t k = 0; k < 25; ++k, t *= 0.5) {
      for (std::size_t i = 0; i < n; ++i) trial[i] = par[i] - t * step[i];
      const double ft = f(std::span<const double>(trial), std::span<double>{});
      if (ft < f0 - 1e-10) {  // false for NaN
        par = trial;
        taken = true;
        break;
      }
    }
    if (!taken) return;
  }
}

// Newton steps of one item. A graded item with a middle category nobody chose is stepped over its tied
// thresholds: a free step would cross them, and the skipped zero counts would then hide the
// negative probability of the category between (a likelihood above the model's).
void item_newton(std::vector<double>& par, const PolyItemContext& ctx, Scratch& s) {
  auto plain = [&](std::span<const double> x, std::span<double> g) { return item_neg_ll(x, ctx, s, g); };
  if (ctx.model == PolyModel::Grm && s.ties.plan(ctx.counts, ctx.n_cat, 1, par.size())) {
    std::vector<double> z(s.ties.tied_size());
    s.ties.tie(par, z);
    newton_steps(z, [&](std::span<const double> v, std::span<double> g) { return s.ties.value(plain, v, g); });
    s.ties.untie(z, par);
    return;
  }
  newton_steps(par, plain);
}

// Whether the item's position lies within kKinkRadius of a point of the xi grid, where the distance
// term has a kink (its smoothing spans about 1e-4) that the difference Hessian reads as a huge
// curvature, so that Newton steps in the position all but vanish.
bool near_grid_point(std::span<const double> zeta, const PolyItemContext& ctx) {
  for (std::size_t x = 0; x < ctx.n_xi; ++x) {
    double d2 = 0.0;
    for (std::size_t d = 0; d < ctx.dim; ++d) {
      const double diff = ctx.xi[x * ctx.dim + d] - zeta[d];
      d2 += diff * diff;
    }
    if (d2 < kKinkRadius * kKinkRadius) return true;
  }
  return false;
}

// Compass search over the position alone, which needs no derivative at the kink: steps of 2^-2 down
// to 2^-20 along each axis, each taken while it lowers the objective. True when the position moved.
bool compass_position(std::vector<double>& par, const PolyItemContext& ctx, Scratch& s) {
  const std::size_t K = ctx.n_cat;
  std::vector<double> trial = par;
  double f0 = item_neg_ll(par, ctx, s, std::span<double>{});
  if (!std::isfinite(f0)) return false;
  bool moved = false;
  for (double step = 0.25; step >= 0x1.0p-20; step *= 0.5) {
    for (std::size_t m = 0; m < kCompassMoves; ++m) {
      bool improved = false;
      for (std::size_t d = 0; d < ctx.dim && !improved; ++d) {
        for (const double sign : {1.0, -1.0}) {
          trial[K + d] = par[K + d] + sign * step;
          const double ft = item_neg_ll(trial, ctx, s, std::span<double>{});
          if (ft < f0 - 1e-10) {  // false for NaN
            par[K + d] = trial[K + d];
            f0 = ft;
            improved = moved = true;
            break;
          }
          trial[K + d] = par[K + d];
        }
      }
      if (!improved) break;
    }
  }
  return moved;
}

// v := H^-1 v for the Hessian H of the item objective at par: minus the complete-data Hessian of the
// item's part of the E-step objective, the curvature the item's M-step steps by. Where H is not positive
// definite along v, v is scaled by the inverse of H's largest diagonal entry instead.
void item_inverse_curvature(const std::vector<double>& par, const PolyItemContext& ctx, Scratch& s,
                            std::span<double> v) {
  const std::size_t n = par.size();
  std::vector<double> g(n), gp(n), trial(n);
  std::vector<std::vector<double>> h(n, std::vector<double>(n));
  auto plain = [&](std::span<const double> x, std::span<double> gr) { return item_neg_ll(x, ctx, s, gr); };
  plain(par, g);
  difference_hessian(par, g, plain, h, trial, gp);
  double h_max = 0.0;
  for (std::size_t i = 0; i < n; ++i) h_max = std::max(h_max, h[i][i]);
  const std::vector<double> d = poly::solve_small(std::move(h), std::vector<double>(v.begin(), v.end()));
  double vd = 0.0;
  for (std::size_t i = 0; i < n; ++i) vd += v[i] * d[i];
  if (vd > 0.0 && std::isfinite(vd)) {
    std::copy(d.begin(), d.end(), v.begin());
  } else {
    for (double& x : v) x = h_max > 0.0 ? x / h_max : 0.0;
  }
}

// The item M-step: Newton steps, and where they leave the position on a grid point, a compass search
// of the position followed by Newton steps from where it went.
void m_step_item(std::vector<double>& par, const PolyItemContext& ctx, Scratch& s) {
  item_newton(par, ctx, s);
  const std::span<const double> zeta(par.data() + ctx.n_cat, ctx.dim);
  if (near_grid_point(zeta, ctx) && compass_position(par, ctx, s)) item_newton(par, ctx, s);
}

// What the person passes read: responses (mask optional), category-major tables and the prior.
struct EmData {
  const std::size_t* y;
  const bool* observed;
  std::size_t n_items, n_cat, n_cells;
  const double* prior;
};

struct PersonScratch {
  std::vector<double> post;
  std::vector<const double*> rows;
  std::vector<double*> dsts;
};

// Posterior of person i over the cells, normalised in sc.post; returns the log marginal likelihood.
inline double person_posterior(const EmData& d, const double* tables, std::size_t i, PersonScratch& sc) {
  const std::size_t C = d.n_cells, K = d.n_cat;
  double* lp = sc.post.data();
  std::copy(d.prior, d.prior + C, lp);
  std::size_t n_rows = 0;
  for (std::size_t j = 0; j < d.n_items; ++j) {
    const std::size_t cell = i * d.n_items + j;
    if (d.observed == nullptr || d.observed[cell]) sc.rows[n_rows++] = tables + (j * K + d.y[cell]) * C;
  }
  rows::gather_add(lp, sc.rows.data(), n_rows, C);
  return rows::normalise_exp(lp, C);
}

// Persons [first, end) into seg = [log-likelihood, counts (n_items x K x n_cells)].
struct EStepBlock {
  template <class V>
  static OV_FORCE_INLINE void run(const EmData& d, const double* tables, std::size_t first, std::size_t end,
                                  PersonScratch& sc, double* seg) {
    const std::size_t C = d.n_cells, K = d.n_cat;
    unsigned tick = 0;
    const unsigned period = interrupt_period(2 * d.n_items * C);  // a block may hold every person
    for (std::size_t i = first; i < end; ++i) {
      check_interrupt_every(tick, period);
      seg[0] += person_posterior(d, tables, i, sc);
      std::size_t n_dsts = 0;
      for (std::size_t j = 0; j < d.n_items; ++j) {
        const std::size_t cell = i * d.n_items + j;
        if (d.observed == nullptr || d.observed[cell]) sc.dsts[n_dsts++] = seg + 1 + (j * K + d.y[cell]) * C;
      }
      rows::scatter_add(sc.dsts.data(), n_dsts, sc.post.data(), C);
    }
  }
};
void estep_block(const EmData& d, const double* tables, std::size_t first, std::size_t end, PersonScratch& sc,
                 double* seg) {
  lanes::dispatch<EStepBlock>(d, tables, first, end, sc, seg);
}

}  // namespace

namespace {

// The number of cells of the tensor grid, with the checks of its rule and size.
Result<std::size_t> xi_grid_cells(std::size_t q_xi, std::size_t dim) {
  OV_TRY([[maybe_unused]] const auto rule, quadrature::require_gh_rule(q_xi, "q_xi"));
  std::size_t n_xi = 1;
  for (std::size_t d = 0; d < dim; ++d) {
    if (q_xi != 0 && n_xi > std::numeric_limits<std::size_t>::max() / q_xi) return fail("xi grid too large");
    n_xi *= q_xi;
  }
  if (n_xi > kGridLimit) return fail("q_xi ** latent_dim exceeds the tensor-grid limit");
  return n_xi;
}

}  // namespace

Result<XiGrid> xi_tensor_grid(std::size_t q_xi, std::size_t dim) {
  OV_TRY(const std::size_t n_xi, xi_grid_cells(q_xi, dim));
  OV_TRY(const quadrature::GaussHermiteRule rule, quadrature::require_gh_rule(q_xi, "q_xi"));
  XiGrid g;
  g.points.resize(n_xi * dim);
  g.log_w.assign(n_xi, 0.0);
  std::vector<double> log_w(q_xi);
  for (std::size_t k = 0; k < q_xi; ++k) log_w[k] = std::log(rule.weights[k]);
  for (std::size_t p = 0; p < n_xi; ++p) {
    std::size_t rest = p;
    for (std::size_t d = 0; d < dim; ++d) {
      const std::size_t k = rest % q_xi;
      rest /= q_xi;
      g.points[p * dim + d] = rule.nodes[k];
      g.log_w[p] += log_w[k];
    }
  }
  return g;
}

Status check_sizes(std::size_t y_size, std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                   std::size_t latent_dim, std::size_t q_theta, std::size_t q_xi, std::size_t max_iter) {
  if (n_persons == 0 || n_items == 0) return fail("n_persons and n_items must be positive");
  if (n_cat < 2 || n_cat > 64) return fail(format("n_cat must be in 2..={}", 64));
  if (max_iter < 1 || max_iter > 100000) return fail(format("max_iter must be in 1..={}", 100000));
  if (latent_dim < 1 || latent_dim > 3) return fail("latent_dim must be 1..3 for the tensor grid");
  if (n_items > std::numeric_limits<std::size_t>::max() / n_persons) {
    return fail("n_persons * n_items exceeds the response buffer size");
  }
  if (y_size != n_persons * n_items) return fail("y must have length n_persons * n_items");
  OV_TRY([[maybe_unused]] const auto trule, quadrature::require_gh_rule_unidim(q_theta, "q_theta"));
  OV_TRY(const std::size_t n_xi, xi_grid_cells(q_xi, latent_dim));
  // The item tables and E-step counts hold every item's categories at every grid cell: sizes the
  // responses do not bound.
  return check_cell_budget(kTableCellBudget,
                           "polytomous LSIRM tables of {} items x {} categories x {} theta nodes x {} latent nodes",
                           n_items, n_cat, q_theta, n_xi);
}

Result<PolyLsirmFit> fit_poly_lsirm(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                    std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                    std::size_t latent_dim, PolyModel model, std::size_t q_theta, std::size_t q_xi,
                                    std::size_t max_iter, double tol) {
  OV_CHECK(check_sizes(y.size(), n_persons, n_items, n_cat, latent_dim, q_theta, q_xi, max_iter));
  const std::size_t n_cells_data = y.size();
  if (observed && observed->size() != y.size()) return fail("observed must have length n_persons * n_items");
  OV_TRY(const quadrature::GaussHermiteRule trule, quadrature::require_gh_rule_unidim(q_theta, "q_theta"));
  OV_TRY(const XiGrid grid, xi_tensor_grid(q_xi, latent_dim));
  auto counted = [&](std::size_t c) { return !observed || (*observed)[c]; };
  unsigned tick = 0;
  for (std::size_t c = 0; c < n_cells_data; ++c) {
    check_interrupt_every(tick, interrupt_period(1));
    if (counted(c) && y[c] >= n_cat) return fail("observed response categories must be < n_cat");
  }

  const std::size_t K = n_cat, D = latent_dim, n_xi = grid.log_w.size();
  const std::size_t n_cells = q_theta * n_xi;
  const std::size_t n_par = K + D;
  std::vector<double> prior(n_cells);
  for (std::size_t t = 0; t < q_theta; ++t) {
    const double lw = std::log(trule.weights[t]);
    for (std::size_t x = 0; x < n_xi; ++x) prior[t * n_xi + x] = lw + grid.log_w[x];
  }
  std::vector<double> scores(K);
  for (std::size_t k = 0; k < K; ++k) scores[k] = static_cast<double>(k);

  // Start values, from the category counts.
  const std::vector<double> raw = poly::detail::category_counts(y, observed, n_persons, n_items, K);
  OV_CHECK(poly::detail::check_items_observed(raw, n_items, K));
  std::vector<std::vector<double>> par(n_items, std::vector<double>(n_par, 0.0));
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt();
    std::vector<double> p(K, 0.001);
    for (std::size_t k = 0; k < K; ++k) p[k] += raw[j * K + k];
    double total = 0.0;
    for (double v : p) total += v;
    for (double& v : p) v /= total;
    if (model == PolyModel::Grm) {
      double tail = 0.0;
      for (std::size_t k = K - 1; k >= 1; --k) {
        tail += p[k];
        const double pk = std::clamp(tail, 0.0001, 0.9999);
        par[j][k] = std::log(pk / (1.0 - pk));
      }
      // The clamp ties neighbouring thresholds when extreme categories are (nearly) empty; graded
      // thresholds must strictly decrease, so a tie moves the later one down by a small gap.
      for (std::size_t k = 2; k < K; ++k)
        if (!(par[j][k] < par[j][k - 1])) par[j][k] = par[j][k - 1] - kStartGap;
    } else {
      for (std::size_t k = 1; k < K; ++k) par[j][k] = std::log(p[k] / p[0]);
    }
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n_items);
    par[j][K] = 0.5 * std::cos(angle);
    if (D >= 2) par[j][K + 1] = 0.5 * std::sin(angle);
    if (D == 3) par[j][K + 2] = 0.25 * std::cos(2.0 * angle);
  }

  auto make_scratch = [&] {
    return Scratch{std::vector<double>(n_xi), std::vector<double>(K), std::vector<double>(K),
                   std::vector<double>(K - 1), std::vector<double>(K - 1), poly::GradedTies{}};
  };

  // Category-major tables and counts: item j, category k, cell c at (j * K + k) * n_cells + c, so
  // a person's answers pick contiguous rows.
  const std::size_t table_len = n_cells * K;
  std::vector<double> tables = filled_checked(n_items * table_len, 0.0);
  const EmData data{y.data(), observed ? observed->data() : nullptr, n_items, K, n_cells, prior.data()};
  // E-step output: [log-likelihood, counts (n_items x K x n_cells, category-major)].
  std::vector<double> acc = filled_checked(1 + n_items * table_len, 0.0), partial;
  const double* acc_counts = acc.data() + 1;
  auto item_tables = [&](std::size_t j0, std::size_t j1) {
    Scratch s = make_scratch();
    for (std::size_t j = j0; j < j1; ++j) {
      check_interrupt();  // an item fills K x q_theta x n_xi entries
      const std::vector<double>& pj = par[j];
      const double a = std::exp(pj[0]);
      const std::span<const double> cat(pj.data() + 1, K - 1);
      for (std::size_t x = 0; x < n_xi; ++x) {
        double d2 = 0.0;
        for (std::size_t d = 0; d < D; ++d) {
          const double diff = grid.points[x * D + d] - pj[K + d];
          d2 += diff * diff;
        }
        s.dist[x] = std::sqrt(kDistEps + d2);
      }
      double* tj = tables.data() + j * table_len;
      for (std::size_t t = 0; t < q_theta; ++t) {
        check_interrupt();  // a theta node fills K x n_xi entries
        for (std::size_t x = 0; x < n_xi; ++x) {
          poly_cell(a * trule.nodes[t] - s.dist[x], model, cat, scores, s);
          for (std::size_t k = 0; k < K; ++k) tj[k * n_cells + t * n_xi + x] = s.lp[k];
        }
      }
    }
  };
  auto build_tables = [&] { for_units(n_items, 1, item_tables, "latent-space table worker failed"); };
  // Items are independent: each worker takes its own range, reading the item's counts cell-major into
  // the context of its objective, and calls visit(j, ctx, scratch).
  auto for_item_objectives = [&](auto&& visit) {
    return [&, visit](std::size_t j0, std::size_t j1) {
      Scratch s = make_scratch();
      std::vector<double> cj(table_len), mass(n_cells);
      for (std::size_t j = j0; j < j1; ++j) {
        const double* src = acc_counts + j * table_len;
        for (std::size_t cell = 0; cell < n_cells; ++cell) {
          double m = 0.0;
          for (std::size_t k = 0; k < K; ++k) {
            cj[cell * K + k] = src[k * n_cells + cell];
            m += cj[cell * K + k];
          }
          mass[cell] = m;
        }
        const PolyItemContext ctx{trule.nodes, grid.points, cj, mass, K, D, n_xi, model, scores};
        visit(j, ctx, s);
      }
    };
  };
  const auto fit_items =
      for_item_objectives([&](std::size_t j, const PolyItemContext& ctx, Scratch& s) { m_step_item(par[j], ctx, s); });

  PolyLsirmFit fit;
  const std::size_t person_block = accumulation_block_size(n_persons, acc.size());
  auto make_person_scratch = [&] {
    return PersonScratch{std::vector<double>(n_cells), std::vector<const double*>(n_items),
                         std::vector<double*>(n_items)};
  };
  // The E-step's value is the objective the M-steps raise: the log-likelihood less the penalties on
  // ln slope and the positions. acc[0] keeps the log-likelihood of the last E-step.
  auto e_step = [&] {
    build_tables();
    block_accumulate(
        n_persons, person_block, std::span<double>(acc), partial, make_person_scratch,
        [&](PersonScratch& sc, std::size_t first, std::size_t end, double* seg) {
          estep_block(data, tables.data(), first, end, sc, seg);
        },
        "latent-space E-step worker failed");
    double penalty = 0.0;
    for (const std::vector<double>& pj : par) {
      penalty += 0.5 * kAlphaPenalty * (pj[0] - kAlphaCentre) * (pj[0] - kAlphaCentre);
      for (std::size_t d = 0; d < D; ++d) penalty += 0.5 * kZetaPenalty * pj[K + d] * pj[K + d];
    }
    return acc[0] - penalty;
  };
  // A trial's graded thresholds are brought back to a non-increasing order; the rest is free.
  auto project = [&] {
    if (model != PolyModel::Grm) return;
    for (std::vector<double>& pj : par)
      for (std::size_t k = 2; k < K; ++k) pj[k] = std::min(pj[k], pj[k - 1]);
  };
  std::vector<em::ParamBlock> blocks;
  for (std::vector<double>& pj : par) blocks.push_back({pj, false});
  // Where no point on the EM's line gains, a quasi-Newton ascent on the penalised objective: where the
  // positions trade places on the latent grid (one moving onto a grid point, the distance's kink, as
  // another leaves it, as beside two identical items), the way up bends away from the EM's line, and
  // the EM holds a position on its kink for many steps. The gradient is the M-step objective's at the
  // E-step's posteriors (Fisher's identity), item by item in the blocks' order; the initial inverse
  // curvature is the items' M-step one (block by block), so the first step is about the EM's and the
  // pairs learn what the EM misses.
  auto e_step_grad = [&](std::vector<double>& grad) {
    const double objective = e_step();
    if (!std::isfinite(objective)) return objective;
    for_units(n_items, 1, for_item_objectives([&](std::size_t j, const PolyItemContext& ctx, Scratch& s) {
                const std::span<double> gj(grad.data() + j * n_par, n_par);
                item_neg_ll(par[j], ctx, s, gj);
                for (double& g : gj) g = -g;
              }),
              "latent-space gradient worker failed");
    return objective;
  };
  auto inverse_curvature = [&](std::span<double> v) {
    for_units(n_items, 1, for_item_objectives([&](std::size_t j, const PolyItemContext& ctx, Scratch& s) {
                item_inverse_curvature(par[j], ctx, s, v.subspan(j * n_par, n_par));
              }),
              "latent-space curvature worker failed");
  };
  em::Hooks hooks;
  hooks.e_step = e_step;
  hooks.m_step = [&] { for_units(n_items, 1, fit_items, "latent-space M-step worker failed"); };
  hooks.project = project;
  // The stop test: the objective's change relative to its size.
  hooks.stop = [&](const em::StopInput& s) {
    return std::fabs(s.objective - s.previous_objective) < tol * (std::fabs(s.previous_objective) + 1.0);
  };
  // The climb runs only where the check would otherwise stop (where the EM still goes on, it gets there
  // in fewer steps), with at most the iterations left. It counts only where it gains more than
  // kClimbWorth; one that settled gaining less is evidence of a maximum where it gained less than a tenth
  // of em::kStallGain, one that ran out of iterations before gaining that much is none (the check then
  // judges as it would without it). Where the climb does not count, the check puts the parameters back,
  // or on the EM's step, itself.
  hooks.climb = [&](double objective, std::size_t budget, double& trial, em::ClimbTrace& trace) {
    em::AscentRule rule = em::polish_rule(budget);
    rule.inverse_curvature = inverse_curvature;
    rule.last_gain = kClimbLastGain;
    rule.undo_small = false;
    const em::AscentOutcome out = em::ascend_blocks(blocks, rule, e_step_grad, project);
    if (out.value > objective + kClimbWorth) {  // it took a step, at least
      trace = out.trace;
      trial = out.at_x ? out.value : e_step();  // a failed last search left a trial's E-step
      return true;
    }
    trial = out.settled ? out.value : objective + em::kStallGain;
    return false;
  };
  em::Options options;
  options.max_iter = max_iter;
  options.climb_at_stop_only = true;
  // The climb at the stop is the evidence of a maximum here: the tracked plain steps, which a kink of the
  // distance term keeps from decaying cleanly, would send ordinary fits on to max_iter.
  options.judge_steps = false;
  OV_TRY(const em::Summary run, em::run_em(hooks, blocks, options));
  // loglik is that of the parameters left, whose E-step the driver leaves run.
  fit.loglik = acc[0];
  fit.n_iter = run.n_iter;
  fit.converged = run.converged;
  switch (run.end) {
    case em::End::Converged: fit.termination_reason = "tolerance"; break;
    case em::End::MaxIter: fit.termination_reason = em::with_going_on("max_iter_reached", run); break;
    case em::End::Fell: fit.termination_reason = "loglik_decreased"; break;
    case em::End::Halted: break;  // no halt of its own
  }

  fit.slope.resize(n_items);
  fit.cat_params.resize(n_items);
  fit.zeta.resize(n_items * D);
  for (std::size_t j = 0; j < n_items; ++j) {
    fit.slope[j] = std::exp(par[j][0]);
    fit.cat_params[j].assign(par[j].begin() + 1, par[j].begin() + static_cast<std::ptrdiff_t>(K));
    for (std::size_t d = 0; d < D; ++d) fit.zeta[j * D + d] = par[j][K + d];
  }
  build_tables();
  fit.theta_eap.resize(n_persons);
  fit.theta_sd.resize(n_persons);
  fit.xi_eap.assign(n_persons * D, 0.0);
  auto score = [&](std::size_t i0, std::size_t i1) {
    PersonScratch sc = make_person_scratch();
    const double* lp = sc.post.data();
    unsigned tick = 0;
    const unsigned period = interrupt_period(n_items * n_cells);
    for (std::size_t i = i0; i < i1; ++i) {
      check_interrupt_every(tick, period);
      person_posterior(data, tables.data(), i, sc);
      double m1 = 0.0, m2 = 0.0;
      for (std::size_t t = 0; t < q_theta; ++t) {
        const double th = trule.nodes[t];
        for (std::size_t x = 0; x < n_xi; ++x) {
          const double w = lp[t * n_xi + x];
          m1 += w * th;
          m2 += w * th * th;
          for (std::size_t d = 0; d < D; ++d) fit.xi_eap[i * D + d] += w * grid.points[x * D + d];
        }
      }
      fit.theta_eap[i] = m1;
      fit.theta_sd[i] = std::sqrt(std::max(m2 - m1 * m1, 0.0));
    }
  };
  for_units(n_persons, 64, score, "latent-space scoring worker failed");
  return fit;
}

}  // namespace ortavel_core::poly_marginal
