// Rasch-family and special-purpose calibrations: rating scale, many-facet, continuous response,
// unidimensional 2PL, Rasch / 2PL mixtures, conditional-likelihood Rasch and Andersen's LR test.
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/args.hpp"
#include "frame/build.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/convert.hpp"
#include "lib/interrupt.hpp"
#include "rasch/crm.hpp"
#include "rasch/mixture.hpp"
#include "rasch/mmle.hpp"
#include "rasch/rasch_cml.hpp"
#include "rasch/rating.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace oc = ortavel_core;

namespace {

// Non-negative int64 category codes; every cell is checked, observed or not.
std::vector<std::size_t> category_codes(const ArrayArg& y) {
  // Read as signed values so that a negative code is still visible as negative. Only the sign is
  // tested here; whether a code lies below n_cat is not decided in this function.
  const auto raw = y.slice<std::int64_t>();
  std::vector<std::size_t> out;
  out.reserve(raw.size());  // first touched cell by cell below, between the checks
  unsigned tick = 0;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    // The counter is declared outside the loop so that one count runs across all cells, which lets
    // a long conversion be interrupted from Python without polling on every element.
    oc::check_interrupt_every(tick, oc::interrupt_period(1));
    // Has to come before the cast: -1 converted to std::size_t would become the largest
    // representable index instead of an error.
    if (raw[k] < 0) throw_value_error("y must be non-negative category indices");
    out.push_back(static_cast<std::size_t>(raw[k]));
  }
  return out;
}

// Used by the two conditional-likelihood bindings, whose responses are complete 0/1 arrays without
// an observed mask. Unlike category_codes it leaves the check of the values to binary_u8, and a
// failure there surfaces through unwrap.
std::vector<std::uint8_t> binary_bytes(const ArrayArg& y) {
  return unwrap(binary_u8(y.slice<std::int64_t>()));
}

PyObject* fit_rsm(const Args& a) {
  // Run for its failure path alone. It comes before the conversions so that sizes that do not fit
  // together are refused before the cells are walked and copied, and so that a wrong shape is
  // reported ahead of a negative code.
  unwrap(oc::rsm::check_sizes(a.array("y").size(), a.array("observed").size(), a.usize("n_persons"),
                              a.usize("n_items"), a.usize("n_cat"), a.usize("q_theta"), a.usize("max_iter"),
                              a.f64("tol")));
  const std::vector<std::size_t> y = category_codes(a.array("y"));
  // The mask is turned into bytes, one per cell, parallel to y. Unobserved cells still need a
  // non-negative code, because category_codes ran over all of them.
  const std::vector<std::uint8_t> observed = a.array("observed").to_bytes();
  const oc::rsm::RsmFit fit =
      unwrap(oc::rsm::fit_rsm(y, std::span<const std::uint8_t>(observed), a.usize("n_persons"), a.usize("n_items"),
                              a.usize("n_cat"), a.usize("q_theta"), a.usize("max_iter"), a.f64("tol")));
  Dict out;
  // The fits in this file return their vectors through the list_ helpers, where the bindings in
  // ranking.cpp use array_f64 and array_u64; a key moved between the two would change type for the
  // Python caller.
  out.set("item_location", list_f64(fit.item_location))
      .set("thresholds", list_f64(fit.thresholds))
      .set("theta", list_f64(fit.theta))
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("n_parameters", py_uint(fit.n_parameters))
      .set("excluded_items", list_usize(fit.excluded_items));
  return out.release();
}

