// Bifactor graded response model entries: fit_bifactor_grm, fit_bifactor_grm_multigroup,
// fit_bifactor_grm_fipc, bifactor_oakes_se, fit_two_tier_grm.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "bifactor/bifactor_grm.hpp"
#include "bifactor/oakes.hpp"
#include "bifactor/two_tier.hpp"
#include "frame/args.hpp"
#include "frame/gil.hpp"
#include "frame/build.hpp"
#include "lib/convert.hpp"
#include "lib/interrupt.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace bg = ortavel_core::bifactor_grm;

namespace {


// An absent mask gives nullopt, which is not the same as a mask of all False. With nullopt
// response_codes rejects every negative code, while an all-False mask lets negative codes through
// as unobserved cells.
std::optional<std::vector<std::uint8_t>> mask_copy(const Args& a, const char* name) {
  const ArrayArg* arr = a.opt_array(name);
  if (!arr) return std::nullopt;
  // The bytes are an owned copy, so the fits that run without the GIL read this vector and not the
  // caller's array.
  return arr->to_bytes();
}

// The returned span borrows the vector inside m, so m has to outlive each use of the mask. The
// entries keep the optional in a named local until the fit returns; a mask stored from a temporary
// would dangle.
bg::Mask as_mask(const std::optional<std::vector<std::uint8_t>>& m) {
  if (!m) return std::nullopt;
  return std::span<const std::uint8_t>(*m);
}

// Codes of y; a negative code counts as an error only in a counted cell (positions beyond a short
// mask are not counted).
std::vector<std::size_t> response_codes(std::span<const std::int64_t> raw,
                                        const std::optional<std::vector<std::uint8_t>>& mask,
                                        const char* message_no_mask, const char* message) {
  // Codes keep their positions, so out always has one entry per cell, observed or not. For example
  // raw {2, -1, 1} with mask {1, 0, 1} gives {2, 0, 1}, while mask {1, 1, 1} throws message at the
  // second cell.
  std::vector<std::size_t> out(raw.size());
  unsigned tick = 0;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    ortavel_core::check_interrupt_every(tick, ortavel_core::interrupt_period(1));
    // The sign is tested before the cast, because a negative int64 turned into size_t would become
    // a huge category index. Zero is a valid category. No upper limit is tested here, since this
    // helper is not given n_cat.
    if (raw[k] >= 0) {
      out[k] = static_cast<std::size_t>(raw[k]);
      continue;
    }
    // Without a mask every cell counts, so the first negative code ends the call. The separate
    // text lets an entry say that the absence of a mask is what made the code an error.
    if (!mask) throw_value_error(message_no_mask);
    // The size test comes first so that a mask shorter than raw is not read past its end. With raw
    // {1, -1} and mask {1}, the second cell is not counted and gets code 0 without an error.
    if (k < mask->size() && (*mask)[k] != 0) throw_value_error(message);
    // The 0 is only a filler that keeps the index valid. It looks the same as a real category 0,
    // so the mask must travel with the codes for the two to be told apart.
    out[k] = 0;
  }
  return out;
}

// Narrows the map to 32 bits, keeping the order and the -1 that marks a general-only item. Only
// the width is tested here, not whether an entry lies below n_specific, as this helper does not
// know that count.
std::vector<std::int32_t> specific_map_i32(const ArrayArg& arr) {
  const auto raw = arr.slice<std::int64_t>();
  std::vector<std::int32_t> out(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) {
    // Tested before the cast, which would otherwise change the value: 2147483647 passes, but
    // 2147483648 would wrap to -2147483648 and read as a negative entry.
    if (raw[k] < std::numeric_limits<std::int32_t>::min() || raw[k] > std::numeric_limits<std::int32_t>::max()) {
      throw_value_error("specific_map entries must fit in i32");
    }
    out[k] = static_cast<std::int32_t>(raw[k]);
  }
  return out;
}

// Each row becomes its own Python list, so rows may differ in length, and no rows give an empty
// list. The GIL must be held, as with all the list building in these entries.
PyObject* list_of_lists_f64(const std::vector<std::vector<double>>& rows) {
  // PyRef owns the outer list while it is being filled. If building a row throws, the half-filled
  // list is dropped with it; the slots not yet set are still null, which list deallocation
  // accepts.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) throw_already_set();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // PyList_SET_ITEM takes over the reference to the new row and does not release an earlier
    // occupant, so it fits only a fresh list whose slots are each set once.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), list_f64(rows[i]));
  }
  // Gives the reference up to the caller, so the destructor of PyRef no longer drops the list.
  return list.release();
}

