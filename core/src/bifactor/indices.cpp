/*
 * Computes the indices of a standardized bifactor solution from an item-by-factor loading matrix
 * stored row by row. The slope entry point turns its slopes into loadings and uniquenesses and
 * hands them to the loading entry point, so all indices are formed in one place. That one refuses
 * bad input before it sums anything, marks the active cells by the tolerance, and then forms the
 * factor indices over each factor's active items. The item indices come next, and PUC last, as it
 * needs the strict-pattern test. A failure returns a message and no partial result.
 */
#include "bifactor/indices.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::bifactor_indices {

namespace {
constexpr std::size_t kMaxItems = 1000000;
constexpr std::size_t kMaxFactors = 64;
constexpr std::size_t kWorkBudget = 50000000;

std::string fixed12(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12f", v);
  return buf;
}

// Unordered pairs among n items: 4 give 6. The factors turn to double before the product, so it
// cannot overflow an integer.
double pairs(std::size_t n) { return n < 2 ? 0.0 : static_cast<double>(n) * static_cast<double>(n - 1) / 2.0; }
}  // namespace

Result<std::size_t> validate_config(const BifactorIndicesConfig& c) {
  if (c.n_items < 2) return fail("bifactor indices require at least two items");
  if (c.n_items > kMaxItems) return fail(format("bifactor indices support at most {} items", kMaxItems));
  if (c.n_factors < 2) return fail("bifactor indices require at least two factors");
  if (c.n_factors > kMaxFactors) return fail(format("bifactor indices support at most {} factors", kMaxFactors));
  // The end of the range in the message is exclusive: with 3 factors the valid indices are 0, 1
  // and 2.
  if (c.general_factor >= c.n_factors) return fail(format("general_factor must be in 0..{}", c.n_factors));
  if (!std::isfinite(c.zero_tolerance) || c.zero_tolerance < 0.0) {
    return fail("zero_tolerance must be finite and non-negative");
  }
  OV_TRY(const std::size_t cells, checked_mul_usize(c.n_items, c.n_factors, "loading matrix dimensions overflow usize"));
  // The factor loop adds a whole row of n_factors loadings for each active cell, hence items *
  // factors^2. One million items with 8 factors pass both caps above but come to 64 million units
  // and are refused; 7 factors give 49 million and pass.
  OV_TRY(const std::size_t work,
         checked_mul_usize(cells, c.n_factors, "bifactor diagnostic work estimate overflows usize"));
  if (work > kWorkBudget) {
    return fail(format("bifactor diagnostic work budget exceeds {} items*factor^2 units; got {}", kWorkBudget, work));
  }
  return cells;
}

// Share of item pairs that have no specific factor in common. Six items in two specific factors of
// three have 3 + 3 = 6 pairs within factors out of 15, so the result is 0.6. It needs n_items >=
// 2, or the divisor is 0, and at most one specific factor per item, or a pair could be subtracted
// twice.
double strict_bifactor_puc(std::span<const std::size_t> counts, std::size_t n_items, std::size_t general_factor) {
  double within = 0.0;
  for (std::size_t f = 0; f < counts.size(); ++f) {
    if (f != general_factor) within += pairs(counts[f]);
  }
  return 1.0 - within / pairs(n_items);
}

