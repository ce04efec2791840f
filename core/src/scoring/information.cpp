/*
 * Computes how much each bank item, and each trait dimension in total, tells about a person at
 * given points, on the GPU when it is allowed and answers, otherwise on CPU worker threads. The
 * public entry checks the bank, the shapes, the table size and the finiteness of the points, then
 * hands over to the dispatcher. The dispatcher and the CPU pass index the spans without checks of
 * their own, so they rely on that order. The single-point form is the same path with one point,
 * keeping only the item table.
 */
#include "scoring/information.hpp"

#include <algorithm>
#include <cmath>

#include "gpu/notice.hpp"
#include "gpu/runtime.hpp"
#include "gpu/scoring_information.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "marginal/tables.hpp"
#include "parallel.hpp"

namespace ortavel_core::scoring {

namespace {

constexpr const char* kInformationNotice =
    "vozo-ortavel: GPU bank information requested but no usable GPU adapter was found, the output exceeds GPU "
    "indexing bounds, or f32 arithmetic produced invalid information; falling back to the CPU implementation.";

// Information of a logit with slope a: 0 where P rounds to 0 or 1, else a^2 P^2 (1 - P)^2 / (P (1 - P)).
inline double logistic_information(double a, double eta) {
  // The branch keeps the exponent of exp at or below zero, so a large logit of either sign cannot
  // overflow to inf / inf.
  double p;
  if (eta >= 0.0) {
    p = 1.0 / (std::exp(-eta) + 1.0);
  } else {
    const double e = std::exp(eta);
    p = e / (e + 1.0);
  }
  // At a logit of 40, exp(-40) vanishes beside 1 and p is exactly 1; without this return the
  // division below would be 0 / 0 and put NaN in the tables.
  if (p <= 0.0 || p >= 1.0) return 0.0;
  const double q = 1.0 - p;
  // With a = 2 and eta = 0, p = q = 0.5: the numerator is 0.25 and the denominator 0.25, giving 1,
  // which is a^2 p q.
  return q * (q * (p * (a * a * p))) / (p * q);
}

}  // namespace

BankInformation bank_information_cpu_reduce(const BankView& bank, std::span<const double> theta,
                                            std::span<const double> xi, std::size_t n_points) {
  const std::size_t n_items = bank.n_items(), n_dims = bank.n_dims, latent_dim = bank.latent_dim;
  BankInformation out;
  out.item_info = filled_checked(n_points * n_items, 0.0);
  // The zero fill matters here because the loop adds into these cells; a dimension that no item
  // loads on keeps 0.
  out.test_info = filled_checked(n_points * n_dims, 0.0);
  if (n_points == 0) return out;

  const std::vector<double> slopes = bank_slopes(bank);
  const marginal::InteractionKind kind = marginal::interaction_kind(bank.model);
  const double gamma = kind == marginal::InteractionKind::Distance ? std::exp(bank.tau) : 0.0;

  // Each worker writes its own points' rows of the outputs.
  auto worker = [&](std::size_t first, std::size_t end) {
    // The tick is local to the worker, so threads share no counter.
    unsigned tick = 0;
    const unsigned period = interrupt_period(24 + 2 * latent_dim);
    for (std::size_t p = first; p < end; ++p) {
      const double* th = theta.data() + p * n_dims;
      const double* x = xi.data() + p * latent_dim;
      double* item_row = out.item_info.data() + p * n_items;
      double* test_row = out.test_info.data() + p * n_dims;
      // One worker adds up a point's items in bank order, so the rounding of the test sums is the
      // same for any thread count.
      for (std::size_t i = 0; i < n_items; ++i) {
        check_interrupt_every(tick, period);
        // Indexes both the theta row and the test row unchecked; validate_bank has to have
        // accepted the factor ids.
        const std::size_t d = bank.factor_id[i];
        const double a = slopes[i];
        double eta = a * th[d] + bank.b[i];
        const double* z = bank.zeta.data() + i * latent_dim;
        if (kind == marginal::InteractionKind::Distance) {
          double s = 0.0;
          for (std::size_t k = 0; k < latent_dim; ++k) {
            const double diff = x[k] - z[k];
            s += diff * diff;
          }
          // Distance lowers the logit: with gamma = 1, eps_distance = 0 and differences 3 and 4,
          // it drops by 5. At coinciding positions the drop is gamma * sqrt(eps_distance).
          eta = eta - gamma * std::sqrt(bank.eps_distance + s);
        } else if (kind == marginal::InteractionKind::InnerProduct) {
          double s = 0.0;
          for (std::size_t k = 0; k < latent_dim; ++k) s += z[k] * x[k];
          eta = eta + s;
        }
        const double info = logistic_information(a, eta);
        item_row[i] = info;
        test_row[d] += info;
      }
    }
  };
  for_chunks(n_points, worker_count(n_points), worker, "bank_information CPU worker panicked");
  return out;
}

BankInformation dispatch_information_device(const BankView& bank, std::span<const double> theta,
                                            std::span<const double> xi, std::size_t n_points, std::size_t n_items,
                                            Device device) {
  if (gpu::adapter_allowed(device)) {
    const marginal::InteractionKind kind = marginal::interaction_kind(bank.model);
    gpu_scoring::InformationRequest request;
    request.alpha = bank.alpha;
    request.b = bank.b;
    request.zeta = bank.zeta;
    request.factor_id = bank.factor_id;
    request.theta = theta;
    request.xi = xi;
    request.n_points = n_points;
    request.n_items = n_items;
    request.n_dims = bank.n_dims;
    request.latent_dim = bank.latent_dim;
    // Any kind other than None and Distance is sent as 2, the inner product, so a new kind would
    // need its own code here.
    request.interaction_kind = kind == marginal::InteractionKind::None       ? 0u
                               : kind == marginal::InteractionKind::Distance ? 1u
                                                                             : 2u;
    request.gamma = kind == marginal::InteractionKind::Distance ? std::exp(bank.tau) : 0.0;
    request.eps_distance = bank.eps_distance;
    // The request carries the log slopes as stored, so this flag has to tell whether they apply;
    // the CPU pass gets that from bank_slopes.
    request.free_slopes = free_slopes(bank.model);
    if (auto r = gpu_scoring::bank_information_gpu(request))
      return BankInformation{std::move(r->item_info), std::move(r->test_info)};
  }
  if (device == Device::Gpu) gpu::write_notice(kInformationNotice);
  return bank_information_cpu_reduce(bank, theta, xi, n_points);
}

Result<BankInformation> bank_information_device(const BankView& bank, std::span<const double> theta,
                                                std::span<const double> xi, std::size_t n_points, Device device) {
  OV_TRY(const std::size_t n_items, validate_bank(bank));
  // Checked products, since a wrapped one could equal the length of a short span and let the loops
  // read past its end.
  OV_TRY(const std::size_t n_theta, checked_mul_usize(n_points, bank.n_dims, "n_points * n_dims overflows"));
  OV_TRY(const std::size_t n_xi, checked_mul_usize(n_points, bank.latent_dim, "n_points * latent_dim overflows"));
  if (theta.size() != n_theta || xi.size() != n_xi) return fail("theta/xi shapes must match n_points");
  // Points and items are both the caller's: neither bounds the points x items table.
  OV_CHECK(check_cell_budget(kTableCellBudget, "bank information tables of {} points x {} items", n_points, n_items));
  unsigned tick = 0;
  for (double v : theta) {
    check_interrupt_every(tick, interrupt_period(1));
    if (!std::isfinite(v)) return fail("theta/xi values must be finite");
  }
  for (double v : xi) {
    check_interrupt_every(tick, interrupt_period(1));
    if (!std::isfinite(v)) return fail("theta/xi values must be finite");
  }
  return dispatch_information_device(bank, theta, xi, n_points, n_items, device);
}

Result<std::vector<double>> cat_item_information_device(const BankView& bank, std::span<const double> theta,
                                                        std::span<const double> xi_mean, Device device) {
  // With one point the item table is a single row of n_items values, and the shape check demands
  // exactly n_dims and latent_dim inputs.
  OV_TRY(BankInformation info, bank_information_device(bank, theta, xi_mean, 1, device));
  // A member of a local is not moved implicitly on return; without std::move the vector would be
  // copied.
  return std::move(info.item_info);
}

}  // namespace ortavel_core::scoring
