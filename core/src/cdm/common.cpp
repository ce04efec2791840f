// Inputs, validation, posteriors and shared EM pieces of the diagnosis models.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "cdm/em.hpp"
#include "cdm/estep.hpp"
#include "format.hpp"
#include "lanes.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::cdm {

namespace detail {

// Checks run in order and the first failure is returned, so later tests can build on earlier ones:
// the ranges of init_slip and init_guess use an eps already known to lie in (0, 0.5). Each
// floating-point field is tested for finiteness first, which turns NaN away before any comparison.
// Callers whose model has no slip + guess margin pass check_backoff = false.
Status check_config(const CdmConfig& c, bool check_backoff) {
  if (c.max_iter < 1) return fail("max_iter must be positive");
  OV_CHECK(check_cap(c.max_iter, kMaxIterations, "max_iter"));
  if (!std::isfinite(c.tol) || !(c.tol > 0.0)) return fail("tol must be finite and positive");
  if (!std::isfinite(c.eps) || !(c.eps > 0.0) || !(c.eps < 0.5)) return fail("eps must be finite and in (0, 0.5)");
  // The bound 2 * eps protects the pull-back in update_item. With a pooled success rate of 1, slip
  // becomes -mono_backoff / 2 and is clamped up to eps, while guess is 1 - mono_backoff / 2; their
  // sum stays below 1 because mono_backoff / 2 > eps.
  if (check_backoff && (!std::isfinite(c.mono_backoff) || !(c.mono_backoff > 2.0 * c.eps) || !(c.mono_backoff < 1.0))) {
    return fail("mono_backoff must be finite, greater than 2 * eps, and less than 1");
  }
  if (!std::isfinite(c.init_slip) || !(c.init_slip >= c.eps) || !(c.init_slip <= 1.0 - c.eps)) {
    return fail("init_slip must be finite and in [eps, 1 - eps]");
  }
  if (!std::isfinite(c.init_guess) || !(c.init_guess >= c.eps) || !(c.init_guess <= 1.0 - c.eps)) {
    return fail("init_guess must be finite and in [eps, 1 - eps]");
  }
  // At a sum of 1 masters and non-masters would start with the same success probability, and above
  // 1 the masters would start lower.
  if (!(c.init_slip + c.init_guess < 1.0)) return fail("init_slip + init_guess must be less than 1");
  if (!std::isfinite(c.count_floor) || c.count_floor < 0.0) return fail("count_floor must be finite and non-negative");
  return {};
}

void update_prior(std::span<double> prior, std::span<const double> counts, double n_persons, double eps) {
  double total = 0.0;
  for (std::size_t l = 0; l < prior.size(); ++l) {
    const double v = counts[l] / n_persons;
    // Written as v > eps rather than v < eps so that a NaN quotient, whose comparison is false,
    // falls to eps. The floor keeps the logarithm of an empty profile's prior finite.
    prior[l] = v > eps ? v : eps;
    total += prior[l];
  }
  // The raised entries push the sum above 1, hence the division. Counts 0 and 100 of 100 persons
  // become eps and 1, then eps / (1 + eps) and 1 / (1 + eps), so a final prior may end slightly
  // below eps.
  for (double& p : prior) p /= total;
}

namespace {

using V4 = double __attribute__((vector_size(32)));
using U4 = std::uint64_t __attribute__((vector_size(32)));

// kLaneBits[m][i]: all ones when bit i of m is set.
struct LaneBits {
  std::uint64_t v[16][4];
  constexpr LaneBits() : v() {
    for (unsigned m = 0; m < 16; ++m) {
      for (unsigned i = 0; i < 4; ++i) v[m][i] = ((m >> i) & 1U) ? ~std::uint64_t{0} : 0;
    }
  }
};
// Filled at compile time. Row 5 (binary 0101) has all ones in lanes 0 and 2 and zeros in lanes 1
// and 3.
constexpr LaneBits kLaneBits;

// Attribute sums of one row: each runs over its profiles in increasing order. The sums of attributes
// 4g..4g+3 are the lanes of accumulator g; every profile adds its value to the lanes of its mastered
// attributes and +0 to the others, which leaves a non-negative sum unchanged, so the lanes' add
// chains run side by side.
struct AttributeSums {
  // The body works on four-lane vectors whatever V is, so the order of additions, and with it the
  // rounding, does not depend on the lane width chosen by the dispatch.
  template <class V>
  static OV_FORCE_INLINE void run(const double* row, std::size_t n, double* out) {
    V4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    U4 m0, m1, m2, m3;
    for (std::size_t l = 0; l < n; ++l) {
      // The value is handled as its bit pattern so that an AND can select it: all ones keep the
      // double as it is, all zeros turn it into +0.
      const std::uint64_t b = std::bit_cast<std::uint64_t>(row[l]);
      const U4 v = {b, b, b, b};
      // Each group of four bits of l picks the masks of four attributes. Profile 18 (binary 1
      // 0010) selects lane 1 of a0 and lane 0 of a1, so its value is added for attributes 1 and 4.
      __builtin_memcpy(&m0, kLaneBits.v[l & 15U], sizeof m0);
      __builtin_memcpy(&m1, kLaneBits.v[(l >> 4) & 15U], sizeof m1);
      __builtin_memcpy(&m2, kLaneBits.v[(l >> 8) & 15U], sizeof m2);
      __builtin_memcpy(&m3, kLaneBits.v[(l >> 12) & 15U], sizeof m3);
      a0 += reinterpret_cast<V4>(v & m0);
      a1 += reinterpret_cast<V4>(v & m1);
      a2 += reinterpret_cast<V4>(v & m2);
      a3 += reinterpret_cast<V4>(v & m3);
    }
    // All 16 sums are written whatever the number of attributes, so out needs room for 16 doubles;
    // attributes beyond the profiles' bits get 0.
    for (std::size_t i = 0; i < 4; ++i) {
      out[i] = a0[i];
      out[4 + i] = a1[i];
      out[8 + i] = a2[i];
      out[12 + i] = a3[i];
    }
  }
};
void attribute_sums(const double* row, std::size_t n, double* out) { lanes::dispatch<AttributeSums>(row, n, out); }

}  // namespace

// Finds the maximum in one scan and takes the mastery probabilities as sums of the posterior over
// the profiles that have the attribute's bit set. For K = 2 and the row 0.1, 0.2, 0.3, 0.4 it
// returns 3 and writes 0.2 + 0.4 = 0.6 and 0.3 + 0.4 = 0.7.
std::uint32_t score_row(std::span<const double> row, std::size_t n_attributes, double* attr_out) {
  std::uint32_t best = 0;
  double best_v = -std::numeric_limits<double>::infinity();
  for (std::size_t l = 0; l < row.size(); ++l) {
    // The strict comparison keeps the first of equal values. It is also false for NaN, so a row
    // holding nothing but NaN returns profile 0.
    if (row[l] > best_v) {
      best_v = row[l];
      best = static_cast<std::uint32_t>(l);
    }
  }
  // Fixed at 16 because attribute_sums fills 16 entries; attr_out receives just the first
  // n_attributes, which therefore must not exceed 16.
  double sums[16];
  attribute_sums(row.data(), row.size(), sums);
  for (std::size_t k = 0; k < n_attributes; ++k) attr_out[k] = sums[k];
  return best;
}

// A running sum of block sizes with the total as its last entry, which lets callers size the cell
// vector with back(). Requirements 1, 2 and 1 give 0, 2, 6, 8.
std::vector<std::size_t> item_offsets(std::span<const std::uint32_t> k_required) {
  std::vector<std::size_t> off(k_required.size() + 1, 0);
  for (std::size_t j = 0; j < k_required.size(); ++j) off[j + 1] = off[j] + (std::size_t{1} << k_required[j]);
  return off;
}

void log_into(std::span<const double> v, std::span<double> out) {
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::log(v[i]);
}

// Signed, so a drop of the log-likelihood shows as a negative number, unlike the relative change
// below.
double last_change(const std::vector<double>& t) {
  if (t.size() < 2) return std::numeric_limits<double>::quiet_NaN();
  return t[t.size() - 1] - t[t.size() - 2];
}

double last_relative_change(const std::vector<double>& t) {
  if (t.size() < 2) return std::numeric_limits<double>::quiet_NaN();
  // Adding 1 to the denominator avoids a division by zero and makes the measure close to absolute
  // when the log-likelihood is near 0. Going from -1000 to -999.9 gives 0.1 / 1001, about 1e-4.
  return std::fabs(t[t.size() - 1] - t[t.size() - 2]) / (std::fabs(t[t.size() - 2]) + 1.0);
}

// Brings parameters back into the allowed region without using counts, in contrast to update_item,
// which re-estimates a pooled success rate. The excess over 1 - mono_backoff is split evenly: slip
// 0.7 and guess 0.4 exceed 0.999 by 0.101 and become 0.6495 and 0.3495.
void SlipGuessItems::project(const CdmConfig& config) {
  for (std::size_t j = 0; j < slip.size(); ++j) {
    // An item with a constant response holds slip = 1 - guess, a sum of 1 on purpose, which the
    // pull-back below would otherwise alter.
    if (constant[j] >= 0) continue;
    if (slip[j] + guess[j] >= 1.0) {
      const double over = slip[j] + guess[j] - (1.0 - config.mono_backoff);
      slip[j] -= over / 2.0;
      guess[j] -= over / 2.0;
    }
    slip[j] = clamp_prob(slip[j], config.eps);
    guess[j] = clamp_prob(guess[j], config.eps);
  }
}

void clamp_all(std::span<double> p, double eps) {
  for (double& v : p) v = clamp_prob(v, eps);
}

void GdinaItems::project(double eps) { clamp_all(prob, eps); }

std::string calibration_failure(const GdinaResult& fit, const CdmConfig& config) {
  const auto& t = fit.loglik_trace;
  // With fewer than two trace entries the change is reported as infinite, where last_change would
  // give NaN.
  const double change =
      t.size() < 2 ? std::numeric_limits<double>::infinity() : std::fabs(t[t.size() - 1] - t[t.size() - 2]);
  return format("G-DINA calibration did not converge after {} of {} M-steps: final |delta loglik| = {} (tol = {})",
                fit.n_iter, config.max_iter, fmt_exp(change, 6), fmt_exp(config.tol, 6));
}

}  // namespace detail

