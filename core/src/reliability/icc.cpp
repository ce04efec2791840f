/*
 * Measures how far a set of measures spreads beyond its standard errors, and computes intraclass
 * correlations from a subjects x raters table. separation_reliability sets the variance of the
 * measures against the mean squared standard error. icc checks its arguments, keeps the complete
 * rows, reduces them to mean squares and takes one of two routes: a plain ratio of mean squares
 * for one-way or consistency coefficients, or an agreement route whose degrees of freedom come
 * from terms(). Both routes fill the same result, which must pass one finiteness check before the
 * p-value is formed.
 */
#include "reliability/icc.hpp"

#include <cmath>
#include <vector>

#include "format.hpp"
#include "lib/column.hpp"
#include "lib/finite.hpp"
#include "lib/interrupt.hpp"
#include "reliability/common.hpp"
#include "reliability/special.hpp"

namespace ortavel_core::reliability {

Result<SeparationReliability> separation_reliability(std::span<const double> measures, std::span<const double> se) {
  const std::size_t n = measures.size();
  if (n < 2) return fail("separation_reliability: need at least 2 measures");
  if (se.size() != n)
    return fail(format("separation_reliability: se length {} does not match measures length {}", se.size(), n));
  unsigned tick = 0;
  OV_CHECK(check_finite_units("separation_reliability: measures must be finite", n, {{measures, "value"}}, {},
                              "measure"));
  for (double s : se) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isfinite(s) || s < 0.0) return fail("separation_reliability: standard errors must be finite and >= 0");
  }

  const double nd = static_cast<double>(n);
  // Measures far from zero (a common shift) keep their spread: the variance is formed about the
  // corrected mean, and a spread within rounding of their magnitude is none.
  const CentredMoments m = centred_moments(measures.data(), n);
  const double ss = constant_column(measures.data(), n, 1, m.mean, m.ss) ? 0.0 : m.ss;
  double sq = 0.0;
  for (double s : se) {
    check_interrupt_every(tick, 1u << 16);
    sq += s * s;
  }
  SeparationReliability out;
  out.ssd = ss / (nd - 1.0);
  out.mse = sq / nd;
  // Finite inputs can still overflow once squared and summed, so the results are tested as well as
  // the inputs.
  if (!std::isfinite(out.ssd) || !std::isfinite(out.mse))
    return fail("separation_reliability: variance/MSE overflowed to non-finite (inputs too large)");
  // Measures 1, 2, 3 with standard errors of 0.5 give ssd = 2 / 2 = 1 and mse = 0.75 / 3 = 0.25,
  // hence sep_rel = 0.75 and sep_index = sqrt(3) = 1.73. When mse exceeds ssd, sep_rel goes
  // negative while sep_index is NaN, as its root would be of a negative number.
  out.sep_rel = out.ssd <= 1e-12 ? NAN : (out.ssd - out.mse) / out.ssd;
  out.sep_index = (out.mse <= 1e-12 || out.ssd < out.mse) ? NAN : std::sqrt((out.ssd - out.mse) / out.mse);
  return out;
}

namespace {

// Weights a and b of the column and residual mean squares in the agreement F test's denominator,
// and v, the approximate degrees of freedom of that weighted sum.
struct Satterthwaite {
  double a, b, v;
};

// rho must stay below 1 because both weights divide by 1 - rho. With rho = 0 the weights are a = 0
// and b = 1, and v falls back to the residual's own (n - 1)(k - 1). If both mean squares are zero
// v is 0 / 0, so callers test the result for finiteness.
Satterthwaite terms(double rho, double m, double n, double k, double msc, double mse) {
  Satterthwaite t;
  t.a = rho * m / (n * (1.0 - rho));
  t.b = 1.0 + rho * m * (n - 1.0) / (n * (1.0 - rho));
  const double ac = t.a * msc, be = t.b * mse;
  t.v = (ac + be) * (ac + be) / (ac * ac / (k - 1.0) + be * be / ((n - 1.0) * (k - 1.0)));
  return t;
}

}  // namespace

