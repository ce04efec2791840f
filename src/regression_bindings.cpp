// Entries of _regression_core: least squares with sandwich covariance, contrasts, conditional slopes
// and the reference tail probabilities.
#include <cmath>

#include "format.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "lib/interrupt.hpp"
#include "regression/regression.hpp"

namespace vozo_ortavel_core::regression_bindings {

using namespace frame;
using namespace frame::types;
namespace rg = ortavel_core::regression;

static PyObject* fit_dict(const rg::OlsHcFit& fit, const std::string& hc_label) {
  const auto& o = fit.ols;
  std::vector<double> se(o.k);
  for (std::size_t j = 0; j < o.k; ++j) se[j] = std::sqrt(fit.vcov[j * o.k + j]);
  Dict d;
  d.set("n", py_uint(o.n))
      .set("k", py_uint(o.k))
      .set("hc", py_str(hc_label))
      .set("df", py_float(static_cast<double>(o.n) - static_cast<double>(o.k)))
      .set("sigma2", py_float(o.sigma2))
      .set("beta", array_f64(o.beta))
      .set("residuals", array_f64(o.residuals))
      .set("hat_diagonal", array_f64(o.hat_diagonal))
      .set("vcov", array_f64(fit.vcov))
      .set("se", array_f64(se));
  return d.release();
}

static PyObject* contrast_dict(const rg::ContrastResult& r) {
  Dict d;
  d.set("estimate", py_float(r.estimate))
      .set("SE", py_float(r.se))
      .set("se", py_float(r.se))
      .set("wald_chi2", py_float(r.wald_chi2))
      .set("p_chi2", py_float(r.p_chi2))
      .set("t_stat", py_float(r.t_stat))
      .set("p_t", py_float(r.p_t))
      .set("f_stat", py_float(r.f_stat))
      .set("p_f", py_float(r.p_f))
      .set("df", py_float(r.df));
  return d.release();
}

static PyObject* py_fit_ols_hc(const Args& a) {
  const ArrayArg& x = a.array("x");
  const ArrayArg& y = a.array("y");
  if (y.shape(0) != x.shape(0)) throw_value_error("y length must equal x.shape[0]");
  const std::size_t n = x.shape(0), k = x.shape(1);
  const std::string& hc_text = a.str("hc");
  const rg::HcType hc = unwrap(rg::HcType::parse(hc_text));
  unwrap(rg::check_ols_shape(n, k));
  std::vector<double> xv;
  xv.reserve(n * k);  // first touched row by row below, between the checks
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ortavel_core::check_interrupt_every(tick, ortavel_core::interrupt_period(k));
    for (std::size_t j = 0; j < k; ++j) xv.push_back(x.f64_at(i, j));
  }
  const std::vector<double> yv = y.to_vector<double>();
  const rg::OlsHcFit fit = unwrap(rg::fit_ols_hc(xv, yv, n, k, hc));
  std::string label = hc_text;
  for (char& ch : label)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return fit_dict(fit, label);
}

static PyObject* py_linear_contrast(const Args& a) {
  return contrast_dict(unwrap(rg::linear_contrast(a.array("beta").slice<double>(), a.array("vcov").slice<double>(),
                                                  a.array("contrast").slice<double>(), a.f64("df"))));
}

static PyObject* py_xwz_e_design_row(const Args& a) {
  const auto row = rg::xwz_e_design_row(a.f64("x"), a.f64("w"), a.f64("z"), a.f64("e"));
  return array_f64(row);
}

static PyObject* py_design_row_dot(const Args& a) {
  return py_float(unwrap(rg::design_row_dot(a.array("row").slice<double>(), a.array("beta").slice<double>())));
}

static PyObject* py_conditional_slope(const Args& a) {
  const auto beta = a.array("beta").slice<double>();
  const auto vcov = a.array("vcov").slice<double>();
  return contrast_dict(unwrap(rg::conditional_slope(beta, vcov, a.str("focal"), a.f64("x"), a.f64("w"), a.f64("z"),
                                                    a.f64("e"), a.f64("df"))));
}

static PyObject* py_slope_difference(const Args& a) {
  const auto beta = a.array("beta").slice<double>();
  const auto vcov = a.array("vcov").slice<double>();
  return contrast_dict(unwrap(rg::slope_difference(beta, vcov, a.str("focal"), a.tuple_f64("probes_a"),
                                                   a.tuple_f64("probes_b"), a.f64("df"))));
}

static PyObject* py_chi2_sf_df1(const Args& a) { return py_float(rg::chi2_sf_df1(a.f64("q"))); }
static PyObject* py_f_sf(const Args& a) { return py_float(rg::f_sf(a.f64("f"), a.f64("df1"), a.f64("df2"))); }
static PyObject* py_t_sf(const Args& a) { return py_float(rg::t_sf(a.f64("t"), a.f64("df"))); }

// Ordinary least squares with a heteroskedasticity-consistent (HC0..HC3) sandwich covariance.
// x is any 2-D float64 array (read in logical row-major order, intercept column included by the
// caller); returns n, k, hc, df, sigma2, beta, residuals, hat_diagonal, vcov (row-major) and se.
OV_FUNCTION("_regression_core", fit_ols_hc, py_fit_ols_hc, "",
            {"x", f64_2d}, {"y", f64_1d}, {"hc", str, "\"HC3\""});
// Wald, t and F tests of the linear contrast c'beta with covariance vcov (row-major k*k).
OV_FUNCTION("_regression_core", linear_contrast, py_linear_contrast, "",
            {"beta", f64_1d}, {"vcov", f64_1d}, {"contrast", f64_1d}, {"df", f64});
// Design row [1, x, w, z, e, x*w, x*z, w*z, x*e, x*w*z] of the XWZ+E model.
OV_FUNCTION("_regression_core", xwz_e_design_row, py_xwz_e_design_row, "", {"x", f64}, {"w", f64},
            {"z", f64}, {"e", f64});
// Dot product of a design row with beta.
OV_FUNCTION("_regression_core", design_row_dot, py_design_row_dot, "",
            {"row", f64_1d}, {"beta", f64_1d});
// Conditional slope of focal predictor X or Z in the XWZ+E design at (x, w, z, e), with its tests.
OV_FUNCTION("_regression_core", conditional_slope, py_conditional_slope, "",
            {"beta", f64_1d}, {"vcov", f64_1d}, {"focal", str}, {"x", f64}, {"w", f64}, {"z", f64}, {"e", f64},
            {"df", f64});
// Difference of two conditional slopes of the XWZ+E design at probes (x, w, z, e), with its tests.
OV_FUNCTION("_regression_core", slope_difference, py_slope_difference, "",
            {"beta", f64_1d}, {"vcov", f64_1d}, {"focal", str}, {"probes_a", tuple4_f64}, {"probes_b", tuple4_f64},
            {"df", f64});
// Upper tail of the chi-square distribution with 1 df.
OV_FUNCTION("_regression_core", chi2_sf_df1, py_chi2_sf_df1, "",
            {"q", f64});
// Upper tail P(F > f) of the F(df1, df2) distribution.
OV_FUNCTION("_regression_core", f_sf, py_f_sf, "", {"f", f64},
            {"df1", f64}, {"df2", f64});
// One-sided upper tail P(T > t) of Student's t with df degrees.
OV_FUNCTION("_regression_core", t_sf, py_t_sf, "",
            {"t", f64}, {"df", f64});

}  // namespace vozo_ortavel_core::regression_bindings
