#include "marginal/mstep.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "parallel.hpp"

namespace ortavel_core::marginal {

namespace {

// Item updates and objective sums go to worker threads from this many cells (items x contexts x grid).
constexpr std::size_t kParallelCells = std::size_t{1} << 16;

// Coordinates of one item at most: intercept, log slope and a position in at most six latent dimensions.
constexpr std::size_t kItemCoords = 8;

double logistic(double eta) {
  if (eta >= 0.0) return 1.0 / (1.0 + std::exp(-eta));
  const double e = std::exp(eta);
  return e / (1.0 + e);
}

// D_k and L_k of one item position over the xi nodes.
void item_latent_terms(const QInputs& in, std::span<const double> zeta_row, double tau, ItemScratch& sc) {
  const std::size_t nx = in.grids.n_xi, ld = in.spec.latent_dim;
  const InteractionKind kind = interaction_kind(in.spec.model);
  sc.dist.resize(nx);
  sc.inter.resize(nx);
  const double gamma = std::exp(tau);
  const double* xi = in.grids.xi_points.data();
  for (std::size_t k = 0; k < nx; ++k) {
    const double* x = xi + k * ld;
    double s = in.spec.eps_distance;
    double dot = 0.0;
    for (std::size_t j = 0; j < ld; ++j) {
      const double diff = zeta_row[j] - x[j];
      s += diff * diff;
      dot += zeta_row[j] * x[j];
    }
    sc.dist[k] = std::sqrt(s);
    sc.inter[k] = kind == InteractionKind::Distance ? -gamma * sc.dist[k]
                  : kind == InteractionKind::InnerProduct ? dot
                                                          : 0.0;
  }
}

std::size_t q_cells(const QInputs& in) { return in.spec.n_items * in.contexts.n_ctx * in.grids.cell(); }

// Interrupt checks per pass over one item's cells in every context: one per about 2^16 steps.
unsigned item_period(const QInputs& in) { return interrupt_period(8 * in.contexts.n_ctx * in.grids.cell()); }

// fn(i) for every item, on workers when the problem is large; results are placed by index.
template <class F>
void for_items(const QInputs& in, F&& fn) {
  const std::size_t n = in.spec.n_items;
  if (q_cells(in) >= kParallelCells && n > 1 && available_processors() > 1) {
    for_chunks(
        n, worker_count(n),
        [&](std::size_t first, std::size_t end) {
          unsigned tick = 0;
          for (std::size_t i = first; i < end; ++i) {
            check_interrupt_every(tick, item_period(in));
            fn(i);
          }
        },
        "marginal M-step worker panicked");
  } else {
    unsigned tick = 0;
    for (std::size_t i = 0; i < n; ++i) {
      check_interrupt_every(tick, item_period(in));
      fn(i);
    }
  }
}

// The sum over all items of item_q at the given tau and offsets, added in item order.
double total_q(const QInputs& in, std::span<const double> alpha, std::span<const double> b,
               std::span<const double> zeta, double tau, std::vector<double>& per_item) {
  const std::size_t ld = in.spec.latent_dim;
  per_item.resize(in.spec.n_items);
  if (q_cells(in) >= kParallelCells && in.spec.n_items > 1 && available_processors() > 1) {
    for_chunks(
        in.spec.n_items, worker_count(in.spec.n_items),
        [&](std::size_t first, std::size_t end) {
          ItemScratch sc;
          for (std::size_t i = first; i < end; ++i)
            per_item[i] = item_q(in, i, zeta.subspan(i * ld, ld), alpha[i], b[i], tau, sc);
        },
        "marginal M-step worker panicked");
  } else {
    ItemScratch sc;
    for (std::size_t i = 0; i < in.spec.n_items; ++i)
      per_item[i] = item_q(in, i, zeta.subspan(i * ld, ld), alpha[i], b[i], tau, sc);
  }
  double s = 0.0;
  for (double v : per_item) s += v;
  return s;
}

void check_q_inputs(const QInputs& in) {
  const std::size_t c = in.grids.cell(), n_ctx = in.contexts.n_ctx;
  if (in.counts.nbar.size() < n_ctx * in.spec.n_dims * c || in.counts.rbar.size() < n_ctx * in.spec.n_items * c ||
      in.counts.mbar.size() < n_ctx * in.spec.n_items * c || in.factor_id.size() < in.spec.n_items ||
      in.contexts.ctx_mean.size() < n_ctx * in.spec.n_dims || in.contexts.ctx_sd.size() < n_ctx * in.spec.n_dims ||
      in.grids.xi_points.size() < in.grids.n_xi * in.spec.latent_dim ||
      (in.offsets && in.offsets->size() < n_ctx * in.spec.n_items))
    throw InternalError("M-step inputs of inconsistent sizes");
}

// Solves H x = g in place (g becomes x) for the symmetric m x m matrix of which the lower triangle of
// `h` (row-major) is filled, by Cholesky; false where H is not positive definite.
bool solve_spd(double* h, double* g, std::size_t m) {
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t c = 0; c <= r; ++c) {
      double v = h[r * m + c];
      for (std::size_t k = 0; k < c; ++k) v -= h[r * m + k] * h[c * m + k];
      if (r == c) {
        if (!(v > 0.0)) return false;
        h[r * m + r] = std::sqrt(v);
      } else {
        h[r * m + c] = v / h[c * m + c];
      }
    }
  }
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t k = 0; k < r; ++k) g[r] -= h[r * m + k] * g[k];
    g[r] /= h[r * m + r];
  }
  for (std::size_t r = m; r-- > 0;) {
    for (std::size_t k = r + 1; k < m; ++k) g[r] -= h[k * m + r] * g[k];
    g[r] /= h[r * m + r];
  }
  return std::isfinite(std::accumulate(g, g + m, 0.0));
}