// The integer twin of list_of_lists_f64, with the same ownership rules; it serves the per-group
// category counts.
PyObject* list_of_lists_usize(const std::vector<std::vector<std::size_t>>& rows) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) throw_already_set();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), list_usize(rows[i]));
  }
  return list.release();
}

// Passed for both message parameters of response_codes by the fit entries, so their wording is the
// same with and without a mask. bifactor_oakes_se uses it only for the case where a mask is
// present.
constexpr const char* kNegativeCodes = "y categories must be non-negative";

// The settings every single-group fit entry passes.
bg::BifactorConfig single_group_config(const Args& a) {
  // Also fills the base part of the multiple-group configuration, so both entries read the same
  // argument names and a change here affects both. The device is not set here: each entry parses
  // it later, once the sizes and the data have been accepted.
  bg::BifactorConfig c;
  c.q_general = a.usize("q_general");
  c.q_specific = a.usize("q_specific");
  c.max_iter = a.usize("max_iter");
  c.tol = a.f64("tol");
  c.n_starts = a.usize("n_starts");
  c.seed = a.u64("seed");
  // These two are not arguments of the entries that use this helper. fit_bifactor_grm_fipc does
  // expose them, with the same values as defaults, and fit_two_tier_grm sets the same pair on its
  // own configuration type, so a change here does not reach those two.
  c.newton_iter = 10;
  c.ridge = 1e-8;
  return c;
}

}  // namespace

static PyObject* fit_bifactor_grm(const Args& a) {
  // Built first because the size check below takes the configuration as well as the counts.
  bg::BifactorConfig c = single_group_config(a);
  const std::size_t n_persons = a.usize("n_persons"), n_items = a.usize("n_items");
  const std::size_t n_specific = a.usize("n_specific"), n_cat = a.usize("n_cat");
  // Runs on array lengths alone, before any element is read or copied, so a call with mismatched
  // sizes fails ahead of the conversions. The optional size keeps a missing mask distinct from an
  // empty one.
  unwrap(bg::check_sizes(a.array("y").size(), a.opt_array_size("observed"), a.array("specific_map").size(), n_persons,
                         n_items, n_specific, n_cat, c));
  const auto y_raw = a.array("y").slice<std::int64_t>();
  const auto observed = mask_copy(a, "observed");
  // y_raw still points into the caller's array; y is the owned, checked copy that the fit reads.
  // The mask has to be copied before this line because it decides which negative codes are errors.
  const auto y = response_codes(y_raw, observed, kNegativeCodes, kNegativeCodes);
  const auto specific_map = specific_map_i32(a.array("specific_map"));
  c.device = unwrap(parse_device(a.str("device")));
  // Declared outside the unlocked block so that the result outlives it, and left empty until
  // emplace builds it there.
  std::optional<ortavel_core::Result<bg::BifactorGrmResult>> out;
  {
    // Other Python threads can run while the fit does. That is why y, the mask and specific_map
    // are owned vectors: nothing passed in below points into a Python array. No Python object may
    // be touched inside this block.
    ReleasedGil unlocked;
    out.emplace(bg::fit_bifactor_grm(y, as_mask(observed), specific_map, n_persons, n_items, n_specific, n_cat, c));
  }
  // Comes after the block has closed, so the GIL is held again. An error in the result becomes a
  // Python exception here, and the dict below is built from Python calls that need the GIL too.
  const auto r = unwrap(std::move(*out));
  Dict d;
  d.set("a_general", list_f64(r.a_general));
  d.set("a_specific", list_f64(r.a_specific));
  d.set("threshold", list_f64(r.thresholds));
  d.set("theta_g_eap", list_f64(r.theta_g_eap));
  d.set("theta_g_sd", list_f64(r.theta_g_sd));
  d.set("category_counts", list_usize(r.category_counts));
  d.set("loglik_trace", list_f64(r.loglik_trace));
  d.set("n_iter", py_uint(r.n_iter));
  d.set("converged", py_bool(r.converged));
  d.set("termination_reason", py_str(r.termination_reason));
  d.set("final_loglik_change", py_float(r.final_loglik_change));
  d.set("best_start", py_uint(r.best_start));
  d.set("n_parameters", py_uint(r.n_parameters));
  return d.release();
}

