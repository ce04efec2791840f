/*
 * Simulates adaptive tests on a pool of three-parameter logistic items to measure how often each
 * item is used. Both simulations check their workload and the pool, then for every simulee draw a
 * true ability, pick an item, draw an answer and re-estimate ability on a fixed grid before the
 * next pick. One picks by difficulty within strata of rising discrimination; the other picks by
 * information and adjusts per-item acceptance probabilities over rounds. Each run draws from one
 * generator seeded by its settings, so adding, removing or reordering draws changes the results.
 */
#include "admin/exposure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/finite.hpp"
#include "lib/sort.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::exposure {

double prob_3pl(double a, double b, double c, double theta) {
  const double e = std::exp(-a * (theta - b));
  return c + (1.0 - c) / (1.0 + e);
}

// Computes log(1 + e^z) with an exponent that is never positive, so a large z cannot overflow: z =
// 800 gives 800 instead of infinity.
double softplus(double z) { return z > 0.0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z)); }

double log_p_3pl(double c, double z) {
  if (c != 0.0) return std::log(c + (1.0 - c) / (1.0 + std::exp(-z)));
  // With c = 0 the logarithm is taken analytically. At z = -800 this yields -800, where the direct
  // form would take the log of a probability rounded to 0.
  if (z < 0.0) return -(std::log1p(std::exp(z)) - z);
  return -std::log1p(std::exp(-z));
}

double log_q_3pl(double c, double z) { return std::log(1.0 - c) - softplus(z); }

double info_direct(double a, double b, double c, double theta) {
  const double p = prob_3pl(a, b, c, theta);
  // Far from b the probability can round to exactly 0 or 1 and make the divisor zero; the
  // information is then reported as 0. At c = 0, a = 1 and theta = b the result is 0.25.
  if (!(p > 0.0 && p < 1.0)) return 0.0;
  const double q = 1.0 - p;
  return q * (q * ((p - c) * (a * a * (p - c)))) / ((1.0 - c) * (1.0 - c) * p * q);
}

// Gives the same quantity as info_direct but sums logarithms, so it stays positive in tails where
// p already rounds to 1. It needs a > 0 and c < 1 for the logarithms to exist.
double info_log(double a, double b, double c, double theta) {
  const double h = a * (theta - b);
  const double sp = softplus(h);
  const double sm = softplus(-h);
  if (c == 0.0) return std::exp(2.0 * std::log(a) - sm - sp);
  return std::exp(2.0 * std::log(a) + std::log(1.0 - c) - sp - 2.0 * sm - std::log(c + std::exp(-sm) * (1.0 - c)));
}

// Divergence of the answer distribution at theta from that at theta0, with the expectation taken
// at theta0. Swapping the two abilities changes the value.
double kl_pointwise(double a, double b, double c, double theta, double theta0) {
  const double z0 = a * (theta0 - b);
  const double z1 = a * (theta - b);
  const double lp0 = log_p_3pl(c, z0);
  const double lp1 = log_p_3pl(c, z1);
  const double lq0 = log_q_3pl(c, z0);
  const double lq1 = log_q_3pl(c, z1);
  const double p0 = std::exp(lp0);
  const double q0 = std::exp(lq0);
  double out = 0.0;
  // An outcome with probability zero contributes nothing; skipping it avoids multiplying 0 by an
  // infinite log ratio.
  if (p0 != 0.0) out += p0 * (lp0 - lp1);
  if (q0 != 0.0) out += q0 * (lq0 - lq1);
  return out;
}

// Spreads q points evenly over -4..4, so q = 5 gives -4, -2, 0, 2, 4. q must be at least 2, since
// q - 1 is a divisor. The log prior omits the normal constant, which cancels in the estimate.
void interim_grid(std::size_t q, std::vector<double>& grid, std::vector<double>& log_prior) {
  grid.resize(q);
  log_prior.resize(q);
  for (std::size_t k = 0; k < q; ++k) {
    grid[k] = static_cast<double>(k) * 8.0 / static_cast<double>(q - 1) - 4.0;
    log_prior[k] = -grid[k] * grid[k] / 2.0;
  }
}

