/*
 * Turns a row-major persons x items score matrix into internal-consistency coefficients.
 * Cronbach's alpha works on centred scores and their covariances, while Guttman's lambdas and the
 * mu series share one path: check the input, build the correlation matrix r, take the sum v_t of
 * its entries, then combine sums over r with v_t as the divisor. The split-half statistics run one
 * kernel over many item subsets and reuse its scratch buffer. Feldt's interval needs no scores,
 * only an alpha and the two counts. Long loops poll for an interrupt through a running tick, and
 * bad input comes back as a failed Result.
 */
#include "reliability/consistency.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "eigen.hpp"
#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/column.hpp"
#include "lib/interrupt.hpp"
#include "reliability/common.hpp"
#include "reliability/special.hpp"
#include "rng.hpp"

namespace ortavel_core::reliability {

namespace {

bool all_finite(std::span<const double> x) {
  unsigned tick = 0;
  for (double v : x) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Checks shared by guttman_lambdas and tenberge_mu after their count checks.
Status check_matrix(std::span<const double> data, std::size_t n_persons, std::size_t n_items) {
  // The product is checked before the comparison, because a wrapped product could equal the length
  // of a much shorter span and let later code index past its end.
  OV_TRY(const std::size_t cells, checked_mul_usize(n_persons, n_items, "data dimensions overflow usize"));
  if (data.size() != cells)
    return fail(format("data length {} does not match n_persons * n_items = {}", data.size(), cells));
  // The item budget is tested before the scan, so a refused size costs no pass over the data.
  OV_CHECK(parallel::check_correlation_budget(n_items));
  if (!all_finite(data)) return fail("data must be finite (no NaN/inf; complete data required)");
  return {};
}

// Sum of all entries of the correlation matrix, which is the variance of the total of the
// standardized items. Each coefficient computed from r divides by it, so callers stop here if it
// is unusable.
Result<double> total_of(std::span<const double> r) {
  double v_t = 0.0;
  unsigned tick = 0;
  for (double v : r) {
    check_interrupt_every(tick, 1u << 16);
    v_t += v;
  }
  // Written as a negated conjunction so that NaN fails too. Two items correlated at -1 give 1 + 1
  // - 1 - 1 = 0 and are refused.
  if (!(std::isfinite(v_t) && v_t > 0.0))
    return fail(format("sum of the correlation matrix is {}; total-score variance must be positive", v_t));
  return v_t;
}

// Adds r[i][j] for i inside the half and j outside it, then scales by 4 / v_t. With two items
// correlated at 0.5 and half = {0}, v_t is 3, c_ab is 0.5 and the result is 2 / 3. `member` is
// caller-owned scratch of at least p bytes, so a loop over splits does not allocate for each one.
double split_rb_with(std::span<const double> r, std::size_t p, std::span<const std::size_t> half, double v_t,
                     std::vector<unsigned char>& member) {
  // Clears the marks left by the previous split; without it, items of older halves would still
  // count as inside.
  std::fill(member.begin(), member.end(), 0);
  for (std::size_t i : half) member[i] = 1;
  double c_ab = 0.0;
  for (std::size_t i : half) {
    const double* row = r.data() + i * p;
    for (std::size_t j = 0; j < p; ++j)
      if (!member[j]) c_ab += row[j];
  }
  return std::abs(4.0 * c_ab / v_t);
}

// C(p, h) in 128 bits; a product past 2^128 - 1 saturates before its division.
unsigned __int128 binomial_saturating(std::size_t p, std::size_t h) {
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  unsigned __int128 c = 1;
  // After step i, c holds C(p, i + 1), so the division is exact until saturation: C(5, 2) goes 5 /
  // 1 = 5, then 5 * 4 / 2 = 10. For h = floor(p / 2) a saturated result still exceeds any 64-bit
  // split count, so the caller falls back to sampling.
  for (std::size_t i = 0; i < h; ++i) {
    const unsigned __int128 f = p - i;
    c = c > kMax / f ? kMax : c * f;
    c /= (i + 1);
  }
  return c;
}

}  // namespace

// Computes p / (p - 1) * (1 - sum of item variances / sum of the whole covariance matrix). Two
// items with variance 1 and covariance 0.5 give 2 * (1 - 2 / 3) = 0.667.
Result<double> cronbach_alpha(std::span<const double> data, std::size_t n_persons, std::size_t n_items) {
  if (n_persons < 3) return fail("cronbach_alpha needs at least 3 persons");
  if (n_items < 2) return fail("cronbach_alpha needs at least 2 items");
  // The helper's message stays empty because the failure below reports both an overflow and a
  // wrong length with its own text.
  const auto cells = checked_mul_usize(n_persons, n_items, "");
  if (!cells || data.size() != *cells)
    return fail(format("data length {} != n*p = {}", data.size(),
                       detail::product_text({n_persons, n_items})));
  if (!all_finite(data)) return fail("data contains non-finite values");

  const std::size_t n = n_persons, p = n_items;
  // The row passes go in slices of a row, so that a row of hundreds of millions of items (and the
  // first touch of the copy it writes across) is not one unchecked stretch.
  const std::size_t slice = std::min(p, kFillBlock);
  const unsigned slice_period = interrupt_period(slice), pair_period = interrupt_period(n);
  unsigned tick = 0;
  std::vector<double> mean = filled_checked(p, 0.0);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t j0 = 0; j0 < p; j0 += slice) {
      check_interrupt_every(tick, slice_period);
      const std::size_t j1 = std::min(p, j0 + slice);
      for (std::size_t j = j0; j < j1; ++j) mean[j] += data[r * p + j];
    }
  for (std::size_t j0 = 0; j0 < p; j0 += slice) {
    check_interrupt_every(tick, slice_period);
    const std::size_t j1 = std::min(p, j0 + slice);
    for (std::size_t j = j0; j < j1; ++j) mean[j] /= static_cast<double>(n);
  }
  // Centred items, one contiguous column each; `rest` holds each column's sum of deviations, first
  // to correct the mean (lib/column.hpp: centred_mean), then about the corrected mean for the
  // corrected sums of products (corrected_sum), so that a common shift changes nothing beyond rounding.
  std::vector<double> rest = filled_checked(p, 0.0);
  const auto dev = std::make_unique_for_overwrite<double[]>(n * p);  // filled by the checked pass
  // Pass 0 only sums the deviations from the first mean, which refines that mean; pass 1 stores
  // the deviations from the refined mean and sums them again.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t j0 = 0; j0 < p; j0 += slice) {
        check_interrupt_every(tick, slice_period);
        const std::size_t j1 = std::min(p, j0 + slice);
        for (std::size_t j = j0; j < j1; ++j) {
          const double d = data[r * p + j] - mean[j];
          // Transposes while centring: the input is stored by person and dev by item, so the pair
          // loop below reads contiguous memory.
          if (pass == 1) dev[j * n + r] = d;
          rest[j] += d;
        }
      }
    // Leaves before the correction step, so that `rest` keeps the leftover sums that corrected_sum
    // needs below.
    if (pass == 1) break;
    for (std::size_t j = 0; j < p; ++j) {
      check_interrupt_every(tick, slice_period);
      // If the sum of deviations overflowed, the uncorrected mean is kept rather than turned into
      // an infinity or NaN.
      if (std::isfinite(rest[j])) mean[j] += rest[j] / static_cast<double>(n);
      rest[j] = 0.0;
    }
  }

  const double denom = static_cast<double>(n - 1);
  double item_var = 0.0, total = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    const double* di = &dev[i * n];
    // Starting at j = i handles the item's own variance first, so a constant item is reported
    // before its pairs with later items are computed.
    for (std::size_t j = i; j < p; ++j) {
      check_interrupt_every(tick, pair_period);
      const double* dj = &dev[j * n];
      double s = 0.0;
      for (std::size_t r = 0; r < n; ++r) s += di[r] * dj[r];
      s = corrected_sum(s, rest[i], rest[j], n);
      const double c = s / denom;
      if (j == i) {
        if (constant_column(data.data() + i, n, p, mean[i], s))
          return fail(format("item {} has non-positive variance", i));
        item_var += c;
        total += c;
      } else {
        // Only the upper triangle is visited, so an off-diagonal covariance counts twice in the
        // total.
        total += 2.0 * c;
      }
    }
  }
  // Items that all vary can still cancel: an item and its exact mirror image give 1 + 1 - 2 = 0,
  // and alpha would divide by zero.
  if (total <= 0.0) return fail("total-score variance (sum of covariance matrix) is not positive");
  const double pd = static_cast<double>(p);
  return pd / (pd - 1.0) * (1.0 - item_var / total);
}

