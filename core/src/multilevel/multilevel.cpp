/*
 * Computes weighted sums of context effects per person over compressed rows, and fits those
 * effects to binary responses by penalised Newton steps. The public weighted_contextual_effect
 * adds duplicate and finiteness checks around the kernel version, which checks the row structure
 * and spreads rows over workers. Each iteration turns effects into person locations, locations
 * into a score and information per person, and these, through the same rows, into a gradient and a
 * dense matrix for solve_newton. Validation has to run first, because the accumulation loops index
 * through offsets and context indices unchecked. After the last step the effects are centred, and
 * the reported log-likelihood uses the centred values.
 */
#include "multilevel/multilevel.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "format.hpp"
#include "gpu/multilevel.hpp"
#include "gpu/notice.hpp"
#include "gpu/runtime.hpp"
#include "lib/checked.hpp"
#include "lib/finite.hpp"
#include "lib/interrupt.hpp"
#include "lib/sort.hpp"
#include "parallel.hpp"

namespace ortavel_core::multilevel {

namespace kernel {

double row_effect(std::span<const std::size_t> indices, std::span<const double> weights,
                  std::span<const double> effects) {
  const std::size_t m = indices.size();
  if (m == 0) return 0.0;
  // Adding 0.0 turns a product of -0.0 into +0.0, which matches the general path, where the sum
  // starts at 0.0.
  if (m == 1) return 0.0 + weights[0] * effects[indices[0]];
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The indices of a row are distinct, so every sort gives this order.
  stable_sort_checked(order, [&](std::size_t a, std::size_t b) { return indices[a] < indices[b]; });
  double sum = 0.0;
  for (std::size_t pos : order) sum += weights[pos] * effects[indices[pos]];
  return sum;
}

Result<std::vector<double>> weighted_contextual_effect(std::span<const std::size_t> row_offsets,
                                                       std::span<const std::size_t> context_indices,
                                                       std::span<const double> weights,
                                                       std::span<const double> effects, std::size_t worker_count) {
  if (worker_count == 0) return fail("worker_count must be at least one");
  // n rows need n + 1 offsets, so an input without rows still carries the single entry 0.
  if (row_offsets.empty()) return fail("row_offsets must contain at least one entry");
  if (row_offsets[0] != 0) return fail("row_offsets must start at zero");
  unsigned tick = 0;
  for (std::size_t r = 1; r < row_offsets.size(); ++r) {
    check_interrupt_every(tick, interrupt_period(1));
    if (row_offsets[r] < row_offsets[r - 1]) return fail("row_offsets must be non-decreasing");
  }
  // Together with the zero start and the non-decreasing order, this keeps every row's subspan
  // inside context_indices and weights.
  if (row_offsets.back() != context_indices.size())
    return fail("row_offsets must end at the total edge count (context_indices/weights length)");
  if (context_indices.size() != weights.size()) return fail("context_indices and weights must have equal length");
  for (std::size_t idx : context_indices) {
    check_interrupt_every(tick, interrupt_period(1));
    if (idx >= effects.size()) return fail("context_indices contains an index outside effects");
  }
  for (double w : weights) {
    check_interrupt_every(tick, interrupt_period(1));
    if (!std::isfinite(w) || w < 0.0) return fail("weights must be finite and non-negative");
  }
  const std::size_t n = row_offsets.size() - 1;
  std::vector<double> out(n, 0.0);
  if (n == 0) return out;
  // With no more workers than rows, there is no worker without a row to handle.
  const std::size_t workers = std::min(n, worker_count);
  for_chunks(
      n, workers,
      [&](std::size_t first, std::size_t end) {
        // This counter shadows the outer one, so concurrent chunks do not share a mutable tick.
        unsigned tick = 0;
        for (std::size_t r = first; r < end; ++r) {
          const std::size_t a = row_offsets[r], e = row_offsets[r + 1];
          check_interrupt_every(tick, interrupt_period(32 * (e - a) + 1));  // a row sorts its edges
          // A row writes only its own slot, so the chunks need no lock and the values do not
          // depend on how rows are split.
          out[r] = row_effect(context_indices.subspan(a, e - a), weights.subspan(a, e - a), effects);
        }
      },
      "weighted contextual effect worker failed");
  return out;
}

}  // namespace kernel

// Malformed offsets get no message here: the duplicate scan is skipped and the kernel call reports
// the exact fault, unless the index and effect checks fail first.
Result<std::vector<double>> weighted_contextual_effect(std::span<const std::size_t> row_offsets,
                                                       std::span<const std::size_t> context_indices,
                                                       std::span<const double> weights,
                                                       std::span<const double> effects, std::size_t worker_count) {
  // The empty test comes first, so the short circuit keeps row_offsets[0] and back() from reading
  // an empty span.
  bool well_formed = !row_offsets.empty() && row_offsets[0] == 0 && row_offsets.back() == context_indices.size();
  unsigned tick = 0;
  for (std::size_t r = 1; well_formed && r < row_offsets.size(); ++r) {
    check_interrupt_every(tick, interrupt_period(1));
    if (row_offsets[r] < row_offsets[r - 1]) well_formed = false;
  }
  if (well_formed) {
    std::unordered_set<std::size_t> seen;
    for (std::size_t r = 0; r + 1 < row_offsets.size(); ++r) {
      // Uniqueness holds per row, not across rows. With offsets {0, 2, 3}, indices {4, 1, 4} pass,
      // while {4, 4, 1} fail.
      seen.clear();
      for (std::size_t e = row_offsets[r]; e < row_offsets[r + 1]; ++e) {
        check_interrupt_every(tick, interrupt_period(64));  // a hash insertion
        if (!seen.insert(context_indices[e]).second) return fail("context_indices must be unique within each row");
      }
    }
  }
  for (std::size_t idx : context_indices) {
    check_interrupt_every(tick, interrupt_period(1));
    if (idx >= effects.size()) return fail("context_indices contains an index outside effects");
    // Tests only effects that some edge refers to; a non-finite effect that no row uses passes.
    if (!std::isfinite(effects[idx])) return fail("effects must be finite");
  }
  OV_TRY(std::vector<double> out,
         kernel::weighted_contextual_effect(row_offsets, context_indices, weights, effects, worker_count));
  // Finite inputs can still overflow: a weight of 1e200 times an effect of 1e200 is infinite.
  for (double v : out)
    if (!std::isfinite(v)) return fail("weighted contextual effects must be finite");
  return out;
}

namespace estimator {

namespace {

// Negative, NaN and infinite cells all count as missing. Validation, scoring and the
// log-likelihood share this test, so they agree on which cells take part.
bool observed_cell(double y) { return std::isfinite(y) && y >= 0.0; }

// The two forms are equal in exact arithmetic. Choosing by sign keeps the argument of exp at or
// below zero; at z = 1000 the second form would divide infinity by infinity.
double logistic(double z) { return z >= 0.0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z)); }

// Log-probability of response y at logit z, again with exp arguments at or below zero. For y = 1
// and z = -800 it returns -800, whereas taking the log of logistic(z) would give minus infinity,
// since exp(-800) underflows to zero.
double cell_loglik(double y, double z) {
  if (y >= 0.5) return z >= 0.0 ? -std::log1p(std::exp(-z)) : z - std::log1p(std::exp(z));
  return z <= 0.0 ? -std::log1p(std::exp(z)) : -z - std::log1p(std::exp(-z));
}

// Gaussian elimination with partial pivoting on [H | g]; H is n x n row-major.
Result<std::vector<double>> solve_newton(std::vector<double> h, std::vector<double> g, std::size_t n) {
  constexpr const char* kSingular = "crossed person-effect Newton system is singular";
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t piv = k;
    double best = std::fabs(h[k * n + k]);
    for (std::size_t i = k + 1; i < n; ++i) {
      const double v = std::fabs(h[i * n + k]);
      if (v > best) {
        best = v;
        piv = i;
      }
    }
    // Written as a negated comparison so that a NaN pivot is rejected as well as a tiny one.
    if (!(best >= 1e-14)) return fail(kSingular);
    if (piv != k) {
      for (std::size_t j = 0; j < n; ++j) std::swap(h[k * n + j], h[piv * n + j]);
      std::swap(g[k], g[piv]);
    }
    const double pivot = h[k * n + k];
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = h[i * n + k] / pivot;
      for (std::size_t j = k; j < n; ++j) h[i * n + j] -= f * h[k * n + j];
      // The right-hand side gets the same row operation as the matrix; otherwise the back
      // substitution would solve a different system.
      g[i] -= f * g[k];
    }
  }
  std::vector<double> delta(n, 0.0);
  // The decrement inside the test lets the unsigned index run down to 0: n = 3 visits 2, 1, 0.
  // Each row needs the later entries of delta, so the order matters.
  for (std::size_t kk = n; kk-- > 0;) {
    double rhs = g[kk];
    for (std::size_t j = kk + 1; j < n; ++j) rhs -= h[kk * n + j] * delta[j];
    const double pivot = h[kk * n + kk];
    // An infinite pivot passes the size test of the elimination, so finiteness is tested here
    // before the division.
    if (!std::isfinite(pivot) || std::fabs(pivot) < 1e-14) return fail(kSingular);
    delta[kk] = rhs / pivot;
    if (!std::isfinite(delta[kk])) return fail("crossed person-effect Newton step must be finite");
  }
  return delta;
}

}  // namespace