// Returns the posterior mean of ability over the grid. Without records this is the prior mean.
// log_prior must be at least as long as grid, and each record's first member must index the pool;
// work is overwritten.
double eap_interim(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                   std::span<const Record> records, std::span<const double> grid,
                   std::span<const double> log_prior, std::vector<double>& work) {
  const std::size_t q = grid.size();
  work.assign(log_prior.begin(), log_prior.begin() + static_cast<std::ptrdiff_t>(q));
  unsigned tick = 0;
  const unsigned period = interrupt_period(32 * records.size());
  for (std::size_t k = 0; k < q; ++k) {
    check_interrupt_every(tick, period);
    double acc = work[k];
    for (const Record& r : records) {
      double p = prob_3pl(a[r.first], b[r.first], c[r.first], grid[k]);
      // Keeps both logarithms finite, so one unlikely answer cannot rule out a grid point
      // completely.
      p = std::clamp(p, 1e-12, 0.999999999999);
      acc += r.second > 0.5 ? std::log(p) : std::log(1.0 - p);
    }
    work[k] = acc;
  }
  // Subtracting the largest log weight makes the biggest exponential 1. Without it a long record
  // list could underflow every weight and leave 0 / 0.
  double m = -std::numeric_limits<double>::infinity();
  for (double w : work)
    if (!std::isnan(w) && w > m) m = w;
  double num = 0.0, den = 0.0;
  for (std::size_t k = 0; k < q; ++k) {
    const double e = std::exp(work[k] - m);
    num += grid[k] * e;
    den += e;
  }
  if (q == 0) return std::numeric_limits<double>::quiet_NaN();
  return num / den;
}

namespace {

// The first total % parts entries get one extra: 10 over 3 gives 4, 3, 3. parts must not be zero.
std::vector<std::size_t> even_split(std::size_t total, std::size_t parts) {
  std::vector<std::size_t> out(parts, total / parts);
  for (std::size_t i = 0; i < total % parts; ++i) ++out[i];
  return out;
}

Status check_pool(std::span<const double> a, std::span<const double> b, std::span<const double> c) {
  if (a.size() != b.size() || a.size() != c.size()) return fail("a, b, c must have equal lengths");
  if (a.empty()) return fail("item pool is empty");
  OV_CHECK(check_flagged_units("discriminations a must be finite and positive", a.size(), {{a, "a"}},
                               [](double v) { return !(std::isfinite(v) && v > 0.0); }));
  OV_CHECK(check_finite_units("difficulties b must be finite", b.size(), {{b, "b"}}));
  return check_flagged_units("guessing c must be finite and in [0, 1)", c.size(), {{c, "c"}},
                             [](double v) { return !(std::isfinite(v) && v >= 0.0 && v < 1.0); });
}

// Simulated administrations re-score every simulee on the interim grid after each item: the grid
// size, the simulee count and the rounds are caps of their own, not bounded by the pool.
Status check_simulation_work(std::size_t n_simulees, std::size_t q_theta, std::size_t rounds) {
  OV_CHECK(check_cap(q_theta, 1000, "q_theta"));
  OV_CHECK(check_cap(rounds, 1000, "max_iter"));
  // Saturating products stay at the top of the range instead of wrapping round to a small number
  // that would pass the cap.
  return check_cap(saturating_mul(saturating_mul(n_simulees, q_theta), rounds), 100000000,
                   rounds == 1 ? "n_simulees * q_theta" : "n_simulees * q_theta * max_iter");
}

}  // namespace

