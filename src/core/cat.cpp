// Bank information and the adaptive-testing entries: ability updates, standard errors, item
// information, next-item selection and the one-step adaptive EAP ranking.
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "core/bank_args.hpp"
#include "frame/convert.hpp"
#include "scoring/cat.hpp"
#include "scoring/information.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace oc = ortavel_core;
namespace sc = ortavel_core::scoring;

namespace {

// Python passes signed int64 indices while the core wants std::size_t, and the conversion can
// fail, hence the unwrap before any index is used. The result is an owned vector, so callers keep
// it in a local variable for as long as the core reads a span of it.
std::vector<std::size_t> take_indices(const ArrayArg& arr) {
  return unwrap(convert_item_indices(arr.slice<std::int64_t>()));
}

// Gives a view over the bytes without copying. The vector has to outlive the span, and its entries
// are expected to be 0 or 1.
std::span<const bool> as_bools(const std::vector<std::uint8_t>& flags) {
  return {reinterpret_cast<const bool*>(flags.data()), flags.size()};
}

// Each list is held by a PyRef while the next one is built, so an exception in a later step drops
// the earlier lists instead of leaking them. Only once the three exist are they released into the
// tuple. The EAP and MLE entries share this layout: the second slot is a posterior SD for the
// former and a standard error for the latter.
PyObject* ability_tuple(const sc::CatAbility& r) {
  PyRef theta(list_f64(r.theta));
  PyRef se(list_f64(r.se));
  PyRef flags(list_bool(as_bools(r.finite)));
  return tuple_of({theta.release(), se.release(), flags.release()});
}

// Each entry in the file calls take_bank with nothing but the argument set, so each registration
// has to declare the same bank parameters. Keeping them in one macro stops the lists drifting
// apart. Macros ignore namespaces, hence the #undef after the last registration.
#define OV_BANK_PARAMS                                                                                 \
  {"alpha", f64_1d}, {"b", f64_1d}, {"zeta", f64_1d}, {"tau", f64}, {"factor_id", i64_1d}, {"model", str}, \
      {"n_dims", usize}, {"latent_dim", usize}, {"eps_distance", f64}

}  // namespace

// Several points are evaluated in one call, with theta and xi passed flat and n_points giving the
// number of rows. The results are flat too: with three items, the information of item 2 at point 1
// sits at 1 * 3 + 2 = 5 in item_info.
static PyObject* bank_information(const Args& a) {
  const BankArgs bank = take_bank(a);
  const oc::Device device = take_device(a);
  const auto theta = a.array("theta").slice<double>();
  const auto xi = a.array("xi").slice<double>();
  const sc::BankInformation r = unwrap(sc::bank_information_device(bank.view, theta, xi, a.usize("n_points"), device));
  Dict out;
  out.set("item_info", list_f64(r.item_info)).set("test_info", list_f64(r.test_info));
  return out.release();
}

// `administered` is a list of item indices here, unlike the bool mask that cat_next_item takes
// under the same name. The bank, the index vector and the prior are locals because the core call
// works from them until it returns.
static PyObject* cat_ability_eap(const Args& a) {
  const BankArgs bank = take_bank(a);
  const auto administered = take_indices(a.array("administered"));
  const sc::PriorSpec prior = take_prior(a);
  const oc::Device device = take_device(a);
  const auto xi_mean = a.array("xi_mean").slice<double>();
  const auto responses = a.array("responses").slice<double>();
  const sc::CatAbility r = unwrap(sc::cat_ability_eap_device(bank.view, xi_mean, administered, responses, prior,
                                                             a.usize("n_quad"), a.f64("quad_range"), device));
  return ability_tuple(r);
}

// Differs from the EAP entry in having no prior, so a dimension whose answers are all right or all
// wrong has no finite maximum. The bound keeps the estimate finite in that case, and the flag in
// the third slot tells the caller not to rely on it.
static PyObject* cat_ability_mle(const Args& a) {
  const BankArgs bank = take_bank(a);
  const auto administered = take_indices(a.array("administered"));
  std::optional<std::vector<double>> start;
  // The start values are copied into a vector owned by this function; the span made below points
  // into that copy.
  if (const ArrayArg* s = a.opt_array("start")) start = s->to_vector<double>();
  const oc::Device device = take_device(a);
  const auto xi_mean = a.array("xi_mean").slice<double>();
  const auto responses = a.array("responses").slice<double>();
  // Stays empty when no start was given, which leaves the choice of starting point to the core.
  // `start` must not be reassigned after the span is taken, or the span would refer to freed
  // memory.
  std::optional<std::span<const double>> start_span;
  if (start) start_span = std::span<const double>(*start);
  const sc::CatAbility r =
      unwrap(sc::cat_ability_mle_device(bank.view, xi_mean, administered, responses, start_span,
                                        a.usize("max_iter"), a.f64("tol"), a.f64("bound"), device));
  return ability_tuple(r);
}

