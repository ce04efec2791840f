// Classification consistency and standard-setting entries of _core.
#include "classification/hanson_brennan.hpp"
#include "classification/hofstee.hpp"
#include "classification/irt_classification.hpp"
#include "classification/livingston_lewis.hpp"
#include "classification/selection_utility.hpp"
#include "classification/subkoviak.hpp"
#include "classification/woodruff_sawyer.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace cl = ortavel_core::classification;

namespace {

// Adds the fourteen indexes common to the Livingston-Lewis and Hanson-Brennan results to a dict
// that the caller has begun. The dict is taken by reference and stays with the caller, which
// releases it afterwards. A key changed here changes in livingston_lewis and in both
// Hanson-Brennan entries.
void set_indexes(Dict& d, const cl::DecisionIndexes& x) {
  d.set("p_tp", py_float(x.p_tp)).set("p_fp", py_float(x.p_fp)).set("p_tf", py_float(x.p_tf));
  d.set("p_ff", py_float(x.p_ff)).set("accuracy", py_float(x.accuracy));
  d.set("sensitivity", py_float(x.sensitivity)).set("specificity", py_float(x.specificity));
  d.set("p_ii", py_float(x.p_ii)).set("p_ij", py_float(x.p_ij)).set("p_ji", py_float(x.p_ji));
  d.set("p_jj", py_float(x.p_jj)).set("consistency", py_float(x.consistency));
  d.set("chance_consistency", py_float(x.chance_consistency)).set("kappa", py_float(x.kappa));
}

}  // namespace

// min_score and max_score are the caller's bounds of the observed scale, while lower and upper in
// the result come from the computation. The four numbers after the scores are all doubles passed
// by position, so exchanging two of them would still compile.
static PyObject* livingston_lewis(const Args& a) {
  const auto r = unwrap(cl::livingston_lewis(a.array("scores").slice<double>(), a.f64("reliability"),
                                             a.f64("min_score"), a.f64("max_score"), a.f64("cut")));
  Dict d;
  // The effective test length is reported twice, as the real value and as the rounded integer.
  d.set("effective_test_length", py_float(r.effective_test_length)).set("etl_rounded", py_uint(r.etl_rounded));
  d.set("lower", py_float(r.lower)).set("upper", py_float(r.upper));
  d.set("alpha", py_float(r.alpha)).set("beta", py_float(r.beta));
  d.set("used_two_parameter", py_bool(r.used_two_parameter));
  set_indexes(d, r.indexes);
  return d.release();
}

// Shared by the entry that starts from scores and the one that starts from parameters, so both
// return the same keys. It differs from the Livingston-Lewis dict in giving lords_k and the
// true-score moments instead of an effective test length.
static PyObject* hanson_brennan_result_to_dict(const cl::HansonBrennanResult& r) {
  Dict d;
  d.set("lords_k", py_float(r.lords_k)).set("true_score_moments", list_f64(r.true_score_moments));
  d.set("lower", py_float(r.lower)).set("upper", py_float(r.upper));
  d.set("alpha", py_float(r.alpha)).set("beta", py_float(r.beta));
  d.set("used_two_parameter", py_bool(r.used_two_parameter));
  set_indexes(d, r.indexes);
  return d.release();
}

// The Python signature puts reliability before cut and two_parameter, but the C++ call takes it
// last. Looking the arguments up by name keeps the two orders independent, so either can change
// without the other.
static PyObject* hanson_brennan(const Args& a) {
  return hanson_brennan_result_to_dict(unwrap(cl::hanson_brennan(a.array("scores").slice<double>(), a.usize("n_items"),
                                                                 a.usize("cut"), a.boolean("two_parameter"),
                                                                 a.f64("reliability"))));
}

// Takes no scores: Lord's k and the four beta parameters come from the caller, for instance from
// the lords_k, lower, upper, alpha and beta keys of an earlier hanson_brennan result.
static PyObject* hanson_brennan_from_params(const Args& a) {
  return hanson_brennan_result_to_dict(unwrap(cl::hanson_brennan_from_params(
      a.usize("n_items"), a.usize("cut"), a.f64("lords_k"), a.f64("lower"), a.f64("upper"), a.f64("alpha"),
      a.f64("beta"))));
}