Status validate_estimator_inputs(const Design& d, const CrossedEffectsConfig& config) {
  if (d.n_persons == 0 || d.n_items == 0 || d.n_effects == 0)
    return fail("n_persons, n_items, and n_effects must be at least one");
  if (d.n_effects > kDenseNewtonCap) return fail(format("n_effects exceeds the dense Newton cap of {}", kDenseNewtonCap));
  // The product is overflow-checked because a wrapped value could equal the length of a much
  // smaller y.
  OV_TRY(const std::size_t cells, checked_mul_usize(d.n_persons, d.n_items, "response matrix is too large"));
  if (d.y.size() != cells) return fail("y must have length n_persons * n_items");
  // The precision goes onto the diagonal of the Newton matrix, so a positive value gives even a
  // context level without any edges a non-zero pivot.
  if (!std::isfinite(config.prior_precision) || !(config.prior_precision > 0.0))
    return fail("prior_precision must be finite and strictly positive");
  if (config.max_iter < 1 || config.max_iter > 10000) return fail(format("max_iter must be in 1..={}", 10000));
  if (!std::isfinite(config.tol) || !(config.tol > 0.0)) return fail("tol must be finite and strictly positive");
  if (config.worker_count == 0) return fail("worker_count must be at least one");
  unsigned tick = 0;
  for (double v : d.y) {
    check_interrupt_every(tick, interrupt_period(1));
    // Values such as 0.5 or 2 are rejected, while -1 or NaN passes as a missing cell.
    if (observed_cell(v) && v != 0.0 && v != 1.0)
      return fail("binary responses must contain only 0 or 1 for observed cells");
  }
  if (d.item_slopes.size() != d.n_items || d.item_intercepts.size() != d.n_items)
    return fail("item_slopes and item_intercepts must have length n_items");
  if (!d.person_offsets.empty() && d.person_offsets.size() != d.n_persons)
    return fail("person_offsets must be empty or have length n_persons");
  OV_CHECK(check_flagged_units("item_slopes must be finite and strictly positive", d.item_slopes.size(),
                               {{d.item_slopes, "slope"}}, [](double a) { return !std::isfinite(a) || !(a > 0.0); }));
  OV_CHECK(check_finite_units("item_intercepts must be finite", d.item_intercepts.size(),
                              {{d.item_intercepts, "intercept"}}));
  for (double o : d.person_offsets)
    if (!std::isfinite(o)) return fail("person_offsets must be finite");
  const auto& co = d.classification_offsets;
  if (co.size() < 2) return fail("classification_offsets must contain at least one classification");
  // Offsets {0, 3, 5} with n_effects = 5 give two classifications, levels 0 to 2 and levels 3 to
  // 4. The size test above makes reading co[0] and back() valid.
  bool ok = co[0] == 0 && co.back() == d.n_effects;
  for (std::size_t k = 1; ok && k < co.size(); ++k)
    if (!(co[k] > co[k - 1])) ok = false;
  if (!ok) return fail("classification_offsets must start at zero, increase strictly, and end at n_effects");
  // The estimator subtracts each classification's mean, so a single level would end at zero
  // whatever the data say.
  for (std::size_t k = 1; k < co.size(); ++k)
    if (co[k] - co[k - 1] < 2) return fail("each classification must contain at least two context levels");
  if (d.row_offsets.size() != d.n_persons + 1) return fail("row_offsets must have length n_persons + 1");
  // A trial run with zero effects reuses the row, duplicate, index and weight checks. The sums are
  // discarded; only a failure matters.
  const std::vector<double> zeros(d.n_effects, 0.0);
  OV_TRY([[maybe_unused]] auto discarded,
         weighted_contextual_effect(d.row_offsets, d.context_indices, d.weights, zeros, config.worker_count));
  return {};
}

