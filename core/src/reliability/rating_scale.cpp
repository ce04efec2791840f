/*
 * Computes three agreement indices from a subjects-by-raters table, each returning a failure
 * message for input it can't use. The binary index counts matching pairs directly, while the other
 * two gather the complete rows, centre the table and split its variation into subject, rater and
 * residual parts. Size limits and the length check come before any indexing, and infinities are
 * rejected so that NaN is the sole marker for a missing rating. Rows with a missing rating are
 * dropped whole, so the reported subject count can be below ns.
 */
#include "reliability/rating_scale.hpp"

#include <cmath>
#include <vector>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/column.hpp"
#include "lib/interrupt.hpp"
#include "reliability/common.hpp"

namespace ortavel_core::reliability {

// Rescales the share of agreeing pairs from 0..1 to -1..1: 3 agreements in 4 complete rows give 2
// * 3 / 4 - 1 = 0.5.
Result<AgreementIndex> maxwell_re(std::span<const double> ratings, std::size_t ns, std::size_t nr) {
  if (nr != 2) return fail("maxwell: exactly 2 raters required");
  if (ns == 0) return fail("maxwell: at least one subject required");
  if (ns > 1000000) return fail("maxwell: ns exceeds 1e6 bound");
  if (ratings.size() != 2 * ns) return fail(format("maxwell: ratings length {} != ns*nr = {}", ratings.size(), 2 * ns));
  if (detail::any_infinite(ratings)) return fail("maxwell: infinite values not allowed (use NaN for missing)");
  std::size_t n = 0, agree = 0;
  double seen[2];
  std::size_t n_seen = 0;
  unsigned tick = 0;
  for (std::size_t s = 0; s < ns; ++s) {
    check_interrupt_every(tick, 1u << 15);
    const double a = ratings[2 * s], b = ratings[2 * s + 1];
    if (std::isnan(a) || std::isnan(b)) continue;
    ++n;
    // The two permitted values are learned from the data, pooled over both raters, so any coding
    // works (0/1 or 1/2). A third distinct value fails, while data holding a single value passes
    // and gives 1.
    for (double v : {a, b}) {
      bool known = false;
      for (std::size_t q = 0; q < n_seen; ++q) known = known || seen[q] == v;
      if (known) continue;
      if (n_seen == 2) return fail("maxwell: ratings are not binary");
      seen[n_seen++] = v;
    }
    if (a == b) ++agree;
  }
  if (n == 0) return fail("maxwell: no complete subject rows after NaN deletion");
  const double re = (2.0 * static_cast<double>(agree)) / static_cast<double>(n) - 1.0;
  return AgreementIndex{re, n, 2};
}

// Subject variation as a share of subject plus residual variation. Rater means are removed from
// the residual, so a constant offset between raters costs nothing: rows (1, 2) and (3, 4) have
// zero residuals and give 1.
Result<AgreementIndex> robinson_a(std::span<const double> ratings, std::size_t ns, std::size_t nr) {
  if (nr < 2) return fail("robinson: at least 2 raters required");
  if (ns == 0) return fail("robinson: at least 1 subject required");
  if (ns > 1000000) return fail("robinson: ns exceeds 1e6");
  if (nr > 10000) return fail("robinson: nr exceeds 1e4");
  if (ratings.size() != ns * nr)
    return fail(format("robinson: ratings length {} != ns*nr = {}", ratings.size(), ns * nr));
  if (detail::any_infinite(ratings)) return fail("robinson: infinite values not allowed (use NaN for missing)");
  const std::vector<std::size_t> rows = detail::complete_rows(ratings, ns, nr);
  if (rows.size() < 2) return fail("robinson: fewer than 2 complete subjects after listwise deletion");
  const std::size_t n = rows.size(), k = nr;
  std::vector<double> x = detail::gather_rows(ratings, k, rows);
  const double kd = static_cast<double>(k), nd = static_cast<double>(n);
  const double centre = detail::centre_table(x);

  std::vector<double> row_mean(n), col_mean(k, 0.0);
  double grand = 0.0;
  const unsigned row_period = interrupt_period(k);
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    double s = 0.0;
    for (std::size_t j = 0; j < k; ++j) s += x[i * k + j];
    row_mean[i] = s / kd;
    grand += s;
  }
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < k; ++j) col_mean[j] += x[i * k + j];
  }
  for (double& c : col_mean) c /= nd;
  const double g = grand / (nd * kd);

  double ss_subj = 0.0;
  for (double r : row_mean) ss_subj += (r - g) * (r - g);
  ss_subj *= kd;
  double ss_res = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < k; ++j) {
      // What remains of a cell after its row and column effects are removed; g is added back
      // because both means contain it.
      const double e = g + ((x[i * k + j] - row_mean[i]) - col_mean[j]);
      ss_res += e * e;
    }
  }
  // Must precede the rounding tests and the ratio, since overflowed sums would turn the result
  // into NaN.
  if (!std::isfinite(ss_subj) || !std::isfinite(ss_res)) return fail("robinson: non-finite sums of squares");
  // Identical subjects or exactly additive ratings leave only the rounding of their means here.
  if (constant_column(row_mean.data(), n, 1, g, ss_subj / kd)) ss_subj = 0.0;
  // g was computed on the centred table, so centre is added to judge rounding at the level of the
  // original ratings.
  if (spread_within_rounding(ss_res, n * k, g + centre)) ss_res = 0.0;
  // Zero subject variation with some residual still gives a valid 0; just the 0 / 0 case fails
  // here.
  if (ss_subj + ss_res <= 0.0) return fail("robinson: degenerate input with no subject variance (R would return NaN)");
  return AgreementIndex{ss_subj / (ss_subj + ss_res), n, nr};
}

