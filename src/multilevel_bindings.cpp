// Entries of _multilevel_core: weighted contextual effects, longitudinal state fits, the hierarchical
// continuous-time AR(1) Rasch model and its simulator, and crossed person effects.
#include <cmath>
#include <exception>
#include <optional>

#include "format.hpp"
#include "frame/args.hpp"
#include "frame/gil.hpp"
#include "frame/build.hpp"
#include "lib/interrupt.hpp"
#include "lib/options.hpp"
#include "multilevel/longitudinal.hpp"
#include "multilevel/longitudinal_irt.hpp"
#include "multilevel/multilevel.hpp"

namespace vozo_ortavel_core::multilevel_bindings {

using namespace frame;
using namespace frame::types;
namespace oc = ortavel_core;
namespace ml = ortavel_core::multilevel;

namespace {

// Compressed rows need one more offset than there are rows, so this cap admits 100000 rows.
// Offsets 0, 2, 3 describe two rows, holding edges 0 to 1 and edge 2.
constexpr std::size_t kMaxRowOffsets = 100001;
constexpr std::size_t kMaxEntries = 100000;

// Converts element by element into a vector the call owns, which also separates the indices from
// the caller's array.
std::vector<std::size_t> to_sizes(std::span<const std::uint64_t> s) {
  return std::vector<std::size_t>(s.begin(), s.end());
}

// The limit itself is allowed: with kMaxEntries, 100000 elements pass and 100001 raise ValueError.
void check_length(std::size_t n, std::size_t limit, const char* what) {
  if (n > limit) throw_value_error(oc::format("{} exceeds maximum supported length of {}", what, limit));
}


}  // namespace

static PyObject* py_weighted_contextual_effect(const Args& a) {
  const auto ro = a.array("row_offsets").slice<std::uint64_t>();
  const auto ci = a.array("context_indices").slice<std::uint64_t>();
  // Both caps are checked before to_sizes, so an oversized input is rejected without allocating
  // its copies.
  check_length(ro.size(), kMaxRowOffsets, "row_offsets");
  check_length(ci.size(), kMaxEntries, "context_indices");
  const auto row_offsets = to_sizes(ro);
  const auto context_indices = to_sizes(ci);
  const auto weights = a.array("weights").slice<double>();
  const auto effects = a.array("effects").slice<double>();
  // The lock stays held during this computation: weights and effects are passed on without a copy
  // made here, so another Python thread must not get the chance to change them.
  const auto out = unwrap(
      ml::weighted_contextual_effect(row_offsets, context_indices, weights, effects, a.usize("worker_count")));
  return array_f64(out);
}

static PyObject* py_fit_longitudinal_state(const Args& a) {
  const auto ro = a.array("row_offsets").slice<std::uint64_t>();
  check_length(ro.size(), kMaxRowOffsets, "row_offsets");
  const auto sq = a.array("sequence_indices").slice<std::uint64_t>();
  check_length(sq.size(), kMaxEntries, "sequence_indices");
  const auto tm = a.array("time_offsets_milliseconds").slice<std::int64_t>();
  check_length(tm.size(), kMaxEntries, "time_offsets_milliseconds");
  const auto vl = a.array("values").slice<double>();
  check_length(vl.size(), kMaxEntries, "values");
  // From here on the inputs are copied into vectors owned by the call. The fit runs without the
  // lock, when other Python threads may write to the original arrays.
  const auto row_offsets = to_sizes(ro);
  const auto sequence_indices = to_sizes(sq);
  const std::vector<std::int64_t> times(tm.begin(), tm.end());
  const std::vector<double> values(vl.begin(), vl.end());
  // The kind is not interpreted here. The fit receives the text as given, and a failure it returns
  // becomes a ValueError in unwrap.
  const std::string state_kind = a.str("state_kind");
  // An empty optional is handed on as it is, so the fit can tell an absent coefficient from 0.0.
  const std::optional<double> coefficient = a.opt_f64("ar_coefficient");
  const std::size_t worker_count = a.usize("worker_count");
  // The lambda must not touch Python objects. Capturing by reference is fine because it runs on
  // this thread and finishes before the locals go away; the guard takes the lock back even if the
  // fit throws.
  auto result = without_gil([&] {
    return oc::longitudinal::fit_longitudinal_state(row_offsets, sequence_indices, times, values, state_kind,
                                                    coefficient, worker_count);
  });
  // Unwrapped only after the lock is held again, since everything below creates Python objects.
  const auto fit = unwrap(std::move(result));
  Dict out;
  // The chain is evaluated left to right, so the keys keep this order. Each value is owned by the
  // dict before the next one is built, and a failure midway releases them all through out.
  out.set("state", array_f64(fit.state))
      .set("intercepts", array_f64(fit.intercepts))
      .set("slopes", array_f64(fit.slopes))
      .set("ar_coefficient", py_float(fit.ar_coefficient))
      .set("rmse", py_float(fit.rmse))
      .set("observed_count", py_uint(fit.observed_count))
      .set("transition_count", py_uint(fit.transition_count))
      .set("engine", py_str(oc::longitudinal::kEngineLabel));
  // Hands the only reference to the caller; without release() the destructor of out would drop the
  // dict.
  return out.release();
}

static PyObject* py_fit_hierarchical_ctar_rasch(const Args& a) {
  const ArrayArg& resp = a.array("responses");
  const std::size_t n_occ = resp.shape(0), n_items = resp.shape(1);
  // Each axis is capped before the matrix is copied. At both limits the copy holds 100000 * 4096 =
  // 409600000 doubles, about 3.3 GB.
  check_length(n_occ, kMaxEntries, "responses occasion axis");
  check_length(n_items, 4096, "responses item axis");
  const auto ro = a.array("row_offsets").slice<std::uint64_t>();
  check_length(ro.size(), kMaxRowOffsets, "row_offsets");
  const auto tm = a.array("time_offsets_milliseconds").slice<std::int64_t>();
  // Written out instead of calling check_length because the message is worded differently; the
  // limit is the same.
  if (tm.size() > kMaxEntries)
    throw_value_error(oc::format("time offsets exceed maximum supported length of {}", kMaxEntries));
  // Accepts aligned, native-order data that is contiguous in either C or Fortran order, read-only
  // included. A matrix of several rows sliced with a column step, such as x[:, ::2], is refused
  // with TypeError. Empty arrays skip the test, as they have no elements to read.
  if (resp.size() != 0 && !PyArray_ISCARRAY_RO(resp.obj) && !PyArray_ISFARRAY_RO(resp.obj))
    throw_type_error("The given array is not contiguous or is misaligned.");
  // The copy is always occasion by occasion, whatever the memory order of the input, because
  // elements are read by (k, i). With 3 items, occasion 2 and item 1 land at 2 * 3 + 1 = 7. NaN
  // entries are copied unchanged, as they mark missing responses.
  std::vector<double> responses(n_occ * n_items);
  unsigned tick = 0;
  for (std::size_t k = 0; k < n_occ; ++k) {
    // Polled once per row rather than per element, with a period derived from the row width. tick
    // lives outside the loop so that the count carries over between rows.
    oc::check_interrupt_every(tick, oc::interrupt_period(n_items));
    for (std::size_t i = 0; i < n_items; ++i) responses[k * n_items + i] = resp.f64_at(k, i);
  }
  const auto row_offsets = to_sizes(ro);
  const std::vector<std::int64_t> times(tm.begin(), tm.end());
  oc::longitudinal_irt::Settings settings;
  // These four settings come from the caller and are passed on without a range check here.
  settings.worker_count = a.usize("worker_count");
  settings.max_iter = a.usize("max_iter");
  settings.tolerance = a.f64("tolerance");
  settings.hessian_step = a.f64("hessian_step");
  // Works only on the copies made above, so the lock can be released for the whole fit.
  auto result = without_gil([&] {
    return oc::longitudinal_irt::fit_hierarchical_ctar_rasch(row_offsets, times, responses, n_items, settings);
  });
  const auto fit = unwrap(std::move(result));
  Dict out;
  // The hyperparameter triples are returned as Python lists, the states and intercepts as NumPy
  // arrays. The entries from population_random_effects_estimated to gpu_parity are fixed
  // descriptions of the method and do not depend on the fit, so they must be edited by hand if the
  // method changes. excluded_items stays last, as the docstring promises.
  out.set("state", array_f64(fit.state))
      .set("state_se", array_f64(fit.state_se))
      .set("state_lower", array_f64(fit.state_lower))
      .set("state_upper", array_f64(fit.state_upper))
      .set("item_intercepts", array_f64(fit.item_intercepts))
      .set("population_mean", py_float(fit.population_mean))
      .set("population_sd", py_float(fit.population_sd))
      .set("decay_rate", py_float(fit.decay_rate))
      .set("unit_time_ar_coefficient", py_float(fit.unit_time_ar_coefficient))
      .set("hyperparameter_se", list_f64(fit.hyperparameter_se))
      .set("hyperparameter_lower", list_f64(fit.hyperparameter_lower))
      .set("hyperparameter_upper", list_f64(fit.hyperparameter_upper))
      .set("hyperparameter_intervals_identified", py_bool(fit.hyperparameter_intervals_identified))
      .set("state_intervals_identified", py_bool(fit.state_intervals_identified))
      .set("observed_count", py_uint(fit.observed_count))
      .set("transition_count", py_uint(fit.transition_count))
      .set("status", py_str(fit.status))
      .set("estimand_scope", py_str(fit.estimand_scope))
      .set("transition_kind", py_str(fit.transition_kind))
      .set("interval_kind", py_str(fit.interval_kind))
      .set("engine", py_str(fit.engine))
      .set("population_random_effects_estimated", py_bool(true))
      .set("ar_coefficient_estimated", py_bool(true))
      .set("ar_coefficient_source", py_str("joint_map"))
      .set("multiple_membership_estimated", py_bool(false))
      .set("gpu_parity", py_bool(false))
      .set("excluded_items", list_usize(fit.excluded_items));
  return out.release();
}

static PyObject* py_simulate_hierarchical_ctar_rasch(const Args& a) {
  const auto ib = a.array("item_intercepts").slice<double>();
  check_length(ib.size(), 4096, "item_intercepts");
  // Copied because the simulation runs without the lock.
  const std::vector<double> intercepts(ib.begin(), ib.end());
  const auto ro = a.array("row_offsets").slice<std::uint64_t>();
  check_length(ro.size(), kMaxRowOffsets, "row_offsets");
  const auto tm = a.array("time_offsets_milliseconds").slice<std::int64_t>();
  if (tm.size() > kMaxEntries)
    throw_value_error(oc::format("time offsets exceed maximum supported length of {}", kMaxEntries));
  const auto row_offsets = to_sizes(ro);
  const std::vector<std::int64_t> times(tm.begin(), tm.end());
  // The simulator takes these as adjacent doubles in the order mean, sd, rate, so swapping two of
  // them would still compile.
  const double mu = a.f64("population_mean"), sd = a.f64("population_sd"), rate = a.f64("decay_rate");
  const std::uint64_t seed = a.u64("seed");
  auto result = without_gil([&] {
    // The item count is taken from the intercepts, so the two cannot disagree.
    return oc::longitudinal_irt::simulate_hierarchical_ctar_rasch(row_offsets, times, intercepts.size(), intercepts,
                                                                  seed, mu, sd, rate);
  });
  const auto sim = unwrap(std::move(result));
  Dict out;
  // responses is flat and occasion-major, and n_items is returned so that the caller can reshape
  // it: with 3 items, index 7 is occasion 2, item 1.
  out.set("state", array_f64(sim.first))
      .set("responses", array_f64(sim.second))
      .set("n_items", py_uint(intercepts.size()));
  return out.release();
}

static PyObject* py_estimate_crossed_person_effects(const Args& a) {
  const auto ro = a.array("row_offsets").slice<std::uint64_t>();
  const auto ci = a.array("context_indices").slice<std::uint64_t>();
  check_length(ro.size(), kMaxRowOffsets, "row_offsets");
  check_length(ci.size(), kMaxEntries, "context_indices");
  // Parsed before any index array is copied, so a misspelt device fails early. An unknown name
  // gives an empty result, which is tested before *device is read below.
  const auto device = oc::DeviceParser::parse(a.str("device"));
  if (!device) throw_value_error("device must be one of 'cpu', 'gpu', or 'auto'");
  // Kept as named locals that outlive the estimate, because the design is filled from them and
  // used until the call returns.
  const auto row_offsets = to_sizes(ro);
  const auto context_indices = to_sizes(ci);
  const auto classification_offsets = to_sizes(a.array("classification_offsets").slice<std::uint64_t>());
  ml::estimator::Design d;
  // The floating-point inputs go into the design straight from the argument arrays, with no
  // separate copy in this function.
  d.y = a.array("y").slice<double>();
  d.weights = a.array("weights").slice<double>();
  d.item_slopes = a.array("item_slopes").slice<double>();
  d.item_intercepts = a.array("item_intercepts").slice<double>();
  d.person_offsets = a.array("person_offsets").slice<double>();
  d.row_offsets = row_offsets;
  d.context_indices = context_indices;
  d.classification_offsets = classification_offsets;
  d.n_persons = a.usize("n_persons");
  d.n_items = a.usize("n_items");
  d.n_effects = a.usize("n_effects");
  ml::estimator::CrossedEffectsConfig config;
  config.prior_precision = a.f64("prior_precision");
  config.max_iter = a.usize("max_iter");
  config.tol = a.f64("tol");
  config.worker_count = a.usize("worker_count");
  config.device = *device;
  // Unlike the longitudinal fits, this runs with the lock held. Wrapping it in without_gil would
  // first require owned copies of the floating-point inputs, as other threads could then modify
  // the arrays.
  const auto fit = unwrap(ml::estimator::estimate_crossed_person_effects(d, config));
  Dict out;
  // used_gpu comes from the fit rather than from the requested device, so a caller who passed
  // 'auto' can see which was used.
  out.set("effects", array_f64(fit.effects))
      .set("loglik", py_float(fit.loglik))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("used_gpu", py_bool(fit.used_gpu))
      .set("termination_reason", py_str(fit.termination_reason));
  return out.release();
}

// The module and function names must also appear as a pair in registration_order(), since
// exec_module installs only functions listed there. The argument names must match the strings the
// body looks up, such as a.array("weights").
OV_FUNCTION("_multilevel_core", weighted_contextual_effect, py_weighted_contextual_effect,
            "Compute each observation's weighted contextual random-effect contribution in a\n"
            "cross-classified, multiple-membership design.\n\n"
            "row_offsets: uint64, n_observations + 1 compressed-row offsets starting at 0.\n"
            "context_indices: uint64, one effect index per edge, unique within a row.\n"
            "weights: float64, one finite non-negative membership weight per edge (not normalised).\n"
            "effects: float64, one random-effect value per effect index.\n"
            "worker_count: worker threads (>= 1); the result does not depend on worker_count.\n"
            "Returns a float64 array with one entry per observation.",
            {"row_offsets", u64_1d}, {"context_indices", u64_1d}, {"weights", f64_1d}, {"effects", f64_1d},
            {"worker_count", usize});

// ar_coefficient is the one optional argument, which is why the body reads it with opt_f64 instead
// of f64.
OV_FUNCTION("_multilevel_core", fit_longitudinal_state, py_fit_longitudinal_state,
            "Fit a per-respondent longitudinal state predictor: an OLS line in elapsed days\n"
            "(\"random_intercept_slope\") or a stationary AR(1) predictor with the given coefficient over\n"
            "occasion gaps (\"stationary_autoregressive\"). Returns state, intercepts, slopes,\n"
            "ar_coefficient, rmse, observed_count, transition_count and engine.",
            {"row_offsets", u64_1d}, {"sequence_indices", u64_1d}, {"time_offsets_milliseconds", i64_1d},
            {"values", f64_1d}, {"state_kind", str}, {"ar_coefficient", f64.opt()}, {"worker_count", usize});

// Arguments are looked up by name, so the body may read responses first although it is listed
// third here. The clamps in the text amount to an sd between about 0.018 and 12.2 and a decay rate
// between about 0.0067 and 7.39 per day.
OV_FUNCTION("_multilevel_core", fit_hierarchical_ctar_rasch, py_fit_hierarchical_ctar_rasch,
            "Joint MAP fit of the hierarchical continuous-time AR(1) Rasch model: occasion states,\n"
            "sum-to-zero item intercepts, population mean, sd and decay rate per day, with Wald intervals.\n"
            "responses is (n_occasions, n_items) with 0, 1 or NaN for missing.\n\n"
            "An item whose every observed response is the same has no finite intercept: it is left out,\n"
            "its 0-based index is listed in excluded_items (the last key), its intercept is -inf (always 1)\n"
            "or +inf (always 0), and the rest is fitted as on the responses without it; observed_count\n"
            "then counts the non-missing responses of the kept items only.\n\n"
            "status is the optimizer's (\"converged\", \"max_iter_reached\", \"nan_or_inf\",\n"
            "\"line_search_failed\"), or \"hyperparameter_at_clamp\" where it converged with ln sd outside\n"
            "(-4, 2.5) or ln decay rate outside (-5, 2): the objective is unbounded as the sd goes to 0,\n"
            "so that point, reported at the clamp (sd e^-4 or e^2.5, rate e^-5 or e^2), is no maximum and\n"
            "is not converged.",
            {"row_offsets", u64_1d}, {"time_offsets_milliseconds", i64_1d}, {"responses", f64_2d},
            {"worker_count", usize}, {"max_iter", usize}, {"tolerance", f64}, {"hessian_step", f64});

// There is no item count argument; it follows from the length of item_intercepts. seed is declared
// u64 to match a.u64 in the body.
OV_FUNCTION("_multilevel_core", simulate_hierarchical_ctar_rasch, py_simulate_hierarchical_ctar_rasch,
            "Simulate states and occasion-major binary responses from the hierarchical continuous-time\n"
            "AR(1) Rasch model for a given design. Returns state, responses and n_items.",
            {"row_offsets", u64_1d}, {"time_offsets_milliseconds", i64_1d}, {"item_intercepts", f64_1d},
            {"population_mean", f64}, {"population_sd", f64}, {"decay_rate", f64}, {"seed", u64});

// The text of device is checked in the body, not by its declared type, so a wrong name raises
// ValueError there.
OV_FUNCTION("_multilevel_core", estimate_crossed_person_effects, py_estimate_crossed_person_effects,
            "Estimate crossed / multiple-membership person effects ``u_h``.\n\n"
            "Penalised maximum likelihood (posterior mode under independent normal priors with precision\n"
            "prior_precision) of the context-level effects for binary items with known slopes and\n"
            "intercepts, by dense Newton steps. Returns effects, loglik, n_iter, converged, used_gpu and\n"
            "termination_reason.",
            {"y", f64_1d}, {"row_offsets", u64_1d}, {"context_indices", u64_1d}, {"weights", f64_1d},
            {"item_slopes", f64_1d}, {"item_intercepts", f64_1d}, {"person_offsets", f64_1d},
            {"classification_offsets", u64_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_effects", usize},
            {"prior_precision", f64}, {"max_iter", usize}, {"tol", f64}, {"worker_count", usize}, {"device", str});

}  // namespace vozo_ortavel_core::multilevel_bindings
