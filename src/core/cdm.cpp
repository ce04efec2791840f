// Cognitive diagnosis entries of _core: DINA/DINO, saturated and higher-order G-DINA, sequential
// G-DINA for ordered responses, Wald item-level model selection and PVAF Q-matrix validation.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cdm/cdm.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace cdm = ortavel_core::cdm;

namespace {

// int64 0/1 entries as bytes; any other value raises `message`.
std::vector<std::uint8_t> zero_one_bytes(const ArrayArg& arr, const char* message) {
  // An empty array passes and gives an empty vector; checking the length against the item and
  // attribute counts is not done here.
  const auto v = arr.slice<std::int64_t>();
  std::vector<std::uint8_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The test has to come before the narrowing cast. Cast first, 256 would become 0 and 257 would
    // become 1, and both would pass as valid entries.
    if (v[i] != 0 && v[i] != 1) throw_value_error(message);
    out[i] = static_cast<std::uint8_t>(v[i]);
  }
  return out;
}

// Reads max_iter and tol by name, so an entry that calls it must register both. The other settings
// are fixed here and not offered to Python, which means that changing one alters every fit in the
// file.
cdm::CdmConfig config_of(const Args& a) {
  cdm::CdmConfig c;
  c.max_iter = a.usize("max_iter");
  c.tol = a.f64("tol");
  c.eps = 1e-6;
  c.mono_backoff = 1e-3;
  // With slip and guess both at 0.2, a DINA item starts with success probability 0.8 for those who
  // master its attributes and 0.2 for the rest, so the two groups are already apart and in the
  // right order at the first iteration.
  c.init_slip = 0.2;
  c.init_guess = 0.2;
  c.count_floor = 1e-8;
  return c;
}

// "dina"/"DINA" or "dino"/"DINO" exactly; true for DINO.
bool parse_model(const std::string& m) {
  // Mixed case such as "Dina" matches neither line and ends in the error below. There is no return
  // after the throw, so throw_value_error must not come back.
  if (m == "dina" || m == "DINA") return false;
  if (m == "dino" || m == "DINO") return true;
  throw_value_error("model must be 'dina' or 'dino'; got " + m);
}

// Widens the values because list_usize takes a vector of std::size_t; the numbers themselves do
// not change.
PyObject* list_u32(const std::vector<std::uint32_t>& v) {
  const std::vector<std::size_t> w(v.begin(), v.end());
  return list_usize(w);
}

// std::vector<bool> packs its values as bits and has no bool array to point at, so a span cannot
// be made from it directly. The values are unpacked into a plain array first.
PyObject* list_of_bools(const std::vector<bool>& v) {
  // The extra element keeps the allocation non-empty when v is empty. It is never written, and the
  // span below stops at v.size(), so it does not reach the list.
  const std::unique_ptr<bool[]> b(new bool[v.size() + 1]);
  for (std::size_t i = 0; i < v.size(); ++i) b[i] = v[i];
  return list_bool(std::span<const bool>(b.get(), v.size()));
}

// The inputs of the dichotomous and sequential entries, read in the order Q, y, observed.
struct Inputs {
  // Members are initialised in the order declared here, not in the order of the initialiser list.
  // Keeping q first means that a bad Q entry is reported before y and observed are read.
  std::vector<std::uint8_t> q;
  // y and observed are views, so an Inputs object must not outlive the Args it was built from; q
  // is an owned copy because its entries change type.
  std::span<const double> y;
  std::span<const bool> observed;
  // The name and the message are parameters because the Q argument is called q_matrix,
  // provisional_q or step_q depending on the entry, and the error should name the one the caller
  // used.
  Inputs(const Args& a, const char* q_name, const char* message)
      : q(zero_one_bytes(a.array(q_name), message)),
        y(a.array("y").slice<double>()),
        observed(a.array("observed").slice<bool>()) {}
};

}  // namespace

// The model name is checked before the arrays, so a wrong name is reported even when the Q-matrix
// is wrong too. The matrices are flat and row-major: with three items, the first answer of the
// second person is y[3].
static PyObject* fit_cdm(const Args& a) {
  const std::string& model = a.str("model");
  const bool dino = parse_model(model);
  const Inputs in(a, "q_matrix", "q_matrix entries must be 0 or 1");
  const auto fit = unwrap(cdm::fit_cdm(in.y, in.observed, in.q, a.usize("n_persons"), a.usize("n_items"),
                                       a.usize("n_attributes"), dino ? cdm::CdmModel::Dino : cdm::CdmModel::Dina,
                                       config_of(a)));
  Dict out;
  // Returns the spelling the caller used, so "DINO" comes back as "DINO" and not in lower case.
  out.set("model", py_str(model))
      .set("slip", list_f64(fit.slip))
      .set("guess", list_f64(fit.guess))
      .set("profile_prob", list_f64(fit.profile_prob))
      .set("map_profile", list_u32(fit.map_profile))
      .set("attr_prob", list_f64(fit.attr_prob))
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("n_parameters", py_uint(fit.n_parameters));
  return out.release();
}