// Follows the same order as fit_rsm: sizes, codes, mask, fit. The extra dimension is the rater,
// whose index runs fastest. With 3 items and 2 raters, the rating of person 1 on item 2 by rater 1
// is at (1*3 + 2)*2 + 1 = 11, all indices counted from 0.
PyObject* fit_facets(const Args& a) {
  unwrap(oc::facets::check_sizes(a.array("y").size(), a.array("observed").size(), a.usize("n_persons"),
                                 a.usize("n_items"), a.usize("n_raters"), a.usize("n_cat"), a.usize("q_theta"),
                                 a.usize("max_iter"), a.f64("tol")));
  const std::vector<std::size_t> y = category_codes(a.array("y"));
  const std::vector<std::uint8_t> observed = a.array("observed").to_bytes();
  const oc::facets::FacetsFit fit = unwrap(oc::facets::fit_facets(
      y, std::span<const std::uint8_t>(observed), a.usize("n_persons"), a.usize("n_items"), a.usize("n_raters"),
      a.usize("n_cat"), a.usize("q_theta"), a.usize("max_iter"), a.f64("tol")));
  Dict out;
  // Items and raters are screened separately, so there are two exclusion lists, and an infinite
  // entry in item_difficulty or rater_severity has its index in the matching one. connected is
  // reported as a flag and does not stop the result from being returned.
  out.set("item_difficulty", list_f64(fit.item_difficulty))
      .set("rater_severity", list_f64(fit.rater_severity))
      .set("thresholds", list_f64(fit.thresholds))
      .set("theta", list_f64(fit.theta))
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("connected", py_bool(fit.connected))
      .set("n_parameters", py_uint(fit.n_parameters))
      .set("excluded_items", list_usize(fit.excluded_items))
      .set("excluded_raters", list_usize(fit.excluded_raters));
  return out.release();
}

// Works on real-valued responses, so there is no pass through category_codes and no value test in
// this binding; after the size check the slice goes straight to the fit.
PyObject* fit_crm(const Args& a) {
  unwrap(oc::crm::check_sizes(a.array("responses").size(), a.array("observed").size(), a.usize("n_persons"),
                              a.usize("n_items"), a.usize("q_theta"), a.usize("max_iter"), a.f64("tol")));
  const auto responses = a.array("responses").slice<double>();
  const std::vector<std::uint8_t> observed = a.array("observed").to_bytes();
  const oc::crm::CrmFit fit = unwrap(oc::crm::fit_crm(responses, observed, a.usize("n_persons"), a.usize("n_items"),
                                                      a.usize("q_theta"), a.usize("max_iter"), a.f64("tol")));
  Dict out;
  // Besides converged, this dict carries termination_reason, final_delta and stopping_tolerance,
  // so a caller can see how close a run that did not converge came to stopping.
  out.set("slope", list_f64(fit.slope))
      .set("intercept", list_f64(fit.intercept))
      .set("resid_sd", list_f64(fit.resid_sd))
      .set("discrimination", list_f64(fit.discrimination))
      .set("difficulty", list_f64(fit.difficulty))
      .set("theta", list_f64(fit.theta))
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("termination_reason", py_str(fit.termination_reason))
      .set("final_delta", py_float(fit.final_delta))
      .set("stopping_tolerance", py_float(fit.stopping_tolerance))
      .set("n_parameters", py_uint(fit.n_parameters))
      .set("excluded_items", list_usize(fit.excluded_items));
  return out.release();
}