// Up to m_steps Fisher-scoring steps of one item, in place: the full expected information of its
// intercept, log slope and position (their coupling makes steps along one coordinate at a time slow
// where the population sits away from 0), with Armijo backtracking; each coordinate on its own where
// that matrix is not positive definite (a negative ridge). A log slope at a bound of its box whose
// gradient points out of it is held there.
void update_item(const QInputs& in, std::size_t i, double& alpha, double& b, double* zeta_row, double tau,
                 std::size_t m_steps, ItemScratch& sc) {
  const std::size_t ld = in.spec.latent_dim, nt = in.grids.n_theta, nx = in.grids.n_xi, c = in.grids.cell();
  const std::size_t nd = in.spec.n_dims, ni = in.spec.n_items, n_ctx = in.contexts.n_ctx;
  const bool free = free_slopes(in.spec.model);
  const bool latent = uses_latent(in.spec.model);
  const InteractionKind kind = interaction_kind(in.spec.model);
  const PenaltySpec& pen = in.penalty;
  const std::size_t d = in.factor_id[i];
  const double gamma = std::exp(tau);
  // Coordinates: the intercept, the log slope (where free), the position (where used).
  const std::size_t ia = 1, iz = free ? 2 : 1, m = iz + (latent ? ld : 0);
  std::array<double, kItemCoords> grad{}, step{}, diag{}, du{};
  std::array<double, kItemCoords * kItemCoords> info{}, chol{};
  if (m > kItemCoords) throw InternalError("item coordinates beyond the validated latent dimensions");
  sc.trial_z.resize(ld);
  std::span<double> zrow(zeta_row, ld);

  double q_cur = item_q(in, i, zrow, alpha, b, tau, sc);
  for (std::size_t steps = 0; steps < m_steps;) {
    check_interrupt_every(sc.ticks, item_period(in));
    item_latent_terms(in, zrow, tau, sc);
    const double a = free ? std::exp(alpha) : 1.0;
    std::fill(grad.begin(), grad.end(), 0.0);
    std::fill(info.begin(), info.end(), 0.0);
    du[0] = 1.0;
    for (std::size_t s = 0; s < n_ctx; ++s) {
      const double o = in.offsets ? (*in.offsets)[s * ni + i] : 0.0;
      const double mean = in.contexts.ctx_mean[s * nd + d], sd = in.contexts.ctx_sd[s * nd + d];
      const double* nb = in.counts.nbar.data() + (s * nd + d) * c;
      const double* mb = in.counts.mbar.data() + (s * ni + i) * c;
      const double* rb = in.counts.rbar.data() + (s * ni + i) * c;
      for (std::size_t t = 0; t < nt; ++t) {
        const double theta = mean + sd * in.grids.theta_nodes[t];
        if (free) du[ia] = a * theta;
        for (std::size_t k = 0; k < nx; ++k) {
          const std::size_t j = t * nx + k;
          const double n = nb[j] - mb[j], r = rb[j];
          if (n <= 0.0 && r <= 0.0) continue;
          const double eta = b + o + a * theta + sc.inter[k];
          const double p = logistic(eta);
          const double e = r - n * p;
          const double v = std::max(n * p * (1.0 - p), 0.0);
          if (latent) {
            const double* x = in.grids.xi_points.data() + k * ld;
            for (std::size_t l = 0; l < ld; ++l)
              du[iz + l] = kind == InteractionKind::Distance ? gamma * (x[l] - zrow[l]) / sc.dist[k] : x[l];
          }
          for (std::size_t u = 0; u < m; ++u) {
            grad[u] += du[u] * e;
            const double vu = v * du[u];
            for (std::size_t w = 0; w <= u; ++w) info[u * m + w] += vu * du[w];
          }
        }
      }
    }
    // The penalised gradient and information (1e-8 keeps a parameter the data do not reach in place).
    grad[0] -= pen.lambda_b * b;
    info[0] += pen.lambda_b + 1e-8;
    if (free) {
      grad[ia] -= pen.lambda_alpha * (alpha - pen.mu_alpha);
      info[ia * m + ia] += pen.lambda_alpha + 1e-8;
    }
    for (std::size_t l = 0; l < (latent ? ld : 0); ++l) {
      grad[iz + l] -= pen.lambda_zeta * zrow[l];
      info[(iz + l) * (m + 1)] += pen.lambda_zeta + 1e-8;
    }
    const bool held = free && ((alpha >= kAlphaMax && grad[ia] > 0.0) || (alpha <= kAlphaMin && grad[ia] < 0.0));
    if (held) {  // the log slope leaves the system
      grad[ia] = 0.0;
      for (std::size_t u = 0; u < m; ++u) info[u * m + ia] = info[ia * m + u] = u == ia ? 1.0 : 0.0;
    }
    for (std::size_t u = 0; u < m; ++u) diag[u] = info[u * (m + 1)];
    chol = info;
    step = grad;
    if (!solve_spd(chol.data(), step.data(), m))
      for (std::size_t u = 0; u < m; ++u) step[u] = grad[u] / diag[u];
    double pred = 0.0;
    for (std::size_t u = 0; u < m; ++u) pred += grad[u] * step[u];
    // A step whose predicted gain is within the rounding of Q cannot be told from none.
    if (!(pred > 1e-13 * (1.0 + std::fabs(q_cur)))) break;
    ++steps;
    bool accepted = false;
    double t_len = 1.0;
    for (int trial = 0; trial < 30; ++trial) {
      const double tb = b + t_len * step[0];
      const double ta = free ? std::clamp(alpha + t_len * step[ia], kAlphaMin, kAlphaMax) : alpha;
      for (std::size_t l = 0; l < ld; ++l) sc.trial_z[l] = latent ? zrow[l] + t_len * step[iz + l] : zrow[l];
      // item_q overwrites dist/inter; the gradient pass recomputes them for the next step.
      const double q_trial = item_q(in, i, sc.trial_z, ta, tb, tau, sc);
      if (q_trial > q_cur + 1e-4 * t_len * pred) {
        b = tb;
        std::copy(sc.trial_z.begin(), sc.trial_z.end(), zrow.begin());
        alpha = ta;
        q_cur = q_trial;
        accepted = true;
        break;
      }
      t_len *= 0.5;
    }
    if (!accepted) break;
  }
}

}  // namespace