Result<AStratifiedResult> a_stratified(std::span<const double> a, std::span<const double> b,
                                       std::span<const double> c, const AStratifiedSettings& s) {
  OV_CHECK(check_simulation_work(s.n_simulees, s.q_theta, 1));  // sizes only: before any pass over the pool
  OV_CHECK(check_pool(a, b, c));
  const std::size_t n = a.size();
  if (s.test_length < 1 || s.test_length > n) return fail("test_length must be in 1..=n_items");
  if (s.n_strata < 1 || s.n_strata > s.test_length)
    return fail("n_strata must be in 1..=test_length (every stage administers >= 1 item)");
  if (s.n_simulees == 0) return fail("n_simulees must be positive");
  if (s.q_theta < 3) return fail("q_theta must be at least 3");

  // Pool and test are split by the same rule and the test is no longer than the pool, so no stage
  // asks for more items than its stratum holds.
  const std::vector<std::size_t> sizes = even_split(n, s.n_strata);
  AStratifiedResult out;
  out.stage_lengths = even_split(s.test_length, s.n_strata);
  // Tables as long as the pool (hundreds of millions of items at most) are set in checked blocks.
  std::vector<std::size_t> order;
  order.reserve(n);
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    order.push_back(i);
  }
  // The stable sort by rising a keeps pool order among equal discriminations, so the strata are
  // reproducible. Stages therefore start with the least discriminating items.
  stable_sort_checked(order, [&](std::size_t later, std::size_t earlier) { return a[later] < a[earlier]; });
  assign_checked<std::size_t>(out.stratum, n, 0);
  std::vector<std::size_t> start(s.n_strata + 1, 0);
  for (std::size_t k = 0; k < s.n_strata; ++k) {
    start[k + 1] = start[k] + sizes[k];
    for (std::size_t p = start[k]; p < start[k + 1]; ++p) {
      check_interrupt_every(tick, interrupt_period(4));
      out.stratum[order[p]] = k;
    }
  }

  std::vector<double> grid, log_prior, work;
  interim_grid(s.q_theta, grid, log_prior);
  work.reserve(s.q_theta);
  Lcg rng(s.seed);
  std::vector<std::uint64_t> count = filled_checked<std::uint64_t>(n, 0);
  std::vector<std::uint8_t> used = filled_checked<std::uint8_t>(n, 0);
  std::vector<Record> records;
  records.reserve(s.test_length);
  double err_sum = 0.0, sq_sum = 0.0;
  for (std::size_t sim = 0; sim < s.n_simulees; ++sim) {
    check_interrupt();
    const double theta_true = rng.normal();
    double theta_hat = 0.0;
    fill_checked<std::uint8_t>(used, 0);
    records.clear();
    for (std::size_t k = 0; k < s.n_strata; ++k) {
      for (std::size_t step = 0; step < out.stage_lengths[k]; ++step) {
        std::size_t best = n;
        double best_d = 0.0;
        check_interrupt_every(tick, interrupt_period(2 * sizes[k]));  // a step scans its stratum
        for (std::size_t p = start[k]; p < start[k + 1]; ++p) {
          const std::size_t i = order[p];
          if (used[i]) continue;
          const double d = std::fabs(b[i] - theta_hat);
          // The explicit index test settles ties because the scan follows discrimination order,
          // not pool order.
          if (best == n || d < best_d || (d == best_d && i < best)) {
            best = i;
            best_d = d;
          }
        }
        // best is a real item here: the stratum is at least as long as its stage, and each step
        // uses up one item.
        used[best] = 1;
        ++count[best];
        const double y = rng.bernoulli(prob_3pl(a[best], b[best], c[best], theta_true)) ? 1.0 : 0.0;
        records.emplace_back(best, y);
        check_interrupt_every(tick, interrupt_period(32 * s.q_theta * records.size()));
        theta_hat = eap_interim(a, b, c, records, grid, log_prior, work);
      }
    }
    const double e = theta_hat - theta_true;
    err_sum += e;
    sq_sum += e * e;
  }
  const double ns = static_cast<double>(s.n_simulees);
  out.exposure.resize(n);
  out.max_exposure = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    out.exposure[i] = static_cast<double>(count[i]) / ns;
    if (out.exposure[i] > out.max_exposure) out.max_exposure = out.exposure[i];
  }
  out.theta_rmse = std::sqrt(sq_sum / ns);
  out.theta_bias = err_sum / ns;
  return out;
}