// Takes no model name, since the saturated model places no DINA or DINO restriction on the items.
// Items have different numbers of groups, so their probabilities are stored end to end: an item
// with one required attribute has 2 values and one with two has 4, and the second block starts at
// offset 2.
static PyObject* fit_gdina(const Args& a) {
  const Inputs in(a, "q_matrix", "q_matrix entries must be 0 or 1");
  const auto fit = unwrap(cdm::fit_gdina(in.y, in.observed, in.q, a.usize("n_persons"), a.usize("n_items"),
                                         a.usize("n_attributes"), config_of(a)));
  Dict out;
  // item_delta restates item_prob as effects on the probability scale. Probabilities 0.2 for no
  // attribute, 0.5 and 0.4 for one and 0.9 for both give an intercept of 0.2, main effects 0.3 and
  // 0.2, and an interaction of 0.9 - 0.2 - 0.3 - 0.2 = 0.2.
  out.set("item_off", list_usize(fit.item_off))
      .set("item_prob", list_f64(fit.item_prob))
      .set("item_delta", list_f64(fit.item_delta))
      .set("k_required", list_u32(fit.k_required))
      .set("profile_prob", list_f64(fit.profile_prob))
      .set("map_profile", list_u32(fit.map_profile))
      .set("attr_prob", list_f64(fit.attr_prob))
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("n_parameters", py_uint(fit.n_parameters));
  return out.release();
}

// alpha is the level of the tests and has no part in the EM settings, so it is passed apart from
// the config. The same max_iter and tol govern the saturated calibration on which the tests rest.
static PyObject* gdina_wald_selection(const Args& a) {
  const Inputs in(a, "q_matrix", "q_matrix entries must be 0 or 1");
  const auto fit = unwrap(cdm::gdina_wald_selection(in.y, in.observed, in.q, a.usize("n_persons"),
                                                    a.usize("n_items"), a.usize("n_attributes"), a.f64("alpha"),
                                                    config_of(a)));
  Dict out;
  // The test results are flat with five values per item in the order given by `models`. The fourth
  // model of item 2 is therefore at 2 * 5 + 3 = 13 in wald_stat, wald_df and p_value.
  out.set("models", list_str(fit.models))
      .set("wald_stat", list_f64(fit.wald_stat))
      .set("wald_df", list_usize(fit.wald_df))
      .set("p_value", list_f64(fit.p_value))
      .set("selected", list_i64(fit.selected))
      .set("alpha", py_float(fit.alpha));
  return out.release();
}

// Follows fit_cdm but passes the model as a bool where that core call takes an enum. The profile
// probabilities are not free here; they come from the attribute slopes and intercepts, so slope 1
// and intercept 0 give a mastery probability of 0.5 at theta = 0.
static PyObject* fit_ho_cdm(const Args& a) {
  const std::string& model = a.str("model");
  const bool dino = parse_model(model);
  const Inputs in(a, "q_matrix", "q_matrix entries must be 0 or 1");
  const auto fit = unwrap(cdm::fit_ho_cdm(in.y, in.observed, in.q, a.usize("n_persons"), a.usize("n_items"),
                                          a.usize("n_attributes"), dino, config_of(a)));
  Dict out;
  out.set("model", py_str(model))
      .set("slip", list_f64(fit.slip))
      .set("guess", list_f64(fit.guess))
      .set("attr_slope", list_f64(fit.attr_slope))
      .set("attr_intercept", list_f64(fit.attr_intercept))
      .set("profile_prob", list_f64(fit.profile_prob))
      .set("theta", list_f64(fit.theta))
      .set("map_profile", list_u32(fit.map_profile))
      .set("attr_prob", list_f64(fit.attr_prob))
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("max_iter", py_uint(fit.max_iter))
      .set("termination_reason", py_str(fit.termination_reason))
      .set("final_loglik_change", py_float(fit.final_loglik_change))
      .set("stopping_tolerance", py_float(fit.stopping_tolerance))
      .set("n_parameters", py_uint(fit.n_parameters));
  return out.release();
}