// The names in the argument table are the keys the entry reads from Args, so a rename must be made
// in both places. As a cost example with the default node counts, 2 general-only items and two
// factors of 3 items each give 21 * (2 + 11 * 6) = 1428 per person. For the stop rule, a
// log-likelihood of -5000 with tol 1e-6 gives a limit of 1e-6 * 5001 = 0.005001 on the gain.
OV_FUNCTION("_core", fit_bifactor_grm, fit_bifactor_grm,
            "Bifactor graded response model (Samejima, 1969) by marginal maximum likelihood: every item loads\n"
            "one general trait and at most one orthogonal specific trait, with strictly decreasing boundary\n"
            "intercepts and standard normal traits. specific_map holds -1 for a general-only item or the\n"
            "item's specific factor 0..n_specific-1 (at least two items per factor). Bock-Aitkin EM with the\n"
            "Gibbons-Hedeker reduced E-step (Gibbons & Hedeker, 1992; Gibbons et al., 2007): per person the\n"
            "cost is q_general * (general-only items + sum over factors of q_specific * block size). n_starts\n"
            "deterministic starts derived from seed; the best final log-likelihood is kept.\n\n"
            "Returns a dict with a_general, a_specific, threshold, theta_g_eap, theta_g_sd, category_counts,\n"
            "loglik_trace, n_iter, converged, termination_reason, final_loglik_change, best_start,\n"
            "n_parameters. A declared category that is never observed raises ValueError. A slope past 10 in\n"
            "magnitude (the likelihood still rising as it grows: too few persons, or an item that sorts them\n"
            "like a step) stops the EM with termination_reason \"slope_runaway\" and converged False, and so\n"
            "does one that ends at 10. The EM stops where an iteration raises the log-likelihood by at most\n"
            "tol (|log-likelihood| + 1) and the stop check takes the point for a maximum (no trial ahead on\n"
            "the EM's steps gains, and a quasi-Newton climb, its gradient from the E-step, runs where the\n"
            "gain still to come could pay for it): converged True, \"tolerance_met\", only there; n_iter\n"
            "counts the points the fit moved to (EM steps and the trial, extrapolation and climb steps taken),\n"
            "at most max_iter, where it ends \"max_iter_reached\" (with the reason it went on, as \"(gain\n"
            "still to come)\"); \"numerical_em_stall\" where the EM cannot move its start and\n"
            "\"loglik_decreased\" where a step lowered the likelihood and no shorter one held (the point\n"
            "before it kept) end converged False too.",
            {"y", i64_1d}, {"observed", bool_1d.opt()}, {"specific_map", i64_1d}, {"n_persons", usize},
            {"n_items", usize}, {"n_specific", usize}, {"n_cat", usize}, {"q_general", usize, "21"},
            {"q_specific", usize, "11"}, {"max_iter", usize, "500"}, {"tol", f64, "1e-6"},
            {"n_starts", usize, "1"}, {"seed", u64, "11400714819323198485"}, {"device", str, "\"cpu\""});