// Sizes are checked before contents, so the loops below index within the spans. Checks run from
// cheap to expensive in part, and the first failing one decides the message.
Status validate(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                std::size_t n_attributes, const CdmConfig& config) {
  if (n_persons < 1 || n_items < 1) return fail("n_persons and n_items must be >= 1");
  if (n_attributes < 1 || n_attributes > 15) {
    return fail(format("n_attributes must be in 1..=15 (L = 2^K grid + O(N*J*L) cost); got {}", n_attributes));
  }
  OV_CHECK(detail::check_config(config, true));
  // An overflowing product could wrap to a small number that happens to match the span lengths,
  // hence the checked multiplication before the comparison.
  OV_TRY(const std::size_t cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (y.size() != cells || observed.size() != cells) {
    return fail("y and observed must have length n_persons * n_items");
  }
  OV_TRY(const std::size_t qcells, checked_mul_usize(n_items, n_attributes, "Q-matrix size overflows usize"));
  if (q.size() != qcells) return fail("q_matrix must have length n_items * n_attributes");
  unsigned tick = 0;
  for (std::size_t c = 0; c < cells; ++c) {
    check_interrupt_every(tick, interrupt_period(1));
    // The negated form also rejects NaN, which equals neither 0 nor 1. Unobserved cells are
    // skipped, so they may hold anything.
    if (observed[c] && !(y[c] == 0.0 || y[c] == 1.0)) {
      return fail(format("y[{}] must be 0 or 1 where observed; got {}", c, y[c]));
    }
  }
  for (std::size_t c = 0; c < qcells; ++c) {
    if (q[c] > 1) return fail(format("q_matrix[{}] must be 0 or 1; got {}", c, static_cast<unsigned>(q[c])));
  }
  // Walks each item's column and stops at the first answer found, so the full n_persons steps are
  // spent just on columns whose early persons did not answer. An item without answers would have
  // no data to estimate from.
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt_every(tick, interrupt_period(n_persons));
    bool any = false;
    for (std::size_t i = 0; i < n_persons && !any; ++i) any = observed[i * n_items + j];
    if (!any) return fail(format("item {} has no observed responses", j));
  }
  // An all-zero row would give the item a mask of 0 and a requirement count of 0, and start_prob
  // divides by that count.
  for (std::size_t j = 0; j < n_items; ++j) {
    bool any = false;
    for (std::size_t k = 0; k < n_attributes; ++k) any = any || q[j * n_attributes + k] == 1;
    if (!any) return fail(format("q_matrix row {} is all-zero (item measures no attribute)", j));
  }
  // An attribute that no item measures would not enter any item's group, so profiles differing in
  // it alone would have equal likelihoods.
  for (std::size_t k = 0; k < n_attributes; ++k) {
    bool any = false;
    for (std::size_t j = 0; j < n_items; ++j) any = any || q[j * n_attributes + k] == 1;
    if (!any) return fail(format("q_matrix column {} is all-zero (attribute measured by no item)", k));
  }
  return {};
}