double item_q(const QInputs& in, std::size_t i, std::span<const double> zeta_row, double alpha, double b, double tau,
              ItemScratch& sc) {
  const std::size_t nt = in.grids.n_theta, nx = in.grids.n_xi, c = in.grids.cell();
  const std::size_t nd = in.spec.n_dims, ni = in.spec.n_items, n_ctx = in.contexts.n_ctx;
  if (i >= ni || zeta_row.size() < in.spec.latent_dim || in.factor_id[i] >= nd)
    throw InternalError("item objective outside its inputs");
  const bool free = free_slopes(in.spec.model);
  const std::size_t d = in.factor_id[i];
  check_interrupt_every(sc.ticks, item_period(in));
  item_latent_terms(in, zeta_row, tau, sc);
  const double a = free ? std::exp(alpha) : 1.0;
  double q = 0.0;
  for (std::size_t s = 0; s < n_ctx; ++s) {
    const double o = in.offsets ? (*in.offsets)[s * ni + i] : 0.0;
    const double mean = in.contexts.ctx_mean[s * nd + d], sd = in.contexts.ctx_sd[s * nd + d];
    const double* nb = in.counts.nbar.data() + (s * nd + d) * c;
    const double* mb = in.counts.mbar.data() + (s * ni + i) * c;
    const double* rb = in.counts.rbar.data() + (s * ni + i) * c;
    for (std::size_t t = 0; t < nt; ++t) {
      const double theta = mean + sd * in.grids.theta_nodes[t];
      for (std::size_t k = 0; k < nx; ++k) {
        const std::size_t j = t * nx + k;
        const double n = nb[j] - mb[j], r = rb[j];
        if (n <= 0.0 && r <= 0.0) continue;
        const double eta = b + o + a * theta + sc.inter[k];
        const double l = std::log1p(std::exp(eta >= 0.0 ? -eta : eta));
        const double lp1 = eta >= 0.0 ? -l : eta - l;
        const double lp0 = eta <= 0.0 ? -l : -eta - l;
        q += r * lp1 + (n - r) * lp0;
      }
    }
  }
  return q + item_ridge(in.spec, in.penalty, zeta_row, alpha, b);
}

