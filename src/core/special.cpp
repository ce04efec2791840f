// Special-purpose calibrations: linear logistic test model, latent-space polytomous model, testlet
// model, kernel-smoothed option curves, mixed-format calibration.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "frame/args.hpp"
#include "frame/build.hpp"
#include "frame/convert.hpp"
#include "frame/errors.hpp"
#include "lib/convert.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "special/ksirt.hpp"
#include "special/lltm.hpp"
#include "special/mixed.hpp"
#include "special/poly_lsirm.hpp"
#include "special/testlet.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace ol = ortavel_core::lltm;
namespace ok = ortavel_core::ksirt;
namespace opm = ortavel_core::poly_marginal;
namespace ot = ortavel_core::testlet;
namespace om = ortavel_core::mixed;

namespace {

// Reads the mask as bytes and shows the same memory as bools, without a copy. The span borrows
// from the argument array, so it must not outlive the call's Args, and each byte has to be 0 or 1
// to be a valid bool. fit_lltm, fit_testlet and fit_mixed_items take their masks through it.
std::span<const bool> bool_view(const ArrayArg& arr) {
  const auto s = arr.slice<std::uint8_t>();
  return {reinterpret_cast<const bool*>(s.data()), s.size()};
}

}  // namespace

// Only gathers arguments and settings; the EM fit and the optional Rasch comparison happen in the
// library call. The three sizes are passed beside the flat arrays because the arrays carry no
// shape of their own.
static PyObject* fit_lltm(const Args& a) {
  const auto y = a.array("y").slice<double>();
  const auto observed = bool_view(a.array("observed"));
  const auto q_design = a.array("q_design").slice<double>();
  ol::LltmConfig cfg;
  cfg.max_iter = a.usize("max_iter");
  cfg.tol = a.f64("tol");
  // The ridge and the Newton step limit are fixed here and are not Python parameters. Changing
  // either one alters the results of all fits made through this entry, with nothing in the call to
  // show it.
  cfg.ridge = 0.001;
  cfg.newton_iter = 25;
  cfg.fit_intercept = a.boolean("fit_intercept");
  cfg.compute_lr = a.boolean("compute_lr");
  const ol::LltmFit f =
      unwrap(ol::fit_lltm(y, observed, q_design, a.usize("n_persons"), a.usize("n_items"), a.usize("n_basic"), cfg));
  Dict out;
  // With intercept 0.5, eta = (1, -2) and a design row (1, 1), the item's b is 0.5 + 1 - 2 = -0.5.
  // That is an easiness, so the Fischer difficulty is +0.5. The likelihood-ratio keys are set
  // whether or not compute_lr was requested, so callers should go by their own flag before reading
  // them.
  out.set("eta", list_f64(f.eta))
      .set("intercept", py_float(f.intercept))
      .set("b", list_f64(f.b))
      .set("theta", list_f64(f.theta))
      .set("loglik_trace", list_f64(f.loglik_trace))
      .set("n_iter", py_uint(f.n_iter))
      .set("converged", py_bool(f.converged))
      .set("n_parameters", py_uint(f.n_parameters))
      .set("loglik_rasch", py_float(f.loglik_rasch))
      .set("lr_stat", py_float(f.lr_stat))
      .set("lr_df", py_uint(f.lr_df))
      .set("lr_p", py_float(f.lr_p));
  return out.release();
}

