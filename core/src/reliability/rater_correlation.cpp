/*
 * Averages the correlation over all pairs of raters, either as a plain mean or through Fisher's z
 * with a test against zero. Both public functions go through mean_pairwise, which keeps the
 * complete subjects, swaps ratings for midranks in the Spearman case and from there on treats
 * ranks and ratings alike. Each rater's deviations are stored contiguously, so the pair loop is a
 * product sum over two runs of memory. A rater without spread ends the call, because its
 * correlation would divide by zero.
 */
#include "reliability/rater_correlation.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/column.hpp"
#include "lib/interrupt.hpp"
#include "reliability/common.hpp"

namespace ortavel_core::reliability {

namespace {

// Midranks of one column (m values at stride nr) in place; true when a tie was found.
bool midrank_column(double* col, std::size_t m, std::size_t nr, std::vector<std::size_t>& order,
                    std::vector<double>& ranks) {
  // order must hold exactly m entries and ranks at least m. The caller reuses both from column to
  // column, so the permutation is reset here.
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Total order of doubles: -0 before +0 (no NaN reaches here).
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double x = col[a * nr], y = col[b * nr];
    return x < y || (x == y && std::signbit(x) && !std::signbit(y));
  });
  bool ties = false;
  std::size_t q = 0;
  while (q < m) {
    // Runs are found with ==, so -0 and +0 share a midrank although the sort sets them apart.
    std::size_t e = q;
    while (e + 1 < m && col[order[e + 1] * nr] == col[order[q] * nr]) ++e;
    if (e > q) ties = true;
    // Sorted positions q..e are zero-based and stand for ranks q + 1 to e + 1, whose mean is (q +
    // e + 2) / 2. For 3, 5, 5, 8 the tied run has q = 1 and e = 2, and both fives get 2.5.
    const double rank = static_cast<double>(q + e + 2) / 2.0;
    for (std::size_t t = q; t <= e; ++t) ranks[order[t]] = rank;
    q = e + 1;
  }
  // Written back only after the last run, since the tie search still reads the original values
  // from col.
  for (std::size_t t = 0; t < m; ++t) col[t * nr] = ranks[t];
  return ties;
}

