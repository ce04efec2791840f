// Confirmatory item factor models (fit_2pl, fit_mhrm, fit_nominal_model, fit_grm, fit_gpcm) and the
// information-matrix tools (observed_information, second_order_test, vcov_from_hessian,
// standard_errors_from_vcov).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cfa/gpcm.hpp"
#include "cfa/grm.hpp"
#include "cfa/inference.hpp"
#include "cfa/mhrm.hpp"
#include "cfa/nominal.hpp"
#include "cfa/twopl.hpp"
#include "format.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "lib/interrupt.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace oc = ortavel_core;

namespace {

// Narrows the int64 loading pattern to one byte per entry. Entries are tested in order, so the
// first one that is not 0 or 1 ends the conversion and no partial vector gets out: [1, 0, 2] fails
// on its third entry, and an empty array gives an empty vector. Without the test the cast would
// wrap, turning 256 into 0.
std::vector<std::uint8_t> pattern_bytes(const ArrayArg& arr) {
  const auto raw = arr.slice<std::int64_t>();
  std::vector<std::uint8_t> out;
  out.reserve(raw.size());  // first touched by the checked pass
  // Declared outside the loop so that one counter spans the whole array.
  unsigned tick = 0;
  for (const std::int64_t v : raw) {
    oc::check_interrupt_every(tick);
    if (v != 0 && v != 1) throw_value_error("loading_pattern entries must be 0 or 1");
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Turns signed responses into unsigned category codes. No upper limit is applied, because the
// category count is not an argument, and the observed mask is not consulted either: a missing
// response coded as -1 is refused even where the mask marks it as unobserved. The caller supplies
// the error text, since the polytomous EM models and fit_mhrm word it differently.
std::vector<std::size_t> response_codes(const ArrayArg& arr, const char* message) {
  const auto raw = arr.slice<std::int64_t>();
  std::vector<std::size_t> out;
  out.reserve(raw.size());  // first touched by the checked pass
  unsigned tick = 0;
  for (const std::int64_t v : raw) {
    oc::check_interrupt_every(tick, oc::interrupt_period(1));
    // The sign has to be tested before the cast: in a 64-bit size_t, -1 would become
    // 18446744073709551615 and look like a huge category.
    if (v < 0) throw_value_error(message);
    out.push_back(static_cast<std::size_t>(v));
  }
  return out;
}

// Views the byte buffer as bool without copying it. The span borrows from the vector, which must
// stay alive and keep its size while the span is in use, and each byte must hold 0 or 1, the
// values a bool can represent.
std::span<const bool> as_bools(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const bool*>(bytes.data()), bytes.size()};
}

// Parses the rule name or raises. PolyInputs and fit_2pl first parse the same text themselves,
// without raising, to decide whether the early size check can run; this later call is what reports
// an unknown name.
oc::marginal::XiRuleKind node_rule(const Args& a) {
  const auto kind = oc::marginal::XiRuleKindParser::parse(a.str("node_rule"));
  if (!kind) throw_value_error("node_rule must be one of ['gh', 'qmc', 'mc']");
  return *kind;
}

// A square float64 matrix in the memory order of its buffer (a column-major array reads as its
// transpose); arrays that are neither C- nor Fortran-contiguous are refused like any other.
std::span<const double> memory_order(const ArrayArg& arr) {
  // Only an array that is Fortran-ordered and not also C-ordered is read straight from its buffer;
  // the rest go through slice. For [[1, 2], [3, 4]] stored by columns the span reads 1, 3, 2, 4,
  // so a caller should need only what a transpose leaves unchanged, such as a symmetric matrix or
  // a diagonal.
  if (arr.size() != 0 && !PyArray_ISCARRAY_RO(arr.obj) && PyArray_ISFARRAY_RO(arr.obj))
    return {static_cast<const double*>(PyArray_DATA(arr.obj)), arr.size()};
  return arr.slice<double>();
}

// Polytomous EM entries: y, then the pattern, then the mask, then the node rule.
struct PolyInputs {
  std::vector<std::size_t> y;
  std::vector<std::uint8_t> pattern;
  // An empty optional means that no mask was passed, which is not the same as a mask of length
  // zero.
  std::optional<std::vector<std::uint8_t>> observed;
  oc::cfa::PolyEmConfig config;

  // Fills the settings first, because check_poly_sizes takes the config, and then converts the
  // arrays. This order decides which error a caller sees when several inputs are wrong: with
  // node_rule 'gh' a wrong array length is reported before a -1 in y, while with an unknown rule
  // the -1 is reported first and the rule only once all the arrays have been converted.
  explicit PolyInputs(const Args& a) {
    config.max_iter = a.usize("max_iter");
    config.tol = a.f64("tol");
    config.q = a.usize("q");
    // The ridge and the Newton limit are fixed for the three polytomous EM models and cannot be
    // set from Python. fit_2pl has its own constants, 0.001 and 25.
    config.ridge = 1e-8;
    config.newton_iter = 10;
    config.xi_points = a.usize("xi_points");
    config.xi_seed = a.u64("xi_seed");
    // With a known node rule the checks that read no data come before the conversions; an unknown
    // rule is reported after them, in the entries' order.
    if (const auto rule = oc::marginal::XiRuleKindParser::parse(a.str("node_rule"))) {
      config.node_rule = *rule;
      // Needs only lengths and settings, so mismatched input is turned away before the arrays are
      // scanned and copied.
      unwrap(oc::cfa::check_poly_sizes(a.array("y").size(), a.opt_array_size("observed"),
                                       a.array("loading_pattern").size(), a.usize("n_persons"), a.usize("n_items"),
                                       a.usize("n_dims"), a.usize("n_cat"), config));
    }
    y = response_codes(a.array("y"), "y categories must be non-negative");
    pattern = pattern_bytes(a.array("loading_pattern"));
    if (const ArrayArg* obs = a.opt_array("observed")) observed = obs->to_bytes();
    // Raises for an unknown rule, so no PolyInputs is ever completed with one. For a known rule it
    // stores the same value again.
    config.node_rule = node_rule(a);
  }
  // Gives the fit a view of the observed bytes, or nullopt when there is no mask. The view points
  // into this object and must not outlive it, which is why each caller keeps its PolyInputs in a
  // local variable until the fit has returned.
  std::optional<std::span<const bool>> mask() const {
    if (!observed) return std::nullopt;
    return as_bools(*observed);
  }
};

// Builds the result shared by the three polytomous EM fits, whose types use the same field names
// apart from the item parameters. Those come in separately with their key: "intercept",
// "threshold" or "step". A field added here shows up in all three results and must exist in all
// three fit types, or the template does not compile.
template <class Fit>
PyObject* poly_dict(const Fit& fit, const char* params_key, const std::vector<double>& params) {
  Dict out;
  out.set("slope", list_f64(fit.slope))
      .set(params_key, list_f64(params))
      .set("theta", list_f64(fit.theta))
      .set("n_dims", py_uint(fit.n_dims))
      .set("n_cat", py_uint(fit.n_cat))
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("termination_reason", py_str(fit.termination_reason))
      .set("final_loglik_change", py_float(fit.final_loglik_change))
      .set("n_parameters", py_uint(fit.n_parameters));
  return out.release();
}

}  // namespace

// Runs the binary model. Unlike in the polytomous entries, y stays float64 and the mask is
// mandatory, so PolyInputs does not fit here. With an unknown node rule a bad pattern entry is
// still reported first, but the rule comes before the conversion of y and observed.
static PyObject* fit_2pl(const Args& a) {
  oc::twopl::TwoPlConfig config;
  config.max_iter = a.usize("max_iter");
  config.tol = a.f64("tol");
  config.q = a.usize("q");
  config.ridge_a = 0.001;
  config.ridge_b = 0.001;
  config.newton_iter = 25;
  config.xi_points = a.usize("xi_points");
  config.xi_seed = a.u64("xi_seed");
  config.estimate_corr = a.boolean("estimate_corr");
  // As in PolyInputs: the checks that read no data first when the node rule is known.
  if (const auto rule = oc::marginal::XiRuleKindParser::parse(a.str("node_rule"))) {
    config.node_rule = *rule;
    unwrap(oc::twopl::check_sizes(a.array("y").size(), a.array("observed").size(), a.array("loading_pattern").size(),
                                  a.usize("n_persons"), a.usize("n_items"), a.usize("n_dims"), config));
  }
  const std::vector<std::uint8_t> pattern = pattern_bytes(a.array("loading_pattern"));
  config.node_rule = node_rule(a);
  const auto y = a.array("y").slice<double>();
  const std::vector<std::uint8_t> observed = a.array("observed").to_bytes();
  // The namespace prefix is needed because this wrapper has the same name as the function it
  // calls. The pattern is passed as bytes and the mask as a bool view; both vectors are locals
  // that live past the call.
  const oc::twopl::TwoPlFit fit = unwrap(oc::twopl::fit_2pl(y, as_bools(observed), pattern, a.usize("n_persons"),
                                                            a.usize("n_items"), a.usize("n_dims"), config));
  Dict out;
  out.set("loading", list_f64(fit.loading))
      .set("intercept", list_f64(fit.intercept))
      .set("theta", list_f64(fit.theta))
      .set("n_dims", py_uint(fit.n_dims))
      .set("corr", list_f64(fit.corr))
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("termination_reason", py_str(fit.termination_reason))
      .set("final_loglik_change", py_float(fit.final_loglik_change))
      .set("n_parameters", py_uint(fit.n_parameters));
  return out.release();
}

// Settles the model first, then fills the config, checks the sizes and only then converts the
// data, so a bad model name hides any error in the arrays. PolyInputs is not used, since this
// estimator takes no node rule and has a config type of its own.
static PyObject* fit_mhrm(const Args& a) {
  const std::string& model_text = a.str("model");
  oc::mhrm::MhrmConfig config;
  // Two spellings are accepted for each model, all lower or all upper case; "Gpcm" ends in the
  // error below. The n_cat argument is read only in the GPCM branch, so with the 2PL a value
  // passed for it has no effect.
  if (model_text == "2pl" || model_text == "2PL") {
    config.model = oc::mhrm::MhrmModel::two_pl();
  } else if (model_text == "gpcm" || model_text == "GPCM") {
    if (a.usize("n_cat") < 2) throw_value_error("n_cat must be >= 2 for the GPCM");
    config.model = oc::mhrm::MhrmModel::gpcm(a.usize("n_cat"));
  } else {
    throw_value_error(oc::format("model must be '2pl' or 'gpcm', got '{}'", model_text));
  }
  config.max_cycles = a.usize("max_cycles");
  config.burn_in = a.usize("burn_in");
  config.mh_steps = a.usize("mh_steps");
  config.proposal_sd = a.f64("proposal_sd");
  config.target_accept = a.f64("target_accept");
  // The settings given as literals here and below are not arguments: a change to one alters the
  // results of fit_mhrm without any sign of it in the Python signature.
  config.burn_in_gain = 1.0;
  config.gain_exponent = 1.0;
  config.window = 30;
  config.tol = a.f64("tol");
  config.ridge = 1e-6;
  config.seed = a.u64("seed");
  config.adapt_proposal = true;
  config.estimate_se = a.boolean("estimate_se");
  config.estimate_corr = a.boolean("estimate_corr");
  // Always runs before the conversions, unlike in the EM entries, because there is no rule name
  // that could turn out to be unknown.
  unwrap(oc::mhrm::check_sizes(a.array("y").size(), a.opt_array_size("observed"), a.array("loading_pattern").size(),
                               a.usize("n_persons"), a.usize("n_items"), a.usize("n_dims"), config));
  const std::vector<std::size_t> y = response_codes(a.array("y"), "y responses must be non-negative");
  const std::vector<std::uint8_t> pattern = pattern_bytes(a.array("loading_pattern"));
  std::optional<std::vector<std::uint8_t>> observed;
  if (const ArrayArg* obs = a.opt_array("observed")) observed = obs->to_bytes();
  std::optional<std::span<const bool>> mask;
  // The span points into observed, which lives until the function returns. Without a mask both
  // optionals stay empty.
  if (observed) mask = as_bools(*observed);
  const oc::mhrm::MhrmFit fit = unwrap(oc::mhrm::fit_mhrm(y, mask, pattern, a.usize("n_persons"), a.usize("n_items"),
                                                          a.usize("n_dims"), config));
  Dict out;
  // Every key is set whichever model, estimate_se and estimate_corr were chosen, so the shape of
  // the dict does not depend on the arguments.
  out.set("loading", list_f64(fit.loading))
      .set("intercept", list_f64(fit.intercept))
      .set("step", list_f64(fit.step))
      .set("n_cat", py_uint(fit.n_cat))
      .set("theta", list_f64(fit.theta))
      .set("n_dims", py_uint(fit.n_dims))
      .set("corr", list_f64(fit.corr))
      .set("se_loading", list_f64(fit.se_loading))
      .set("se_intercept", list_f64(fit.se_intercept))
      .set("se_step", list_f64(fit.se_step))
      .set("acceptance_rate", py_float(fit.acceptance_rate))
      .set("n_cycles", py_uint(fit.n_cycles))
      .set("converged", py_bool(fit.converged))
      .set("termination_reason", py_str(fit.termination_reason))
      .set("final_param_change", py_float(fit.final_param_change))
      .set("n_parameters", py_uint(fit.n_parameters));
  return out.release();
}

// The local PolyInputs does the checking and conversion and owns the arrays through the fit.
// fit_grm and fit_gpcm follow the same steps and differ only in the estimator called and in the
// key and field of the item parameters.
static PyObject* fit_nominal_model(const Args& a) {
  const PolyInputs in(a);
  const oc::nominal::NominalModelFit fit =
      unwrap(oc::nominal::fit_nominal(in.y, in.mask(), in.pattern, a.usize("n_persons"), a.usize("n_items"),
                                      a.usize("n_dims"), a.usize("n_cat"), in.config));
  return poly_dict(fit, "intercept", fit.intercept);
}

static PyObject* fit_grm(const Args& a) {
  const PolyInputs in(a);
  // n_cat is passed on its own, although the size check may have seen it already, because
  // PolyInputs does not store it.
  const oc::grm::GrmFit fit = unwrap(oc::grm::fit_grm(in.y, in.mask(), in.pattern, a.usize("n_persons"),
                                                      a.usize("n_items"), a.usize("n_dims"), a.usize("n_cat"),
                                                      in.config));
  return poly_dict(fit, "threshold", fit.threshold);
}

static PyObject* fit_gpcm(const Args& a) {
  const PolyInputs in(a);
  const oc::gpcm::GpcmFit fit = unwrap(oc::gpcm::fit_gpcm(in.y, in.mask(), in.pattern, a.usize("n_persons"),
                                                          a.usize("n_items"), a.usize("n_dims"), a.usize("n_cat"),
                                                          in.config));
  return poly_dict(fit, "step", fit.step);
}

static PyObject* observed_information(const Args& a) {
  // The values are matched to the members by position, and the six arrays share one type, so two
  // exchanged lines would still compile and spoil the differences. For n = 3 the diagonal arrays
  // run over i = 0, 1, 2 and the off-diagonal ones over the pairs (0,1), (0,2), (1,2); for n = 4
  // there are 6 pairs.
  const oc::inference::HessianSamples samples{
      a.f64("base"),
      a.array("diag_plus").slice<double>(),
      a.array("diag_minus").slice<double>(),
      a.array("off_pp").slice<double>(),
      a.array("off_pm").slice<double>(),
      a.array("off_mp").slice<double>(),
      a.array("off_mm").slice<double>()};
  return list_f64(unwrap(oc::inference::finite_difference_hessian(a.usize("n"), a.f64("step"), samples)));
}

// Reading the Hessian in memory order cannot change the outcome, since a matrix and its transpose
// have the same symmetrised form.
static PyObject* second_order_test(const Args& a) {
  const ArrayArg& h = a.array("hessian");
  // Only shape(0) is passed on as the order, so without this test a 2 x 3 array would be presented
  // as an order-2 matrix with six values.
  if (h.shape(0) != h.shape(1)) throw_value_error("hessian must be a square matrix");
  const oc::inference::SecondOrderTest r =
      unwrap(oc::inference::second_order_test(memory_order(h), h.shape(0), a.f64("tol")));
  Dict out;
  out.set("passed", py_bool(r.passed))
      .set("min_eigenvalue", py_float(r.min_eigenvalue))
      .set("eigenvalues", list_f64(r.eigenvalues));
  return out.release();
}

// For a symmetric Hessian, C and Fortran order lead to the same list. rcond has no default in the
// signature, so the caller has to choose the cut-off for the singular case.
static PyObject* vcov_from_hessian(const Args& a) {
  const ArrayArg& h = a.array("hessian");
  if (h.shape(0) != h.shape(1)) throw_value_error("hessian must be a square matrix");
  return list_f64(unwrap(oc::inference::vcov_from_hessian(memory_order(h), h.shape(0), a.f64("rcond"))));
}

// Only the diagonal matters, and transposing leaves it in place, so either memory order gives the
// same errors. [[0.04, 0.01], [0.01, 0.09]] gives [0.2, 0.3]. Since a variance of zero or less is
// reported as 0, a standard error of 0 is no sign of a precise estimate.
static PyObject* standard_errors_from_vcov(const Args& a) {
  const ArrayArg& v = a.array("vcov");
  if (v.shape(0) != v.shape(1)) throw_value_error("vcov must be a square matrix");
  return list_f64(unwrap(oc::inference::standard_errors_from_vcov(memory_order(v), v.shape(0))));
}

// Each name listed is the key that the function looks up through Args, so a rename has to be made
// in both places. Defaults are written as text, hence the inner quotes around gh. The default
// xi_seed is above the int64 maximum of 9223372036854775807 and needs the u64 type.
OV_FUNCTION("_core", fit_2pl, fit_2pl,
            "Confirmatory multidimensional 2PL by marginal EM (slope-intercept form) with a 0/1 loading\n"
            "pattern; estimate_corr=True also estimates the trait correlation matrix. node_rule is 'gh'\n"
            "(q points per trait), 'qmc' or 'mc' (xi_points nodes). converged is True where the\n"
            "log-likelihood changes by less than tol in an iteration and no gain is left ahead, else False with\n"
            "termination_reason 'max_iter_reached', 'loglik_decreased', 'loading_at_bound (item j)' or\n"
            "'correlation_at_bound (traits k, l)'.",
            {"y", f64_1d}, {"observed", bool_1d}, {"loading_pattern", i64_1d}, {"n_persons", usize},
            {"n_items", usize}, {"n_dims", usize}, {"q", usize, "21"}, {"estimate_corr", boolean, "False"},
            {"max_iter", usize, "500"}, {"tol", f64, "1e-6"}, {"node_rule", str, "\"gh\""},
            {"xi_points", usize, "4000"}, {"xi_seed", u64, "11400714819323198485"});

// observed may be absent but has no default text, and required parameters follow it. The n_cat
// default of 2 means that "gpcm" without an explicit n_cat is fitted with two categories.
OV_FUNCTION("_core", fit_mhrm, fit_mhrm,
            "Confirmatory item factor model ('2pl' or 'gpcm') by Metropolis-Hastings Robbins-Monro, with\n"
            "Louis-information standard errors and optional trait correlations.",
            {"y", i64_1d}, {"observed", bool_1d.opt()}, {"loading_pattern", i64_1d}, {"n_persons", usize},
            {"n_items", usize}, {"n_dims", usize}, {"max_cycles", usize, "2000"}, {"burn_in", usize, "200"},
            {"mh_steps", usize, "5"}, {"proposal_sd", f64, "1.0"}, {"target_accept", f64, "0.30"},
            {"tol", f64, "1e-3"}, {"seed", u64, "11400714819323198485"}, {"estimate_se", boolean, "True"},
            {"estimate_corr", boolean, "False"}, {"model", str, "\"2pl\""}, {"n_cat", usize, "2"});

// The tolerance scales with the log-likelihood: at L = -9999 and tol = 1e-6 a rise of up to 1e-6 *
// 10000 = 0.01 counts as converged, whereas fit_2pl compares the change with tol itself. n_cat has
// no default here, unlike in fit_mhrm.
OV_FUNCTION("_core", fit_nominal_model, fit_nominal_model,
            "Confirmatory multidimensional nominal response model by marginal EM. converged is True where the\n"
            "log-likelihood rises by at most tol (|L| + 1) in an iteration and no gain is left ahead, else False\n"
            "with termination_reason 'max_iter_reached', 'loglik_decreased' or 'slope_at_bound (item j)'.",
            {"y", i64_1d}, {"observed", bool_1d.opt()}, {"loading_pattern", i64_1d}, {"n_persons", usize},
            {"n_items", usize}, {"n_dims", usize}, {"n_cat", usize}, {"q", usize, "21"},
            {"max_iter", usize, "500"}, {"tol", f64, "1e-6"}, {"node_rule", str, "\"gh\""},
            {"xi_points", usize, "4000"}, {"xi_seed", u64, "11400714819323198485"});

OV_FUNCTION("_core", fit_grm, fit_grm,
            "Confirmatory multidimensional graded response model by marginal EM. converged is True where the\n"
            "log-likelihood rises by at most tol (|L| + 1) in an iteration and no gain is left ahead, else False\n"
            "with termination_reason 'max_iter_reached', 'loglik_decreased' or 'slope_at_bound (item j)'.",
            {"y", i64_1d}, {"observed", bool_1d.opt()}, {"loading_pattern", i64_1d}, {"n_persons", usize},
            {"n_items", usize}, {"n_dims", usize}, {"n_cat", usize}, {"q", usize, "21"},
            {"max_iter", usize, "500"}, {"tol", f64, "1e-6"}, {"node_rule", str, "\"gh\""},
            {"xi_points", usize, "4000"}, {"xi_seed", u64, "11400714819323198485"});

OV_FUNCTION("_core", fit_gpcm, fit_gpcm,
            "Confirmatory multidimensional generalized partial credit model by marginal EM. converged is True where the\n"
            "log-likelihood rises by at most tol (|L| + 1) in an iteration and no gain is left ahead, else False\n"
            "with termination_reason 'max_iter_reached', 'loglik_decreased' or 'slope_at_bound (item j)'.",
            {"y", i64_1d}, {"observed", bool_1d.opt()}, {"loading_pattern", i64_1d}, {"n_persons", usize},
            {"n_items", usize}, {"n_dims", usize}, {"n_cat", usize}, {"q", usize, "21"},
            {"max_iter", usize, "500"}, {"tol", f64, "1e-6"}, {"node_rule", str, "\"gh\""},
            {"xi_points", usize, "4000"}, {"xi_seed", u64, "11400714819323198485"});

// step must be the h at which the caller evaluated the objective; the arrays carry nothing that
// would reveal a different one.
OV_FUNCTION("_core", observed_information, observed_information,
            "Finite-difference Hessian (row-major list) from objective values at x, x +- h e_i and\n"
            "x +- h e_i +- h e_j (pairs i < j packed by rows of the strict upper triangle).",
            {"n", usize}, {"step", f64}, {"base", f64}, {"diag_plus", f64_1d}, {"diag_minus", f64_1d},
            {"off_pp", f64_1d}, {"off_pm", f64_1d}, {"off_mp", f64_1d}, {"off_mm", f64_1d});

OV_FUNCTION("_core", second_order_test, second_order_test,
            "Second-order condition: passed when every eigenvalue of the symmetrised Hessian exceeds tol.",
            {"hessian", f64_2d}, {"tol", f64, "1e-8"});

OV_FUNCTION("_core", vcov_from_hessian, vcov_from_hessian,
            "Covariance (row-major list) as the inverse of a Hessian, or its eigen pseudo-inverse with\n"
            "relative cut-off rcond when the Hessian is singular.",
            {"hessian", f64_2d}, {"rcond", f64});

OV_FUNCTION("_core", standard_errors_from_vcov, standard_errors_from_vcov,
            "Standard errors: square roots of the covariance diagonal (0 for non-positive variances).",
            {"vcov", f64_2d});

}  // namespace vozo_ortavel_core