// Checks come in order of cost: the shape of x, the kernel word and the size limits are settled
// first, and only then is x copied into rows. The results, which differ in option count from item
// to item, are then repacked as Python lists.
static PyObject* ksirt_occ(const Args& a) {
  // None and a given sequence have to stay distinct: None becomes an empty optional, while an
  // empty sequence becomes an optional holding an empty vector.
  const std::optional<std::vector<double>> bandwidth =
      a.is_none("bandwidth") ? std::nullopt : std::optional<std::vector<double>>(a.seq_f64("bandwidth"));
  const std::size_t n_persons = a.usize("n_persons"), n_items = a.usize("n_items");
  const std::size_t x_size = a.array("x").size();
  // A plain product could wrap and pass the length test by accident. With a 64-bit size type, 2^33
  // persons times 2^31 items wraps to 0 and would match an empty x.
  const auto product = ortavel_core::checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize");
  if (!product) throw_value_error(product.failure().message);
  // The row copy below depends on this equality: its last iterator is x.begin() + n_persons *
  // n_items, which must be exactly the end of x.
  if (product.value() != x_size) {
    throw_value_error(ortavel_core::format("x has {} entries, expected n_persons * n_items = {}", x_size,
                                           product.value()));
  }
  const std::string& word = a.str("kernel");
  // Left without a value on purpose of the chain below: each accepted word assigns it and the last
  // branch throws, so it is set whenever control gets past. The comparison is case-sensitive, so
  // "Gaussian" is refused. A new kernel needs both a branch and a mention in the message.
  ok::KsirtKernel kernel;
  if (word == "gaussian") {
    kernel = ok::KsirtKernel::Gaussian;
  } else if (word == "quadratic") {
    kernel = ok::KsirtKernel::Quadratic;
  } else if (word == "uniform") {
    kernel = ok::KsirtKernel::Uniform;
  } else {
    throw_value_error(
        ortavel_core::format("unknown kernel '{}' (expected gaussian, quadratic, or uniform)", word));
  }
  // Has to stay ahead of the allocation of rows, so that sizes beyond the limits are refused
  // before memory is spent on them.
  unwrap(ok::check_sizes(n_persons, n_items, a.usize("nevalpoints")));
  const auto x = a.array("x").slice<double>();
  std::vector<std::vector<double>> rows(n_persons);
  unsigned tick = 0;
  // One step of the loop copies a whole row, so the interval between interrupt checks is derived
  // from n_items. The loop never advances tick itself; check_interrupt_every keeps the count in
  // it.
  const unsigned period = ortavel_core::interrupt_period(n_items);
  for (std::size_t i = 0; i < n_persons; ++i) {
    ortavel_core::check_interrupt_every(tick, period);
    // Copies one person's slice of the flat matrix: for i = 2 and n_items = 3 these are entries 6,
    // 7 and 8. The offsets are computed in size_t and cast afterwards, because iterator arithmetic
    // takes a signed difference.
    rows[i].assign(x.begin() + static_cast<std::ptrdiff_t>(i * n_items),
                   x.begin() + static_cast<std::ptrdiff_t>((i + 1) * n_items));
  }
  const ok::KsirtOutput r = unwrap(ok::ksirt(rows, kernel, a.usize("nevalpoints"), bandwidth));
  const std::size_t nq = r.grid.size();
  // PyList_New returns a list whose slots are still null, so each slot must be filled before
  // Python code can see the list. Holding the three lists in PyRef means that an exception
  // part-way drops them instead of leaking them; a list with null slots can still be destroyed.
  PyRef options(check(PyList_New(static_cast<Py_ssize_t>(r.items.size()))));
  PyRef occ(check(PyList_New(static_cast<Py_ssize_t>(r.items.size()))));
  PyRef expected(check(PyList_New(static_cast<Py_ssize_t>(r.items.size()))));
  std::vector<double> flat;
  for (std::size_t j = 0; j < r.items.size(); ++j) {
    const ok::KsirtItem& it = r.items[j];
    // Resized for each item because option counts differ, while the buffer itself is reused. With
    // 3 options and 51 grid points it holds 153 values, and the curve of option 2 starts at 102.
    // The copies stay in bounds only if occ[k] exists for each option and is no longer than nq.
    flat.assign(it.options.size() * nq, 0.0);
    for (std::size_t k = 0; k < it.options.size(); ++k) {
      std::copy(it.occ[k].begin(), it.occ[k].end(), flat.begin() + static_cast<std::ptrdiff_t>(k * nq));
    }
    const auto jj = static_cast<Py_ssize_t>(j);
    // PyList_SET_ITEM takes over the new reference and does not drop an earlier occupant, which is
    // right only because each slot of these fresh lists is written once. The index is cast because
    // the list API uses a signed size.
    PyList_SET_ITEM(options.get(), jj, list_f64(it.options));
    PyList_SET_ITEM(occ.get(), jj, list_f64(flat));
    PyList_SET_ITEM(expected.get(), jj, list_f64(it.expected));
  }
  Dict out;
  // release() gives up the PyRef's ownership as each list moves into the dict, so the lists must
  // not be used through options, occ or expected afterwards.
  out.set("theta", list_f64(r.theta))
      .set("grid", list_f64(r.grid))
      .set("bandwidth", list_f64(r.bandwidth))
      .set("expected_total", list_f64(r.expected_total))
      .set("options", options.release())
      .set("occ", occ.release())
      .set("expected", expected.release());
  return out.release();
}