// cut is an unsigned integer here, as number-correct scores are whole, whereas livingston_lewis
// takes a float cut.
OV_FUNCTION("_core", hanson_brennan, hanson_brennan,
            "Hanson-Brennan decision accuracy and consistency (beta compound binomial, Lord's k estimated)\n"
            "of number-correct scores at a cut (pass = score >= cut). Returns a dict.",
            {"scores", f64_1d}, {"n_items", usize}, {"reliability", f64}, {"cut", usize}, {"two_parameter", boolean});
OV_FUNCTION("_core", hanson_brennan_from_params, hanson_brennan_from_params,
            "Hanson-Brennan decision indexes from Lord's k and a four-parameter beta true-score distribution.\n"
            "Returns a dict.",
            {"n_items", usize}, {"lords_k", f64}, {"lower", f64}, {"upper", f64}, {"alpha", f64}, {"beta", f64},
            {"cut", usize});

// Shared by the Lee and Rudner entries, so the keys are the same whichever method was used. The
// simultaneous values over all cuts are single floats; the per-cut and conditional ones are lists.
static PyObject* classification_result_to_dict(const cl::ClassificationIndices& r) {
  Dict d;
  d.set("per_cut_accuracy", list_f64(r.per_cut_accuracy)).set("per_cut_consistency", list_f64(r.per_cut_consistency));
  d.set("simultaneous_accuracy", py_float(r.simultaneous_accuracy));
  d.set("simultaneous_consistency", py_float(r.simultaneous_consistency));
  d.set("conditional_accuracy", list_f64(r.conditional_accuracy));
  d.set("conditional_consistency", list_f64(r.conditional_consistency));
  d.set("conditional_simultaneous_accuracy", list_f64(r.conditional_simultaneous_accuracy));
  d.set("conditional_simultaneous_consistency", list_f64(r.conditional_simultaneous_consistency));
  return d.release();
}

// probs is a flat array, so n_points and n_items are needed to give it its shape. With 3 points
// and 2 items it has 6 values, and the probability for point 1, item 0 (counting from zero) is at
// index 1 * 2 + 0 = 2. Passing the array by items instead would keep the length and mix up the
// points.
static PyObject* lee_classification(const Args& a) {
  return classification_result_to_dict(unwrap(cl::lee_classification(
      a.array("probs").slice<double>(), a.usize("n_points"), a.usize("n_items"), a.array("weights").slice<double>(),
      a.seq_f64("cutscores"))));
}

// theta, sem and weights are parallel arrays, with one position per ability estimate, so they have
// to be sorted or filtered together.
static PyObject* rudner_classification(const Args& a) {
  return classification_result_to_dict(unwrap(cl::rudner_classification(
      a.array("theta").slice<double>(), a.array("sem").slice<double>(), a.array("weights").slice<double>(),
      a.seq_f64("cutscores"))));
}

// The cuts are on the raw-score scale here and on the ability scale in rudner_classification, so
// the same cutscores cannot be handed to both. They come in as a sequence of floats, while the
// other inputs with many values are float64 arrays.
OV_FUNCTION("_core", lee_classification, lee_classification,
            "Lee's IRT classification accuracy and consistency from per-point item probabilities (row-major\n"
            "n_points x n_items), point weights and raw-score cuts. Returns a dict.",
            {"probs", f64_1d}, {"n_points", usize}, {"n_items", usize}, {"weights", f64_1d}, {"cutscores", seq_f64});
OV_FUNCTION("_core", rudner_classification, rudner_classification,
            "Rudner's classification accuracy and consistency from ability estimates, their standard errors,\n"
            "weights and ability-scale cuts. Returns a dict.",
            {"theta", f64_1d}, {"sem", f64_1d}, {"weights", f64_1d}, {"cutscores", seq_f64});

