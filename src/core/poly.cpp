// Unidimensional polytomous IRT: category kernels at one node, graded / partial-credit / nominal EM
// calibration, fixed-item calibration, EAP scoring, information and predictions, adaptive-test
// simulation and likelihood-ratio DIF.
#include <optional>
#include <span>
#include <vector>

#include "frame/args.hpp"
#include "frame/build.hpp"
#include "frame/convert.hpp"
#include "lib/interrupt.hpp"
#include "poly/cat.hpp"
#include "poly/eap.hpp"
#include "poly/em_common.hpp"
#include "poly/fit.hpp"
#include "poly/information.hpp"
#include "poly/multigroup.hpp"
#include "poly/nominal.hpp"
#include "poly_kernels.hpp"
#include "quadrature.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace op = ortavel_core::poly;

namespace {

using MaskView = std::optional<std::span<const bool>>;

// Responses and their optional mask, converted by poly_responses (the mask stays borrowed).
struct PolyData {
  // Category indices converted from the signed input; this vector is owned, unlike the mask beside
  // it.
  std::vector<std::size_t> y;
  // Empty when the caller gave no mask. Otherwise it points into the argument array, so the
  // arguments must outlive this struct.
  MaskView observed;
};

// The mask is viewed twice over the same memory: as bytes for the conversion, which needs it
// together with the responses, and as bools for the fitting routines.
PolyData take_responses(const Args& a, std::size_t n_cat) {
  PolyData d;
  std::optional<std::span<const std::uint8_t>> bytes;
  if (const ArrayArg* obs = a.opt_array("observed")) {
    const auto s = obs->slice<std::uint8_t>();
    bytes = s;
    d.observed = std::span<const bool>(reinterpret_cast<const bool*>(s.data()), s.size());
  }
  d.y = unwrap(poly_responses(a.array("y").slice<std::int64_t>(), bytes, n_cat));
  return d;
}

// Responses and mask hold n_persons * n_items cells: sizes whose own messages the routine gives first.
bool response_sizes_agree(const Args& a) {
  std::size_t cells;
  // The product is computed with an overflow test, because a wrapped value could match by
  // accident: with 64-bit sizes, 2^33 persons times 2^31 items wraps to 0, the length of an empty
  // array.
  if (__builtin_mul_overflow(a.usize("n_persons"), a.usize("n_items"), &cells)) return false;
  // A missing mask counts as agreeing. For 100 persons and 5 items, y of length 500 without a mask
  // gives true, while a mask of length 499 gives false.
  return a.array("y").size() == cells && a.opt_array_size("observed").value_or(cells) == cells;
}

// The caps of the routines that need no response: the EM counts, category and iteration caps (when
// `em`), the node cap of the rule and, when the sizes agree, the table budget of one group (unless
// `tables` is false); checked before the responses are converted.
void check_caps(const Args& a, std::size_t n_cat, bool em, bool tables = true) {
  // Reads max_iter and tol from the arguments, so em may be true just for functions whose argument
  // table has both.
  if (em)
    unwrap(op::detail::check_em_sizes(a.usize("n_persons"), a.usize("n_items"), n_cat, a.usize("max_iter"),
                                      a.f64("tol")));
  // The rule is built here for its validation and node count and then dropped; the routines
  // receive q_theta itself.
  const auto rule = unwrap(ortavel_core::quadrature::require_gh_rule_unidim(a.usize("q_theta"), "q_theta"));
  // Skipped on disagreeing sizes, so that the size error is reported instead of a budget computed
  // from a wrong count.
  if (tables && response_sizes_agree(a))
    unwrap(op::detail::check_table_budget(a.usize("n_items"), n_cat, rule.nodes.size()));
}

// Converts signed ids to sizes and fails with the given message at the first negative one. An
// upper range is not tested here, so values past the last group or item go through unchanged.
std::vector<std::size_t> non_negative(std::span<const std::int64_t> v, const char* message) {
  std::vector<std::size_t> out(v.size());
  unsigned tick = 0;
  for (std::size_t k = 0; k < v.size(); ++k) {
    ortavel_core::check_interrupt_every(tick, ortavel_core::interrupt_period(1));
    // Has to precede the cast, which would map -1 to the largest size value.
    if (v[k] < 0) throw_value_error(message);
    out[k] = static_cast<std::size_t>(v[k]);
  }
  return out;
}

PyObject* nested_list(const std::vector<std::vector<double>>& rows) {
  // A new list starts with null slots. If a row conversion throws halfway, the PyRef frees the
  // list, and Python's list deallocation accepts slots that are still null.
  PyRef list(check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  unsigned tick = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ortavel_core::check_interrupt_every(tick, ortavel_core::interrupt_period(64));
    // SET_ITEM takes over the reference to the new row and does not release a previous one, which
    // is correct here because each slot is filled exactly once.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), list_f64(rows[i]));
  }
  return list.release();
}

}  // namespace

