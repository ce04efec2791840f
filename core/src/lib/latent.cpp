/*
 * Computes the penalised negative log-likelihood of a logistic response model and its gradient
 * with respect to every parameter block. The device entry tries the GPU where allowed and
 * otherwise falls to the CPU entry, which checks lengths and turns the model into the flags free
 * and latent. Persons are then split into blocks, evaluated independently into partial results and
 * summed in block order. The penalty is added last, onto the same gradients, so the log-likelihood
 * can still be reported without it.
 */
#include "lib/latent.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gpu/joint.hpp"
#include "gpu/notice.hpp"
#include "gpu/runtime.hpp"
#include "parallel.hpp"

namespace ortavel_core {

namespace {

// Returns half lambda times the sum of squares and adds the derivative, lambda * x, to grad. With
// lambda 3 and x = 2 the value gains 2 * (1.5 * 2) = 6 and the gradient 3 * 2 = 6. grad needs at
// least as many entries as xs.
double block(std::span<const double> xs, double half_lambda, double lambda, std::span<double> grad) {
  double acc = 0.0;
  for (std::size_t k = 0; k < xs.size(); ++k) {
    const double x = xs[k];
    acc += x * (half_lambda * x);
    grad[k] += lambda * x;
  }
  return acc;
}

double centred_block(std::span<const double> xs, double mu, double half_lambda, double lambda,
                     std::span<double> grad) {
  double acc = 0.0;
  for (std::size_t k = 0; k < xs.size(); ++k) {
    const double d = xs[k] - mu;
    acc += d * (half_lambda * d);
    grad[k] += lambda * d;
  }
  return acc;
}

void add_at(std::vector<double>& dst, std::size_t offset, const std::vector<double>& src) {
  for (std::size_t k = 0; k < src.size(); ++k) dst[offset + k] += src[k];
}

}  // namespace

// Adds to g rather than overwriting it, so the data gradients must already be there. Slopes or
// latent terms that the model does not use add neither value nor gradient. The tau penalty acts on
// tau itself, not on gamma = exp(tau).
double add_penalty(const Params& p, const PenaltySpec& pen, bool free, bool latent, Gradients& g) {
  double value = block(p.theta, 0.5 * pen.lambda_theta, pen.lambda_theta, g.theta);
  value += block(p.b, 0.5 * pen.lambda_b, pen.lambda_b, g.b);
  if (free) value += centred_block(p.alpha, pen.mu_alpha, 0.5 * pen.lambda_alpha, pen.lambda_alpha, g.alpha);
  if (latent) {
    value += block(p.xi, 0.5 * pen.lambda_xi, pen.lambda_xi, g.xi);
    value += block(p.zeta, 0.5 * pen.lambda_zeta, pen.lambda_zeta, g.zeta);
    const double d = p.tau - pen.mu_tau;
    value += d * (d * (0.5 * pen.lambda_tau));
    g.tau += pen.lambda_tau * d;
  }
  return value;
}

Gradients zero_gradients(const ModelSpec& s) {
  Gradients g;
  g.theta.assign(s.n_persons * s.n_dims, 0.0);
  g.alpha.assign(s.n_items, 0.0);
  g.b.assign(s.n_items, 0.0);
  g.xi.assign(s.n_persons * s.latent_dim, 0.0);
  g.zeta.assign(s.n_items * s.latent_dim, 0.0);
  g.tau = 0.0;
  return g;
}

// Evaluates persons [first, end) only. The theta and xi gradients hold just those persons' rows,
// indexed from pp - first, while item gradients are full length because any person can contribute
// to any item. The caller must place the person rows back at first.
JointPartial neg_loglik_and_grad_range(std::span<const double> y, std::optional<std::span<const bool>> mask,
                                       std::span<const std::size_t> factor_id, const Params& p,
                                       const ModelSpec& s, bool free, bool latent, double gamma,
                                       std::size_t first, std::size_t end) {
  const std::size_t ni = s.n_items, nd = s.n_dims, ld = s.latent_dim;
  JointPartial out;
  out.first = first;
  Gradients& g = out.gradients;
  g.theta.assign((end - first) * nd, 0.0);
  g.alpha.assign(ni, 0.0);
  g.b.assign(ni, 0.0);
  g.xi.assign((end - first) * ld, 0.0);
  g.zeta.assign(ni * ld, 0.0);
  std::vector<double> slope(ni);
  // Slopes are stored as logarithms, which keeps a positive. Hence the derivative of a with
  // respect to alpha is a again, the factor in the alpha gradient below.
  for (std::size_t i = 0; i < ni; ++i) slope[i] = free ? std::exp(p.alpha[i]) : 1.0;
  const bool* m = mask ? mask->data() : nullptr;
  double value = 0.0;
  double g_tau = 0.0;
  unsigned tick = 0;
  // With 100 items and 2 latent dimensions a person costs about 100 * 24 = 2400 steps, giving a
  // check every 65536 / 2400 = 27 persons.
  const unsigned period = interrupt_period(ni * (4 * ld + 16));  // a block may hold every person
  for (std::size_t pp = first; pp < end; ++pp) {
    check_interrupt_every(tick, period);
    const double* xi_p = p.xi.data() + pp * ld;
    double* gxi_p = g.xi.data() + (pp - first) * ld;
    const double* theta_p = p.theta.data() + pp * nd;
    double* gtheta_p = g.theta.data() + (pp - first) * nd;
    const double* y_p = y.data() + pp * ni;
    for (std::size_t i = 0; i < ni; ++i) {
      if (m != nullptr && !m[pp * ni + i]) continue;
      const std::size_t d = factor_id[i];
      const double a = slope[i];
      const double* zeta_i = p.zeta.data() + i * ld;
      // The distance only enters when the latent space is used.
      double r = 0.0;
      if (latent) {
        // A positive eps_distance keeps r above zero when a person and an item coincide, which the
        // division by r in the gradient relies on.
        double dist2 = s.eps_distance;
        for (std::size_t k = 0; k < ld; ++k) {
          const double diff = xi_p[k] - zeta_i[k];
          dist2 += diff * diff;
        }
        r = std::sqrt(dist2);
      }
      const double eta = a * theta_p[d] + p.b[i] - gamma * r;
      // exp(-|eta|) serves both branches of the overflow-free logistic and the softplus.
      const double t = std::exp(-std::fabs(eta));
      // For eta = -2, t is 0.135 and prob 0.135 / 1.135 = 0.119. With a response of 1 the loss
      // below is 0 + log1p(0.135) + 2 = 2.127, which is -log(0.119).
      const double prob = eta >= 0.0 ? 1.0 / (1.0 + t) : t / (1.0 + t);
      const double yy = y_p[i];
      value += (eta > 0.0 ? eta : 0.0) + std::log1p(t) - eta * yy;
      // The derivative of the loss with respect to eta; each gradient below is e times the
      // derivative of eta with respect to that parameter.
      const double e = prob - yy;
      g.b[i] += e;
      if (free) g.alpha[i] += (a * e) * theta_p[d];
      gtheta_p[d] += a * e;
      if (latent) {
        // Since gamma = exp(tau), the derivative of eta with respect to tau is -gamma * r.
        g_tau += (r * (-gamma)) * e;
        double* gzeta_i = g.zeta.data() + i * ld;
        for (std::size_t k = 0; k < ld; ++k) {
          // The distance depends only on the difference xi - zeta, so the two positions get the
          // same amount with opposite signs.
          const double c = ((gamma * (xi_p[k] - zeta_i[k])) / r) * e;
          gxi_p[k] -= c;
          gzeta_i[k] += c;
        }
      }
    }
  }
  out.value = value;
  g.tau = g_tau;
  return out;
}

JointPartial neg_loglik_and_grad_with_workers(std::span<const double> y, std::optional<std::span<const bool>> mask,
                                              std::span<const std::size_t> factor_id, const Params& p,
                                              const ModelSpec& s, bool free, bool latent, double gamma,
                                              std::size_t workers) {
  // At least 256 persons a block, more when the blocks' item sums would exceed the accumulation budget.
  const std::size_t item_values = s.n_items * (2 + s.latent_dim) + 2;
  const std::size_t n = s.n_persons, block = accumulation_block_size(n, item_values);
  // Rounds up: 600 persons in blocks of 256 make 3 blocks, the last holding persons 512 to 599. A
  // single block returns its partial directly, as it already covers all persons.
  const std::size_t n_blocks = n / block + (n % block != 0);
  if (n_blocks <= 1) return neg_loglik_and_grad_range(y, mask, factor_id, p, s, free, latent, gamma, 0, n);
  std::vector<JointPartial> parts(n_blocks);
  // Every block writes only its own slot in parts, so the workers need no lock.
  auto run = [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b)
      parts[b] = neg_loglik_and_grad_range(y, mask, factor_id, p, s, free, latent, gamma, b * block,
                                           std::min(n, (b + 1) * block));
  };
  const std::size_t w = std::min(workers, n_blocks);
  if (w <= 1) {
    run(0, n_blocks);
  } else {
    for_chunks(n_blocks, w, run, "neg_loglik worker panicked");
  }
  JointPartial sum;
  sum.gradients = zero_gradients(s);
  // Adding in block order, not completion order, keeps the floating-point sum independent of which
  // worker finishes first.
  for (const JointPartial& part : parts) {
    sum.value += part.value;
    // A block's person rows take only its own contributions.
    add_at(sum.gradients.theta, part.first * s.n_dims, part.gradients.theta);
    add_at(sum.gradients.xi, part.first * s.latent_dim, part.gradients.xi);
    add_at(sum.gradients.alpha, 0, part.gradients.alpha);
    add_at(sum.gradients.b, 0, part.gradients.b);
    add_at(sum.gradients.zeta, 0, part.gradients.zeta);
    sum.gradients.tau += part.gradients.tau;
  }
  return sum;
}