// Does its size checks in place instead of calling a check_sizes function, and returns a tuple
// instead of a dict. The steps depend on each other: the overflow check makes the plain product
// usable, the length check makes it possible to index y and observed together, and the memory
// check comes before the fit.
PyObject* fit_mmle_2pl(const Args& a) {
  const std::size_t n_persons = a.usize("n_persons"), n_items = a.usize("n_items");
  // Without this step the product could wrap. With a 64-bit std::size_t, 2^63 persons and 2 items
  // multiply to 0, and two empty arrays would then pass the length comparison that follows.
  if (!oc::checked_mul_usize(n_persons, n_items, "").ok()) throw_value_error("n_persons * n_items overflows");
  if (a.array("y").size() != n_persons * n_items || a.array("observed").size() != n_persons * n_items)
    throw_value_error("y and observed must both have length n_persons * n_items");
  const std::size_t max_iter = a.usize("max_iter");
  // The bound is inclusive and 0 is accepted, as the range in the message says.
  if (max_iter > oc::mmle::kMaxIter) throw_value_error(oc::format("max_iter must be in 0..={}", oc::mmle::kMaxIter));
  const auto y = a.array("y").slice<double>();
  const std::vector<std::uint8_t> observed = a.array("observed").to_bytes();
  // Fractional responses are weighed; a value outside [0, 1], or not a number, has no meaning.
  unsigned tick = 0;
  for (std::size_t c = 0; c < y.size(); ++c) {
    oc::check_interrupt_every(tick, oc::interrupt_period(1));
    // The range test is written as a negated "inside" because every comparison with NaN is false:
    // y < 0 || y > 1 would let a NaN through, while this form refuses it. Cells that are not
    // observed are skipped first, so a NaN may stand there as a placeholder for a missing
    // response.
    if (observed[c] != 0 && !(y[c] >= 0.0 && y[c] <= 1.0))
      throw_value_error(oc::format("y[{}] must be in [0, 1] where observed; got {}", c, y[c]));
  }
  // The posterior weights (n_persons * 41) are the largest buffer; without items nothing else bounds them.
  static const char* kPosteriorMessage = "the n_persons * 41 posterior weights exceed available memory";
  // Reached with any n_persons when n_items is 0, since the product is then 0 and empty arrays
  // match it. At 41 nodes of 8 bytes each, a person costs 328 bytes, so 2^60 persons would need
  // more than 2^64 bytes and are refused here. One million persons need about 328 MB and go on to
  // the fit.
  if (!oc::checked_mul_usize(n_persons, oc::mmle::kNodes * sizeof(double), "").ok())
    throw PyFail{PyExc_MemoryError, kPosteriorMessage};
  // Filled by position, so the order must stay that of the fields of MmleConfig. The two 0.001
  // entries are the ridge on slopes and intercepts that the help text states; they cannot be set
  // from Python, and changing them means changing that text too.
  const oc::mmle::MmleConfig config{max_iter, a.f64("tol"), 0.001, 0.001, 25};
  // Declared ahead of the try block so that the result is still in scope for the return below;
  // only the fit itself is guarded.
  oc::mmle::MmleResult fit;
  // Sizes that pass the multiplication check can still be impossible to allocate. 2^55 persons
  // need 328 * 2^55 bytes, which fits in 64 unsigned bits but is above what a std::vector can
  // hold, so it raises length_error; smaller requests that the machine cannot meet raise
  // bad_alloc. Both become the same MemoryError, and any other exception passes through unchanged.
  try {
    fit = unwrap(oc::mmle::fit_mmle_2pl(y, observed, n_persons, n_items, config));
  } catch (const std::bad_alloc&) {
    throw PyFail{PyExc_MemoryError, kPosteriorMessage};
  } catch (const std::length_error&) {
    // More weights than a vector can hold at all, however much memory there is.
    throw PyFail{PyExc_MemoryError, kPosteriorMessage};
  }
  // Callers unpack this by position, so the order a, b, theta, loglik_trace, converged is part of
  // the interface, and a new value cannot be slipped in between.
  return tuple_of({list_f64(fit.a), list_f64(fit.b), list_f64(fit.theta), list_f64(fit.loglik_trace),
                   py_bool(fit.converged)});
}