// Turns the model word and the optional mask into typed form, checks the sizes, converts the
// responses and only then runs the fit. The order matters because the conversion allocates a
// second copy of y.
static PyObject* fit_poly_lsirm(const Args& a) {
  const PolyModel model = unwrap(parse_poly_model(a.str("model")));
  const std::size_t n_cat = a.usize("n_cat");
  // Two views of one mask: the bytes go to poly_responses, the bools to the fit. Both stay empty
  // when observed is None, so the two callees agree on whether there is a mask.
  std::optional<std::span<const std::uint8_t>> bytes;
  std::optional<std::span<const bool>> observed;
  if (const ArrayArg* obs = a.opt_array("observed")) {
    const auto s = obs->slice<std::uint8_t>();
    bytes = s;
    observed = std::span<const bool>(reinterpret_cast<const bool*>(s.data()), s.size());
  }
  // Needs only the length of y, not its contents, so impossible sizes or oversized grids are
  // refused before the codes are read and copied.
  unwrap(opm::check_sizes(a.array("y").size(), a.usize("n_persons"), a.usize("n_items"), n_cat, a.usize("latent_dim"),
                          a.usize("q_theta"), a.usize("q_xi"), a.usize("max_iter")));
  const std::vector<std::size_t> y = unwrap(poly_responses(a.array("y").slice<std::int64_t>(), bytes, n_cat));
  const opm::PolyLsirmFit f = unwrap(opm::fit_poly_lsirm(y, observed, a.usize("n_persons"), a.usize("n_items"), n_cat,
                                                         a.usize("latent_dim"), model, a.usize("q_theta"),
                                                         a.usize("q_xi"), a.usize("max_iter"), a.f64("tol")));
  // cat_params holds one vector per item and is returned as a list of lists. The outer list is
  // built under a PyRef so that it is dropped if converting one of the inner vectors throws.
  PyRef cat(check(PyList_New(static_cast<Py_ssize_t>(f.cat_params.size()))));
  for (std::size_t j = 0; j < f.cat_params.size(); ++j) {
    PyList_SET_ITEM(cat.get(), static_cast<Py_ssize_t>(j), list_f64(f.cat_params[j]));
  }
  Dict out;
  out.set("slope", list_f64(f.slope))
      .set("cat_params", cat.release())
      .set("zeta", list_f64(f.zeta))
      .set("theta_eap", list_f64(f.theta_eap))
      .set("theta_sd", list_f64(f.theta_sd))
      .set("xi_eap", list_f64(f.xi_eap))
      .set("loglik", py_float(f.loglik))
      .set("n_iter", py_uint(f.n_iter))
      .set("converged", py_bool(f.converged))
      .set("termination_reason", py_str(f.termination_reason));
  return out.release();
}