double item_ridge(const ModelSpec& spec, const PenaltySpec& pen, std::span<const double> zeta_row, double alpha,
                  double b) {
  double q = -0.5 * pen.lambda_b * b * b;
  if (free_slopes(spec.model)) {
    const double da = alpha - pen.mu_alpha;
    q -= 0.5 * pen.lambda_alpha * da * da;
  }
  if (uses_latent(spec.model)) {
    double ss = 0.0;
    for (std::size_t l = 0; l < spec.latent_dim; ++l) ss += zeta_row[l] * zeta_row[l];
    q -= 0.5 * pen.lambda_zeta * ss;
  }
  return q;
}

double item_q(const QInputs& in, std::size_t item, std::span<const double> zeta_row, double alpha, double b,
              double tau) {
  ItemScratch sc;
  return item_q(in, item, zeta_row, alpha, b, tau, sc);
}

void m_step_items(const QInputs& in, std::vector<double>& alpha, std::vector<double>& b, std::vector<double>& zeta,
                  double tau, std::size_t m_steps, const Anchors* anchors) {
  check_q_inputs(in);
  const std::size_t ld = in.spec.latent_dim;
  if (alpha.size() < in.spec.n_items || b.size() < in.spec.n_items || zeta.size() < in.spec.n_items * ld)
    throw InternalError("item parameters shorter than n_items");
  if (q_cells(in) >= kParallelCells && in.spec.n_items > 1 && available_processors() > 1) {
    for_chunks(
        in.spec.n_items, worker_count(in.spec.n_items),
        [&](std::size_t first, std::size_t end) {
          ItemScratch sc;
          for (std::size_t i = first; i < end; ++i)
            if (!(anchors && anchors->is_fixed(i)))
              update_item(in, i, alpha[i], b[i], zeta.data() + i * ld, tau, m_steps, sc);
        },
        "marginal M-step worker panicked");
  } else {
    ItemScratch sc;
    for (std::size_t i = 0; i < in.spec.n_items; ++i)
      if (!(anchors && anchors->is_fixed(i)))
        update_item(in, i, alpha[i], b[i], zeta.data() + i * ld, tau, m_steps, sc);
  }
}