// A subject with one missing rating is dropped for every pair, so all pairs rest on the same m
// subjects and one standard error serves the average.
Result<MeanPairwiseCorrelation> mean_pairwise(std::span<const double> ratings, std::size_t ns, std::size_t nr,
                                              bool fisher, bool spearman) {
  const std::string tag = spearman ? "meanrho: " : "meancor: ";
  auto msg = [&](const char* text) { return fail(tag + text); };
  if (nr < 2) return msg("at least 2 raters required");
  if (ns < 1) return msg("at least 1 subject required");
  if (ns > 1000000) return msg("ns exceeds 1e6");
  if (nr > 10000) return msg("nr exceeds 1e4");
  if (ratings.size() != ns * nr)
    return fail(tag + format("ratings length {} != ns*nr = {}", ratings.size(), ns * nr));
  if (detail::any_infinite(ratings)) return msg("infinite values not allowed (use NaN for missing)");

  const std::vector<std::size_t> rows = detail::complete_rows(ratings, ns, nr);
  const std::size_t m = rows.size();
  if (m < 2) return msg("fewer than 2 complete subjects after listwise deletion");
  if (fisher && m < 4)
    return msg("fisher z test requires at least 4 complete subjects (R SE is infinite or undefined at m <= 3)");
  std::vector<double> x = detail::gather_rows(ratings, nr, rows);

  MeanPairwiseCorrelation out{};
  // Checks per column (ranked or centred: m steps or m log m) and per pair of columns (m steps).
  const unsigned column_period = interrupt_period(m);
  unsigned tick = 0;
  if (spearman) {
    std::vector<std::size_t> order(m);
    std::vector<double> ranks(m);
    for (std::size_t c = 0; c < nr; ++c) {
      check_interrupt_every(tick, interrupt_period(16 * m));
      // The call stands left of || on purpose: with the operands swapped, the first tie would
      // short-circuit the ranking of the remaining columns.
      out.ties = midrank_column(x.data() + c, m, nr, order, ranks) || out.ties;
    }
  }

  // Centred columns, each contiguous.
  const double md = static_cast<double>(m);
  const auto dev = std::make_unique_for_overwrite<double[]>(m * nr);  // filled by the checked pass
  // About the corrected means, with the sums of products corrected for their rounding (lib/column.hpp),
  // so that a common shift of the ratings changes nothing beyond rounding.
  std::vector<double> ss(nr), rest(nr);
  const std::vector<double> means = centred_column_means(x.data(), m, nr);
  for (std::size_t c = 0; c < nr; ++c) {
    check_interrupt_every(tick, column_period);
    const double mean = means[c];
    double s = 0.0, sd = 0.0;
    double* d = &dev[c * m];
    for (std::size_t i = 0; i < m; ++i) {
      d[i] = x[i * nr + c] - mean;
      sd += d[i];
      s += d[i] * d[i];
    }
    // The leftover sum sd is passed twice because this is the column's product with itself. It is
    // also kept in rest, as the pair loop needs the leftovers of both its columns for the same
    // correction.
    s = corrected_sum(s, sd, sd, m);
    rest[c] = sd;
    if (!std::isfinite(s) || constant_column(x.data() + c, m, nr, mean, s))
      return fail(tag + format("rater column {} is constant; {} correlation undefined (R cor would return NA)", c,
                               spearman ? "Spearman" : "Pearson"));
    ss[c] = s;
  }

  // Each unordered pair counts once: 4 raters make 6 pairs.
  const std::size_t n_pairs = nr * (nr - 1) / 2;
  std::vector<double> pairs;
  pairs.reserve(n_pairs);
  for (std::size_t i = 0; i + 1 < nr; ++i) {
    const double* di = &dev[i * m];
    for (std::size_t j = i + 1; j < nr; ++j) {
      check_interrupt_every(tick, column_period);
      const double* dj = &dev[j * m];
      double s = 0.0;
      for (std::size_t t = 0; t < m; ++t) s += di[t] * dj[t];
      const double r = corrected_sum(s, rest[i], rest[j], m) / std::sqrt(ss[i] * ss[j]);
      if (!std::isfinite(r)) return msg("non-finite pairwise correlation");
      pairs.push_back(r);
    }
  }

  if (!fisher) {
    double sum = 0.0;
    for (double r : pairs) {
      check_interrupt_every(tick, 1u << 16);
      sum += r;
    }
    out.value = sum / static_cast<double>(n_pairs);
    // The plain mean comes without a test, which NaN marks in both fields.
    out.statistic = NAN;
    out.p_value = NAN;
    out.dropped = 0;
    if (!std::isfinite(out.value)) return msg("non-finite result");
  } else {
    double zsum = 0.0;
    std::size_t kept = 0;
    for (double r : pairs) {
      check_interrupt_every(tick, 1u << 12);
      // At |r| = 1 the transform is infinite and would swamp the average. Such pairs, including
      // any that rounding pushes past 1, are left out and reported in dropped.
      if (!(std::abs(r) < 1.0)) continue;
      // Equals atanh(r), because (1 + r) / (1 - r) = 1 + 2r / (1 - r). For r = 0.5 it is log(3) /
      // 2 = 0.549.
      zsum += 0.5 * std::log1p(2.0 * r / (1.0 - r));
      ++kept;
    }
    out.dropped = n_pairs - kept;
    if (kept == 0)
      return msg("all rater pairs are perfectly correlated; fisher z average undefined (R would return NaN)");
    // The mean is taken on the z scale and mapped back: pairs of 0.5 and 0.8 give z = 0.549 and
    // 1.099, mean 0.824 and value 0.677, against a plain mean of 0.65.
    out.value = std::tanh(zsum / static_cast<double>(kept));
    // Needs m > 3, which the check on entry ensures. A value of 0.4 from 28 subjects gives 0.4 *
    // sqrt(25) = 2.0, and the two-sided normal p-value below is then 0.046.
    out.statistic = out.value / std::sqrt(1.0 / (md - 3.0));
    out.p_value = std::clamp(fitstats::erfc(std::abs(out.statistic) / std::sqrt(2.0)), 0.0, 1.0);
    if (!std::isfinite(out.value) || !std::isfinite(out.statistic) || !std::isfinite(out.p_value))
      return msg("non-finite result");
  }
  out.subjects = m;
  out.raters = nr;
  return out;
}

}  // namespace

Result<MeanPairwiseCorrelation> mean_pairwise_cor(std::span<const double> ratings, std::size_t ns, std::size_t nr,
                                                  bool fisher) {
  return mean_pairwise(ratings, ns, nr, fisher, false);
}

Result<MeanPairwiseCorrelation> mean_pairwise_rho(std::span<const double> ratings, std::size_t ns, std::size_t nr,
                                                  bool fisher) {
  return mean_pairwise(ratings, ns, nr, fisher, true);
}

}  // namespace ortavel_core::reliability