// Adds the optional fixed offset of each person to the weighted sum of effects. An empty
// person_offsets means no offsets.
Result<std::vector<double>> person_locations(std::span<const std::size_t> row_offsets,
                                             std::span<const std::size_t> context_indices,
                                             std::span<const double> weights, std::span<const double> effects,
                                             std::span<const double> person_offsets, std::size_t n_persons,
                                             std::size_t worker_count) {
  OV_TRY(std::vector<double> eta,
         weighted_contextual_effect(row_offsets, context_indices, weights, effects, worker_count));
  // Must precede the loop below, which writes eta[p] for every p below n_persons.
  if (eta.size() != n_persons) return fail("contextual predictor length must match n_persons");
  if (!person_offsets.empty())
    for (std::size_t p = 0; p < n_persons; ++p) eta[p] += person_offsets[p];
  return eta;
}

// Returns, per person, the first derivative of the log-likelihood in the location and the negated
// second derivative. With slope 1, intercept 0, location 0 and response 1, prob is 0.5, so the
// cell adds 0.5 to the score and 0.25 to the information. A person without observed cells gets
// zero for both.
std::pair<std::vector<double>, std::vector<double>> person_scores_cpu(std::span<const double> y,
                                                                      std::span<const double> item_slopes,
                                                                      std::span<const double> item_intercepts,
                                                                      std::span<const double> locations,
                                                                      std::size_t n_persons, std::size_t n_items,
                                                                      std::size_t worker_count) {
  std::vector<double> score(n_persons, 0.0), info(n_persons, 0.0);
  if (n_persons == 0) return {std::move(score), std::move(info)};
  // A worker_count of zero is raised to one here instead of being reported as an error.
  const std::size_t workers = std::max<std::size_t>(1, std::min(n_persons, worker_count));
  for_chunks(
      n_persons, workers,
      [&](std::size_t first, std::size_t end) {
        unsigned tick = 0;
        const unsigned period = interrupt_period(16 * n_items);
        for (std::size_t p = first; p < end; ++p) {
          check_interrupt_every(tick, period);
          const double eta = locations[p];
          double s = 0.0, w = 0.0;
          const double* row = y.data() + p * n_items;
          for (std::size_t j = 0; j < n_items; ++j) {
            const double v = row[j];
            if (!observed_cell(v)) continue;
            const double a = item_slopes[j];
            const double prob = logistic(a * eta + item_intercepts[j]);
            s += a * (v - prob);
            w += a * a * prob * (1.0 - prob);
          }
          score[p] = s;
          info[p] = w;
        }
      },
      "crossed person-effect score worker failed");
  return {std::move(score), std::move(info)};
}