// The minimum of three attributes is not tested in this wrapper; a smaller number goes on to the
// core as given. The output joins the item blocks of fit_gdina with the attribute parameters of
// fit_ho_cdm, so item_prob has to be cut up with item_off here as well.
static PyObject* fit_ho_gdina(const Args& a) {
  const Inputs in(a, "q_matrix", "q_matrix entries must be 0 or 1");
  const auto fit = unwrap(cdm::fit_ho_gdina(in.y, in.observed, in.q, a.usize("n_persons"), a.usize("n_items"),
                                            a.usize("n_attributes"), config_of(a)));
  Dict out;
  out.set("item_off", list_usize(fit.item_off))
      .set("item_prob", list_f64(fit.item_prob))
      .set("item_delta", list_f64(fit.item_delta))
      .set("k_required", list_u32(fit.k_required))
      .set("attr_slope", list_f64(fit.attr_slope))
      .set("attr_intercept", list_f64(fit.attr_intercept))
      .set("profile_prob", list_f64(fit.profile_prob))
      .set("theta", list_f64(fit.theta))
      .set("map_profile", list_u32(fit.map_profile))
      .set("attr_prob", list_f64(fit.attr_prob))
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("termination_reason", py_str(fit.termination_reason))
      .set("final_loglik_change", py_float(fit.final_loglik_change))
      .set("final_relative_loglik_change", py_float(fit.final_relative_loglik_change))
      .set("stopping_tolerance", py_float(fit.stopping_tolerance))
      .set("n_parameters", py_uint(fit.n_parameters));
  return out.release();
}

// epsilon comes before n_attributes in this core call, while the other entries put their extra
// settings after the counts. The suggestion grows with epsilon: if the best single attribute
// reaches a PVAF of 0.90 and a pair reaches 0.97, then 0.95 picks the pair and 0.85 the single
// attribute.
static PyObject* validate_q_matrix(const Args& a) {
  const Inputs in(a, "provisional_q", "provisional_q entries must be 0 or 1");
  const auto fit = unwrap(cdm::validate_q_matrix(in.y, in.observed, in.q, a.usize("n_persons"), a.usize("n_items"),
                                                 a.f64("epsilon"), a.usize("n_attributes"), config_of(a)));
  // Widened only so that list_usize can take it; the suggestion has the same flat
  // item-by-attribute layout as the matrix passed in.
  const std::vector<std::size_t> q(fit.suggested_q.begin(), fit.suggested_q.end());
  Dict out;
  out.set("suggested_q", list_usize(q))
      .set("suggested_pvaf", list_f64(fit.suggested_pvaf))
      .set("provisional_pvaf", list_f64(fit.provisional_pvaf))
      .set("flagged", list_of_bools(fit.flagged))
      .set("n_attributes", py_uint(fit.n_attributes))
      .set("epsilon", py_float(fit.epsilon))
      .set("calibration_n_iter", py_uint(fit.calibration_n_iter))
      .set("calibration_max_iter", py_uint(fit.calibration_max_iter))
      .set("calibration_termination_reason", py_str(fit.calibration_termination_reason))
      .set("calibration_final_loglik_change", py_float(fit.calibration_final_loglik_change))
      .set("calibration_tol", py_float(fit.calibration_tol));
  return out.release();
}

// The observed answers are categories and not 0/1 scores. Step probabilities multiply up to
// category probabilities: with steps 0.8 and 0.5, category 0 has 0.2, category 1 has 0.8 * 0.5 =
// 0.4 and category 2 has 0.4, which add up to 1.
static PyObject* fit_seq_gdina(const Args& a) {
  const Inputs in(a, "q_matrix", "q_matrix entries must be 0 or 1");
  const auto fit = unwrap(cdm::fit_seq_gdina(in.y, in.observed, in.q, a.usize("n_persons"), a.usize("n_items"),
                                             a.usize("n_attributes"), config_of(a)));
  Dict out;
  // Steps and categories need separate offsets because an item with M steps has M + 1 categories.
  // For M = 2 and group 1, step 2 is at s_off[j] + 1 * 2 + 2 - 1 = s_off[j] + 3, while category 0
  // is at cat_off[j] + 1 * 3 = cat_off[j] + 3.
  out.set("s_off", list_usize(fit.s_off))
      .set("step_prob", list_f64(fit.step_prob))
      .set("cat_off", list_usize(fit.cat_off))
      .set("cat_prob", list_f64(fit.cat_prob))
      .set("max_cat", list_u32(fit.max_cat))
      .set("k_required", list_u32(fit.k_required))
      .set("profile_prob", list_f64(fit.profile_prob))
      .set("map_profile", list_u32(fit.map_profile))
      .set("attr_prob", list_f64(fit.attr_prob))
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("termination_reason", py_str(fit.termination_reason))
      .set("final_loglik_change", py_float(fit.final_loglik_change))
      .set("final_relative_loglik_change", py_float(fit.final_relative_loglik_change))
      .set("stopping_tolerance", py_float(fit.stopping_tolerance))
      .set("n_parameters", py_uint(fit.n_parameters));
  return out.release();
}