void m_step_tau(const QInputs& in, std::span<const double> alpha, std::span<const double> b,
                std::span<const double> zeta, double& tau) {
  check_q_inputs(in);
  const std::size_t ni = in.spec.n_items, nd = in.spec.n_dims, ld = in.spec.latent_dim;
  const std::size_t nt = in.grids.n_theta, nx = in.grids.n_xi, c = in.grids.cell(), n_ctx = in.contexts.n_ctx;
  const bool free = free_slopes(in.spec.model);
  const double gamma = std::exp(tau);
  const std::vector<double> dist = distance_value_table(zeta, ld, ni, in.grids.xi_points, nx, in.spec.eps_distance);
  std::vector<double> g_item(ni, 0.0), h_item(ni, 0.0);
  for_items(in, [&](std::size_t i) {
    const std::size_t d = in.factor_id[i];
    const double a = free ? std::exp(alpha[i]) : 1.0;
    double g = 0.0, h = 0.0;
    for (std::size_t s = 0; s < n_ctx; ++s) {
      const double o = in.offsets ? (*in.offsets)[s * ni + i] : 0.0;
      const double mean = in.contexts.ctx_mean[s * nd + d], sd = in.contexts.ctx_sd[s * nd + d];
      const double* nb = in.counts.nbar.data() + (s * nd + d) * c;
      const double* mb = in.counts.mbar.data() + (s * ni + i) * c;
      const double* rb = in.counts.rbar.data() + (s * ni + i) * c;
      for (std::size_t t = 0; t < nt; ++t) {
        const double theta = mean + sd * in.grids.theta_nodes[t];
        for (std::size_t k = 0; k < nx; ++k) {
          const std::size_t j = t * nx + k;
          const double n = nb[j] - mb[j], r = rb[j];
          if (n <= 0.0 && r <= 0.0) continue;
          const double q = -gamma * dist[i * nx + k];
          const double eta = b[i] + o + a * theta + q;
          const double p = logistic(eta);
          g += q * (r - n * p);
          h += q * q * n * p * (1.0 - p);
        }
      }
    }
    g_item[i] = g;
    h_item[i] = h;
  });
  double g = 0.0, h = 0.0;
  for (std::size_t i = 0; i < ni; ++i) {
    g += g_item[i];
    h += h_item[i];
  }
  const PenaltySpec& pen = in.penalty;
  if (!(pen.lambda_tau + h > 0.0)) return;
  const double step = (g - pen.lambda_tau * (tau - pen.mu_tau)) / (pen.lambda_tau + h);
  std::vector<double> per_item;
  auto objective = [&](double x) {
    const double dx = x - pen.mu_tau;
    return total_q(in, alpha, b, zeta, x, per_item) - 0.5 * pen.lambda_tau * dx * dx;
  };
  const double q0 = objective(tau);
  for (int m = 0; m < 20; ++m) {
    const double x = std::clamp(tau + std::ldexp(step, -m), -10.0, 5.0);
    if (objective(x) > q0) {
      tau = x;
      return;
    }
  }
}

void m_step_delta(const QInputs& in, std::span<const double> alpha, std::span<const double> b,
                  std::span<const double> zeta, double tau, std::span<const double> w, double& delta) {
  const std::size_t ni = in.spec.n_items, nd = in.spec.n_dims, ld = in.spec.latent_dim;
  const std::size_t nt = in.grids.n_theta, nx = in.grids.n_xi, c = in.grids.cell(), n_ctx = in.contexts.n_ctx;
  if (w.size() < n_ctx * ni) throw InternalError("covariate shorter than n_ctx x n_items");
  QInputs base{in.counts, in.contexts, in.grids, in.spec, in.factor_id, in.penalty, std::nullopt};
  check_q_inputs(base);
  const bool free = free_slopes(in.spec.model);
  const std::vector<double> inter =
      latent_interaction_table(zeta, interaction_kind(in.spec.model), ld, ni, in.grids.xi_points, tau,
                               in.spec.eps_distance, nx);
  std::vector<double> g_item(ni, 0.0), h_item(ni, 0.0);
  for_items(base, [&](std::size_t i) {
    const std::size_t d = in.factor_id[i];
    const double a = free ? std::exp(alpha[i]) : 1.0;
    double g = 0.0, h = 0.0;
    for (std::size_t s = 0; s < n_ctx; ++s) {
      const double wv = w[s * ni + i];
      if (wv == 0.0) continue;
      const double mean = in.contexts.ctx_mean[s * nd + d], sd = in.contexts.ctx_sd[s * nd + d];
      const double* nb = in.counts.nbar.data() + (s * nd + d) * c;
      const double* mb = in.counts.mbar.data() + (s * ni + i) * c;
      const double* rb = in.counts.rbar.data() + (s * ni + i) * c;
      for (std::size_t t = 0; t < nt; ++t) {
        const double theta = mean + sd * in.grids.theta_nodes[t];
        for (std::size_t k = 0; k < nx; ++k) {
          const std::size_t j = t * nx + k;
          const double n = nb[j] - mb[j], r = rb[j];
          if (n <= 0.0 && r <= 0.0) continue;
          const double eta = delta * wv + a * theta + b[i] + inter[i * nx + k];
          const double p = logistic(eta);
          g += wv * (r - n * p);
          h += wv * wv * n * p * (1.0 - p);
        }
      }
    }
    g_item[i] = g;
    h_item[i] = h;
  });
  double g = 0.0, h = 0.0;
  for (std::size_t i = 0; i < ni; ++i) {
    g += g_item[i];
    h += h_item[i];
  }
  if (!(h > 0.0)) return;
  const double step = g / h;
  std::vector<double> offsets(n_ctx * ni), per_item;
  auto objective = [&](double x) {
    for (std::size_t e = 0; e < n_ctx * ni; ++e) offsets[e] = x * w[e];
    QInputs trial{in.counts, in.contexts, in.grids, in.spec, in.factor_id, in.penalty,
                  std::span<const double>(offsets)};
    return total_q(trial, alpha, b, zeta, tau, per_item);
  };
  const double q0 = objective(delta);
  for (int m = 0; m < 20; ++m) {
    const double x = std::clamp(delta + std::ldexp(step, -m), -10.0, 10.0);
    if (objective(x) > q0) {
      delta = x;
      return;
    }
  }
}