// The result is used without unwrap, as in gpcm_cell_logprobs. The library call takes base last,
// although the Python signature has it first.
static PyObject* grm_cell_logprobs(const Args& a) {
  return list_f64(op::grm_logprobs(a.array("thresholds").slice<double>(), a.f64("base")));
}

static PyObject* gpcm_cell_logprobs(const Args& a) {
  const auto scores = a.array("scores").slice<double>();
  const auto intercepts = a.array("intercepts").slice<double>();
  // The lengths are compared here because the kernel pairs an intercept with each score. Longer
  // intercepts are accepted: 3 scores with 4 intercepts pass, 3 with 2 are refused.
  if (intercepts.size() < scores.size()) throw_value_error("intercepts must hold at least one value per score");
  return list_f64(op::gpcm_logprobs(scores, intercepts, a.f64("base")));
}

// The order is shared by the fitting functions here: parse the choices, check the caps, convert
// the responses, fit, pack the dict. Cheap refusals thus come before the work that grows with the
// number of responses.
static PyObject* fit_poly_unidim(const Args& a) {
  const PolyModel model = unwrap(parse_poly_model(a.str("model")));
  const std::size_t n_cat = a.usize("n_cat");
  check_caps(a, n_cat, true);
  const PolyData d = take_responses(a, n_cat);
  // The mask in d is borrowed from the arguments, which stay alive for the whole call.
  const op::PolyUnidimFit f = unwrap(op::fit_poly_unidim(d.y, d.observed, a.usize("n_persons"), a.usize("n_items"),
                                                         n_cat, model, a.f64("tol"), a.usize("q_theta"),
                                                         a.usize("max_iter")));
  Dict out;
  // The slopes are a flat list with one value per item, while cat_params is a list of rows because
  // an item has several category parameters.
  out.set("slope", list_f64(f.slope))
      .set("cat_params", nested_list(f.cat_params))
      .set("loglik", py_float(f.loglik))
      .set("n_iter", py_uint(f.n_iter))
      .set("converged", py_bool(f.converged))
      .set("termination_reason", py_str(f.termination_reason))
      .set("loglik_trace", list_f64(f.loglik_trace))
      .set("final_delta", py_float(f.final_delta))
      .set("stopping_tolerance", py_float(f.stopping_tolerance))
      .set("excluded_items", list_usize(f.excluded_items));
  return out.release();
}