// Passes the two cut bounds and then the two failure-rate bounds, the order in which the signature
// lists them.
static PyObject* py_hofstee(const Args& a) {
  const auto r = unwrap(ortavel_core::standard_setting::hofstee(a.array("scores").slice<double>(), a.f64("min_cut"),
                                                               a.f64("max_cut"), a.f64("min_fail"), a.f64("max_fail")));
  Dict d;
  // The dict is returned even when failed is True, so a caller should look at that flag before
  // using cut_score and fail_rate.
  d.set("cut_score", py_float(r.cut_score)).set("fail_rate", py_float(r.fail_rate)).set("failed", py_bool(r.failed));
  // Built with array_f64, whereas the Lee, Rudner and Hanson-Brennan results use list_f64;
  // switching helpers would change the type that Python callers receive.
  d.set("cum_freq_percent", array_f64(r.cum_freq_percent));
  return d.release();
}

OV_FUNCTION("_core", py_hofstee, py_hofstee,
            "Hofstee compromise cut score of percent scores within the judges' box of acceptable cuts and\n"
            "failure rates. Returns a dict.",
            {"scores", f64_1d}, {"min_cut", f64}, {"max_cut", f64}, {"min_fail", f64}, {"max_fail", f64});

// alpha is the one optional number: None is passed on as an absent value, and KR-21 then takes its
// place. The dict reports the alpha of the result in either case, so a caller who passed None can
// see which reliability was used.
static PyObject* subkoviak_agreement(const Args& a) {
  const auto r = unwrap(cl::subkoviak_agreement(a.array("scores").slice<double>(), a.usize("n_items"),
                                                a.array("cuts").slice<double>(), a.opt_f64("alpha")));
  Dict d;
  d.set("alpha", py_float(r.alpha)).set("p_hat", array_f64(r.p_hat)).set("per_person", array_f64(r.per_person));
  d.set("agreement", py_float(r.agreement)).set("chance_agreement", py_float(r.chance_agreement));
  d.set("kappa", py_float(r.kappa));
  return d.release();
}

// Takes several test lengths in one call and returns k2 as an array, next to the single mean,
// variance and msd of the scores, which do not depend on the projection.
static PyObject* livingston_k2(const Args& a) {
  const auto r = unwrap(cl::livingston_k2(a.array("scores").slice<double>(), a.f64("cut"), a.f64("reliability"),
                                          a.array("n_lengths").slice<double>()));
  Dict d;
  d.set("mean", py_float(r.mean)).set("var", py_float(r.var)).set("msd", py_float(r.msd));
  d.set("k2", array_f64(r.k2));
  return d.release();
}

// cuts is a float64 array although the cuts are meant to be whole numbers, so an integer array has
// to be converted by the caller unless the argument layer does it.
OV_FUNCTION("_core", subkoviak_agreement, subkoviak_agreement,
            "Subkoviak's single-administration agreement coefficient, chance agreement and kappa of summed\n"
            "scores at integer cuts (reliability alpha, or KR-21 when None). Returns a dict.",
            {"scores", f64_1d}, {"n_items", usize}, {"cuts", f64_1d}, {"alpha", f64.opt(), "None"});
OV_FUNCTION("_core", livingston_k2, livingston_k2,
            "Livingston's criterion-referenced reliability K2 at a cut, projected to other test lengths by\n"
            "Spearman-Brown. Returns a dict.",
            {"scores", f64_1d}, {"cut", f64}, {"reliability", f64}, {"n_lengths", f64_1d});

// Common to the count-based and the normal-model entry, so results from the two can be compared
// key by key. There is a pi01 key but no pi10.
static PyObject* ws_result_to_dict(const cl::WsResult& r) {
  Dict d;
  d.set("pass_rate", py_float(r.pass_rate)).set("phi_half", py_float(r.phi_half));
  d.set("theta_half", py_float(r.theta_half)).set("phi", py_float(r.phi)).set("theta", py_float(r.theta));
  d.set("pi00", py_float(r.pi00)).set("pi01", py_float(r.pi01)).set("pi11", py_float(r.pi11));
  return d.release();
}