void update_item(std::size_t j, Reals n1, Reals r1, Reals n0, Reals r0, std::span<double> slip,
                 std::span<double> guess, const CdmConfig& config) {
  // n1 and r1 are the expected respondents and correct answers in the ideal group, n0 and r0 those
  // in the other group. A group at or below the count floor keeps its previous value instead of
  // dividing by almost nothing.
  double s = n1[j] > config.count_floor ? 1.0 - r1[j] / n1[j] : slip[j];
  double g = n0[j] > config.count_floor ? r0[j] / n0[j] : guess[j];
  // Both groups are replaced by values around the pooled success rate p, which leaves slip + guess
  // = 1 - mono_backoff. With r1 / n1 = 30 / 100 and r0 / n0 = 40 / 100, slip 0.7 and guess 0.4 sum
  // to 1.1; p is 0.35, so slip becomes 0.6495 and guess 0.3495.
  if (s + g >= 1.0) {
    const double p = (r1[j] + r0[j]) / (n1[j] + n0[j]);
    s = 1.0 - p - config.mono_backoff / 2.0;
    g = p - config.mono_backoff / 2.0;
  }
  slip[j] = detail::clamp_prob(s, config.eps);
  guess[j] = detail::clamp_prob(g, config.eps);
}

// Walks the set bits of the mask from lowest to highest and gives each the next output position.
// With mask 1010 and l = 1000, bit 1 is clear and bit 3 is set, so the result is binary 10 = 2. A
// mask of 0 returns 0.
std::uint32_t pext(std::uint64_t l, std::uint64_t mask) {
  std::uint32_t out = 0;
  std::uint32_t bit = 0;
  while (mask != 0) {
    const int k = std::countr_zero(mask);
    if ((l >> k) & 1U) out |= (1U << bit);
    ++bit;
    // Clears the lowest set bit, so the loop runs once per required attribute.
    mask &= mask - 1;
  }
  return out;
}