// Scales 1 - alpha by two F quantiles. The upper quantile gives the lower limit, because a larger
// F means a larger share of error. A level of 0.95 puts 0.025 in each tail; 11 persons and 5 items
// give 10 and 40 degrees of freedom.
Result<FeldtInterval> feldt_alpha_ci(std::size_t n_persons, std::size_t n_items, double alpha, double level) {
  if (!std::isfinite(alpha)) return fail("alpha must be finite");
  if (!(alpha < 1.0)) return fail("alpha must be < 1 (pivot degenerate at alpha = 1)");
  if (n_persons < 3) return fail("feldt_alpha_ci needs at least 3 persons");
  if (n_items < 2) return fail("feldt_alpha_ci needs at least 2 items");
  if (!(level > 0.0 && level < 1.0)) return fail("level must be in (0, 1)");

  const double tail = (1.0 - level) / 2.0;
  const double df1 = static_cast<double>(n_persons - 1);
  // Multiplied in 128 bits so that large counts cannot wrap before the conversion to double.
  const unsigned __int128 df2_int =
      static_cast<unsigned __int128>(n_persons - 1) * static_cast<unsigned __int128>(n_items - 1);
  const double df2 = static_cast<double>(df2_int);
  const double f_hi = f_quantile(1.0 - tail, df1, df2);
  const double f_lo = f_quantile(tail, df1, df2);
  const double k = static_cast<double>(n_items);
  FeldtInterval out;
  out.alpha = alpha;
  out.lower = 1.0 - (1.0 - alpha) * f_hi;
  out.upper = 1.0 - (1.0 - alpha) * f_lo;
  // Spearman-Brown solved for the mean correlation: alpha = 0.8 with k = 4 gives 0.8 / (4 - 2.4) =
  // 0.5. Because alpha < 1, the denominator stays above 1.
  out.r_bar = alpha / (k - alpha * (k - 1.0));
  out.df1 = df1;
  out.df2 = df2;
  return out;
}