// Q rows belong to steps and not to items, so n_steps is needed to assign them. With n_steps of 2
// and 1, step_q has three rows, the first two for item 0 and the last for item 1.
static PyObject* fit_seq_gdina_qr(const Args& a) {
  const Inputs in(a, "step_q", "step_q entries must be 0 or 1");
  // n_steps arrives as a Python sequence rather than an array, hence the different accessor, and
  // is copied into a std::size_t vector that lives through the fit.
  const auto& steps_in = a.seq_usize("n_steps");
  const std::vector<std::size_t> n_steps(steps_in.begin(), steps_in.end());
  const auto fit = unwrap(cdm::fit_seq_gdina_qr(in.y, in.observed, in.q, n_steps, a.usize("n_persons"),
                                                a.usize("n_items"), a.usize("n_attributes"), config_of(a)));
  Dict out;
  // step_off finds the steps of an item, and spo finds the probabilities of a step. Both are
  // needed, as steps of one item may require different numbers of attributes and so have blocks of
  // different length.
  out.set("step_off", list_usize(fit.step_off))
      .set("spo", list_usize(fit.spo))
      .set("step_prob", list_f64(fit.step_prob))
      .set("step_kq", list_u32(fit.step_kq))
      .set("cat_off", list_usize(fit.cat_off))
      .set("cat_prob", list_f64(fit.cat_prob))
      .set("max_cat", list_u32(fit.max_cat))
      .set("union_k", list_u32(fit.union_k))
      .set("profile_prob", list_f64(fit.profile_prob))
      .set("map_profile", list_u32(fit.map_profile))
      .set("attr_prob", list_f64(fit.attr_prob))
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("termination_reason", py_str(fit.termination_reason))
      .set("final_loglik_change", py_float(fit.final_loglik_change))
      .set("final_relative_loglik_change", py_float(fit.final_relative_loglik_change))
      .set("stopping_tolerance", py_float(fit.stopping_tolerance))
      .set("n_parameters", py_uint(fit.n_parameters));
  return out.release();
}

// Shared by the entries that take an item-level Q-matrix under the name q_matrix.
// validate_q_matrix and fit_seq_gdina_qr write their lists out because that argument has another
// name there, so a change to the common parameters has to be repeated in both.
#define OV_CDM_PARAMS {"y", f64_1d}, {"observed", bool_1d}, {"q_matrix", i64_1d}, {"n_persons", usize}, \
    {"n_items", usize}, {"n_attributes", usize}

// The optional settings follow the macro because its parameters have no defaults. The names model,
// max_iter and tol are the ones read by fit_cdm and config_of.
OV_FUNCTION("_core", fit_cdm, fit_cdm,
            "DINA (all required attributes needed) or DINO (any one suffices) by marginal EM over the 2^K\n"
            "attribute profiles. y and observed are row-major n_persons * n_items, q_matrix row-major\n"
            "n_items * n_attributes (0/1). Returns model, slip, guess, profile_prob, map_profile, attr_prob,\n"
            "loglik_trace, n_iter, converged and n_parameters.",
            OV_CDM_PARAMS, {"model", str, "\"dina\""}, {"max_iter", usize, "500"}, {"tol", f64, "1e-6"});

OV_FUNCTION("_core", fit_gdina, fit_gdina,
            "Saturated G-DINA (identity link) by marginal EM: one success probability per item and reduced\n"
            "group of its required attributes. Returns item_off, item_prob, item_delta, k_required,\n"
            "profile_prob, map_profile, attr_prob, loglik_trace, n_iter, converged and n_parameters.",
            OV_CDM_PARAMS, {"max_iter", usize, "500"}, {"tol", f64, "1e-6"});

// epsilon is a share of variance, so values near 1 favour longer q-vectors.
OV_FUNCTION("_core", validate_q_matrix, validate_q_matrix,
            "Q-matrix validation by the proportion of variance accounted for (de la Torre & Chiu, 2016):\n"
            "calibrates the saturated G-DINA model and suggests per item the smallest q-vector whose PVAF\n"
            "reaches epsilon. Returns suggested_q, suggested_pvaf, provisional_pvaf, flagged, n_attributes,\n"
            "epsilon and the calibration_* summary.",
            {"y", f64_1d}, {"observed", bool_1d}, {"provisional_q", i64_1d}, {"n_persons", usize},
            {"n_items", usize}, {"n_attributes", usize}, {"epsilon", f64, "0.95"}, {"max_iter", usize, "500"},
            {"tol", f64, "1e-6"});