static PyObject* fit_bifactor_grm_multigroup(const Args& a) {
  bg::BifactorMultigroupConfig mc;
  // The shared settings sit in base, and the variance switch beside it belongs to the
  // multiple-group model only. The device later goes into mc.base as well.
  mc.base = single_group_config(a);
  mc.estimate_specific_vars = a.boolean("estimate_specific_vars");
  const std::size_t n_groups = a.usize("n_groups");
  const std::size_t n_persons = a.usize("n_persons"), n_items = a.usize("n_items");
  const std::size_t n_specific = a.usize("n_specific"), n_cat = a.usize("n_cat");
  // Covers the lengths of group_id and anchor in addition to those the single-group entry checks,
  // again before any contents are read.
  unwrap(bg::check_multigroup_sizes(a.array("y").size(), a.opt_array_size("observed"), a.array("group_id").size(),
                                    n_groups, a.array("specific_map").size(), n_persons, n_items, n_specific, n_cat,
                                    a.opt_array_size("anchor"), mc));
  const auto y_raw = a.array("y").slice<std::int64_t>();
  const auto observed = mask_copy(a, "observed");
  const auto y = response_codes(y_raw, observed, kNegativeCodes, kNegativeCodes);
  const auto group_raw = a.array("group_id").slice<std::int64_t>();
  std::vector<std::size_t> group_id(group_raw.size());
  unsigned tick = 0;
  for (std::size_t p = 0; p < group_raw.size(); ++p) {
    ortavel_core::check_interrupt_every(tick);
    // A negative label would wrap to a huge index in the cast below. Only the sign is tested in
    // this loop; the labels go on to the fit together with n_groups. The mask plays no part, so a
    // person with no observed response still needs a non-negative label.
    if (group_raw[p] < 0) throw_value_error("group_id labels must be non-negative");
    group_id[p] = static_cast<std::size_t>(group_raw[p]);
  }
  const auto specific_map = specific_map_i32(a.array("specific_map"));
  // None stays nullopt and means that all items are common. Otherwise a nonzero byte marks a
  // common item: with two groups, flags {True, True, False} tie items 0 and 1 across groups and
  // let item 2 differ.
  const auto anchor = mask_copy(a, "anchor");
  mc.base.device = unwrap(parse_device(a.str("device")));
  std::optional<ortavel_core::Result<bg::BifactorMultigroupResult>> out;
  {
    ReleasedGil unlocked;
    // As in fit_bifactor_grm, everything passed by reference is an owned local, group_id and
    // anchor included, because this runs without the GIL.
    out.emplace(bg::fit_bifactor_grm_multigroup(y, as_mask(observed), group_id, n_groups, specific_map, n_persons,
                                                n_items, n_specific, n_cat, as_mask(anchor), mc));
  }
  const auto r = unwrap(std::move(*out));
  Dict d;
  // Item parameters come back as one row per group, even for common items, so a caller can index
  // by group without looking at anchor. The general mean and SD are flat lists, and the person
  // scores are flat as well.
  d.set("a_general", list_of_lists_f64(r.a_general));
  d.set("a_specific", list_of_lists_f64(r.a_specific));
  d.set("threshold", list_of_lists_f64(r.threshold));
  d.set("general_mean", list_f64(r.general_mean));
  d.set("general_sd", list_f64(r.general_sd));
  d.set("specific_sd", list_of_lists_f64(r.specific_sd));
  d.set("theta_g_eap", list_f64(r.theta_g_eap));
  d.set("theta_g_sd", list_f64(r.theta_g_sd));
  d.set("group_category_counts", list_of_lists_usize(r.group_category_counts));
  d.set("loglik_trace", list_f64(r.loglik_trace));
  d.set("n_iter", py_uint(r.n_iter));
  d.set("converged", py_bool(r.converged));
  d.set("termination_reason", py_str(r.termination_reason));
  d.set("final_loglik_change", py_float(r.final_loglik_change));
  d.set("best_start", py_uint(r.best_start));
  d.set("n_parameters", py_uint(r.n_parameters));
  return d.release();
}