// The result depends on which items are listed, not on the responses, so it can also be computed
// for a planned test. An information of 4 on a dimension gives a standard error of 1 / sqrt(4) =
// 0.5.
static PyObject* cat_ability_standard_error(const Args& a) {
  const BankArgs bank = take_bank(a);
  std::optional<std::vector<std::size_t>> administered;
  // None and an empty list differ: None leaves the optional unset and selects the whole bank,
  // while an empty array that reaches this line sets it to a list of no items.
  if (const ArrayArg* adm = a.opt_array("administered")) administered = take_indices(*adm);
  const oc::Device device = take_device(a);
  const auto xi_mean = a.array("xi_mean").slice<double>();
  const auto theta = a.array("theta").slice<double>();
  std::optional<std::span<const std::size_t>> listed;
  if (administered) listed = std::span<const std::size_t>(*administered);
  // xi_mean comes before theta in this core call, whereas the item information and selection calls
  // take theta first. Both are spans of double, so the compiler would not notice a swap.
  return list_f64(unwrap(sc::cat_ability_standard_error_device(bank.view, xi_mean, theta, listed, device)));
}

// No administered list is taken, so already used items are included and the caller has to skip
// them when picking by hand. An item with slope 2 and P = 0.5 has information 4 * 0.25 = 1.
static PyObject* cat_item_information(const Args& a) {
  const BankArgs bank = take_bank(a);
  const oc::Device device = take_device(a);
  const auto theta = a.array("theta").slice<double>();
  const auto xi_mean = a.array("xi_mean").slice<double>();
  return list_f64(unwrap(sc::cat_item_information_device(bank.view, theta, xi_mean, device)));
}

// Ranks by the same information as cat_item_information but returns one index. With values 0.4,
// 0.9 and 0.9 the answer is item 1, and once item 1 is listed as administered it is item 2.
static PyObject* cat_select_item(const Args& a) {
  const BankArgs bank = take_bank(a);
  std::optional<std::vector<std::size_t>> administered;
  if (const ArrayArg* adm = a.opt_array("administered")) administered = take_indices(*adm);
  const oc::Device device = take_device(a);
  const auto theta = a.array("theta").slice<double>();
  const auto xi_mean = a.array("xi_mean").slice<double>();
  // An unset optional means nothing is excluded, so this suits the first item of a test. The span
  // borrows from the vector above and is valid only while that vector lives.
  std::optional<std::span<const std::size_t>> listed;
  if (administered) listed = std::span<const std::size_t>(*administered);
  return py_uint(unwrap(sc::cat_select_item_device(bank.view, theta, xi_mean, listed, device)));
}

// Combines ability estimation and item choice in one step, so no theta is passed in: it is
// estimated from y and the prior first. Unlike the other adaptive entries it also estimates the
// latent position, integrating over it by a rule and not fixing it at xi_mean.
static PyObject* cat_next_item(const Args& a) {
  const BankArgs bank = take_bank(a);
  const sc::PriorSpec prior = take_prior(a);
  // The three settings are handed over whatever the rule name is, so the parser decides which of
  // them matter. The unwrap means a rule it rejects stops the call before the bank is evaluated.
  const XiRule rule = unwrap(parse_xi_rule(a.str("xi_rule"), a.usize("q_xi"), a.usize("xi_points"), a.u64("xi_seed")));
  const oc::Device device = take_device(a);
  const auto y = a.array("y").slice<double>();
  // A bool mask, not a list of indices, marks which entries of y count as answered.
  const auto administered = a.array("administered").slice<bool>();
  const sc::CatNextItem r =
      unwrap(sc::cat_next_item_device(bank.view, y, administered, prior, a.usize("q_theta"), rule, device));
  Dict out;
  // target_dim is the dimension the ranking was made for: posterior SDs of 0.4 and 0.7 give
  // target_dim 1. ranked_info has to be read alongside ranked_items, since its values follow the
  // ranking and not the bank order.
  out.set("theta_eap", list_f64(r.theta_eap))
      .set("theta_sd", list_f64(r.theta_sd))
      .set("xi_eap", list_f64(r.xi_eap))
      .set("target_dim", py_uint(r.target_dim))
      .set("ranked_items", list_usize(r.ranked_items))
      .set("ranked_info", list_f64(r.ranked_info));
  return out.release();
}

// Defaults are written as source text, so a string default carries its own quotes inside the
// literal while a number does not. The docstring is a run of adjacent literals that the compiler
// joins, so a missing space or newline at a seam would run two sentences together.
OV_FUNCTION("_core", bank_information, bank_information,
            "Fisher information of every item of a frozen latent-space bank and test information of every\n"
            "trait dimension at n_points caller-supplied points (theta, xi). Returns a dict of item_info\n"
            "(point-major n_points x n_items) and test_info (n_points x n_dims). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"theta", f64_1d}, {"xi", f64_1d},
            {"n_points", usize}, OV_BANK_PARAMS, {"device", str, "\"auto\""});

