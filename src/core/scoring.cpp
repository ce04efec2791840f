// Person scoring against a frozen latent-space bank (EAP, MAP, plausible values), Warm's WLE for
// classic dichotomous and polytomous items, and the empirical reliability of posterior summaries.
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "core/bank_args.hpp"
#include "frame/convert.hpp"
#include "scoring/eap.hpp"
#include "scoring/map.hpp"
#include "scoring/plausible.hpp"
#include "scoring/reliability.hpp"
#include "scoring/wle.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace oc = ortavel_core;
namespace sc = ortavel_core::scoring;

namespace {


// Collects the four latent-node settings into one XiRule, so that score_bank_eap and
// plausible_values read them the same way and a bank scored by both uses the same node rule. All
// four are read whichever rule is named; a combination that parse_xi_rule refuses ends the call at
// unwrap, before any response is scored.
XiRule xi_rule_from_args(const Args& a) {
  return unwrap(parse_xi_rule(a.str("xi_rule"), a.usize("q_xi"), a.usize("xi_points"), a.u64("xi_seed")));
}

// Flags arrive as bytes because std::vector<bool> packs its bits and offers no contiguous bool
// array for a span to cover. The cast copies nothing and relies on bool being one byte wide and on
// each byte holding 0 or 1; the span is valid only while v lives, which covers this call.
PyObject* list_flags(const std::vector<std::uint8_t>& v) {
  return list_bool(std::span<const bool>(reinterpret_cast<const bool*>(v.data()), v.size()));
}

// Shared by score_wle and score_wle_poly so that both return the same three keys. The Dict owns
// the new object until release() hands it to the caller; an exception while a list is being built
// therefore leaves the partial dict to its owner.
PyObject* wle_dict(const sc::WleScores& s) {
  Dict out;
  out.set("theta", list_f64(s.theta)).set("se", list_f64(s.se)).set("boundary", list_flags(s.boundary));
  return out.release();
}

}  // namespace

// Integrates over quadrature nodes, so besides the bank and prior it needs q_theta, the latent
// node rule and a device. The bank, prior, rule and device are all settled before the response
// arrays are taken.
static PyObject* score_bank_eap(const Args& a) {
  const BankArgs bank_args = take_bank(a);
  // This is a reference into bank_args, so bank_args has to stay a named local until scoring is
  // done. Binding to the view of a temporary BankArgs would leave bank dangling if view were
  // reached through an accessor or copied pointer.
  const sc::BankView& bank = bank_args.view;
  const sc::PriorSpec prior = take_prior(a);
  const XiRule rule = xi_rule_from_args(a);
  const std::string& device_text = a.str("device");
  const auto device = oc::DeviceParser::parse(device_text);
  // The parser's result is dereferenced in the scoring call below, which is valid only because an
  // unparsed word has already left here. The text is kept in its own variable so that the message
  // can quote it.
  if (!device) throw_value_error("unknown device: " + device_text);
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();

  const sc::EapScores s =
      unwrap(sc::score_eap_device(bank, y, observed, a.usize("n_persons"), prior, a.usize("q_theta"), rule, *device));
  Dict out;
  // theta_eap and theta_sd are flat and person-major: with n_dims = 2, trait 1 of person 3 sits at
  // 3 * 2 + 1 = 7. loglik has one value per person.
  out.set("theta_eap", list_f64(s.theta_eap))
      .set("theta_sd", list_f64(s.theta_sd))
      .set("xi_eap", list_f64(s.xi_eap))
      .set("loglik", list_f64(s.loglik));
  return out.release();
}

// Searches for the mode of each posterior instead of integrating, which is why it takes max_iter
// and tol but no node counts, node rule or device. Missing the tolerance is reported through the
// converged flags in the result, so callers have to look at them before using an estimate.
static PyObject* score_bank_map(const Args& a) {
  const BankArgs bank_args = take_bank(a);
  const sc::BankView& bank = bank_args.view;
  const sc::PriorSpec prior = take_prior(a);
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();

  const sc::MapScores s =
      unwrap(sc::score_map(bank, y, observed, a.usize("n_persons"), prior, a.usize("max_iter"), a.f64("tol")));
  Dict out;
  out.set("theta_map", list_f64(s.theta_map))
      .set("theta_se", list_f64(s.theta_se))
      .set("xi_map", list_f64(s.xi_map))
      .set("log_posterior", list_f64(s.log_posterior))
      .set("converged", list_flags(s.converged));
  return out.release();
}