PyObject* fit_mixture(const Args& a) {
  // The caller's spelling is kept because it is returned under "model": a call with "2PL" gets
  // "2PL" back, not a normalised name.
  const std::string& word = a.str("model");
  // Left without a value on purpose of the branches below: two of them assign it and the third
  // throws, so it is set wherever it is used.
  oc::mixture::MixtureModel model;
  // Matching is exact over a short list of spellings, with no general case folding, so "Rasch" is
  // accepted and "rAsch" is refused.
  if (word == "rasch" || word == "Rasch" || word == "RASCH") {
    model = oc::mixture::MixtureModel::Rasch;
  } else if (word == "2pl" || word == "2PL" || word == "twopl" || word == "TwoPl") {
    model = oc::mixture::MixtureModel::TwoPl;
  } else {
    throw_value_error(oc::format("model must be 'rasch' or '2pl'; got {}", word));
  }
  // Positional again, with constants and arguments interleaved, so a field added to MixtureConfig
  // in the middle would shift the rest. It is built before the size check because check_sizes
  // takes it as well. The 1e-6 is the floor of the class weights named in the help text, which
  // also appears in the "pi_at_floor" reason.
  const oc::mixture::MixtureConfig config{a.usize("max_iter"), a.f64("tol"),  0.001, 0.001,       25,
                                          a.usize("n_starts"), 1.0,           1e-6,  a.u64("seed")};
  unwrap(oc::mixture::check_sizes(a.array("y").size(), a.array("observed").size(), a.usize("n_persons"),
                                  a.usize("n_items"), a.usize("n_classes"), config));
  const auto y = a.array("y").slice<double>();
  const std::vector<std::uint8_t> observed = a.array("observed").to_bytes();
  const oc::mixture::MixtureResult fit = unwrap(oc::mixture::fit_mixture(
      y, observed, a.usize("n_persons"), a.usize("n_items"), a.usize("n_classes"), model, config));
  // The range constructor converts the class labels element by element to std::size_t, the type
  // that list_usize is given everywhere in this file.
  std::vector<std::size_t> map_class(fit.map_class.begin(), fit.map_class.end());
  Dict out;
  // The vectors are flat, with two different layouts. With 2 classes and 3 items, b for class 1
  // and item 1 is entry 1*3 + 1 = 4, while class_posterior for person 4 and class 1 is entry 4*2 +
  // 1 = 9. Items run fastest in the first, classes in the second.
  out.set("model", py_str(word))
      .set("n_classes", py_uint(fit.n_classes))
      .set("a", list_f64(fit.a))
      .set("b", list_f64(fit.b))
      .set("pi", list_f64(fit.pi))
      .set("class_posterior", list_f64(fit.class_posterior))
      .set("map_class", list_usize(map_class))
      .set("theta", list_f64(fit.theta))
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("n_parameters", py_uint(fit.n_parameters))
      .set("excluded_items", list_usize(fit.excluded_items))
      .set("termination_reason", py_str(fit.termination_reason));
  return out.release();
}

PyObject* fit_rasch_cml(const Args& a) {
  // Only the counts and max_iter are passed here, not the length of y, so this bounds the size of
  // the problem before the responses are converted; y and the counts first meet in the fit.
  unwrap(oc::rasch_cml::check_limits(a.usize("n_persons"), a.usize("n_items"), a.usize("max_iter")));
  const std::vector<std::uint8_t> y = binary_bytes(a.array("y"));
  const oc::rasch_cml::CmlFit fit = unwrap(oc::rasch_cml::fit_rasch_cml(y, a.usize("n_persons"), a.usize("n_items"),
                                                                        a.usize("max_iter"), a.f64("tol")));
  Dict out;
  // se and beta have an entry for left-out items too, so both keep the caller's item numbering: a
  // left-out item shows an infinite beta and a NaN se at its own index, and excluded_items names
  // it.
  out.set("beta", list_f64(fit.beta))
      .set("se", list_f64(fit.se))
      .set("loglik", py_float(fit.loglik))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("n_used", py_uint(fit.n_used))
      .set("excluded_items", list_usize(fit.excluded_items));
  return out.release();
}