// Maps the model word, the testlet numbers and the mask into library types, then fits. Testlet
// numbers arrive signed from Python and are needed as unsigned indices, so they are copied into a
// vector of their own.
static PyObject* fit_testlet(const Args& a) {
  const std::string& word = a.str("model");
  ot::TestletModel model;
  // The accepted spellings are a fixed list, not a case-insensitive match: "2PL" is accepted but
  // "2Pl" is refused. model has no value until one of the two branches sets it, and the third
  // branch throws.
  if (word == "rasch" || word == "Rasch" || word == "RASCH") {
    model = ot::TestletModel::Rasch;
  } else if (word == "2pl" || word == "2PL" || word == "twopl" || word == "TwoPl") {
    model = ot::TestletModel::TwoPl;
  } else {
    throw_value_error(ortavel_core::format("model must be 'rasch' or '2pl'; got {}", word));
  }
  const auto ids = a.array("testlet_id").slice<std::int64_t>();
  std::vector<std::size_t> testlet_id(ids.size());
  for (std::size_t j = 0; j < ids.size(); ++j) {
    // The sign has to be tested before the cast, since -1 would otherwise turn into the largest
    // size_t value. Only the sign is judged here; the number of testlets goes to the fit together
    // with the ids.
    if (ids[j] < 0) throw_value_error("testlet_id entries must be non-negative");
    testlet_id[j] = static_cast<std::size_t>(ids[j]);
  }
  const auto y = a.array("y").slice<double>();
  const auto observed = bool_view(a.array("observed"));
  ot::TestletConfig cfg;
  cfg.max_iter = a.usize("max_iter");
  cfg.tol = a.f64("tol");
  cfg.q_gamma = a.usize("q_gamma");
  // Both ridges and the Newton step limit are constants of this entry and cannot be set from
  // Python. The ridges are part of the objective being maximised, so changing them shifts the
  // estimates and not just the speed.
  cfg.ridge_a = 0.001;
  cfg.ridge_b = 0.001;
  cfg.newton_iter = 25;
  cfg.estimate_sigma = a.boolean("estimate_sigma");
  cfg.init_sigma2 = a.f64("init_sigma2");
  const ot::TestletFit f = unwrap(ot::fit_testlet(y, observed, testlet_id, a.usize("n_persons"), a.usize("n_items"),
                                                  a.usize("n_testlets"), model, cfg));
  Dict out;
  // Echoes the spelling the caller used, not a normalised name: a call with "TwoPl" gets "TwoPl"
  // back. Code comparing this key has to allow for the accepted spellings.
  out.set("model", py_str(word))
      .set("a", list_f64(f.a))
      .set("b", list_f64(f.b))
      .set("beta", list_f64(f.beta))
      .set("sigma2", list_f64(f.sigma2))
      .set("theta", list_f64(f.theta))
      .set("loglik_trace", list_f64(f.loglik_trace))
      .set("n_iter", py_uint(f.n_iter))
      .set("converged", py_bool(f.converged))
      .set("termination_reason", py_str(f.termination_reason))
      .set("final_loglik_change", py_float(f.final_loglik_change))
      .set("n_parameters", py_uint(f.n_parameters));
  return out.release();
}

namespace {

// Keeps a parameter that has no value apart from one estimated as 0.0: the first becomes None, the
// second a float.
PyObject* optional_float(const std::optional<double>& v) { return v ? py_float(*v) : py_none(); }

}  // namespace