static PyObject* score_wle(const Args& a) {
  const auto a_par = a.array("a").slice<double>();
  // The scorer is given no item count, so n_items serves only to check a here. With n_items = 3
  // and four slopes the call ends at this line, before b, c, d or the responses are taken.
  if (a_par.size() != a.usize("n_items")) throw_value_error("a length must equal n_items");
  const auto b = a.array("b").slice<double>();
  const auto c = a.array("c").slice<double>();
  const auto d = a.array("d").slice<double>();
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();
  return wle_dict(unwrap(
      sc::score_wle(a_par, b, c, d, y, observed, a.usize("n_persons"), a.f64("theta_bound"), a.f64("tol"))));
}

// Handles the polytomous case, where responses are integer categories and the mask is optional.
// The codes have to be converted with poly_responses before scoring, and the mask is needed in two
// forms: as bytes for that conversion and as bools for the scorer.
static PyObject* score_wle_poly(const Args& a) {
  const PolyModel model = unwrap(parse_poly_model(a.str("model")));
  std::optional<std::span<const bool>> observed;
  // opt_array gives a null pointer when the argument is None, the declared default. observed then
  // stays empty, mask_bytes stays empty too, and both callees receive "no mask" rather than a mask
  // of length zero.
  if (const ArrayArg* mask = a.opt_array("observed")) observed = mask->slice<bool>();
  const auto raw = a.array("y").slice<std::int64_t>();
  std::optional<std::span<const std::uint8_t>> mask_bytes;
  // Both spans look at the same memory, so no copy is made and they cannot disagree. Reading bool
  // storage through an unsigned byte type is allowed by the aliasing rules, and the element count
  // carries over because a bool takes one byte.
  if (observed)
    mask_bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(observed->data()), observed->size());
  const std::size_t n_cat = a.usize("n_cat");
  // The converted codes are owned by this vector, which has to outlive the scoring call. The same
  // n_cat goes to the conversion and to the scorer, so codes are judged against the category count
  // they are scored with.
  const std::vector<std::size_t> y = unwrap(poly_responses(raw, mask_bytes, n_cat));
  const auto slope = a.array("slope").slice<double>();
  const auto cat_params = a.array("cat_params").slice<double>();
  return wle_dict(unwrap(sc::score_wle_poly(y, observed, a.usize("n_persons"), a.usize("n_items"), n_cat, slope,
                                            cat_params, model, a.f64("theta_bound"), a.f64("tol"))));
}

// Reads the bank, prior and node settings just as score_bank_eap does, then adds the number of
// draws. Two seeds are in play: xi_seed belongs to the latent node rule, seed to the draws. Ten
// persons with 5 draws of 2 traits give a flat list of 10 * 5 * 2 = 100 values.
static PyObject* plausible_values(const Args& a) {
  const BankArgs bank_args = take_bank(a);
  const sc::BankView& bank = bank_args.view;
  const sc::PriorSpec prior = take_prior(a);
  const XiRule rule = xi_rule_from_args(a);
  const oc::Device device = take_device(a);
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();
  return list_f64(unwrap(sc::plausible_values_device(bank, y, observed, a.usize("n_persons"), prior,
                                                     a.usize("q_theta"), rule, a.usize("n_draws"), a.u64("seed"),
                                                     device)));
}

// Needs no bank or responses: its inputs have the layout of the theta_eap and theta_sd lists from
// score_bank_eap. If a trait's means have variance 0.8 and its squared SDs average 0.2, its
// reliability is 0.8 / (0.8 + 0.2) = 0.8.
static PyObject* empirical_reliability(const Args& a) {
  const oc::Device device = take_device(a);
  const auto theta_eap = a.array("theta_eap").slice<double>();
  const auto theta_sd = a.array("theta_sd").slice<double>();
  return list_f64(
      unwrap(sc::empirical_reliability_device(theta_eap, theta_sd, a.usize("n_persons"), a.usize("n_dims"), device)));
}