double update_pi(std::span<const double> zero_responsibility, std::size_t n_persons) {
  double s = 0.0;
  for (double r : zero_responsibility) s += r;
  const double pi = s / static_cast<double>(std::max<std::size_t>(n_persons, 1));
  return std::min(std::max(pi, 0.0), 0.999);
}

namespace {

// The items' expected complete-data log-likelihood in context s on dimension d as a function of the
// trait mean m and SD sd that place the context's nodes (theta = m + sd x), with its gradient and
// expected information in (m, sd): what the population parameters move.
struct NodeQ {
  double q = 0.0, g_m = 0.0, g_s = 0.0, h_mm = 0.0, h_ms = 0.0, h_ss = 0.0;
};

// The items' terms that do not move with the population: slope, and the latent interaction per xi node.
struct ItemTerms {
  std::vector<double> slope, inter;
};

ItemTerms item_terms(const QInputs& in, std::span<const double> alpha, std::span<const double> zeta, double tau) {
  const std::size_t ni = in.spec.n_items;
  ItemTerms out;
  out.slope.resize(ni);
  const bool free = free_slopes(in.spec.model);
  for (std::size_t i = 0; i < ni; ++i) out.slope[i] = free ? std::exp(alpha[i]) : 1.0;
  out.inter = latent_interaction_table(zeta, interaction_kind(in.spec.model), in.spec.latent_dim, ni,
                                       in.grids.xi_points, tau, in.spec.eps_distance, in.grids.n_xi);
  return out;
}

NodeQ context_q(const QInputs& in, const ItemTerms& terms, std::span<const double> b, std::size_t s, std::size_t d,
                double m, double sd) {
  const std::size_t nt = in.grids.n_theta, nx = in.grids.n_xi, c = in.grids.cell();
  const std::size_t nd = in.spec.n_dims, ni = in.spec.n_items;
  const double* nb = in.counts.nbar.data() + (s * nd + d) * c;
  NodeQ out;
  unsigned tick = 0;
  for (std::size_t i = 0; i < ni; ++i) {
    if (in.factor_id[i] != d) continue;
    check_interrupt_every(tick, item_period(in));
    const double a = terms.slope[i], o = in.offsets ? (*in.offsets)[s * ni + i] : 0.0;
    const double* mb = in.counts.mbar.data() + (s * ni + i) * c;
    const double* rb = in.counts.rbar.data() + (s * ni + i) * c;
    const double* inter = terms.inter.data() + i * nx;
    for (std::size_t t = 0; t < nt; ++t) {
      const double x = in.grids.theta_nodes[t];
      const double base = b[i] + o + a * (m + sd * x);
      for (std::size_t k = 0; k < nx; ++k) {
        const std::size_t j = t * nx + k;
        const double n = nb[j] - mb[j], r = rb[j];
        if (n <= 0.0 && r <= 0.0) continue;
        const double eta = base + inter[k];
        const double l = std::log1p(std::exp(eta >= 0.0 ? -eta : eta));
        const double lp1 = eta >= 0.0 ? -l : eta - l;
        const double lp0 = eta <= 0.0 ? -l : -eta - l;
        out.q += r * lp1 + (n - r) * lp0;
        const double p = logistic(eta);
        const double e = a * (r - n * p), v = a * a * std::max(n * p * (1.0 - p), 0.0);
        out.g_m += e;
        out.g_s += x * e;
        out.h_mm += v;
        out.h_ms += x * v;
        out.h_ss += x * x * v;
      }
    }
  }
  return out;
}

// The free populations [first, end) of the design.
std::pair<std::size_t, std::size_t> free_populations(const PopulationSpec& population) {
  if (population.kind == PopulationKind::SingleFree) return {0, 1};
  if (population.kind == PopulationKind::MultiGroup) return {1, population.count};
  return {0, 0};
}

// Q of sigma_u (MultiLevel: context s shifts every dimension by sigma_u times its node), with its first
// two derivatives in q, g_m and h_mm.
NodeQ cluster_q(const QInputs& in, const ItemTerms& terms, std::span<const double> b, double sigma_u) {
  NodeQ out;
  for (std::size_t s = 0; s < in.contexts.n_ctx; ++s) {
    const double z = in.contexts.u_nodes[s];
    for (std::size_t d = 0; d < in.spec.n_dims; ++d) {
      const NodeQ c = context_q(in, terms, b, s, d, sigma_u * z, 1.0);
      out.q += c.q;
      out.g_m += z * c.g_m;
      out.h_mm += z * z * c.h_mm;
    }
  }
  return out;
}

// Whether a coordinate at a bound of [lo, hi] has its gradient pointing out of the box.
bool held_out(double x, double grad, double lo, double hi) { return (x <= lo && grad < 0.0) || (x >= hi && grad > 0.0); }

// Up to `steps` Fisher-scoring steps on a population's (m, sd) in the box [lo, hi] (a coordinate held at a
// bound with its gradient outward, or not used, takes no step), with Armijo backtracking: each step raises
// Q or is not taken. q_at(m, sd) gives Q and its derivatives.
template <class Q>
void scoring_steps(std::array<double, 2>& x, std::array<bool, 2> used, std::array<double, 2> lo,
                   std::array<double, 2> hi, std::size_t steps, Q&& q_at) {
  NodeQ cur = q_at(x[0], x[1]);
  for (std::size_t it = 0; it < steps; ++it) {
    const bool on_m = used[0] && !held_out(x[0], cur.g_m, lo[0], hi[0]);
    const bool on_s = used[1] && !held_out(x[1], cur.g_s, lo[1], hi[1]);
    double dm = 0.0, ds = 0.0;
    if (on_m && on_s) {
      const double det = cur.h_mm * cur.h_ss - cur.h_ms * cur.h_ms;
      if (!(det > 0.0 && cur.h_mm > 0.0)) break;
      dm = (cur.h_ss * cur.g_m - cur.h_ms * cur.g_s) / det;
      ds = (cur.h_mm * cur.g_s - cur.h_ms * cur.g_m) / det;
    } else if (on_m) {
      if (!(cur.h_mm > 0.0)) break;
      dm = cur.g_m / cur.h_mm;
    } else if (on_s) {
      if (!(cur.h_ss > 0.0)) break;
      ds = cur.g_s / cur.h_ss;
    }
    const double pred = cur.g_m * dm + cur.g_s * ds;
    // A predicted gain within the rounding of Q cannot be told from none.
    if (!(pred > 1e-13 * (1.0 + std::fabs(cur.q)))) break;
    bool accepted = false;
    for (int k = 0; k < 30 && !accepted; ++k) {
      const double f = std::ldexp(1.0, -k);
      const double tm = std::clamp(x[0] + f * dm, lo[0], hi[0]), ts = std::clamp(x[1] + f * ds, lo[1], hi[1]);
      const NodeQ trial = q_at(tm, ts);
      if (trial.q > cur.q + 1e-4 * f * pred) {
        x = {tm, ts};
        cur = trial;
        accepted = true;
      }
    }
    if (!accepted) break;
  }
}

}  // namespace