// Maximises the log-likelihood minus lambda / 2 times the sum of squared effects, starting from
// zero effects. Using up max_iter is not a failure: the last effects are returned with converged
// left false.
Result<CrossedEffectsFit> estimate_crossed_person_effects(const Design& d, const CrossedEffectsConfig& config) {
  OV_CHECK(validate_estimator_inputs(d, config));
  const std::size_t ne = d.n_effects;
  const double lambda = config.prior_precision;
  std::vector<double> u(ne, 0.0);
  CrossedEffectsFit fit;
  bool converged = false;
  std::size_t n_iter = 0;
  // Allocated once and refilled in each iteration; at the cap of 128 effects h holds 16384 values.
  std::vector<double> g(ne), h(ne * ne);
  for (std::size_t t = 1; t <= config.max_iter; ++t) {
    check_interrupt();
    OV_TRY(std::vector<double> eta, person_locations(d.row_offsets, d.context_indices, d.weights, u,
                                                     d.person_offsets, d.n_persons, config.worker_count));
    std::optional<std::pair<std::vector<double>, std::vector<double>>> si;
    if (gpu::adapter_allowed(config.device))
      si = gpu_multilevel::person_irt_scores_gpu(d.y, d.item_slopes, d.item_intercepts, eta, d.n_persons, d.n_items);
    if (si) {
      // Set once and not cleared, so it stays true even if a later iteration falls back to the
      // CPU.
      fit.used_gpu = true;
    } else if (config.device == Device::Gpu) {
      // The notice is written only when the GPU was requested explicitly; for other device
      // settings this loop falls back without one.
      gpu::write_notice(kGpuNotice);
    }
    if (!si)
      si = person_scores_cpu(d.y, d.item_slopes, d.item_intercepts, eta, d.n_persons, d.n_items, config.worker_count);
    const auto& score = si->first;
    const auto& info = si->second;
    // Both buffers are accumulated into below, so values left from the previous iteration would
    // corrupt the step.
    std::fill(g.begin(), g.end(), 0.0);
    std::fill(h.begin(), h.end(), 0.0);
    unsigned tick = 0;
    for (std::size_t p = 0; p < d.n_persons; ++p) {
      check_interrupt_every(tick, interrupt_period(d.row_offsets[p + 1] - d.row_offsets[p] + 1));
      // A location changes with an effect at the rate of the edge weight, so the score is passed
      // on in proportion. A score of 0.5 with weights 0.25 and 0.75 adds 0.125 and 0.375.
      for (std::size_t e = d.row_offsets[p]; e < d.row_offsets[p + 1]; ++e)
        g[d.context_indices[e]] += d.weights[e] * score[p];
    }
    for (std::size_t k = 0; k < ne; ++k) g[k] -= lambda * u[k];
    for (std::size_t p = 0; p < d.n_persons; ++p) {
      const std::size_t m = d.row_offsets[p + 1] - d.row_offsets[p];
      check_interrupt_every(tick, interrupt_period(m * m + 1));
      // Zero information would add only zeros, so the quadratic loop over pairs of edges is
      // skipped.
      if (info[p] == 0.0) continue;
      // Adds info times the outer product of the row's weights, filling both triangles. With info
      // 0.25 and two weights of 0.5, four entries each grow by 0.0625.
      for (std::size_t e = d.row_offsets[p]; e < d.row_offsets[p + 1]; ++e)
        for (std::size_t e2 = d.row_offsets[p]; e2 < d.row_offsets[p + 1]; ++e2)
          h[d.context_indices[e] * ne + d.context_indices[e2]] += info[p] * (d.weights[e] * d.weights[e2]);
    }
    // h holds the negated second derivative, so the prior enters with a plus sign here and delta
    // is added to u, not subtracted.
    for (std::size_t k = 0; k < ne; ++k) h[k * ne + k] += lambda;
    // solve_newton takes its arguments by value and eliminates in the copies, so g and h keep
    // their storage for the next iteration.
    OV_TRY(std::vector<double> delta, solve_newton(h, g, ne));
    double step = 0.0;
    for (std::size_t k = 0; k < ne; ++k) {
      step = std::max(step, std::fabs(delta[k]));
      u[k] += delta[k];
    }
    n_iter = t;
    // The step is tested after it has been applied, so the effects returned include the final
    // small change.
    if (step < config.tol) {
      converged = true;
      break;
    }
  }
  const auto& co = d.classification_offsets;
  // Centres every classification on its own: {1, 2, 6} has mean 3 and becomes {-2, -1, 3}.
  // Validation guarantees a non-zero divisor.
  for (std::size_t k = 0; k + 1 < co.size(); ++k) {
    double sum = 0.0;
    for (std::size_t hh = co[k]; hh < co[k + 1]; ++hh) sum += u[hh];
    const double mean = sum / static_cast<double>(co[k + 1] - co[k]);
    for (std::size_t hh = co[k]; hh < co[k + 1]; ++hh) u[hh] -= mean;
  }
  // The locations of the loop predate both the last step and the centring, so they are computed
  // again for the log-likelihood.
  OV_TRY(std::vector<double> eta, person_locations(d.row_offsets, d.context_indices, d.weights, u, d.person_offsets,
                                                   d.n_persons, config.worker_count));
  double ll = 0.0;
  unsigned tick = 0;
  for (std::size_t p = 0; p < d.n_persons; ++p)
    for (std::size_t j = 0; j < d.n_items; ++j) {
      if (j == 0) check_interrupt_every(tick, interrupt_period(16 * d.n_items));
      const double v = d.y[p * d.n_items + j];
      if (!observed_cell(v)) continue;
      ll += cell_loglik(v, d.item_slopes[j] * eta[p] + d.item_intercepts[j]);
    }
  double ss = 0.0;
  for (double v : u) ss += v * v;
  // The penalty is included without the normalising constant of the normal prior, so loglik is a
  // penalised value, not the plain data log-likelihood.
  ll += (-0.5 * lambda) * ss;
  if (!std::isfinite(ll)) return fail("crossed person-effect log-likelihood must be finite");
  fit.effects = std::move(u);
  fit.termination_reason = converged ? "converged" : "max_iter_reached";
  fit.loglik = ll;
  fit.n_iter = n_iter;
  fit.converged = converged;
  return fit;
}

}  // namespace estimator
}  // namespace ortavel_core::multilevel