// Differs from fit_poly_unidim in taking anchored items with known parameters and in returning the
// trait mean and SD, mu and sigma. There is no model argument, as this calibration is for graded
// items.
static PyObject* fit_poly_fipc(const Args& a) {
  const std::size_t n_items = a.usize("n_items");
  const std::size_t n_cat = a.usize("n_cat");
  check_caps(a, n_cat, true);
  const PolyData d = take_responses(a, n_cat);
  // An owned copy of the flags, kept until the fit returns because the anchor span below points
  // into it.
  const auto anchor_bytes = a.array("anchor").to_bytes();
  std::vector<char> anchor_flags(anchor_bytes.begin(), anchor_bytes.end());
  const std::vector<double> anchor_slope = a.array("anchor_slope").to_vector<double>();
  // Read through the strides: any memory layout is accepted.
  const ArrayArg& cp = a.array("anchor_cat_params");
  // The test for zero comes before n_cat - 1, which would otherwise wrap around to a huge number.
  // This check also bounds the indices used by the copy loop below.
  if (cp.shape(0) != n_items || n_cat == 0 || cp.shape(1) != n_cat - 1) {
    throw_value_error("anchor_cat_params must have shape (n_items, n_cat - 1)");
  }
  // One row per item with n_cat - 1 entries: 4 categories give 3 parameters, the number of
  // boundaries between them.
  std::vector<std::vector<double>> rows(n_items, std::vector<double>(n_cat - 1));
  unsigned tick = 0;
  for (std::size_t i = 0; i < n_items; ++i) {
    // The period argument grows with n_cat because one pass copies a whole row, so the interrupt
    // check is scaled to the work per item.
    ortavel_core::check_interrupt_every(tick, ortavel_core::interrupt_period(8 * n_cat));
    // Writing the bound as k + 1 < n_cat avoids a subtraction on an unsigned value. For n_cat = 4
    // it copies k = 0, 1 and 2.
    for (std::size_t k = 0; k + 1 < n_cat; ++k) rows[i][k] = cp.f64_at(i, k);
  }
  const std::span<const bool> anchor(reinterpret_cast<const bool*>(anchor_bytes.data()), anchor_bytes.size());

  // Rows are passed for free items as well as for anchors, so the caller's matrix has to cover
  // every item; the flags tell which rows belong to anchors.
  const op::PolyFipcFit f =
      unwrap(op::fit_poly_fipc(d.y, d.observed, a.usize("n_persons"), n_items, n_cat, anchor, anchor_slope, rows,
                               a.f64("tol"), a.usize("q_theta"), a.usize("max_iter")));
  Dict out;
  out.set("slope", list_f64(f.slope))
      .set("cat_params", nested_list(f.cat_params))
      .set("mu", py_float(f.mu))
      .set("sigma", py_float(f.sigma))
      .set("loglik", py_float(f.loglik))
      .set("n_iter", py_uint(f.n_iter))
      .set("converged", py_bool(f.converged))
      .set("termination_reason", py_str(f.termination_reason))
      .set("loglik_trace", list_f64(f.loglik_trace))
      .set("final_delta", py_float(f.final_delta))
      .set("stopping_tolerance", py_float(f.stopping_tolerance))
      .set("excluded_items", list_usize(f.excluded_items));
  return out.release();
}

static PyObject* fit_nominal(const Args& a) {
  const std::size_t n_cat = a.usize("n_cat");
  check_caps(a, n_cat, true);
  const PolyData d = take_responses(a, n_cat);
  // The numeric settings are in a different order from fit_poly_unidim: here q_theta, tol,
  // max_iter, there tol, q_theta, max_iter. They are matched by position, so copying a call from
  // one to the other would mix them up.
  const op::UnidimNominalFit f = unwrap(op::fit_nominal(d.y, d.observed, a.usize("n_persons"), a.usize("n_items"),
                                                        n_cat, a.usize("q_theta"), a.f64("tol"), a.usize("max_iter")));
  Dict out;
  // Scores and intercepts are both nested lists with one row per item. There is no separate slope,
  // since the category scores carry the discrimination.
  out.set("scores", nested_list(f.scores))
      .set("intercepts", nested_list(f.intercepts))
      .set("loglik", py_float(f.loglik))
      .set("n_iter", py_uint(f.n_iter))
      .set("converged", py_bool(f.converged))
      .set("termination_reason", py_str(f.termination_reason))
      .set("loglik_trace", list_f64(f.loglik_trace))
      .set("final_delta", py_float(f.final_delta))
      .set("stopping_tolerance", py_float(f.stopping_tolerance))
      .set("excluded_items", list_usize(f.excluded_items));
  return out.release();
}

static PyObject* score_poly_eap(const Args& a) {
  const PolyModel model = unwrap(parse_poly_model(a.str("model")));
  const std::size_t n_cat = a.usize("n_cat");
  // Passes false for em because scoring does not iterate and this function has no max_iter or tol
  // argument to read. The node and table caps still apply.
  check_caps(a, n_cat, false);
  const PolyData d = take_responses(a, n_cat);
  // Here cat_params is a flat one-dimensional array, whereas the fitting functions return it as
  // nested rows, so a fitted bank has to be flattened before it is scored.
  const op::PolyEapScores s =
      unwrap(op::score_poly_eap(d.y, d.observed, a.usize("n_persons"), a.usize("n_items"), n_cat,
                                a.array("slope").slice<double>(), a.array("cat_params").slice<double>(), model,
                                a.usize("q_theta")));
  Dict out;
  out.set("theta_eap", list_f64(s.theta_eap)).set("theta_sd", list_f64(s.theta_sd));
  return out.release();
}