std::vector<std::uint64_t> row_masks(Bytes q, std::size_t n_rows, std::size_t n_attributes) {
  std::vector<std::uint64_t> masks(n_rows, 0);
  for (std::size_t j = 0; j < n_rows; ++j) {
    for (std::size_t k = 0; k < n_attributes; ++k) {
      if (q[j * n_attributes + k] == 1) masks[j] |= (std::uint64_t{1} << k);
    }
  }
  return masks;
}

std::vector<std::uint16_t> group_table(const std::vector<std::uint64_t>& masks, std::size_t n_profiles) {
  std::vector<std::uint16_t> g(masks.size() * n_profiles);
  unsigned tick = 0;
  const unsigned period = interrupt_period(16 * n_profiles);
  for (std::size_t j = 0; j < masks.size(); ++j) {
    check_interrupt_every(tick, period);
    // The narrowing to 16 bits loses nothing as long as a mask has at most 16 bits set, since a
    // group index is below 2^k.
    for (std::size_t l = 0; l < n_profiles; ++l) g[j * n_profiles + l] = static_cast<std::uint16_t>(pext(l, masks[j]));
  }
  return g;
}

// Turns the success probabilities of an item's groups into effects, one attribute per pass. For
// two attributes, 0.2, 0.5, 0.4, 0.9 become 0.2, 0.3, 0.4, 0.5 after the first pass and 0.2, 0.3,
// 0.2, 0.2 after the second: intercept, two main effects and the interaction 0.9 - 0.5 - 0.4 +
// 0.2.
void moebius_in_place(std::span<double> v, std::span<const std::size_t> item_off,
                      std::span<const std::uint32_t> k_required) {
  for (std::size_t j = 0; j < k_required.size(); ++j) {
    check_interrupt();  // an item costs k 2^k for up to 15 attributes
    double* d = v.data() + item_off[j];
    const std::size_t w = std::size_t{1} << k_required[j];
    for (std::uint32_t t = 0; t < k_required[j]; ++t) {
      const std::size_t b = std::size_t{1} << t;
      for (std::size_t g = 0; g < w; ++g) {
        // Works in place because the cell subtracted lacks bit t and so is not changed during this
        // pass.
        if (g & b) d[g] -= d[g & ~b];
      }
    }
  }
}

}  // namespace ortavel_core::cdm