// A macro because these entries are spliced into the argument list of OV_FUNCTION. It must not end
// in a comma, since the users write their own after it. None of the entries has a default, so
// Python callers have to pass them all.
#define OV_BANK_PARAMS                                                                                     \
  {"alpha", f64_1d}, {"b", f64_1d}, {"zeta", f64_1d}, {"tau", f64}, {"factor_id", i64_1d}, {"model", str}, \
      {"n_dims", usize}, {"latent_dim", usize}, {"eps_distance", f64}, {"prior_mean", f64_1d},             \
      {"prior_sd", f64_1d}

// The third field is the default written as Python source text, which is why the string default
// carries its own inner quotes. Only the entries that integrate over a grid use this block;
// score_bank_map does without it.
#define OV_GRID_PARAMS                                                                            \
  {"q_theta", usize, "21"}, {"xi_rule", str, "\"gh\""}, {"q_xi", usize, "11"},                    \
      {"xi_points", usize, "256"}, {"xi_seed", u64, "0"}

OV_FUNCTION("_core", score_bank_eap, score_bank_eap,
            "EAP scores of dichotomous responses against a frozen latent-space bank: posterior means and SDs\n"
            "of the traits (person-major n_persons x n_dims), posterior-mean latent positions and the log\n"
            "marginal likelihood of each person, integrated over q_theta Gauss-Hermite trait nodes and the\n"
            "latent node rule. Returns a dict. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"y", f64_1d}, {"observed", bool_1d}, {"n_persons", usize}, OV_BANK_PARAMS, OV_GRID_PARAMS,
            {"device", str, "\"auto\""});

OV_FUNCTION("_core", score_bank_map, score_bank_map,
            "MAP scores against a frozen latent-space bank by damped Newton ascent of each person's log\n"
            "posterior, with standard errors of the traits from the curvature at the mode. Returns a dict. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"y", f64_1d}, {"observed", bool_1d}, {"n_persons", usize}, OV_BANK_PARAMS,
            {"max_iter", usize, "100"}, {"tol", f64, "1e-6"});

// For a = 1, b = 0, c = 0.2 and d = 1, an item at theta = 0 has P = 0.2 + 0.8 / 2 = 0.6.
OV_FUNCTION("_core", score_wle, score_wle,
            "Warm's weighted-likelihood estimates of one trait for four-parameter logistic items\n"
            "P = c + (d - c) / (1 + exp(-a (theta - b))), searched on [-theta_bound, theta_bound]. Returns a\n"
            "dict of theta, se and boundary flags. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"a", f64_1d}, {"b", f64_1d}, {"c", f64_1d}, {"d", f64_1d}, {"y", f64_1d}, {"observed", bool_1d},
            {"n_persons", usize}, {"n_items", usize}, {"theta_bound", f64, "20.0"}, {"tol", f64, "1e-8"});

// observed comes after the required parameters because it has a default, unlike in score_wle,
// where the mask is mandatory. The parameter names must match the strings that the function body
// looks up.
OV_FUNCTION("_core", score_wle_poly, score_wle_poly,
            "Warm's weighted-likelihood estimates of one trait for graded ('grm') or generalized partial\n"
            "credit ('gpcm') items. Returns a dict of theta, se and boundary flags. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"y", i64_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_cat", usize}, {"slope", f64_1d},
            {"cat_params", f64_1d}, {"observed", bool_1d.opt(), "None"}, {"model", str, "\"grm\""},
            {"theta_bound", f64, "20.0"}, {"tol", f64, "1e-8"});

OV_FUNCTION("_core", plausible_values, plausible_values,
            "Plausible values: n_draws draws of every person's trait vector from its posterior on the\n"
            "fixed-bank quadrature grid, reproducible from seed. Returns a flat list of\n"
            "n_persons x n_draws x n_dims values. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"y", f64_1d}, {"observed", bool_1d}, {"n_persons", usize}, OV_BANK_PARAMS, OV_GRID_PARAMS,
            {"n_draws", usize, "5"}, {"seed", u64, "1"}, {"device", str, "\"auto\""});

OV_FUNCTION("_core", empirical_reliability, empirical_reliability,
            "Empirical EAP reliability of each trait dimension from person-major posterior means and SDs:\n"
            "var(theta_eap) / (var(theta_eap) + mean(theta_sd^2)). Returns a list of n_dims values.",
            {"theta_eap", f64_1d}, {"theta_sd", f64_1d}, {"n_persons", usize}, {"n_dims", usize},
            {"device", str, "\"auto\""});

}  // namespace vozo_ortavel_core