Result<SympsonHetterResult> sympson_hetter(std::span<const double> a, std::span<const double> b,
                                           std::span<const double> c, const SympsonHetterSettings& s) {
  OV_CHECK(check_simulation_work(s.n_simulees, s.q_theta, s.max_iter));  // sizes only: before any pass
  OV_CHECK(check_pool(a, b, c));
  const std::size_t n = a.size();
  if (!(std::isfinite(s.r_max) && s.r_max > 0.0 && s.r_max <= 1.0)) return fail("r_max must be in (0, 1]");
  if (s.test_length < 1 || s.test_length > n) return fail("test_length must be in 1..=n_items");
  const double ratio = static_cast<double>(s.test_length) / static_cast<double>(n);
  // Every simulee gets test_length distinct items, so exposure averages test_length / n_items over
  // the pool and its maximum cannot be lower. With 20 of 100 items the limit is 0.2.
  if (s.r_max < ratio)
    return fail(format("r_max = {} is infeasible: max exposure cannot fall below test_length/n_items = {}", s.r_max,
                       ratio));
  if (s.n_simulees == 0) return fail("n_simulees must be positive");
  if (s.max_iter == 0) return fail("max_iter must be positive");
  if (!(std::isfinite(s.tol) && s.tol >= 0.0)) return fail("tol must be finite and non-negative");
  if (s.q_theta < 3) return fail("q_theta must be at least 3");

  std::vector<double> grid, log_prior, work;
  interim_grid(s.q_theta, grid, log_prior);
  work.reserve(s.q_theta);
  Lcg rng(s.seed);
  SympsonHetterResult out;
  // Tables as long as the pool (hundreds of millions of items at most) are set in checked blocks.
  assign_checked(out.k, n, 1.0);
  assign_checked(out.exposure, n, 0.0);
  assign_checked(out.selection, n, 0.0);
  out.converged = false;
  out.n_iter = 0;
  std::vector<std::uint64_t> sel = filled_checked<std::uint64_t>(n, 0), adm = filled_checked<std::uint64_t>(n, 0);
  std::vector<std::uint8_t> avail = filled_checked<std::uint8_t>(n, 0);
  std::vector<Record> records;
  records.reserve(s.test_length);
  const double ns = static_cast<double>(s.n_simulees);
  const double bound = s.r_max + s.tol;
  unsigned tick = 0;
  // Each round repeats the whole simulation with the current k values. The generator carries on
  // from the previous round, so the simulees differ between rounds.
  for (std::size_t t = 1;; ++t) {
    fill_checked<std::uint64_t>(sel, 0);
    fill_checked<std::uint64_t>(adm, 0);
    for (std::size_t sim = 0; sim < s.n_simulees; ++sim) {
      check_interrupt();
      const double theta_true = rng.normal();
      fill_checked<std::uint8_t>(avail, 1);
      double theta_hat = 0.0;
      records.clear();
      while (records.size() < s.test_length) {
        std::size_t best = n;
        // Starting below zero lets an item with zero information be chosen. The strict comparison
        // gives ties to the lowest index.
        double best_info = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n; ++i) {
          check_interrupt_every(tick, interrupt_period(32));
          if (!avail[i]) continue;
          const double info = info_direct(a[i], b[i], c[i], theta_hat);
          if (info > best_info) {
            best_info = info;
            best = i;
          }
        }
        if (best == n) return fail("item pool exhausted before reaching test_length (all remaining items rejected)");
        // A selection is counted and the item withdrawn before the acceptance draw, so a rejected
        // item cannot return for this simulee. Enough rejections can empty the pool, which fails
        // the whole call.
        ++sel[best];
        avail[best] = 0;
        if (out.k[best] < 1.0) {
          const double u = rng.uniform();
          if (!(u <= out.k[best])) continue;
        }
        ++adm[best];
        const double y = rng.bernoulli(prob_3pl(a[best], b[best], c[best], theta_true)) ? 1.0 : 0.0;
        records.emplace_back(best, y);
        check_interrupt_every(tick, interrupt_period(32 * s.q_theta * records.size()));
        theta_hat = eap_interim(a, b, c, records, grid, log_prior, work);
      }
    }
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      out.selection[i] = static_cast<double>(sel[i]) / ns;
      out.exposure[i] = static_cast<double>(adm[i]) / ns;
      if (out.exposure[i] > m) m = out.exposure[i];
    }
    out.history_max_exposure.push_back(m);
    out.max_exposure = m;
    out.n_iter = t;
    if (m <= bound) {
      out.converged = true;
      break;
    }
    // Stopping before the update keeps k paired with the exposure rates it produced. Running out
    // of rounds is still a successful result, with converged left false.
    if (t == s.max_iter) break;
    // An item selected too often is accepted with probability r_max / selection: 0.2 against a
    // rate of 0.5 gives 0.4, for an expected exposure near 0.2. Other items go back to 1, whatever
    // their earlier value.
    for (std::size_t i = 0; i < n; ++i)
      out.k[i] = out.selection[i] > s.r_max ? std::min(s.r_max / out.selection[i], 1.0) : 1.0;
  }
  return out;
}

}  // namespace ortavel_core::exposure