void m_step_population(const QInputs& in, const PopulationSpec& population, std::span<const double> alpha,
                       std::span<const double> b, std::span<const double> zeta, double tau, std::size_t steps,
                       std::vector<double>& mu, std::vector<double>& sigma, double& sigma_u) {
  if (population.kind == PopulationKind::Single) return;
  check_q_inputs(in);
  const ItemTerms terms = item_terms(in, alpha, zeta, tau);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (population.kind == PopulationKind::MultiLevel) {
    // Without clusters there is nothing to estimate from; sigma_u keeps its value.
    if (population.count == 0) return;
    std::array<double, 2> x{sigma_u, 0.0};
    scoring_steps(x, {true, false}, {0.0, 0.0}, {kSdCeiling, 0.0}, steps,
                  [&](double su, double) { return cluster_q(in, terms, b, su); });
    sigma_u = x[0];
    return;
  }
  const std::size_t nd = in.spec.n_dims;
  const auto [first, end] = free_populations(population);
  if (mu.size() < end * nd || sigma.size() < end * nd)
    throw InternalError("population parameters shorter than the populations");
  for (std::size_t g = first; g < end; ++g)
    for (std::size_t d = 0; d < nd; ++d) {
      std::array<double, 2> x{mu[g * nd + d], sigma[g * nd + d]};
      scoring_steps(x, {true, true}, {-kInf, kSdFloor}, {kInf, kSdCeiling}, steps,
                    [&](double m, double sd) { return context_q(in, terms, b, g, d, m, sd); });
      mu[g * nd + d] = x[0];
      sigma[g * nd + d] = x[1];
    }
}