PyObject* andersen_lr_test(const Args& a) {
  const std::size_t n_groups = a.usize("n_groups");
  // Labels are stored in one byte below. With 256 groups the largest label is 255, which still
  // fits; with 257 groups label 256 would turn into 0 and move its persons into another group.
  if (n_groups > 256) throw_value_error("n_groups must be <= 256");
  unwrap(oc::rasch_cml::check_limits(a.usize("n_persons"), a.usize("n_items"), a.usize("max_iter")));
  const std::vector<std::uint8_t> y = binary_bytes(a.array("y"));
  const auto raw = a.array("group").slice<std::int64_t>();
  std::vector<std::uint8_t> group(raw.size());
  unsigned tick = 0;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    oc::check_interrupt_every(tick, oc::interrupt_period(1));
    // The sign is tested first, so the conversion to unsigned is only made for values that keep
    // their meaning. The upper bound is exclusive: with n_groups = 3, labels 0, 1 and 2 pass and 3
    // is refused. With n_groups = 0 any label at all is refused.
    if (raw[k] < 0 || static_cast<std::uint64_t>(raw[k]) >= n_groups)
      throw_value_error("group labels must be in 0..n_groups");
    // The narrowing loses nothing, because the label is below n_groups and n_groups is at most
    // 256.
    group[k] = static_cast<std::uint8_t>(raw[k]);
  }
  const oc::rasch_cml::AndersenLrResult res = unwrap(oc::rasch_cml::andersen_lr_test(
      y, group, n_groups, a.usize("n_persons"), a.usize("n_items"), a.usize("max_iter"), a.f64("tol")));
  Dict out;
  // n_used is a list with one count per group, where fit_rasch_cml returns a single number under
  // the same key.
  out.set("lr", py_float(res.lr))
      .set("df", py_uint(res.df))
      .set("p_value", py_float(res.p_value))
      .set("n_used", list_usize(res.n_used))
      .set("converged", py_bool(res.converged))
      .set("excluded_items", list_usize(res.excluded_items));
  return out.release();
}

}  // namespace