Result<IccResult> icc(std::span<const double> ratings, std::size_t ns, std::size_t nr, std::string_view model,
                      std::string_view type, std::string_view unit, double r0, double conf_level) {
  if (model != "oneway" && model != "twoway") return fail("model must be \"oneway\" or \"twoway\"");
  if (type != "consistency" && type != "agreement") return fail("type must be \"consistency\" or \"agreement\"");
  if (unit != "single" && unit != "average") return fail("unit must be \"single\" or \"average\"");
  if (!(std::isfinite(r0) && r0 >= 0.0 && r0 < 1.0)) return fail("r0 must be finite and in [0, 1)");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(conf_level > 0.0 && conf_level < 1.0)) return fail("conf_level must be in (0, 1)");
  if (nr < 2) return fail("icc needs at least 2 raters");
  // The caps come before the length check and keep ns * nr at or below 1e10.
  if (ns > 1000000 || nr > 10000) return fail("icc: dimensions exceed caps (ns <= 1e6, nr <= 1e4)");
  if (ratings.size() != ns * nr)
    return fail(format("ratings length {} does not match ns*nr = {}", ratings.size(), ns * nr));
  if (detail::any_infinite(ratings)) return fail("ratings must not contain infinities (use NaN for missing)");
  const std::vector<std::size_t> rows = detail::complete_rows(ratings, ns, nr);
  if (rows.size() < 2) return fail("icc needs at least 2 complete subject rows after dropping missing");

  const std::size_t nn = rows.size(), kk = nr;
  std::vector<double> x = detail::gather_rows(ratings, kk, rows);
  const double n = static_cast<double>(nn), k = static_cast<double>(kk);
  const double centre = detail::centre_table(x);

  const detail::TableMoments m = detail::table_moments(x, nn, kk, centre);
  const std::vector<double>& row_mean = m.row_mean;
  const std::vector<double>& col_mean = m.col_mean;
  const double within = m.within;

  // A row mean averages k ratings and a column mean n of them, so their variances are scaled back
  // by k and n to be comparable with the residual mean square.
  const double msr = k * detail::sample_var(row_mean);
  const double msw = within / n;
  const double msc = n * detail::sample_var(col_mean);
  const double v_all = detail::sample_var(x, centre);
  const double mse = detail::residual_mean_square(v_all, msr, msc, x, m);
  if (!std::isfinite(msr) || !std::isfinite(msw) || !std::isfinite(msc) || !std::isfinite(mse))
    return fail("icc: ANOVA mean squares are non-finite (inputs too large?)");

  // Half of the excluded probability goes to each tail: conf_level 0.95 gives 0.975. Both bounds
  // use this upper quantile, the second with the degrees of freedom swapped, since a lower F
  // quantile is the reciprocal of the swapped upper one.
  const double p_hi = 1.0 - (1.0 - conf_level) / 2.0;
  const bool single = unit == "single";
  IccResult out{};
  out.subjects = nn;
  out.raters = nr;
  out.df1 = n - 1.0;

  if (model == "oneway" || type == "consistency") {
    const bool oneway = model == "oneway";
    const double err = oneway ? msw : mse;
    out.df2 = oneway ? n * (k - 1.0) : (n - 1.0) * (k - 1.0);
    // A zero error mean square makes g infinite or NaN, which the finiteness check after both
    // routes turns into a failure.
    const double g = msr / err;
    const double fl = g / f_quantile(p_hi, out.df1, out.df2);
    const double fu = g * f_quantile(p_hi, out.df2, out.df1);
    if (single) {
      // With msr = 10, err = 2 and k = 3 a single rating scores 8 / 14 = 0.571, and the average of
      // three scores 8 / 10 = 0.8. Here g = 5, and a null value r0 = 0.5 shrinks the single-rating
      // F to 5 * 0.5 / 2 = 1.25.
      out.value = (msr - err) / (msr + (k - 1.0) * err);
      out.fvalue = g * (1.0 - r0) / (1.0 + (k - 1.0) * r0);
      out.lbound = (fl - 1.0) / (fl + k - 1.0);
      out.ubound = (fu - 1.0) / (fu + k - 1.0);
    } else {
      out.value = (msr - err) / msr;
      out.fvalue = g * (1.0 - r0);
      out.lbound = 1.0 - 1.0 / fl;
      out.ubound = 1.0 - 1.0 / fu;
    }
  } else {
    double m;
    if (single) {
      // The msc - mse term charges differences in rater level to the coefficient: msr = 10, mse =
      // 2, msc = 6, k = 3 and n = 4 give 8 / 17 = 0.471, where consistency would give 0.571.
      out.value = (msr - mse) / (msr + (k - 1.0) * mse + (k / n) * (msc - mse));
      m = k;
    } else {
      out.value = (msr - mse) / (msr + (msc - mse) / n);
      m = 1.0;
    }
    const Satterthwaite test = terms(r0, m, n, k, msc, mse);
    const double gap = 1.0 - out.value;
    // Raters in full agreement leave msc = mse = 0 and a coefficient of 1, at which terms() would
    // divide by zero; this must be caught before the call below.
    if (!std::isfinite(gap) || std::abs(gap) < 1e-12)
      return fail("icc: degenerate coefficient (icc = 1) \u2014 CI undefined");
    // The interval takes its degrees of freedom at the estimated coefficient, whereas the test
    // above takes them at r0.
    const double v_ci = terms(out.value, k, n, k, msc, mse).v;
    if (!(std::isfinite(v_ci) && v_ci > 0.0)) return fail("icc: degenerate Satterthwaite df in CI");
    out.fvalue = msr / (test.a * msc + test.b * mse);
    out.df2 = test.v;
    const double fl = f_quantile(p_hi, n - 1.0, v_ci);
    const double fu = f_quantile(p_hi, v_ci, n - 1.0);
    if (single) {
      out.lbound = n * (msr - fl * mse) / (n * msr + fl * (k * msc + (n * k - k - n) * mse));
      out.ubound = n * (fu * msr - mse) / (k * msc + (n * k - k - n) * mse + n * fu * msr);
    } else {
      out.lbound = n * (msr - fl * mse) / (n * msr + fl * (msc - mse));
      out.ubound = n * (fu * msr - mse) / ((msc - mse) + n * fu * msr);
    }
  }

  if (!std::isfinite(out.value) || !std::isfinite(out.fvalue) || !std::isfinite(out.df2) ||
      !std::isfinite(out.lbound) || !std::isfinite(out.ubound))
    return fail("icc: degenerate ratings (zero-variance denominator produced non-finite output)");
  const double f = out.fvalue;
  // Upper tail of the F distribution through the incomplete beta function. For df1 = 2, df2 = 6
  // and f = 3 the argument is 6 / 12 = 0.5 and p = 0.125; f <= 0 gives p = 1 directly.
  out.p_value =
      1.0 - (f <= 0.0 ? 0.0 : inc_beta(out.df1 / 2.0, out.df2 / 2.0, out.df1 * f / (out.df1 * f + out.df2)));
  return out;
}

}  // namespace ortavel_core::reliability