// Works from the bank and a theta grid alone, so there are no responses to convert and check_caps
// is not involved. The result is one flat list with theta as the outer index: with 5 items, the
// values for the second theta start at position 5.
static PyObject* poly_information_curves(const Args& a) {
  const PolyModel model = unwrap(parse_poly_model(a.str("model")));
  return list_f64(unwrap(op::poly_information_curves(a.array("theta").slice<double>(), a.array("slope").slice<double>(),
                                                     a.array("cat_params").slice<double>(), a.usize("n_items"),
                                                     a.usize("n_cat"), model)));
}

static PyObject* polytomous_predictions(const Args& a) {
  const PolyModel model = unwrap(parse_poly_model(a.str("model")));
  const op::PolyPredictions p =
      unwrap(op::polytomous_predictions(a.array("theta").slice<double>(), a.array("slope").slice<double>(),
                                        a.array("cat_params").slice<double>(), a.usize("n_items"), a.usize("n_cat"),
                                        model));
  Dict out;
  // Uses array_f64 where the other dicts in this file use list_f64, so callers receive arrays here
  // and not Python lists.
  out.set("probabilities", array_f64(p.probabilities)).set("expected", array_f64(p.expected));
  return out.release();
}

static PyObject* poly_cat_simulate(const Args& a) {
  const PolyModel model = unwrap(parse_poly_model(a.str("model")));
  // The simulated persons are defined by true_theta and answers are drawn from the seed, so no
  // response array is taken. The item limits and the standard-error threshold are passed on
  // without a check at this level.
  const op::PolyCatResult r = unwrap(op::poly_cat_simulate(
      a.array("true_theta").slice<double>(), a.array("slope").slice<double>(), a.array("cat_params").slice<double>(),
      a.usize("n_items"), a.usize("n_cat"), a.f64("se_threshold"), model, a.usize("q_theta"), a.usize("min_items"),
      a.usize("max_items"), a.boolean("adaptive"), a.u64("seed")));
  Dict out;
  out.set("theta_eap", list_f64(r.theta_eap)).set("theta_sd", list_f64(r.theta_sd)).set("n_used", list_usize(r.n_used));
  return out.release();
}

static PyObject* poly_dif(const Args& a) {
  const PolyModel model = unwrap(parse_poly_model(a.str("model")));
  const std::size_t n_cat = a.usize("n_cat");
  // The table check is switched off here because check_caps counts the tables of a single group;
  // the check just below multiplies by the number of groups instead.
  check_caps(a, n_cat, true, false);
  // The tables of every group; sizes and a group count the fit refuses before its budget (fewer than
  // two, more than the persons) are left to the fit.
  const std::size_t n_groups = a.usize("n_groups");
  // The conditions run from cheap to specific, and a false one skips the budget without raising an
  // error. With 500 persons, 3 groups and a group_id of length 500 the budget is checked; with 1
  // group or 501 groups it is not.
  if (n_groups >= 2 && n_groups <= a.usize("n_persons") && response_sizes_agree(a) &&
      a.array("group_id").size() == a.usize("n_persons"))
    unwrap(op::detail::check_table_budget(a.usize("n_items"), n_cat, a.usize("q_theta"), n_groups));
  const PolyData d = take_responses(a, n_cat);
  // Converted after the caps and the responses, so an error in those is reported before a negative
  // group id.
  const std::vector<std::size_t> group_id =
      non_negative(a.array("group_id").slice<std::int64_t>(), "group_id must be non-negative");
  // An omitted argument stays an empty optional, which differs from an empty list: the latter
  // reaches the sweep as a present span of length 0.
  std::optional<std::vector<std::size_t>> studied;
  if (const ArrayArg* s = a.opt_array("studied_items")) {
    studied = non_negative(s->slice<std::int64_t>(), "studied_items must be non-negative");
  }
  std::optional<std::span<const std::size_t>> studied_view;
  // The view points into the vector owned by studied, which must therefore stay unchanged until
  // the sweep is done.
  if (studied) studied_view = std::span<const std::size_t>(*studied);
  // Filled by the sweep through the pointer passed as its last argument, because the returned rows
  // have no place for it.
  std::vector<std::size_t> excluded;
  const std::vector<op::PolyDifRow> rows =
      unwrap(op::poly_dif_sweep(d.y, d.observed, group_id, a.usize("n_groups"), a.usize("n_persons"),
                                a.usize("n_items"), n_cat, model, studied_view, a.usize("q_theta"),
                                a.usize("max_iter"), a.f64("tol"), a.f64("fdr_q"), &excluded));
  // The rows are turned into parallel columns, so index r refers to the same studied item in each
  // list of the result.
  std::vector<std::size_t> item(rows.size()), df(rows.size());
  std::vector<double> lr(rows.size()), p(rows.size()), effect(rows.size());
  // Chars and not vector<bool>, which packs its values into bits and so cannot be viewed as the
  // span of bools that list_bool takes.
  std::vector<char> flagged(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    item[r] = rows[r].item;
    lr[r] = rows[r].lr;
    df[r] = rows[r].df;
    p[r] = rows[r].p_value;
    // Stored as exactly 1 or 0, since these bytes are read back as bools below and other values
    // would not be valid ones.
    flagged[r] = rows[r].flagged_bh ? 1 : 0;
    effect[r] = rows[r].effect_size;
  }
  Dict out;
  out.set("item", list_usize(item))
      .set("lr", list_f64(lr))
      .set("df", list_usize(df))
      .set("p_value", list_f64(p))
      .set("flagged_bh", list_bool(std::span<const bool>(reinterpret_cast<const bool*>(flagged.data()), flagged.size())))
      .set("effect_size", list_f64(effect))
      .set("excluded_items", list_usize(excluded));
  return out.release();
}