// One minus the ratio of the error mean square to the variance expected from ratings spread evenly
// over the scale. The model decides whether rater differences count as error: "oneway" uses the
// within-subject mean square, "twoway" the residual one. The value turns negative when the error
// exceeds the chance variance.
Result<FinnCoefficient> finn_coefficient(std::span<const double> ratings, std::size_t ns, std::size_t nr,
                                         std::uint32_t s_levels, std::string_view model) {
  if (model != "oneway" && model != "twoway") return fail("model must be \"oneway\" or \"twoway\"");
  if (s_levels < 2) return fail("finn: s_levels must be at least 2");
  if (nr < 2) return fail("finn needs at least 2 raters");
  if (ns > 1000000 || nr > 10000) return fail("finn: dimensions exceed caps (ns <= 1e6, nr <= 1e4)");
  if (ratings.size() != ns * nr)
    return fail(format("ratings length {} does not match ns*nr = {}", ratings.size(), ns * nr));
  if (detail::any_infinite(ratings)) return fail("ratings must not contain infinities (use NaN for missing)");
  const std::vector<std::size_t> rows = detail::complete_rows(ratings, ns, nr);
  if (rows.size() < 2) return fail("finn needs at least 2 complete subject rows after dropping missing");
  const std::size_t n = rows.size(), k = nr;
  std::vector<double> x = detail::gather_rows(ratings, k, rows);
  const double kd = static_cast<double>(k), nd = static_cast<double>(n);
  const double centre = detail::centre_table(x);

  const detail::TableMoments m = detail::table_moments(x, n, k, centre);
  const std::vector<double>& row_mean = m.row_mean;
  const std::vector<double>& col_mean = m.col_mean;
  const double within = m.within;

  const double t = detail::sample_var(x, centre);
  const double ms_rows = detail::sample_var(row_mean) * kd;
  const double ms_within = within / nd;
  const double ms_cols = detail::sample_var(col_mean) * nd;
  const double ms_res = detail::residual_mean_square(t, ms_rows, ms_cols, x, m);
  if (!std::isfinite(ms_rows) || !std::isfinite(ms_within) || !std::isfinite(ms_cols) || !std::isfinite(ms_res))
    return fail("finn: ANOVA mean squares are non-finite (inputs too large?)");
  const double mse = model == "oneway" ? ms_within : ms_res;
  if (mse < 0.0) return fail("finn: negative mean square (numerically degenerate input)");
  const double df2 = nd * (kd - 1.0);
  // Perfect agreement is answered here because expected / mse below would divide by zero.
  if (mse == 0.0) return FinnCoefficient{1.0, INFINITY, df2, 0.0, n, nr};
  const double s = static_cast<double>(s_levels);
  // Variance of a discrete uniform variable on s equally spaced points: 5 levels give (25 - 1) /
  // 12 = 2, so an error mean square of 0.5 yields a value of 0.75 and a statistic of 4.
  const double expected = (s * s - 1.0) / 12.0;
  FinnCoefficient out{};
  out.value = 1.0 - mse / expected;
  out.statistic = expected / mse;
  out.df2 = df2;
  // df2 / statistic equals df2 * mse / expected, a chi-square quantity with df2 degrees of
  // freedom. Its lower tail is wanted, because error smaller than chance is the evidence for
  // agreement.
  out.p_value = 1.0 - fitstats::chi2_sf(df2 / out.statistic, df2);
  if (!std::isfinite(out.value) || !std::isfinite(out.statistic) || !std::isfinite(out.p_value))
    return fail("finn: non-finite result");
  out.subjects = n;
  out.raters = nr;
  return out;
}

}  // namespace ortavel_core::reliability