std::optional<std::size_t> slope_held(const QInputs& in, std::span<const double> alpha, std::span<const double> b,
                                      std::span<const double> zeta, double tau, const Anchors* anchors) {
  if (!free_slopes(in.spec.model)) return std::nullopt;
  check_q_inputs(in);
  const std::size_t ld = in.spec.latent_dim;
  constexpr double kProbe = 1e-4;      // a step inwards from the upper bound
  constexpr double kFlat = 40.0;       // -kFlat: a log slope whose slope is 0 to rounding
  constexpr double kLowerGain = 5e-3;  // half the 0.01 within which a converged fit lies
  ItemScratch sc;
  for (std::size_t i = 0; i < in.spec.n_items; ++i) {
    if ((anchors && anchors->is_fixed(i)) || (alpha[i] > kAlphaMin && alpha[i] < kAlphaMax)) continue;
    const std::span<const double> z = zeta.subspan(i * ld, ld);
    const double at = item_q(in, i, z, alpha[i], b[i], tau, sc);
    if (alpha[i] >= kAlphaMax) {
      // Q's slope in alpha is the likelihood's (Fisher's identity): rising through the upper bound beyond
      // the rounding of the sum, the slope has no finite estimate in the box.
      if (at - item_q(in, i, z, alpha[i] - kProbe, b[i], tau, sc) > 1e-12 * (1.0 + std::fabs(at))) return i;
    } else if (item_q(in, i, z, -kFlat, b[i], tau, sc) - at > kLowerGain) {
      // At the lower bound the slope is below 0.0025: it is held there only where letting it fall to 0
      // gains materially (Q's gain bounds the likelihood's from below).
      return i;
    }
  }
  return std::nullopt;
}

std::optional<HeldSd> population_sd_held(const QInputs& in, const PopulationSpec& population,
                                         std::span<const double> alpha, std::span<const double> b,
                                         std::span<const double> zeta, double tau, std::span<const double> mu,
                                         std::span<const double> sigma, double sigma_u) {
  if (population.kind == PopulationKind::Single) return std::nullopt;
  check_q_inputs(in);
  const std::size_t nd = in.spec.n_dims;
  if (population.kind == PopulationKind::MultiLevel) {
    if (population.count == 0 || sigma_u < kSdCeiling) return std::nullopt;
    const ItemTerms terms = item_terms(in, alpha, zeta, tau);
    if (cluster_q(in, terms, b, sigma_u).g_m > 0.0) return HeldSd{0, 0, true};  // 0 is a variance, no bound
    return std::nullopt;
  }
  const auto [first, end] = free_populations(population);
  if (mu.size() < end * nd || sigma.size() < end * nd) return std::nullopt;
  std::optional<ItemTerms> terms;
  for (std::size_t g = first; g < end; ++g)
    for (std::size_t d = 0; d < nd; ++d) {
      const double s = sigma[g * nd + d];
      if (s > kSdFloor && s < kSdCeiling) continue;
      if (!terms) terms = item_terms(in, alpha, zeta, tau);
      const NodeQ c = context_q(in, *terms, b, g, d, mu[g * nd + d], s);
      if (held_out(s, c.g_s, kSdFloor, kSdCeiling)) return HeldSd{g, d, s >= kSdCeiling};
    }
  return std::nullopt;
}

}  // namespace ortavel_core::marginal