// Validates in stages so that cheap refusals come first: lengths, then category counts and
// quadrature limits, then the response codes, and last each item's count and kind. The mask is
// taken only after that, just before the fit.
static PyObject* fit_mixed_items(const Args& a) {
  const auto y = a.array("y").slice<std::int64_t>();
  const std::size_t n_persons = a.usize("n_persons"), n_items = a.usize("n_items");
  // An overflowing product is refused outright, because a wrapped value could happen to equal the
  // length of y.
  const auto product = ortavel_core::checked_mul_usize(n_persons, n_items, "n_persons * n_items overflow");
  if (!product) throw_value_error(product.failure().message);
  if (product.value() != y.size()) throw_value_error("y must have length n_persons * n_items");
  const std::vector<std::string>& words = a.seq_str("item_models");
  // This test and the one on n_categories below make it valid for the later loops to index words
  // and cats by item number without further checks.
  if (words.size() != n_items) throw_value_error("item_models length must match n_items");
  const auto cats = a.array("n_categories").slice<std::int64_t>();
  if (cats.size() != n_items) throw_value_error("n_categories length must match n_items");
  // The category counts and the quadrature caps need no response, so they come before the codes (a word
  // the parser refuses is reported in its turn below; here it counts as an item without a position).
  std::vector<std::size_t> counts(n_items);
  bool latent = false;
  for (std::size_t t = 0; t < n_items; ++t) {
    // A negative count becomes 0 here, because casting it directly would produce an enormous
    // number of categories. This pass only prepares input for check_caps; the loop that fills
    // specs does the per-item test for at least 2 categories.
    counts[t] = cats[t] < 0 ? 0 : static_cast<std::size_t>(cats[t]);
    const auto kind = om::parse_kind(words[t]);
    // One item whose kind has a position is enough to make the whole fit latent. The test of kind
    // comes first so that a word that failed to parse is not dereferenced.
    latent = latent || (kind && om::has_position(*kind));
  }
  unwrap(om::check_caps(counts, latent, a.usize("latent_dim"), a.usize("q_theta"), a.usize("q_xi")));
  std::vector<std::size_t> codes(y.size());
  unsigned tick = 0;
  for (std::size_t c = 0; c < y.size(); ++c) {
    // Each step handles a single cell, so the interval is taken for a work size of 1, in contrast
    // to the per-row interval in ksirt_occ.
    ortavel_core::check_interrupt_every(tick, ortavel_core::interrupt_period(1));
    // Applies to all cells, including those the mask leaves out, since observed has not been read
    // yet. A missing response therefore needs a non-negative placeholder code such as 0, and the
    // mask has to mark it as missing.
    if (y[c] < 0) throw_value_error("responses must be non-negative integer categories");
    codes[c] = static_cast<std::size_t>(y[c]);
  }
  std::vector<om::MixedItemSpec> specs(n_items);
  // Errors surface in item order, and within an item the category count is judged before the kind.
  // If item 0 has an unknown word and item 1 has one category, the word is reported. Item numbers
  // in the message start at 0.
  for (std::size_t t = 0; t < n_items; ++t) {
    if (cats[t] < 2) throw_value_error(ortavel_core::format("item {}: n_categories must be >= 2", t));
    specs[t].n_categories = static_cast<std::size_t>(cats[t]);
    // Parses the word a second time, now through unwrap, so that a word passed over in the first
    // loop stops the call here.
    specs[t].kind = unwrap(om::parse_kind(words[t]));
  }
  std::optional<std::span<const bool>> observed;
  if (const ArrayArg* obs = a.opt_array("observed")) observed = bool_view(*obs);
  const om::MixedFit f = unwrap(om::fit_mixed_items(codes, observed, n_persons, n_items, specs, a.usize("latent_dim"),
                                                    a.usize("q_theta"), a.usize("q_xi"), a.usize("max_iter"),
                                                    a.f64("tol"), a.usize("n_threads")));
  // One dict per item, all with the same keys whatever the item's kind, so callers can read any
  // key without first testing the model. Scalars that a kind does not have come back as None
  // through optional_float.
  PyRef items(check(PyList_New(static_cast<Py_ssize_t>(f.items.size()))));
  for (std::size_t t = 0; t < f.items.size(); ++t) {
    const om::MixedItemEstimate& e = f.items[t];
    Dict d;
    d.set("model", py_str(om::kind_name(e.model)))
        .set("n_categories", py_uint(e.n_categories))
        .set("slope", optional_float(e.slope))
        .set("intercepts", list_f64(e.intercepts))
        .set("thresholds", list_f64(e.thresholds))
        .set("scores", list_f64(e.scores))
        .set("location", optional_float(e.location))
        .set("lower_asymptote", optional_float(e.lower_asymptote))
        .set("upper_asymptote", optional_float(e.upper_asymptote))
        .set("zeta", list_f64(e.zeta))
        .set("at_bound", list_str(e.at_bound));
    // The list slot takes over the dict's reference, which is why d is released rather than
    // copied. If a later item throws, items still owns the dicts stored so far and drops them with
    // itself.
    PyList_SET_ITEM(items.get(), static_cast<Py_ssize_t>(t), d.release());
  }
  Dict out;
  // latent_dim and n_threads are reported from the fit result, not from the arguments, so callers
  // should read them here instead of assuming that the requested values were used.
  out.set("items", items.release())
      .set("theta_eap", list_f64(f.theta_eap))
      .set("theta_sd", list_f64(f.theta_sd))
      .set("xi_eap", list_f64(f.xi_eap))
      .set("latent_dim", py_uint(f.latent_dim))
      .set("loglik", py_float(f.loglik))
      .set("loglik_trace", list_f64(f.loglik_trace))
      .set("n_iter", py_uint(f.n_iter))
      .set("converged", py_bool(f.converged))
      .set("termination_reason", py_str(f.termination_reason))
      .set("n_threads", py_uint(f.n_threads));
  return out.release();
}