// One-off form of the kernel with its own scratch. The entries of `half` index the scratch and r
// unchecked, so they must be below p; a repeated index would count its row twice.
double split_rb(std::span<const double> r, std::size_t p, std::span<const std::size_t> half, double v_t) {
  std::vector<unsigned char> member(p);
  return split_rb_with(r, p, half, v_t, member);
}

Result<GuttmanLambdas> guttman_lambdas(std::span<const double> data, std::size_t n_persons, std::size_t n_items,
                                       std::size_t n_sample_splits, std::uint64_t seed) {
  if (n_persons < 3) return fail("guttman_lambdas needs n_persons >= 3");
  if (n_items < 3) return fail("guttman_lambdas needs n_items >= 3");
  if (n_sample_splits < 1) return fail("n_sample_splits must be >= 1");
  OV_CHECK(check_matrix(data, n_persons, n_items));
  const std::size_t p = n_items;
  OV_TRY(const std::vector<double> r, parallel::correlation_matrix(data, n_persons, p));
  OV_TRY(const double v_t, total_of(r));

  const unsigned row_period = interrupt_period(p);
  unsigned tick = 0;
  double s2 = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < p; ++j)
      if (i != j) s2 += r[i * p + j] * r[i * p + j];
  }
  // Largest sum of squared off-diagonal correlations in one column, used by lambda5.
  double cmax = -std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < p; ++j) {
    check_interrupt_every(tick, row_period);
    double c = 0.0;
    for (std::size_t k = 0; k < p; ++k)
      if (k != j) c += r[k * p + j] * r[k * p + j];
    if (c > cmax) cmax = c;
  }

  auto inverse = invert_symmetric(r, p);
  if (!inverse)
    return fail(format("{}; lambda6 (SMC) requires an invertible correlation matrix", inverse.error()));
  double smc = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    // Squared multiple correlation of item i with the other items: an inverse diagonal of 4 / 3
    // gives 1 - 0.75 = 0.25. The clamps below keep rounding from pushing it out of [0, 1].
    double s = 1.0 - 1.0 / (*inverse)[i * p + i];
    if (s < 0.0) s = 0.0;
    if (s > 1.0) s = 1.0;
    smc += s;
  }

  const double pd = static_cast<double>(p);
  GuttmanLambdas out{};
  // The diagonal of r contributes p to v_t, so v_t - p is the off-diagonal sum. Three items all
  // correlated at 0.5 give v_t = 6, lambda1 = 0.5, and lambda2 = lambda3 = 0.75.
  out.lambda1 = 1.0 - pd / v_t;
  out.lambda2 = (v_t - pd + std::sqrt(s2 * pd / (pd - 1.0))) / v_t;
  out.lambda3 = pd / (pd - 1.0) * out.lambda1;
  out.lambda5 = out.lambda1 + 2.0 * std::sqrt(cmax) / v_t;
  out.lambda6 = (v_t - pd + smc) / v_t;

  const std::size_t h = p / 2;
  const unsigned __int128 n_all = binomial_saturating(p, h);
  // Counts halves, not distinct splits. For even p a half and its complement both appear, so 4
  // items need a limit of at least 6 for 3 distinct splits; the duplicates leave the maximum,
  // minimum and mean unchanged.
  out.exhaustive = n_all <= static_cast<unsigned __int128>(n_sample_splits);

  double best = -std::numeric_limits<double>::infinity();
  double worst = std::numeric_limits<double>::infinity();
  double sum = 0.0;
  std::vector<unsigned char> member(p);
  std::vector<std::size_t> half(h);
  const unsigned period = interrupt_period(p * p);  // a split costs O(p^2)
  // Scores whatever `half` holds now, so both branches must fill it completely before the call.
  auto take = [&] {
    check_interrupt_every(tick, period);
    const double v = split_rb_with(r, p, half, v_t, member);
    if (v > best) best = v;
    if (v < worst) worst = v;
    sum += v;
  };
  if (out.exhaustive) {
    std::iota(half.begin(), half.end(), std::size_t{0});
    while (true) {
      take();
      // Lexicographic successor: bump the rightmost entry below its maximum i + p - h.
      std::size_t i = h;
      while (i > 0 && half[i - 1] == i - 1 + p - h) --i;
      // No entry can move up, so the last subset has been scored.
      if (i == 0) break;
      // With p = 4 and h = 2, {0, 3} has its last entry at the maximum, so entry 0 becomes 1 and
      // the tail restarts right after it: {1, 2}.
      ++half[i - 1];
      for (std::size_t q = i; q < h; ++q) half[q] = half[q - 1] + 1;
    }
    out.n_splits = static_cast<std::size_t>(n_all);
  } else {
    Lcg64 rng(std::max<std::uint64_t>(seed, 1));
    std::vector<std::size_t> perm(p);
    for (std::size_t s = 0; s < n_sample_splits; ++s) {
      // Restarting from the identity makes a split depend only on its own draws. The swaps below
      // shuffle just the first h positions, which is enough for a uniform half; the same half may
      // be drawn again.
      std::iota(perm.begin(), perm.end(), std::size_t{0});
      for (std::size_t i = 0; i < h; ++i) {
        const double u = rng.uniform();
        // Picks from the positions not yet fixed: p = 6, i = 2 and u = 0.5 give 2 + floor(2.0) =
        // 4. The next line guards against the product rounding up to p - i.
        std::size_t j = i + static_cast<std::size_t>(std::floor(u * static_cast<double>(p - i)));
        if (j > p - 1) j = p - 1;
        std::swap(perm[i], perm[j]);
      }
      std::copy_n(perm.begin(), h, half.begin());
      // Sorting fixes the summation order, so the same half gives the same rounded value whatever
      // order it was drawn in.
      std::sort(half.begin(), half.end());
      take();
    }
    out.n_splits = n_sample_splits;
  }
  out.lambda4 = best;
  out.beta = worst;
  out.mean_split = sum / static_cast<double>(out.n_splits);
  return out;
}