// Two thresholds sit side by side: alpha decides whether a reduced model is rejected, while tol
// decides when the EM stops. Raising tol can leave the calibration short of convergence, and it
// does not make the tests more lenient.
OV_FUNCTION("_core", gdina_wald_selection, gdina_wald_selection,
            "Item-level Wald tests of DINA, DINO, A-CDM, LLM and R-RUM against a converged saturated G-DINA\n"
            "calibration. Returns models, wald_stat, wald_df, p_value (item-major, 5 per item), selected\n"
            "(-1 keeps G-DINA) and alpha.",
            OV_CDM_PARAMS, {"alpha", f64, "0.05"}, {"max_iter", usize, "500"}, {"tol", f64, "1e-6"});

OV_FUNCTION("_core", fit_ho_cdm, fit_ho_cdm,
            "Higher-order DINA or DINO: attribute k is mastered with probability logistic(a_k theta + b_k)\n"
            "for a standard normal theta. Returns model, slip, guess, attr_slope, attr_intercept,\n"
            "profile_prob, theta, map_profile, attr_prob, loglik_trace, n_iter, converged, max_iter,\n"
            "termination_reason, final_loglik_change, stopping_tolerance and n_parameters.",
            OV_CDM_PARAMS, {"model", str, "\"dina\""}, {"max_iter", usize, "500"}, {"tol", f64, "1e-6"});

OV_FUNCTION("_core", fit_ho_gdina, fit_ho_gdina,
            "Saturated G-DINA items under the higher-order attribute model (at least 3 attributes).\n"
            "Returns item_off, item_prob, item_delta, k_required, attr_slope, attr_intercept, profile_prob,\n"
            "theta, map_profile, attr_prob, loglik_trace, n_iter, converged, termination_reason,\n"
            "final_loglik_change, final_relative_loglik_change, stopping_tolerance and n_parameters.",
            OV_CDM_PARAMS, {"max_iter", usize, "500"}, {"tol", f64, "1e-6"});

// Sequential G-DINA for ordered categories (Ma & de la Torre, 2016): category x passes steps 1..x
// and fails step x + 1; every step is a saturated G-DINA over the item's Q row (give each item's
// row as the union of the attributes its steps require). y holds categories 0..M_j, row-major
// n_persons * n_items; step_prob[s_off[j] + g*M_j + t - 1] and cat_prob[cat_off[j] + g*(M_j+1) + x]
// are class-major. Returns s_off, step_prob, cat_off, cat_prob, max_cat, k_required, profile_prob,
// map_profile, attr_prob, loglik_trace, n_iter, converged, termination_reason,
// final_loglik_change, final_relative_loglik_change, stopping_tolerance and n_parameters.
OV_FUNCTION("_core", fit_seq_gdina, fit_seq_gdina, "",
            OV_CDM_PARAMS, {"max_iter", usize, "500"}, {"tol", f64, "1e-6"});

// n_steps is registered as seq_usize to match the a.seq_usize call in the wrapper, and it has to
// agree with the data in y as well as with the number of rows in step_q.
OV_FUNCTION("_core", fit_seq_gdina_qr, fit_seq_gdina_qr,
            "Sequential G-DINA with a Q row per item step (Ma & de la Torre, 2016). step_q is row-major\n"
            "sum(n_steps) * n_attributes with step_off = cumsum(n_steps); n_steps[i] must equal item i's\n"
            "largest observed category. step_prob[spo[r] + c] is step-row-major, cat_prob union-class-major;\n"
            "fit_seq_gdina is the case in which every step shares the item's Q row. Returns step_off, spo,\n"
            "step_prob, step_kq, cat_off, cat_prob, max_cat, union_k, profile_prob, map_profile, attr_prob,\n"
            "loglik_trace, n_iter, converged, termination_reason, final_loglik_change,\n"
            "final_relative_loglik_change, stopping_tolerance and n_parameters.",
            {"y", f64_1d}, {"observed", bool_1d}, {"step_q", i64_1d}, {"n_steps", seq_usize},
            {"n_persons", usize}, {"n_items", usize}, {"n_attributes", usize}, {"max_iter", usize, "500"},
            {"tol", f64, "1e-6"});

}  // namespace vozo_ortavel_core