// A run that uses all of the default 500 iterations returns a loglik_trace of 501 values, so the
// trace must not be indexed as if it had n_iter entries.
OV_FUNCTION("_core", fit_lltm, fit_lltm,
            "Marginal-EM fit of Fischer's (1973) linear logistic test model for 0/1 responses.\n\n"
            "y and observed are row-major n_persons x n_items; q_design is row-major n_items x n_basic\n"
            "(real operation weights). Sign convention is additive: item easiness b_i = c + sum_k q_ik eta_k\n"
            "(Fischer difficulty -b_i). Returns eta, intercept, b, theta, loglik_trace, n_iter, converged,\n"
            "n_parameters, and the likelihood-ratio test against the Rasch model: loglik_rasch, lr_stat,\n"
            "lr_df, lr_p. converged is True only where the log-likelihood changed by less than tol in an EM\n"
            "iteration at its penalised maximum (n_iter counts the iterations, never more than max_iter; the\n"
            "trace holds n_iter + 1 values, the last of the estimates). An item answered alike by everyone who\n"
            "answered it is fitted where the design ties its easiness to the other items, and refused by name\n"
            "where it is not, or with compute_lr (the Rasch model of the test cannot hold it).",
            {"y", f64_1d}, {"observed", bool_1d}, {"q_design", f64_1d}, {"n_persons", usize}, {"n_items", usize},
            {"n_basic", usize}, {"fit_intercept", boolean, "True"}, {"compute_lr", boolean, "True"},
            {"max_iter", usize, "500"}, {"tol", f64, "1e-6"});
// The None default of bandwidth is what reaches the is_none branch in the body. There is no mask
// parameter because x has to be complete.
OV_FUNCTION("_core", ksirt_occ, ksirt_occ,
            "Kernel-smoothing nonparametric option characteristic curves after Ramsay (1991), as described by\n"
            "Mazza, Punzo and McGuire (2014). x is a complete row-major n_persons x n_items matrix of pre-scored\n"
            "responses. Returns theta, grid, bandwidth, expected_total, options, occ (per item, option-major\n"
            "m_j x Q values) and expected.",
            {"x", f64_1d}, {"n_persons", usize}, {"n_items", usize}, {"kernel", str, "\"gaussian\""},
            {"nevalpoints", usize, "51"}, {"bandwidth", seq_f64.opt(), "None"});