Result<BifactorIndicesResult> bifactor_indices(std::span<const double> loadings, std::span<const double> uniq,
                                               const BifactorIndicesConfig& c) {
  OV_TRY(const std::size_t cells, validate_config(c));
  const std::size_t ni = c.n_items, nf = c.n_factors, gf = c.general_factor;
  if (loadings.size() != cells) {
    return fail(format("loading matrix length must be n_items * n_factors ({}); got {}", cells, loadings.size()));
  }
  if (uniq.size() != ni) return fail(format("uniquenesses length must equal n_items ({}); got {}", ni, uniq.size()));
  unsigned tick = 0;
  for (double l : loadings) {
    check_interrupt_every(tick, interrupt_period(1));
    if (!std::isfinite(l)) return fail("standardized loadings must be finite");
  }
  for (double l : loadings) {
    check_interrupt_every(tick, interrupt_period(1));
    if (std::fabs(l) >= 1.0) return fail("standardized loadings must have absolute value below 1");
  }
  for (double u : uniq) {
    if (!std::isfinite(u)) return fail("uniquenesses must be finite");
  }
  for (double u : uniq) {
    if (u < 0.0 || u > 1.0) return fail("uniquenesses must be between zero and one");
  }
  for (std::size_t i = 0; i < ni; ++i) {
    check_interrupt_every(tick, interrupt_period(nf));
    double s = uniq[i];
    for (std::size_t f = 0; f < nf; ++f) s += loadings[i * nf + f] * loadings[i * nf + f];
    if (std::fabs(s - 1.0) > 1e-8) {
      return fail(format("squared loadings plus uniqueness must sum to one for item {}; got {}", i, fixed12(s)));
    }
  }
  std::vector<std::uint8_t> active(cells);
  std::vector<double> sq(cells);
  for (std::size_t k = 0; k < cells; ++k) {
    check_interrupt_every(tick, interrupt_period(1));
    // The comparison is strict, so at tolerance 0 just the exact zeros are inactive.
    active[k] = std::fabs(loadings[k]) > c.zero_tolerance ? 1 : 0;
    sq[k] = loadings[k] * loadings[k];
  }
  for (std::size_t i = 0; i < ni; ++i) {
    if (!active[i * nf + gf]) {
      return fail(format("every item must have an active loading on the declared general factor; item {} does not", i));
    }
  }
  BifactorIndicesResult r;
  r.factor_item_counts.assign(nf, 0);
  std::vector<double> h(ni, 0.0);
  for (std::size_t i = 0; i < ni; ++i) {
    check_interrupt_every(tick, interrupt_period(nf));
    for (std::size_t f = 0; f < nf; ++f) {
      const std::size_t k = i * nf + f;
      // At tolerance 0 a loading of 1e-200 is active, yet its square underflows to 0 and would
      // drop out of the sums below.
      if (active[k] && sq[k] == 0.0) {
        return fail(format("loading magnitude is too small for stable squaring at item {}, factor {}", i, f));
      }
      h[i] += sq[k];
      if (active[k]) ++r.factor_item_counts[f];
    }
  }
  for (std::size_t f = 0; f < nf; ++f) {
    if (r.factor_item_counts[f] == 0) {
      return fail(format("every factor must have at least one loading above zero_tolerance; factor {} has none", f));
    }
  }
  double total = 0.0;
  for (double x : h) total += x;
  std::vector<double> col(nf);
  for (std::size_t f = 0; f < nf; ++f) {
    check_interrupt();  // a factor sums the rows of its items: n_items x n_factors
    std::fill(col.begin(), col.end(), 0.0);
    double u = 0.0, own = 0.0, comm = 0.0, gen = 0.0;
    for (std::size_t i = 0; i < ni; ++i) {
      if (!active[i * nf + f]) continue;
      // Sums whole rows, so the cross-loadings of this factor's items enter the denominator too.
      for (std::size_t k = 0; k < nf; ++k) col[k] += loadings[i * nf + k];
      u += uniq[i];
      own += sq[i * nf + f];
      comm += h[i];
      gen += sq[i * nf + gf];
    }
    double ssum = 0.0;
    for (double a : col) ssum += a * a;
    const double d = ssum + u;
    if (!std::isfinite(d)) return fail(format("omega denominator must be finite for factor {}", f));
    if (d <= 0.0) return fail(format("omega denominator must be positive for factor {}", f));
    r.omega_total.push_back(ssum / d);
    // Two items with loadings 0.6 (general) and 0.5 (specific) have column sums 1.2 and 1.0 and
    // uniqueness 0.39 each: d = 2.44 + 0.78 = 3.22, omega total 0.758, and for the general factor
    // 1.44 / 3.22 = 0.447.
    r.omega_hierarchical.push_back(col[f] * col[f] / d);
    // For the general factor these three ratios coincide, as each item is active on it.
    r.ecv_ss.push_back(own / comm);
    r.ecv_sg.push_back(own / total);
    r.ecv_gs.push_back(gen / comm);
    double hs = 0.0;
    // Runs over all items, inactive loadings included. The check that |loading| < 1 keeps the
    // divisor positive.
    for (std::size_t i = 0; i < ni; ++i) hs += sq[i * nf + f] / (1.0 - sq[i * nf + f]);
    r.construct_replicability.push_back(1.0 / (1.0 + 1.0 / hs));
  }
  for (std::size_t i = 0; i < ni; ++i) r.item_ecv.push_back(sq[i * nf + gf] / h[i]);
  bool strict = true;
  for (std::size_t i = 0; i < ni && strict; ++i) {
    std::size_t others = 0;
    for (std::size_t f = 0; f < nf; ++f) {
      if (f != gf && active[i * nf + f]) ++others;
    }
    if (!active[i * nf + gf] || others >= 2) strict = false;
  }
  r.is_strict_bifactor = strict;
  if (strict) r.puc = strict_bifactor_puc(r.factor_item_counts, ni, gf);
  return r;
}

Result<BifactorIndicesResult> bifactor_latent_response_indices_from_logit_slopes(std::span<const double> slopes,
                                                                                 const BifactorIndicesConfig& c) {
  OV_TRY(const std::size_t cells, validate_config(c));
  if (slopes.size() != cells) {
    return fail(format("logit slope matrix length must be n_items * n_factors ({}); got {}", cells, slopes.size()));
  }
  unsigned tick = 0;
  for (double a : slopes) {
    check_interrupt_every(tick, interrupt_period(1));
    if (!std::isfinite(a)) return fail("logit slopes must be finite");
  }
  const double scale = 1.8137993642342178;  // pi / sqrt(3)
  const std::size_t nf = c.n_factors;
  std::vector<double> loadings(cells), uniq(c.n_items);
  for (std::size_t i = 0; i < c.n_items; ++i) {
    check_interrupt_every(tick, interrupt_period(4 * nf));
    double big = scale;
    // Dividing by the largest magnitude keeps the squares at or below 1, so huge slopes do not
    // overflow.
    for (std::size_t f = 0; f < nf; ++f) big = std::max(big, std::fabs(slopes[i * nf + f]));
    double m = (scale / big) * (scale / big);
    for (std::size_t f = 0; f < nf; ++f) m += (slopes[i * nf + f] / big) * (slopes[i * nf + f] / big);
    const double root = std::sqrt(m);
    for (std::size_t f = 0; f < nf; ++f) loadings[i * nf + f] = (slopes[i * nf + f] / big) / root;
    // Shares the divisor m with the squared loadings, so each row sums to one as bifactor_indices
    // demands. A lone slope equal to scale gives loading 0.7071 and uniqueness 0.5.
    uniq[i] = (scale / big) * (scale / big) / m;
  }
  return bifactor_indices(loadings, uniq, c);
}

}  // namespace ortavel_core::bifactor_indices