// The stopping rule is relative: at a log-likelihood of -999 the default tol of 1e-6 allows a
// change of 1e-6 * (999 + 1) = 0.001. The trace includes the starting point, so 12 iterations
// leave 13 entries.
OV_FUNCTION("_core", fit_rsm, fit_rsm,
            "Rating scale model (Andrich, 1978) by marginal maximum likelihood (EM).\n\n"
            "y and observed are row-major n_persons * n_items arrays; categories are 0..n_cat-1. The\n"
            "adjacent-category log-odds are ln[P_k / P_(k-1)] = theta - item_location_i - tau_k, with one\n"
            "location per item, thresholds shared by all items and a standard normal ability. Every declared\n"
            "category must be used by some observed response (its thresholds are unidentified otherwise);\n"
            "a category that none uses raises ValueError. An item that everyone answers in its lowest (or\n"
            "highest) category has no finite location: it is left out, reported with location +inf (or\n"
            "-inf), and the rest is fitted without it.\n\n"
            "Returns a dict with item_location, thresholds (summing to 0), theta (posterior means),\n"
            "loglik_trace, n_iter, converged, n_parameters (of the items kept) and excluded_items (the\n"
            "items left out, ascending). tol bounds the change of the log-likelihood per iteration relative\n"
            "to |log-likelihood| + 1; converged is True only where the stop check also takes the point for a\n"
            "maximum, and n_iter counts the EM iterations (at most max_iter; loglik_trace holds one more).",
            {"y", i64_1d}, {"observed", bool_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_cat", usize},
            {"q_theta", usize, "41"}, {"max_iter", usize, "500"}, {"tol", f64, "1e-6"});

OV_FUNCTION("_core", fit_facets, fit_facets,
            "Many-facet Rasch model (Linacre, 1989) by marginal maximum likelihood (EM).\n\n"
            "y and observed are row-major n_persons * n_items * n_raters arrays with the rater index\n"
            "fastest; categories are 0..n_cat-1. The adjacent-category log-odds are theta - item difficulty\n"
            "- rater severity - threshold, with a standard normal ability; severities and thresholds are\n"
            "centred to sum 0. A declared category that no observed rating uses raises ValueError (its\n"
            "thresholds are unidentified). An item or rater whose every rating is in the lowest (or highest)\n"
            "category has no finite difficulty or severity: it is left out, the screen repeating on the\n"
            "ratings kept, and reported as +inf (or -inf); the rest is fitted without it and the severities\n"
            "are centred over the raters kept.\n\n"
            "Returns a dict with item_difficulty, rater_severity, thresholds, theta, loglik_trace, n_iter,\n"
            "converged, connected (whether the rating design links all items and raters), n_parameters (of\n"
            "the units kept), excluded_items and excluded_raters (the units left out, ascending). tol bounds\n"
            "the change of the log-likelihood per iteration relative to |log-likelihood| + 1; converged is\n"
            "True only where the stop check also takes the point for a maximum, and n_iter counts the EM\n"
            "iterations (at most max_iter; loglik_trace holds one more).",
            {"y", i64_1d}, {"observed", bool_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_raters", usize},
            {"n_cat", usize}, {"q_theta", usize, "41"}, {"max_iter", usize, "500"}, {"tol", f64, "1e-6"});

// responses is declared f64_1d where the category models above take i64_1d, in line with the
// slice<double> that the binding reads. The defaults for q_theta, max_iter and tol are the same as
// for fit_rsm and fit_facets.
OV_FUNCTION("_core", fit_crm, fit_crm, "", {"responses", f64_1d}, {"observed", bool_1d}, {"n_persons", usize},
            {"n_items", usize}, {"q_theta", usize, "41"}, {"max_iter", usize, "500"}, {"tol", f64, "1e-6"});

// tol is absolute here, so a value that suits fit_rsm is much stricter for a large sample. A
// fractional y splits one response: y = 0.25 adds 0.25 log P + 0.75 log(1 - P). Unlike the other
// calibrations in this file, max_iter and tol have no defaults.
OV_FUNCTION("_core", fit_mmle_2pl, fit_mmle_2pl,
            "MMLE-EM calibration of a unidimensional 2PL (41-node Gauss-Hermite rule, standard normal ability).\n\n"
            "y and observed are row-major flattened n_persons * n_items arrays; cells whose observed entry\n"
            "is false are ignored, and an observed y is a response in [0, 1] (a fraction y weighs log P by y\n"
            "and log(1 - P) by 1 - y). The likelihood carries a ridge of 0.001 on every slope and intercept,\n"
            "and the slopes stay within +-10.\n\n"
            "Returns the tuple (a, b, theta, loglik_trace, converged). tol bounds the change of the\n"
            "log-likelihood between EM iterations (absolute); converged is true only where that change fell\n"
            "below tol and no point further on gains, at a maximum of the penalised likelihood within 0.01.\n"
            "loglik_trace holds the log-likelihood at each of the EM's points (an accelerated step counts as\n"
            "one; at most max_iter after the start), the last that of a and b; theta are the posterior means\n"
            "there. converged is false where max_iter ran out, where a step lowered the likelihood and no\n"
            "shorter one held (the point before it is returned), and where a slope is held at 10 in magnitude\n"
            "with the likelihood still rising past it.",
            {"y", f64_1d}, {"observed", bool_1d}, {"n_persons", usize}, {"n_items", usize}, {"max_iter", usize},
            {"tol", f64});

// The seed has a fixed default, so two calls that leave it out pass the same value. n_starts
// defaults to 1, which means that nothing is compared with another start unless the caller asks
// for it.
OV_FUNCTION("_core", fit_mixture, fit_mixture,
            "Mixture Rasch or 2PL model by marginal EM with several starts.\n\n"
            "y and observed are row-major n_persons * n_items arrays (0 or 1 where observed); model is\n"
            "\"rasch\" or \"2pl\"; each of the n_classes latent classes gets its own item parameters. An item\n"
            "that everyone who answers it answers alike has no finite intercept: it is left out, reported with\n"
            "b +inf (all right) or -inf (all wrong) in every class and, for the 2PL, slope NaN, and the rest is\n"
            "fitted without it. tol bounds the change of the log-likelihood between EM iterations (absolute);\n"
            "converged is true only where that change fell below tol and no point further on gains, at a\n"
            "maximum of the penalised likelihood within 0.01 (of the start's run, the best of n_starts being\n"
            "returned). A 2PL slope that ends at its bound of 10 leaves converged false, as does a class\n"
            "weight held at its floor of 1e-6 by a class whose posterior share lies below it.\n\n"
            "Returns a dict with model, n_classes, a and b (class-major, entry c * n_items + j), pi,\n"
            "class_posterior (person-major, entry i * n_classes + c), map_class, theta, loglik_trace (the\n"
            "log-likelihood at each of the EM's n_iter + 1 points, the last that of the estimates), n_iter (the\n"
            "EM's points after the start, an accelerated step counting as one; at most max_iter), converged,\n"
            "n_parameters (of the items kept), excluded_items (the items left out, ascending) and\n"
            "termination_reason: \"tolerance\" (converged), \"max_iter_reached\" (with the EM's reason for\n"
            "going on, e.g. \"max_iter_reached (gain still to come)\"), \"loglik_decreased\" (a step lowered\n"
            "the likelihood and no shorter one held: the point before it is returned), \"slope_at_bound\n"
            "(class c, item j)\" or \"pi_at_floor (class c)\" (the first held bound, classes in the result's\n"
            "order).",
            {"y", f64_1d}, {"observed", bool_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_classes", usize},
            {"model", str, "\"rasch\""}, {"n_starts", usize, "1"}, {"max_iter", usize, "500"},
            {"tol", f64, "1e-6"}, {"seed", u64, "625341585"});

// The screen has to repeat because dropping an item changes the raw scores. Take three items and
// the persons (1,0,0), (1,1,0) and (1,0,1): all answer item 0 right, so it is left out with beta
// -inf. The first person then scores 0 of 2 and drops out as well, leaving two persons and two
// items.
OV_FUNCTION("_core", fit_rasch_cml, fit_rasch_cml,
            "Conditional maximum likelihood for the dichotomous Rasch model (Andersen, 1970, 1972).\n\n"
            "Conditioning each response pattern on its raw score removes the person parameters, so the\n"
            "difficulties need no ability distribution and are consistent at fixed test length. y is a\n"
            "complete row-major 0/1 array; persons scoring 0 or n_items are dropped. An item that every\n"
            "remaining person answers right (or wrong) has no finite difficulty: it is left out, the screen\n"
            "repeating on the raw scores of the items kept, and reported with beta -inf (or +inf) and se NaN.\n"
            "Items the responses cannot link (no person answers an item of one group right and an item of\n"
            "the other wrong) have no finite difficulties either: such data are refused, naming the groups.\n\n"
            "Returns a dict with beta (difficulties summing to zero over the items kept), se (from the\n"
            "pseudoinverse of the conditional information), loglik, n_iter, converged, n_used and\n"
            "excluded_items (the items left out, ascending).",
            {"y", i64_1d}, {"n_persons", usize}, {"n_items", usize}, {"max_iter", usize, "100"},
            {"tol", f64, "1e-8"});

// With group log-likelihoods of -40 and -55 and a pooled one of -98, LR = 2 * (-95 + 98) = 6. The
// degrees of freedom use the items kept: 2 groups and 8 items of which 1 is left out give (2 - 1)
// * (7 - 1) = 6. Leaving an item out of every fit keeps the pooled and the group likelihoods on
// the same items, without which their difference would not be a likelihood ratio.
OV_FUNCTION("_core", andersen_lr_test, andersen_lr_test,
            "Andersen's (1973) conditional likelihood-ratio test of the Rasch model.\n\n"
            "Persons are partitioned by group (labels 0 .. n_groups - 1); CML is fitted within each group and\n"
            "pooled, and LR = 2 (sum of group log-likelihoods - pooled log-likelihood) is referred to a\n"
            "chi-square with (n_groups - 1)(n_items - 1) degrees of freedom. A significant value rejects the\n"
            "invariance of the difficulties. Items that every informative person answers alike, in the whole\n"
            "sample or in any group, are left out of every fit, and n_items counts the items kept; items the\n"
            "responses cannot link, in the whole sample or in a group, are refused as in fit_rasch_cml.\n\n"
            "Returns a dict with lr, df, p_value, n_used (per group), converged and excluded_items.",
            {"y", i64_1d}, {"group", i64_1d}, {"n_groups", usize}, {"n_persons", usize}, {"n_items", usize},
            {"max_iter", usize, "100"}, {"tol", f64, "1e-8"});

}  // namespace vozo_ortavel_core