JointResult neg_loglik_and_grad(std::span<const double> y, std::optional<std::span<const bool>> mask,
                                std::span<const std::size_t> factor_id, const Params& p, const ModelSpec& s,
                                const PenaltySpec& penalty) {
  // The arrays in p must already have the spec's sizes, and each factor_id must be below n_dims,
  // because the loops index with them directly.
  if (y.size() != s.n_persons * s.n_items || factor_id.size() != s.n_items ||
      (mask && mask->size() != y.size()))
    throw InternalError("neg_loglik_and_grad: input lengths do not match the model spec");
  const bool free = free_slopes(s.model);
  const bool latent = uses_latent(s.model);
  const double gamma = latent ? std::exp(p.tau) : 0.0;
  JointPartial total =
      neg_loglik_and_grad_with_workers(y, mask, factor_id, p, s, free, latent, gamma, worker_count(s.n_persons));
  const double pen = add_penalty(p, penalty, free, latent, total.gradients);
  JointResult r;
  r.gradients = std::move(total.gradients);
  r.objective = total.value + pen;
  r.loglik = -total.value;
  return r;
}

JointResult neg_loglik_and_grad_device(Device device, std::span<const double> y,
                                       std::optional<std::span<const bool>> mask,
                                       std::span<const std::size_t> factor_id, const Params& params,
                                       const ModelSpec& spec, const PenaltySpec& penalty) {
  // An empty GPU result is not an error: control falls through to the CPU computation. Only an
  // explicit Device::Gpu request writes the fallback notice.
  if (device != Device::Cpu) {
    if (gpu::adapter_allowed(device))
      if (auto r = gpu::neg_loglik_and_grad_gpu(y, mask, factor_id, params, spec, penalty)) return std::move(*r);
    if (device == Device::Gpu) {
      gpu::write_notice(gpu::kDeviceFallbackNotice);
    }
  }
  return neg_loglik_and_grad(y, mask, factor_id, params, spec, penalty);
}

}  // namespace ortavel_core