// quad_range is measured from the prior mean, not from zero: a prior mean of 1 with the default
// 6.0 covers -5 to 7. A very wide range with the same n_quad makes the grid coarser.
OV_FUNCTION("_core", cat_ability_eap, cat_ability_eap,
            "Adaptive-test EAP ability of one examinee, per trait dimension from the administered items on\n"
            "it, on n_quad equally spaced points over the prior mean +- quad_range, with the latent position\n"
            "fixed at xi_mean. Returns a tuple (theta_eap, theta_sd, flags). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"xi_mean", f64_1d}, {"administered", i64_1d},
            {"responses", f64_1d}, OV_BANK_PARAMS, {"prior_mean", f64_1d}, {"prior_sd", f64_1d},
            {"n_quad", usize, "41"}, {"quad_range", f64, "6.0"}, {"device", str, "\"auto\""});

OV_FUNCTION("_core", cat_ability_mle, cat_ability_mle,
            "Adaptive-test maximum-likelihood ability of one examinee by Fisher scoring, per trait dimension\n"
            "from the administered items on it, clamped to [-bound, bound], with the latent position fixed\n"
            "at xi_mean. Returns a tuple (theta, se, flags); a flag is False (and its se infinite) when all\n"
            "responses of the dimension are equal. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"xi_mean", f64_1d}, {"administered", i64_1d},
            {"responses", f64_1d}, OV_BANK_PARAMS, {"start", f64_1d.opt(), "None"}, {"max_iter", usize, "50"},
            {"tol", f64, "1e-6"}, {"bound", f64, "6.0"}, {"device", str, "\"auto\""});

// `administered` accepts None but has no default, because required bank parameters come after it.
// Callers write None explicitly to ask for the whole bank.
OV_FUNCTION("_core", cat_ability_standard_error, cat_ability_standard_error,
            "Asymptotic standard error of each trait dimension at theta, 1 / sqrt(information) of the\n"
            "administered items (the whole bank when administered is None) with the latent position fixed\n"
            "at xi_mean. Returns a list of n_dims values. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"xi_mean", f64_1d},
            {"theta", f64_1d}, {"administered", i64_1d.opt()}, OV_BANK_PARAMS, {"device", str, "\"auto\""});

OV_FUNCTION("_core", cat_item_information, cat_item_information,
            "Dichotomous per-item Fisher information at one theta for CAT/test design.\n\n"
            "Uses the same frozen-bank information kernel as the ability standard error and\n"
            "bank_information: the 2PL form of van der Linden and Pashley (2010) with c = 0 and d = 1,\n"
            "a^2 P (1 - P) for each item's own trait at the given point. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"theta", f64_1d}, {"xi_mean", f64_1d}, OV_BANK_PARAMS, {"device", str, "\"auto\""});

OV_FUNCTION("_core", cat_select_item, cat_select_item,
            "Maximum-Fisher-information next-item selection with administered exclusion.\n\n"
            "Returns the index of the not yet administered item with the largest information at the\n"
            "given point; ties go to the lowest index. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"theta", f64_1d}, {"xi_mean", f64_1d}, {"administered", i64_1d.opt()}, OV_BANK_PARAMS,
            {"device", str, "\"auto\""});

// The mask, the quadrature sizes and the rule settings are read by name in cat_next_item. xi_seed
// is declared u64 and read with a.u64, unlike the usize counts around it.
OV_FUNCTION("_core", cat_next_item, cat_next_item,
            "One adaptive-EAP CAT step. Bock and Mislevy (1982) support EAP scoring; Wang et al. (2010)\n"
            "support multidimensional CAT with information-based item selection. Targeting the trait\n"
            "dimension with the largest posterior SD is this library's own policy.\n\n"
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.\n\n"
            "References\n"
            "----------\n"
            "Bock, R. D., & Mislevy, R. J. (1982). Adaptive EAP estimation of ability in a\n"
            "microcomputer environment. Applied Psychological Measurement, 6(4), 431-444.\n"
            "Wang, C., et al. (2010). Multidimensional computerized adaptive testing with\n"
            "information-based item selection.",
            {"y", f64_1d}, {"administered", bool_1d}, OV_BANK_PARAMS, {"prior_mean", f64_1d},
            {"prior_sd", f64_1d}, {"q_theta", usize, "21"}, {"xi_rule", str, "\"gh\""}, {"q_xi", usize, "11"},
            {"xi_points", usize, "256"}, {"xi_seed", u64, "0"}, {"device", str, "\"auto\""});

#undef OV_BANK_PARAMS

}  // namespace vozo_ortavel_core