// Argument names and order are fixed by this table. Neither entry has a default, so the caller
// gives both.
OV_FUNCTION("_core", grm_cell_logprobs, grm_cell_logprobs,
            "Graded-response category log-probabilities at one node (thresholds in intercept form).",
            {"base", f64}, {"thresholds", f64_1d});
// Scores enter as multiples of base and intercepts are added. With base 1, scores (0, 1) and
// intercepts (0, 0) the log-softmax gives about -1.313 and -0.313.
OV_FUNCTION("_core", gpcm_cell_logprobs, gpcm_cell_logprobs,
            "Log-softmax of base * score_k + intercept_k (partial-credit and nominal categories).",
            {"base", f64}, {"scores", f64_1d}, {"intercepts", f64_1d});
// The iteration cap defaults to 80 here, against 200 in the other fitting functions of this file.
// Because tol is relative, the default 1e-6 at a log-likelihood of -2500 means a gain of at most
// 1e-6 * 2501 = 0.002501.
OV_FUNCTION("_core", fit_poly_unidim, fit_poly_unidim,
            "Marginal EM calibration of graded ('grm') or partial-credit ('gpcm') items for one N(0, 1) trait.\n\n"
            "y and observed are row-major n_persons * n_items arrays; categories are 0..n_cat-1. tol is relative:\n"
            "the fit converges (within 0.01 of its maximum) where one EM step raises the log-likelihood by at most\n"
            "tol * (|L| + 1) and no gain is still to come, n_iter counts EM iterations (an extrapolated point as\n"
            "one, at most max_iter), and termination_reason is 'tolerance', 'max_iter' (with why the fit went on,\n"
            "e.g. 'max_iter (creeping parameter)'), 'slope_at_bound (item j)' (a slope held at 10 in magnitude\n"
            "while the likelihood still rises past it: a supremum, no maximum) or 'non_monotone' / 'non_finite'\n"
            "(a step lowered the likelihood or left the model and no shorter one held: the point before it).\n\n"
            "An item that everyone answers in one category has no finite estimate: it is left out and the rest\n"
            "is fitted without it; it is reported at the supremum, slope NaN and cat_params +inf up to its\n"
            "category and -inf above it (graded) or +inf at it and -inf elsewhere (partial credit), and is\n"
            "listed in excluded_items (ascending, the last key). Refuses (ValueError) an item with no observed\n"
            "response (\"item 2 has no observed responses\") and data whose every item is left out\n"
            "(\"no response is left to fit after leaving out items 0, 1, 2 ...\").\n\n"
            "Returns a dict with slope, cat_params, loglik, n_iter, converged, termination_reason,\n"
            "loglik_trace, final_delta, stopping_tolerance and excluded_items.",
            {"y", i64_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_cat", usize},
            {"observed", bool_1d.opt(), "None"}, {"model", str, "\"grm\""}, {"q_theta", usize, "21"},
            {"max_iter", usize, "80"}, {"tol", f64, "1e-6"});
// The three anchor arrays are required, while the mask may be omitted. The anchor parameters are
// given as a two-dimensional array, which the wrapper checks against n_items and n_cat.
OV_FUNCTION("_core", fit_poly_fipc, fit_poly_fipc,
            "Fixed-item calibration of graded items: anchors keep their parameters, the other items and the\n"
            "focal trait mean and SD are estimated.\n\n"
            "tol is relative: the fit converges (within 0.01 of its maximum) where one EM step raises the\n"
            "log-likelihood by at most tol * (|L| + 1) and no gain is still to come, n_iter counts EM iterations\n"
            "(an extrapolated point as one, at most max_iter), and termination_reason is 'tolerance', 'max_iter'\n"
            "(with why the fit went on), 'slope_at_bound (item j)' (a free slope held at 10 in magnitude while the\n"
            "likelihood still rises past it) or 'non_monotone' / 'non_finite' (the point before a step that no\n"
            "shortening kept in the model or from lowering the likelihood).\n\n"
            "A free item that everyone answers in one category has no finite estimate: it is left out, reported\n"
            "with slope NaN and cat_params +inf up to its category and -inf above it, and listed in\n"
            "excluded_items (ascending, the last key); anchors always count. Refuses (ValueError) a free item\n"
            "with no observed response (\"item 2 has no observed responses\").\n\n"
            "Returns a dict with slope (anchors as given), cat_params, mu, sigma, loglik, n_iter, converged,\n"
            "termination_reason, loglik_trace, final_delta, stopping_tolerance and excluded_items.",
            {"y", i64_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_cat", usize}, {"anchor", bool_1d},
            {"anchor_slope", f64_1d}, {"anchor_cat_params", f64_2d}, {"observed", bool_1d.opt(), "None"},
            {"q_theta", usize, "21"}, {"max_iter", usize, "200"}, {"tol", f64, "1e-6"});
// There is no model argument. The score bound in the docstring depends on the category count: with
// 4 categories it is 10 * 3 = 30 in magnitude.
OV_FUNCTION("_core", fit_nominal, fit_nominal,
            "Marginal EM calibration of the nominal response model for one N(0, 1) trait.\n\n"
            "y and observed are row-major n_persons * n_items arrays; categories are 0..n_cat-1, category 0\n"
            "the baseline (score and intercept 0). tol is relative: the fit converges (within 0.01 of its maximum)\n"
            "where one EM step raises the log-likelihood by at most tol * (|L| + 1) and no gain is still to come,\n"
            "n_iter counts EM iterations (an extrapolated point as one, at most max_iter), and termination_reason\n"
            "is 'tolerance', 'max_iter' (with why the fit went on and the item moving most, e.g. 'max_iter\n"
            "(creeping parameter: item j)'), 'score_at_bound (item j, category k)' (a score held at 10 (n_cat - 1) in\n"
            "magnitude while the likelihood still rises past it: the item runs off to a supremum, as in small\n"
            "samples) or 'non_monotone' / 'non_finite'.\n\n"
            "An item that everyone answers in one category has no finite estimate: it is left out, reported\n"
            "with scores NaN and intercepts +inf at its category and -inf elsewhere, and listed in\n"
            "excluded_items (ascending, the last key). Refuses (ValueError) an item with no observed response\n"
            "(\"item 2 has no observed responses\") and data whose every item is left out\n"
            "(\"no response is left to fit after leaving out items 0, 1, 2 ...\").\n\n"
            "Returns a dict with scores, intercepts, loglik, n_iter, converged, termination_reason,\n"
            "loglik_trace, final_delta, stopping_tolerance and excluded_items.",
            {"y", i64_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_cat", usize},
            {"observed", bool_1d.opt(), "None"}, {"q_theta", usize, "21"}, {"max_iter", usize, "200"},
            {"tol", f64, "1e-6"});
// The model name defaults to "grm", so a bank calibrated as "gpcm" must be scored with the model
// given explicitly; the bank arrays do not say which model they belong to.
OV_FUNCTION("_core", score_poly_eap, score_poly_eap,
            "EAP trait estimates and posterior SDs against a fixed polytomous bank (standard normal prior). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"y", i64_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_cat", usize}, {"slope", f64_1d},
            {"cat_params", f64_1d}, {"observed", bool_1d.opt(), "None"}, {"model", str, "\"grm\""},
            {"q_theta", usize, "21"});
OV_FUNCTION("_core", poly_information_curves, poly_information_curves,
            "Item information of a polytomous bank over a theta grid (theta-major). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.", {"theta", f64_1d},
            {"slope", f64_1d}, {"cat_params", f64_1d}, {"n_items", usize}, {"n_cat", usize},
            {"model", str, "\"grm\""});
// The model is required here, unlike in poly_information_curves, where it defaults to "grm".
OV_FUNCTION("_core", polytomous_predictions, polytomous_predictions,
            "Category probabilities and expected scores of a polytomous bank over a theta grid. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.", {"theta", f64_1d},
            {"slope", f64_1d}, {"cat_params", f64_1d}, {"n_items", usize}, {"n_cat", usize}, {"model", str});
// The defaults let a simulated test run between 5 and 30 items with a standard-error threshold of
// 0.3. The seed defaults to a fixed number, not to a random one.
OV_FUNCTION("_core", poly_cat_simulate, poly_cat_simulate,
            "Adaptive-test simulation with a polytomous bank (maximum information or random item choice, EAP). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"true_theta", f64_1d}, {"slope", f64_1d}, {"cat_params", f64_1d}, {"n_items", usize}, {"n_cat", usize},
            {"model", str, "\"grm\""}, {"q_theta", usize, "21"}, {"se_threshold", f64, "0.3"},
            {"min_items", usize, "5"}, {"max_items", usize, "30"}, {"adaptive", boolean, "True"},
            {"seed", u64, "0"});
// The model defaults to "gpcm" here and to "grm" in the other functions that have a default, so a
// comparison across them should name it. The default tol is 1e-5, ten times that of
// fit_poly_unidim: at a log-likelihood of -2500 it allows a gain of 0.02501.
OV_FUNCTION("_core", poly_dif, poly_dif,
            "Likelihood-ratio DIF for polytomous items across groups (compact vs per-item augmented multigroup fits,\n"
            "Benjamini-Hochberg flags).\n\n"
            "Items answered in one category by everyone, or by nobody (masked in every row), are left out of every\n"
            "fit and listed in `excluded_items` (the last key); their rows hold lr, p_value and effect_size NaN and\n"
            "flagged_bh False, and they are outside the Benjamini-Hochberg family. A studied item answered in one\n"
            "category by every person of a group is at its supremum in that group (that answer at probability 1):\n"
            "its lr is the likelihood ratio at the supremum and its effect_size inf. Each fit converges as\n"
            "fit_poly_unidim does (tol relative; within 0.01 of its maximum); a row whose augmented fit does not\n"
            "converge holds NaN. Refused with ValueError: every item left out (\"no response is left to fit\n"
            "after leaving out items ...\", naming them), a group whose persons have no observed response (\"group 1\n"
            "has no observed responses ...\"), a compact fit that does not reach a finite log-likelihood, and one that\n"
            "does not converge: at max_iter naming the parameter still moving (e.g. a slope running off), or held\n"
            "on a bound while the likelihood still rises past it (\"reason=slope_at_bound (item 4)\", a slope at 10\n"
            "in magnitude; \"reason=sd_at_floor (group 1)\" / \"sd_at_ceiling (group 1)\", a group's SD at 0.1 / 10).",
            {"y", i64_1d}, {"group_id", i64_1d}, {"n_groups", usize}, {"n_persons", usize}, {"n_items", usize},
            {"n_cat", usize}, {"observed", bool_1d.opt(), "None"}, {"model", str, "\"gpcm\""},
            {"studied_items", i64_1d.opt(), "None"}, {"q_theta", usize, "21"}, {"max_iter", usize, "200"},
            {"tol", f64, "1e-5"}, {"fdr_q", f64, "0.05"});

}  // namespace vozo_ortavel_core