// Returns a bare float, unlike the other entries here, which return dicts. x and y are paired by
// position, and each has a cut of its own, so the two scores may be on different scales.
static PyObject* livingston_correlation(const Args& a) {
  return py_float(unwrap(cl::livingston_correlation(a.array("x").slice<double>(), a.array("y").slice<double>(),
                                                    a.f64("cut_x"), a.f64("cut_y"))));
}

// Works from four counts alone, which are told apart only by position: in [8, 5, 3, 24] the 8 and
// the 24 are the people classified alike by both halves, and the 5 and the 3 are those the halves
// disagree on.
static PyObject* woodruff_sawyer_sb(const Args& a) {
  return ws_result_to_dict(unwrap(cl::woodruff_sawyer_sb(a.array("counts").slice<double>())));
}

// Needs no score data, only summary values. r_half is the correlation between the two halves, not
// the reliability of the full test.
static PyObject* woodruff_sawyer_normal(const Args& a) {
  return ws_result_to_dict(
      unwrap(cl::woodruff_sawyer_normal(a.f64("mean"), a.f64("sd"), a.f64("cut"), a.f64("r_half"))));
}

OV_FUNCTION("_core", livingston_correlation, livingston_correlation,
            "Livingston's criterion-referenced correlation of paired scores about their cut scores.",
            {"x", f64_1d}, {"y", f64_1d}, {"cut_x", f64}, {"cut_y", f64});
OV_FUNCTION("_core", woodruff_sawyer_sb, woodruff_sawyer_sb,
            "Woodruff-Sawyer full-test pass/fail consistency from half-test counts [n00, n01, n10, n11].\n"
            "Returns a dict.",
            {"counts", f64_1d});
OV_FUNCTION("_core", woodruff_sawyer_normal, woodruff_sawyer_normal,
            "Woodruff-Sawyer pass/fail consistency under a bivariate normal model from the score mean, sd,\n"
            "cut and half-test correlation. Returns a dict.",
            {"mean", f64}, {"sd", f64}, {"cut", f64}, {"r_half", f64});

// The result repeats the base rate under the key base_rate, while the argument is called br.
static PyObject* taylor_russell(const Args& a) {
  const auto r = unwrap(ortavel_core::utility::taylor_russell(a.f64("rxy"), a.f64("sr"), a.f64("br")));
  Dict d;
  d.set("success_ratio", py_float(r.success_ratio)).set("base_rate", py_float(r.base_rate));
  d.set("q_joint", py_float(r.q_joint));
  return d.release();
}

// n is read as a float although it counts people, which keeps all six arguments of one type; the
// order in the call is therefore the only thing that tells them apart.
static PyObject* selection_utility(const Args& a) {
  const auto r = unwrap(ortavel_core::utility::selection_utility(a.f64("n"), a.f64("sdy"), a.f64("rxy"), a.f64("sr"),
                                                                 a.f64("cost_total"), a.f64("period")));
  Dict d;
  d.set("xc", py_float(r.xc)).set("ux", py_float(r.ux)).set("pux", py_float(r.pux));
  d.set("utility_gain", py_float(r.utility_gain));
  return d.release();
}

OV_FUNCTION("_core", taylor_russell, taylor_russell,
            "Taylor-Russell success ratio of selection with validity rxy, selection ratio sr and base rate br.\n"
            "Returns a dict.",
            {"rxy", f64}, {"sr", f64}, {"br", f64});
OV_FUNCTION("_core", selection_utility, selection_utility,
            "Brogden-Cronbach-Gleser utility gain of selecting n people at selection ratio sr. Returns a dict.",
            {"n", f64}, {"sdy", f64}, {"rxy", f64}, {"sr", f64}, {"cost_total", f64}, {"period", f64});

// Scores and cut are floats on the caller's own scale, so the bounds have to be given;
// hanson_brennan takes the number of items instead.
OV_FUNCTION("_core", livingston_lewis, livingston_lewis,
            "Livingston-Lewis decision accuracy and consistency of a pass/fail cut (pass = score >= cut)\n"
            "from observed scores on [min_score, max_score] and their reliability. Returns a dict.",
            {"scores", f64_1d}, {"reliability", f64}, {"min_score", f64}, {"max_score", f64}, {"cut", f64});

}  // namespace vozo_ortavel_core