// Sums powers 1, 2, 4 and 8 of the off-diagonal correlations and nests them under square roots,
// one level deeper for each mu. mu0 matches lambda3 and mu1 matches lambda2, up to rounding.
Result<TenBergeMu> tenberge_mu(std::span<const double> data, std::size_t n_persons, std::size_t n_items) {
  if (n_persons < 3) return fail("tenberge_mu needs n_persons >= 3");
  if (n_items < 3) return fail("tenberge_mu needs n_items >= 3");
  OV_CHECK(check_matrix(data, n_persons, n_items));
  const std::size_t p = n_items;
  OV_TRY(const std::vector<double> r, parallel::correlation_matrix(data, n_persons, p));
  OV_TRY(const double v_t, total_of(r));
  double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
  const unsigned row_period = interrupt_period(p);
  unsigned tick = 0;
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < p; ++j) {
      if (i == j) continue;
      const double v = r[i * p + j];
      const double v2 = v * v, v4 = v2 * v2;
      p0 += v;
      p1 += v2;
      p2 += v4;
      p3 += v4 * v4;
    }
  }
  // The factor p / (p - 1) goes on the innermost sum alone. With three items all correlated at
  // 0.5, p0 = 3, p1 = 1.5 and v_t = 6, and all four values come out as 0.75.
  const double q = static_cast<double>(p) / static_cast<double>(p - 1);
  TenBergeMu out;
  out.mu0 = q * p0 / v_t;
  out.mu1 = (p0 + std::sqrt(q * p1)) / v_t;
  out.mu2 = (p0 + std::sqrt(p1 + std::sqrt(q * p2))) / v_t;
  out.mu3 = (p0 + std::sqrt(p1 + std::sqrt(p2 + std::sqrt(q * p3)))) / v_t;
  return out;
}

}  // namespace ortavel_core::reliability