// anchor has a default of None, whereas observed accepts None but has no default in the table.
// Group 0 sets the scale, so the means and SDs of the other groups are read relative to it.
OV_FUNCTION("_core", fit_bifactor_grm_multigroup, fit_bifactor_grm_multigroup,
            "Multiple-group bifactor graded response model. Groups share the item parameters except the items\n"
            "flagged free in anchor (None = all common; otherwise one flag per item, True = common, False =\n"
            "free per group); with two or more groups at least one common item is required to link the scales\n"
            "(Cai, Yang & Hansen, 2011). Group 0 is the reference (standard normal general factor, unit\n"
            "specific variances); each focal group's general mean and variance, and with\n"
            "estimate_specific_vars its specific variances (means fixed at 0), are estimated by marginal\n"
            "maximum likelihood via EM with the Gibbons-Hedeker reduction applied per group (Gibbons et al.,\n"
            "2007; Gibbons & Hedeker, 1992). Factor signs are fixed jointly across groups (a general flip also\n"
            "negates every group mean and the general EAPs).\n\n"
            "Returns a dict with a_general, a_specific, threshold (one row per group), general_mean,\n"
            "general_sd, specific_sd, theta_g_eap, theta_g_sd, group_category_counts, loglik_trace, n_iter,\n"
            "converged, termination_reason, final_loglik_change, best_start, n_parameters. The item M-step\n"
            "uses the fixed Newton settings of the graded estimators (10 iterations, ridge 1e-8, a Hessian\n"
            "conditioning term, not a prior). With one group the result reproduces fit_bifactor_grm exactly.\n"
            "A slope past 10 in magnitude stops the EM as in fit_bifactor_grm (\"slope_runaway\", converged\n"
            "False); a common item's general slope that runs off where one group never chose a category the\n"
            "others did raises ValueError naming the item, the group and the categories, and so does a group\n"
            "with no persons or whose persons have no observed response (\"group 1 has no observed\n"
            "responses ...\"). A focal prior moves to its posterior moments where that does not lower the\n"
            "likelihood, else takes the EM step of the discretised model, so no step lowers it. tol, the stop\n"
            "check, converged, n_iter and termination_reason are as in fit_bifactor_grm (the climb also\n"
            "moving the focal means and SDs).",
            {"y", i64_1d}, {"observed", bool_1d.opt()}, {"group_id", i64_1d}, {"n_groups", usize},
            {"specific_map", i64_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_specific", usize},
            {"n_cat", usize}, {"anchor", bool_1d.opt(), "None"}, {"q_general", usize, "21"},
            {"q_specific", usize, "11"}, {"max_iter", usize, "500"}, {"tol", f64, "1e-6"},
            {"n_starts", usize, "1"}, {"seed", u64, "11400714819323198485"},
            {"estimate_specific_vars", boolean, "False"}, {"device", str, "\"cpu\""});

static PyObject* fit_bifactor_grm_fipc(const Args& a) {
  // Has neither a seed nor a number of starts, which is why the returned dict carries no
  // best_start. Unlike the other fits here, newton_iter and ridge come from the caller.
  bg::FipcConfig c;
  c.q_general = a.usize("q_general");
  c.q_specific = a.usize("q_specific");
  c.max_iter = a.usize("max_iter");
  c.tol = a.f64("tol");
  c.newton_iter = a.usize("newton_iter");
  c.ridge = a.f64("ridge");
  c.estimate_specific_vars = a.boolean("estimate_specific_vars");
  unwrap(bg::check_fipc_sizes(a.array("y").size(), a.opt_array_size("observed"), a.array("specific_map").size(),
                              a.usize("n_persons"), a.usize("n_items"), a.usize("n_specific"), a.usize("n_cat"), c));
  const auto y_raw = a.array("y").slice<std::int64_t>();
  const auto observed = mask_copy(a, "observed");
  const auto y = response_codes(y_raw, observed, kNegativeCodes, kNegativeCodes);
  const auto specific_map = specific_map_i32(a.array("specific_map"));
  // anchor is a required array in this entry, so it is copied straight to bytes with no None case.
  // A set flag here means the item is held at the given values, not that it is shared between
  // estimated groups.
  const auto anchor = a.array("anchor").to_bytes();
  // The three fixed arrays are borrowed, not copied. fixed_threshold is flat and row-major: with
  // n_cat 4 each item has 3 entries, so threshold 1 of item 2 is at 2 * 3 + 1 = 7.
  const auto fa_g = a.array("fixed_a_general").slice<double>();
  const auto fa_s = a.array("fixed_a_specific").slice<double>();
  const auto f_thr = a.array("fixed_threshold").slice<double>();
  // This call keeps the GIL, unlike the two fits above, and the borrowed slices are read under it.
  // Releasing it here would first need owned copies of those slices.
  const auto r = unwrap(bg::fit_bifactor_grm_fipc(y, as_mask(observed), specific_map, a.usize("n_persons"),
                                                  a.usize("n_items"), a.usize("n_specific"), a.usize("n_cat"), anchor,
                                                  fa_g, fa_s, f_thr, c));
  Dict d;
  d.set("a_general", list_f64(r.a_general));
  d.set("a_specific", list_f64(r.a_specific));
  d.set("threshold", list_f64(r.thresholds));
  // Mean and SD are single numbers because just one focal group is estimated, while specific_sd is
  // a flat list. Compare the lists in the multiple-group result.
  d.set("general_mean", py_float(r.general_mean));
  d.set("general_sd", py_float(r.general_sd));
  d.set("specific_sd", list_f64(r.specific_sd));
  d.set("theta_g_eap", list_f64(r.theta_g_eap));
  d.set("theta_g_sd", list_f64(r.theta_g_sd));
  d.set("category_counts", list_usize(r.category_counts));
  d.set("loglik_trace", list_f64(r.loglik_trace));
  d.set("n_iter", py_uint(r.n_iter));
  d.set("converged", py_bool(r.converged));
  d.set("termination_reason", py_str(r.termination_reason));
  d.set("final_loglik_change", py_float(r.final_loglik_change));
  d.set("n_parameters", py_uint(r.n_parameters));
  return d.release();
}

// Anchored items define the scale, which is what lets the focal mean and variance be estimated
// here instead of being fixed at 0 and 1.
OV_FUNCTION("_core", fit_bifactor_grm_fipc, fit_bifactor_grm_fipc,
            "Focal-group fixed-item parameter calibration (FIPC) for the polytomous bifactor graded response\n"
            "model: anchor (length n_items) pins items at fixed_a_general, fixed_a_specific and\n"
            "fixed_threshold (flat n_items * (n_cat-1), row-major) taken from a reference calibration; the\n"
            "remaining items and the focal general mean and variance, plus the focal specific variances when\n"
            "estimate_specific_vars is set, are estimated by marginal maximum likelihood with EM, the prior\n"
            "being updated after every M-step (Kim, 2006, MWU-MEM; Paek & Young, 2005). Returns a dict with\n"
            "a_general, a_specific, threshold, general_mean, general_sd, specific_sd, theta_g_eap,\n"
            "theta_g_sd (both on the focal scale), category_counts, loglik_trace, n_iter, converged,\n"
            "termination_reason, final_loglik_change, n_parameters. A free item's slope past 10 in magnitude\n"
            "stops the EM with termination_reason \"slope_runaway\" and converged False. The focal prior\n"
            "moves as a focal group's of fit_bifactor_grm_multigroup; tol, the stop check, converged, n_iter\n"
            "and termination_reason are as in fit_bifactor_grm (the climb also moving the focal mean and SD).\n\n"
            "References: Kim, S. (2006). A comparative study of IRT fixed parameter calibration methods.\n"
            "Journal of Educational Measurement. Paek, I., & Young, M. J. (2005). Investigation of student\n"
            "growth recovery in a fixed-item linking procedure with a fixed-person prior distribution for\n"
            "mixed-format test data. Applied Measurement in Education. Gibbons, R. D., et al. (2007). Full-\n"
            "information item bifactor analysis of graded response data. Applied Psychological Measurement.",
            {"y", i64_1d}, {"observed", bool_1d.opt()}, {"specific_map", i64_1d}, {"n_persons", usize},
            {"n_items", usize}, {"n_specific", usize}, {"n_cat", usize}, {"anchor", bool_1d},
            {"fixed_a_general", f64_1d}, {"fixed_a_specific", f64_1d}, {"fixed_threshold", f64_1d},
            {"q_general", usize, "21"}, {"q_specific", usize, "11"}, {"max_iter", usize, "500"},
            {"tol", f64, "1e-6"}, {"newton_iter", usize, "10"}, {"ridge", f64, "1e-8"},
            {"estimate_specific_vars", boolean, "False"});

static PyObject* bifactor_oakes_se(const Args& a) {
  // Nothing is fitted in this entry: it evaluates at the parameters it is given, so the
  // configuration holds only the two node counts and the finite-difference step, all three without
  // defaults.
  ortavel_core::bifactor_oakes::BifactorOakesConfig c;
  c.q_general = a.usize("q_general");
  c.q_specific = a.usize("q_specific");
  c.fd_step = a.f64("fd_step");
  unwrap(ortavel_core::bifactor_oakes::check_sizes(a.array("y").size(), a.opt_array_size("observed"),
                                                   a.array("specific_map").size(), a.usize("n_persons"),
                                                   a.usize("n_items"), a.usize("n_specific"), a.usize("n_cat"), c));
  const auto y_raw = a.array("y").slice<std::int64_t>();
  const auto observed = mask_copy(a, "observed");
  // The two texts differ here, so a caller who passed no mask is told that negative codes are
  // refused for that reason. With a mask, a negative code in an unobserved cell is accepted and
  // becomes 0.
  const auto y = response_codes(y_raw, observed, "y categories must be non-negative when observed is None",
                                kNegativeCodes);
  const auto specific_map = specific_map_i32(a.array("specific_map"));
  // The parameter arrays are borrowed from the caller and read by the call below, which runs with
  // the GIL held. The flat threshold array has the same row-major layout as the fits return, so
  // their output can be passed back in.
  const auto a_general = a.array("a_general").slice<double>();
  const auto a_specific = a.array("a_specific").slice<double>();
  const auto threshold = a.array("threshold").slice<double>();
  const auto r = unwrap(ortavel_core::bifactor_oakes::bifactor_oakes_se(
      a_general, a_specific, threshold, y, as_mask(observed), specific_map, a.usize("n_persons"), a.usize("n_items"),
      a.usize("n_specific"), a.usize("n_cat"), c));
  Dict d;
  d.set("labels", list_str(r.labels));
  d.set("information", list_f64(r.information));
  // vcov and se are optional and become None when absent. The conditional evaluates only the
  // chosen branch, so an empty optional is never dereferenced. The information itself is returned
  // either way, with non_pd_reason holding the explanation when there is one.
  d.set("vcov", r.vcov ? list_f64(*r.vcov) : py_none());
  d.set("se", r.se ? list_f64(*r.se) : py_none());
  d.set("positive_definite", py_bool(r.positive_definite));
  d.set("non_pd_reason", r.non_pd_reason ? py_str(*r.non_pd_reason) : py_none());
  return d.release();
}

OV_FUNCTION("_core", bifactor_oakes_se, bifactor_oakes_se,
            "Observed-information standard errors of the bifactor graded response model at the given\n"
            "parameters, by the Oakes (1999, eq. 6) identity over the Gibbons-Hedeker reduced E-step (Gibbons\n"
            "et al., 2007). Each item loads the general factor and at most one specific factor; a_specific\n"
            "must be exactly 0.0 for general-only items and threshold is row-major n_items x (n_cat-1),\n"
            "strictly decreasing per item. q_general, q_specific and fd_step are required (any node count\n"
            ">= 1 is accepted). Returns a dict with labels, information, vcov, se, positive_definite,\n"
            "non_pd_reason; vcov and se are None when the information is not positive definite.\n\n"
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.\n\n"
            "References: Oakes, D. (1999). Direct calculation of the information matrix via the EM\n"
            "algorithm. Journal of the Royal Statistical Society, Series B. Gibbons, R. D., et al. (2007).\n"
            "Full-information item bifactor analysis of graded response data. Applied Psychological\n"
            "Measurement.",
            {"a_general", f64_1d}, {"a_specific", f64_1d}, {"threshold", f64_1d}, {"y", i64_1d},
            {"observed", bool_1d.opt()}, {"specific_map", i64_1d}, {"n_persons", usize}, {"n_items", usize},
            {"n_specific", usize}, {"n_cat", usize}, {"q_general", usize}, {"q_specific", usize},
            {"fd_step", f64});

static PyObject* fit_two_tier_grm(const Args& a) {
  ortavel_core::two_tier_grm::TwoTierConfig c;
  c.q_primary = a.usize("q_primary");
  c.q_specific = a.usize("q_specific");
  c.max_iter = a.usize("max_iter");
  c.tol = a.f64("tol");
  c.n_starts = a.usize("n_starts");
  c.seed = a.u64("seed");
  // The same fixed values as in single_group_config, repeated because this is a different
  // configuration type; neither is an argument of this entry.
  c.newton_iter = 10;
  c.ridge = 1e-8;
  // primary_map and n_primary join the size check here, as the pattern needs one flag for each
  // pair of item and primary factor.
  unwrap(ortavel_core::two_tier_grm::check_sizes(a.array("y").size(), a.opt_array_size("observed"),
                                                 a.array("primary_map").size(), a.array("specific_map").size(),
                                                 a.usize("n_persons"), a.usize("n_items"), a.usize("n_primary"),
                                                 a.usize("n_specific"), a.usize("n_cat"), c));
  const auto y_raw = a.array("y").slice<std::int64_t>();
  const auto observed = mask_copy(a, "observed");
  const auto y = response_codes(y_raw, observed, kNegativeCodes, kNegativeCodes);
  // One byte per flag, row-major over items: with n_primary 2, the flag for item 3 on primary 1 is
  // at 3 * 2 + 1 = 7. Several flags may be set in a row, whereas specific_map holds a single
  // factor per item.
  const auto primary_map = a.array("primary_map").to_bytes();
  const auto specific_map = specific_map_i32(a.array("specific_map"));
  // Runs with the GIL held. The inputs are owned copies all the same, because the codes and maps
  // had to be converted.
  const auto r = unwrap(ortavel_core::two_tier_grm::fit_two_tier_grm(
      y, as_mask(observed), primary_map, specific_map, a.usize("n_persons"), a.usize("n_items"), a.usize("n_primary"),
      a.usize("n_specific"), a.usize("n_cat"), c));
  Dict d;
  // Matrices are returned as flat lists, so the caller needs n_primary to split a_primary,
  // theta_p_eap and theta_p_sd into rows.
  d.set("a_primary", list_f64(r.a_primary));
  d.set("a_specific", list_f64(r.a_specific));
  d.set("threshold", list_f64(r.threshold));
  d.set("phi", list_f64(r.phi));
  d.set("theta_p_eap", list_f64(r.theta_p_eap));
  d.set("theta_p_sd", list_f64(r.theta_p_sd));
  d.set("category_counts", list_usize(r.category_counts));
  d.set("loglik_trace", list_f64(r.loglik_trace));
  d.set("n_iter", py_uint(r.n_iter));
  d.set("converged", py_bool(r.converged));
  d.set("termination_reason", py_str(r.termination_reason));
  d.set("final_loglik_change", py_float(r.final_loglik_change));
  d.set("best_start", py_uint(r.best_start));
  d.set("n_parameters", py_uint(r.n_parameters));
  return d.release();
}

// The primary grid grows as a power of n_primary: the default 15 nodes give 225 points for two
// primaries and 3375 for three. With two primaries, 11 specific nodes and blocks of 4 and 6 items,
// the cost per person is about 225 * 11 * 10 = 24750. The correlation bound tanh(7) is about
// 0.9999983, so a fit that stops there has a nearly singular Phi.
OV_FUNCTION("_core", fit_two_tier_grm, fit_two_tier_grm,
            "Two-tier graded response model (Cai, 2010; Cai, Yang & Hansen, 2011): P(Y >= k | theta) =\n"
            "1 / (1 + exp(-(sum_p a_ip theta_p + a_S theta_S + d_k))) with strictly decreasing d; the n_primary\n"
            "primary factors are MVN(0, Phi) with Phi a correlation matrix, each item loads the primaries of\n"
            "its primary_map row (row-major n_items x n_primary; each primary needs at least two loading items)\n"
            "and at most one orthogonal N(0, 1) specific factor given by specific_map (-1 for specific-free\n"
            "items, otherwise 0..n_specific-1; each specific needs at least two items). Bock-Aitkin EM with\n"
            "dimension reduction over the specific tier, cost O(Q_P^P x sum over blocks of Q_S x block size)\n"
            "per person; q_primary and q_specific are Gauss-Hermite counts; n_starts deterministic starts from\n"
            "seed keep the best log-likelihood.\n\n"
            "Returns a dict with a_primary (n_items x n_primary, 0 outside the pattern), a_specific,\n"
            "threshold, phi, theta_p_eap and theta_p_sd (n_persons x n_primary), category_counts,\n"
            "loglik_trace, n_iter, converged, termination_reason, final_loglik_change, best_start,\n"
            "n_parameters. Unobserved categories raise ValueError; a slope past 10 in magnitude stops the EM\n"
            "with termination_reason \"slope_runaway\" and converged False. The primary grid reweighted to\n"
            "Phi is renormalised, a proper distribution on its nodes, so the log-likelihood is that of the\n"
            "data; a correlation that ends at its bound tanh(7) (the likelihood still rising towards a\n"
            "singular Phi) reports termination_reason \"correlation_at_bound\" and converged False. tol, the\n"
            "stop check (its climb also moving the correlations), converged, n_iter, \"tolerance_met\",\n"
            "\"max_iter_reached\" and \"loglik_decreased\" are as in fit_bifactor_grm.\n\n"
            "References: Cai, L. (2010). A two-tier full-information item factor analysis model with\n"
            "applications. Psychometrika. Cai, L., Yang, J. S., & Hansen, M. (2011). Generalized\n"
            "full-information item bifactor analysis. Psychological Methods.",
            {"y", i64_1d}, {"observed", bool_1d.opt()}, {"primary_map", bool_1d}, {"specific_map", i64_1d},
            {"n_persons", usize}, {"n_items", usize}, {"n_primary", usize}, {"n_specific", usize},
            {"n_cat", usize}, {"q_primary", usize, "15"}, {"q_specific", usize, "11"},
            {"max_iter", usize, "500"}, {"tol", f64, "1e-6"}, {"n_starts", usize, "1"},
            {"seed", u64, "11400714819323198485"});

}  // namespace vozo_ortavel_core
