#include "marginal/mstep.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "parallel.hpp"

namespace ortavel_core::marginal {

namespace {

// Item updates and objective sums go to worker threads from this many cells (items x contexts x grid).
constexpr std::size_t kParallelCells = std::size_t{1} << 16;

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

// Up to m_steps Newton steps of one item, in place.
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
  sc.grad_z.resize(ld);
  sc.hess_z.resize(ld);
  sc.step_z.resize(ld);
  sc.trial_z.resize(ld);
  std::span<double> zrow(zeta_row, ld);

  double q_cur = item_q(in, i, zrow, alpha, b, tau, sc);
  for (std::size_t steps = 0; steps < m_steps;) {
    check_interrupt_every(sc.ticks, item_period(in));
    item_latent_terms(in, zrow, tau, sc);
    const double a = free ? std::exp(alpha) : 1.0;
    double g_b = 0.0, h_b = 0.0, g_a = 0.0, h_a = 0.0;
    std::fill(sc.grad_z.begin(), sc.grad_z.end(), 0.0);
    std::fill(sc.hess_z.begin(), sc.hess_z.end(), 0.0);
    for (std::size_t s = 0; s < n_ctx; ++s) {
      const double o = in.offsets ? (*in.offsets)[s * ni + i] : 0.0;
      const double mean = in.contexts.ctx_mean[s * nd + d], sd = in.contexts.ctx_sd[s * nd + d];
      const double* nb = in.counts.nbar.data() + (s * nd + d) * c;
      const double* mb = in.counts.mbar.data() + (s * ni + i) * c;
      const double* rb = in.counts.rbar.data() + (s * ni + i) * c;
      for (std::size_t t = 0; t < nt; ++t) {
        const double theta = mean + sd * in.grids.theta_nodes[t];
        const double at = a * theta;
        for (std::size_t k = 0; k < nx; ++k) {
          const std::size_t j = t * nx + k;
          const double n = nb[j] - mb[j], r = rb[j];
          if (n <= 0.0 && r <= 0.0) continue;
          const double eta = b + o + a * theta + sc.inter[k];
          const double p = logistic(eta);
          const double e = r - n * p;
          const double v = std::max(n * p * (1.0 - p), 0.0);
          g_b += e;
          h_b += v;
          if (free) {
            g_a += at * e;
            h_a += at * at * v;
          }
          if (latent) {
            const double* x = in.grids.xi_points.data() + k * ld;
            for (std::size_t l = 0; l < ld; ++l) {
              const double qj = kind == InteractionKind::Distance ? gamma * (x[l] - zrow[l]) / sc.dist[k] : x[l];
              sc.grad_z[l] += qj * e;
              sc.hess_z[l] += qj * (v * qj);
            }
          }
        }
      }
    }
    const double G_b = g_b - pen.lambda_b * b;
    const double G_a = free ? g_a - pen.lambda_alpha * (alpha - pen.mu_alpha) : 0.0;
    const double S_b = G_b / (pen.lambda_b + h_b + 1e-8);
    // A parameter the model does not use takes no step (also when a negative ridge cancels 1e-8).
    const double S_a = free ? G_a / (pen.lambda_alpha + h_a + 1e-8) : 0.0;
    double pred = G_b * S_b + G_a * S_a;
    for (std::size_t l = 0; l < ld; ++l) {
      const double G_z = latent ? sc.grad_z[l] - pen.lambda_zeta * zrow[l] : 0.0;
      sc.step_z[l] = latent ? G_z / (sc.hess_z[l] + pen.lambda_zeta + 1e-8) : 0.0;
      pred += G_z * sc.step_z[l];
    }
    if (!(pred >= 1e-20)) break;
    ++steps;
    bool accepted = false;
    double step = 1.0;
    for (int trial = 0; trial < 30; ++trial) {
      const double tb = b + step * S_b;
      const double ta = free ? alpha + step * S_a : alpha;
      for (std::size_t l = 0; l < ld; ++l) sc.trial_z[l] = zrow[l] + step * sc.step_z[l];
      // item_q overwrites dist/inter; the gradient pass recomputes them for the next step.
      const double q_trial = item_q(in, i, sc.trial_z, ta, tb, tau, sc);
      if (q_trial > q_cur + 1e-4 * step * pred) {
        b = tb;
        std::copy(sc.trial_z.begin(), sc.trial_z.end(), zrow.begin());
        if (free) alpha = std::clamp(ta, kAlphaMin, kAlphaMax);
        q_cur = q_trial;
        accepted = true;
        break;
      }
      step *= 0.5;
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

// Posterior mass, mean and variance about that mean of the trait of population g in dimension d,
// the nodes placed by the population's current mean and SD.
struct Moments {
  double w = 0.0, mean = 0.0, var = 0.0;
};

Moments population_moments(const EStepCounts& counts, const Grids& grids, std::size_t n_dims, double m0, double s0,
                           std::size_t g, std::size_t d) {
  const std::size_t nt = grids.n_theta, nx = grids.n_xi, c = grids.cell();
  const double* nb = counts.nbar.data() + (g * n_dims + d) * c;
  double W = 0.0, S1 = 0.0, S2 = 0.0;
  for (std::size_t t = 0; t < nt; ++t) {
    const double theta = m0 + s0 * grids.theta_nodes[t];
    for (std::size_t k = 0; k < nx; ++k) {
      const double n = nb[t * nx + k];
      W += n;
      S1 += theta * n;
      S2 += theta * theta * n;
    }
  }
  if (!(W > 1e-10)) return {W, 0.0, 0.0};
  const double m = S1 / W;
  return {W, m, S2 / W - m * m};
}

// The free populations [first, end) of the design.
std::pair<std::size_t, std::size_t> free_populations(const PopulationSpec& population) {
  if (population.kind == PopulationKind::SingleFree) return {0, 1};
  if (population.kind == PopulationKind::MultiGroup) return {1, population.count};
  return {0, 0};
}

}  // namespace

void update_population(const PopulationSpec& population, const EStepCounts& counts, const Grids& grids,
                       std::size_t n_dims, std::vector<double>& mu, std::vector<double>& sigma, double& sigma_u,
                       double u_sq_sum) {
  const std::size_t c = grids.cell();
  if (population.kind == PopulationKind::Single) return;
  if (population.kind == PopulationKind::MultiLevel) {
    // Without clusters there is nothing to estimate from; sigma_u keeps its value.
    if (population.count == 0) return;
    sigma_u = std::min(std::sqrt(sigma_u * sigma_u * u_sq_sum / static_cast<double>(population.count)), 10.0);
    return;
  }
  const auto [first, end] = free_populations(population);
  if (mu.size() < end * n_dims || sigma.size() < end * n_dims || counts.nbar.size() < end * n_dims * c)
    throw InternalError("population parameters shorter than the populations");
  for (std::size_t g = first; g < end; ++g)
    for (std::size_t d = 0; d < n_dims; ++d) {
      const Moments mo = population_moments(counts, grids, n_dims, mu[g * n_dims + d], sigma[g * n_dims + d], g, d);
      if (mo.w > 1e-10) {
        double sd = std::sqrt(std::max(mo.var, 0.01));
        sd = std::min(std::max(sd, kSdFloor), kSdCeiling);
        mu[g * n_dims + d] = mo.mean;
        sigma[g * n_dims + d] = sd;
      }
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

std::optional<HeldSd> population_sd_held(const PopulationSpec& population, const EStepCounts& counts,
                                         const Grids& grids, std::size_t n_dims, std::span<const double> mu,
                                         std::span<const double> sigma, double sigma_u, double u_sq_sum) {
  if (population.kind == PopulationKind::MultiLevel) {
    if (population.count == 0 || sigma_u < kSdCeiling) return std::nullopt;
    const double var = sigma_u * sigma_u * u_sq_sum / static_cast<double>(population.count);
    if (var > kSdCeiling * kSdCeiling) return HeldSd{0, 0, true};
    return std::nullopt;
  }
  const auto [first, end] = free_populations(population);
  if (mu.size() < end * n_dims || sigma.size() < end * n_dims || counts.nbar.size() < end * n_dims * grids.cell())
    return std::nullopt;
  for (std::size_t g = first; g < end; ++g)
    for (std::size_t d = 0; d < n_dims; ++d) {
      const double s = sigma[g * n_dims + d];
      if (s > kSdFloor && s < kSdCeiling) continue;
      const Moments mo = population_moments(counts, grids, n_dims, mu[g * n_dims + d], s, g, d);
      if (!(mo.w > 1e-10)) continue;
      if ((s <= kSdFloor && mo.var < kSdFloor * kSdFloor) || (s >= kSdCeiling && mo.var > kSdCeiling * kSdCeiling))
        return HeldSd{g, d, s >= kSdCeiling};
    }
  return std::nullopt;
}

}  // namespace ortavel_core::marginal