// Unlike in fit_lltm and fit_testlet, y is an integer array here, since its entries are category
// codes that get converted to indices.
OV_FUNCTION("_core", fit_poly_lsirm, fit_poly_lsirm,
            "Latent-space polytomous fit (graded or partial-credit items, person-item distance in 1..3 latent\n"
            "dimensions) by marginal EM. Returns the item parameters (slope, cat_params, zeta), the person scores\n"
            "(theta_eap, theta_sd, xi_eap), loglik (of the estimates), n_iter (EM iterations, at most max_iter),\n"
            "converged and termination_reason. converged is True only where the penalised objective changed by\n"
            "less than tol relative to its size at its (local) maximum: \"tolerance\"; otherwise\n"
            "\"max_iter_reached\" (with the reason the EM went on, as \"max_iter_reached (gain still to come)\")\n"
            "or \"loglik_decreased\" (a step lowered the objective: the estimates are the point before it).",
            {"y", i64_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_cat", usize}, {"latent_dim", usize},
            {"observed", bool_1d.opt(), "None"}, {"model", str, "\"grm\""}, {"q_theta", usize, "11"},
            {"q_xi", usize, "11"}, {"max_iter", usize, "60"}, {"tol", f64, "1e-5"});
// The defaults start each testlet variance at 0.5 and estimate it.
OV_FUNCTION("_core", fit_testlet, fit_testlet,
            "Marginal-EM fit of the testlet response model after Bradlow, Wainer and Wang (1999) for 0/1\n"
            "responses. y and observed are row-major n_persons x n_items; testlet_id[i] is item i's testlet in\n"
            "0..n_testlets; model is \"rasch\" or \"2pl\". Returns model, a, b, beta, sigma2, theta,\n"
            "loglik_trace, n_iter, converged, termination_reason, final_loglik_change and n_parameters.\n"
            "converged is True only where the log-likelihood changed by less than tol in an EM iteration at the\n"
            "maximum of the ridge-penalised objective (n_iter counts the iterations, at most max_iter; the trace\n"
            "holds n_iter + 1 values, the last of the estimates); a variance started at 0 leaves it where the\n"
            "likelihood rises off it. Otherwise termination_reason says why: \"max_iter_reached\" (with the\n"
            "reason the EM went on, as \"max_iter_reached (gain still to come)\"), \"hyperparameter_at_clamp\n"
            "(testlet t)\" (a testlet variance held at its clamp 100 with the objective still rising beyond),\n"
            "\"slope_at_bound (item j)\" (a 2PL slope at +-10) or \"loglik_decreased\" (the log-likelihood fell,\n"
            "as it can with a variance far out on the grid; the estimates are those of the point before, and\n"
            "a unit at its clamp or box is named as above).",
            {"y", f64_1d}, {"observed", bool_1d}, {"testlet_id", i64_1d}, {"n_persons", usize}, {"n_items", usize},
            {"n_testlets", usize}, {"model", str, "\"rasch\""}, {"max_iter", usize, "500"}, {"tol", f64, "1e-6"},
            {"q_gamma", usize, "21"}, {"estimate_sigma", boolean, "True"}, {"init_sigma2", f64, "0.5"});
// item_models and n_categories each need one entry per item, even when all items are alike.
// latent_dim has a default, so it is passed on even when no item kind has a position.
OV_FUNCTION("_core", fit_mixed_items, fit_mixed_items,
            "Per-item mixed-format marginal maximum-likelihood fit (seventeen item kinds) on the multithreaded CPU\n"
            "path. converged is True only where the log-likelihood changed by less than tol relative to its size\n"
            "in an EM iteration at its maximum (n_iter counts the iterations, at most max_iter; loglik_trace holds\n"
            "n_iter + 1 values, the last of the estimates); termination_reason is \"converged\",\n"
            "\"max_iter_reached\" (with the reason the EM went on, as \"max_iter_reached (gain still to come)\"),\n"
            "\"slope_at_bound (item j)\" (a slope at its box) or \"loglik_decreased\" (a step lowered the\n"
            "log-likelihood: the estimates are the point before it).",
            {"y", i64_1d}, {"n_persons", usize}, {"n_items", usize}, {"item_models", seq_str},
            {"n_categories", i64_1d}, {"observed", bool_1d.opt(), "None"}, {"latent_dim", usize, "2"},
            {"q_theta", usize, "21"}, {"q_xi", usize, "7"}, {"max_iter", usize, "100"}, {"tol", f64, "1e-5"},
            {"n_threads", usize, "0"});

}  // namespace vozo_ortavel_core
