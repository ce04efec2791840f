// Adaptive administration entries: exposure-control simulations, item selection, Owen's update
// and classification testing.
#include "admin/exposure.hpp"
#include "admin/selection.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace ex = ortavel_core::exposure;

namespace {

// Index and count vectors go out through list_usize, while vectors of doubles in this module go
// out through array_f64.
PyObject* list_sizes(const std::vector<std::size_t>& v) { return list_usize(v); }

// Views of the three item parameter arrays. The spans own nothing, so a Pool must not outlive the
// call whose arguments it was taken from.
struct Pool {
  std::span<const double> a, b, c;
};

// Requires a, b and c to be registered as float64 arrays. py_owen_update registers the same names
// as scalars and therefore reads them itself.
Pool take_pool(const Args& args) {
  return {args.array("a").slice<double>(), args.array("b").slice<double>(), args.array("c").slice<double>()};
}

PyObject* py_index(std::size_t v) { return py_uint(v); }

}  // namespace

static PyObject* py_a_stratified(const Args& a) {
  const auto pa = a.array("a").slice<double>();
  const auto pb = a.array("b").slice<double>();
  const auto pc = a.array("c").slice<double>();
  // Filled by position. Several neighbouring fields are integers, so swapping two of them, such as
  // test_length and n_simulees, would still compile and quietly run a different simulation.
  const ex::AStratifiedSettings s{a.usize("n_strata"), a.usize("test_length"), a.usize("n_simulees"), a.u64("seed"),
                                  a.usize("q_theta")};
  // unwrap comes before the dict is built, so a failed simulation leaves no half-filled result.
  const ex::AStratifiedResult r = unwrap(ex::a_stratified(pa, pb, pc, s));
  Dict out;
  out.set("exposure", array_f64(r.exposure))
      .set("max_exposure", py_float(r.max_exposure))
      .set("stratum", list_sizes(r.stratum))
      .set("stage_lengths", list_sizes(r.stage_lengths))
      .set("theta_rmse", py_float(r.theta_rmse))
      .set("theta_bias", py_float(r.theta_bias));
  return out.release();
}

static PyObject* py_sympson_hetter(const Args& a) {
  const auto pa = a.array("a").slice<double>();
  const auto pb = a.array("b").slice<double>();
  const auto pc = a.array("c").slice<double>();
  // Also positional: r_max and tol are doubles set among integer counts, and the order must follow
  // the settings struct.
  const ex::SympsonHetterSettings s{a.f64("r_max"),    a.usize("test_length"), a.usize("n_simulees"),
                                    a.usize("max_iter"), a.f64("tol"),        a.u64("seed"),
                                    a.usize("q_theta")};
  const ex::SympsonHetterResult r = unwrap(ex::sympson_hetter(pa, pb, pc, s));
  Dict out;
  // Convergence is reported as data: a caller has to read converged before relying on k, and can
  // follow the run in history_max_exposure.
  out.set("k", array_f64(r.k))
      .set("exposure", array_f64(r.exposure))
      .set("selection", array_f64(r.selection))
      .set("max_exposure", py_float(r.max_exposure))
      .set("n_iter", py_uint(r.n_iter))
      .set("converged", py_bool(r.converged))
      .set("history_max_exposure", array_f64(r.history_max_exposure));
  return out.release();
}

static PyObject* py_kl_information(const Args& args) {
  const Pool p = take_pool(args);
  // Here the caller gives delta directly as the half-width of the interval, so theta0 = 1 and
  // delta = 0.5 cover 0.5 to 1.5.
  return array_f64(unwrap(ex::kl_information(p.a, p.b, p.c, args.f64("theta0"), args.f64("delta"))));
}

static PyObject* py_kl_select(const Args& args) {
  const Pool p = take_pool(args);
  // The boolean mask is turned into a local byte vector, which stays alive for the whole core
  // call.
  const std::vector<std::uint8_t> adm = args.array("administered").to_bytes();
  // The core takes r before n_administered, while the registration lists them the other way round.
  // Lookup by name keeps this harmless. By the registered rule, r = 3 after 9 items gives delta =
  // 1, and the value used is returned as delta.
  const ex::KlSelectResult r =
      unwrap(ex::kl_select(p.a, p.b, p.c, adm, args.f64("theta0"), args.f64("r"), args.usize("n_administered")));
  Dict out;
  out.set("index", array_f64(r.index)).set("selected", py_index(r.selected)).set("delta", py_float(r.delta));
  return out.release();
}

static PyObject* py_owen_update(const Args& args) {
  // The core wants the response first, whereas Python passes it after c; each argument is fetched
  // by name, so the two orders are independent.
  const auto r = unwrap(ex::owen_update(args.boolean("correct"), args.f64("a"), args.f64("b"), args.f64("c"),
                                        args.f64("mu"), args.f64("sig2")));
  // Returned as a plain tuple in the order of the core's pair, so callers unpack by position
  // instead of by key.
  return tuple_of({py_float(r.first), py_float(r.second)});
}

static PyObject* py_owen_cat(const Args& args) {
  const Pool p = take_pool(args);
  const auto y = args.array("responses").slice<std::uint8_t>();
  // sig2_stop may be absent, in which case no variance threshold is passed on and test_length
  // remains as the limit given here.
  const ex::OwenCatResult r = unwrap(ex::owen_cat(p.a, p.b, p.c, y, args.f64("mu0"), args.f64("sig2_0"),
                                                  args.usize("test_length"), args.opt_f64("sig2_stop")));
  Dict out;
  out.set("administered", list_sizes(r.administered))
      .set("mu_trace", array_f64(r.mu_trace))
      .set("sig2_trace", array_f64(r.sig2_trace))
      .set("mu", py_float(r.mu))
      .set("sig2", py_float(r.sig2));
  return out.release();
}

static PyObject* py_epv_select(const Args& args) {
  const Pool p = take_pool(args);
  const std::vector<std::uint8_t> adm = args.array("administered").to_bytes();
  // Unlike py_kl_select, this takes the posterior as mu and sig2 instead of a point estimate
  // theta0.
  const ex::EpvSelectResult r = unwrap(ex::epv_select(p.a, p.b, p.c, adm, args.f64("mu"), args.f64("sig2")));
  Dict out;
  out.set("selected", py_index(r.selected)).set("epv", array_f64(r.epv)).set("predictive", array_f64(r.predictive));
  return out.release();
}

static PyObject* py_ccat_select(const Args& args) {
  const Pool p = take_pool(args);
  const auto groups = args.array("groups").slice<std::uint64_t>();
  const auto targets = args.array("targets").slice<double>();
  const std::vector<std::uint8_t> adm = args.array("administered").to_bytes();
  // groups and targets are both passed through as given; their lengths and values are not checked
  // in this wrapper.
  const ex::CcatSelectResult r = unwrap(ex::ccat_select(p.a, p.b, p.c, groups, adm, args.f64("theta0"), targets));
  Dict out;
  out.set("selected", py_index(r.selected))
      .set("group", py_index(r.group))
      .set("discrepancy", array_f64(r.discrepancy))
      .set("info", array_f64(r.info));
  return out.release();
}

static PyObject* py_sprt_classify(const Args& args) {
  const Pool p = take_pool(args);
  const auto y = args.array("responses").slice<std::uint8_t>();
  // The two hypotheses lie delta either side of the cut: theta_cut = 0.5 and delta = 0.25 compare
  // 0.25 with 0.75. Responses must follow the order of the items in a, b and c, because the test
  // runs through them in sequence.
  const ex::SprtClassifyResult r = unwrap(ex::sprt_classify(p.a, p.b, p.c, y, args.f64("theta_cut"),
                                                            args.f64("delta"), args.f64("alpha"), args.f64("beta")));
  Dict out;
  out.set("decision", py_str(r.decision))
      .set("n_used", py_uint(r.n_used))
      .set("llr", py_float(r.llr))
      .set("llr_trace", array_f64(r.llr_trace));
  return out.release();
}

static PyObject* py_ci_classify(const Args& args) {
  const Pool p = take_pool(args);
  const auto y = args.array("responses").slice<std::uint8_t>();
  // z_crit is a multiplier of the posterior SD, not a confidence level. An interim estimate of 0.6
  // with SD 0.3 and z_crit 1.96 gives the interval 0.012 to 1.188, which lies wholly above a cut
  // of 0.
  const ex::CiClassifyResult r =
      unwrap(ex::ci_classify(p.a, p.b, p.c, y, args.f64("theta_cut"), args.f64("z_crit")));
  Dict out;
  out.set("decision", py_str(r.decision))
      .set("n_used", py_uint(r.n_used))
      .set("theta_trace", array_f64(r.theta_trace))
      .set("se_trace", array_f64(r.se_trace))
      .set("lower_trace", array_f64(r.lower_trace))
      .set("upper_trace", array_f64(r.upper_trace));
  return out.release();
}

// Registered with its py_ prefix, while _bifactor_core registers names without it; Python callers
// depend on this spelling.
OV_FUNCTION("_core", py_a_stratified, py_a_stratified,
            "A-stratified multistage adaptive test simulation with b-matching selection inside each\n"
            "stratum of ascending discrimination (Chang & Ying, 1999). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"a", f64_1d}, {"b", f64_1d}, {"c", f64_1d}, {"n_strata", usize}, {"test_length", usize},
            {"n_simulees", usize}, {"seed", u64}, {"q_theta", usize});

OV_FUNCTION("_core", py_sympson_hetter, py_sympson_hetter,
            "Sympson-Hetter calibration of exposure-control parameters for maximum-information\n"
            "adaptive tests. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"a", f64_1d}, {"b", f64_1d}, {"c", f64_1d}, {"r_max", f64}, {"test_length", usize},
            {"n_simulees", usize}, {"max_iter", usize}, {"tol", f64}, {"seed", u64}, {"q_theta", usize});

OV_FUNCTION("_core", py_kl_information, py_kl_information,
            "Kullback-Leibler global information of every item over [theta0 - delta, theta0 + delta]\n"
            "(Chang & Ying, 1996), integrated by composite Simpson's rule; not divided by 2 delta.",
            {"a", f64_1d}, {"b", f64_1d}, {"c", f64_1d}, {"theta0", f64}, {"delta", f64});

// The order of this list is separate from the core's parameter order.
OV_FUNCTION("_core", py_kl_select, py_kl_select,
            "Next item by Kullback-Leibler information with delta = r / sqrt(n_administered).",
            {"a", f64_1d}, {"b", f64_1d}, {"c", f64_1d}, {"administered", bool_1d}, {"theta0", f64},
            {"n_administered", usize}, {"r", f64});

OV_FUNCTION("_core", py_owen_update, py_owen_update,
            "Owen's (1975) approximate Bayesian update of a normal ability posterior after one response\n"
            "to a three-parameter normal-ogive item (van der Linden, 1998, equations A.1 to A.6).",
            {"a", f64}, {"b", f64}, {"c", f64}, {"correct", boolean}, {"mu", f64}, {"sig2", f64});

// The opt() type with its "None" default pairs with opt_f64 in the wrapper; changing one side
// requires changing the other.
OV_FUNCTION("_core", py_owen_cat, py_owen_cat,
            "Owen's sequential adaptive test: b-matching selection, Owen updates and an optional\n"
            "posterior-variance stop.",
            {"a", f64_1d}, {"b", f64_1d}, {"c", f64_1d}, {"responses", u8_1d}, {"mu0", f64}, {"sig2_0", f64},
            {"test_length", usize}, {"sig2_stop", f64.opt(), "None"});

// u64_1d has to agree with the std::uint64_t slice in the wrapper, and bool_1d with the to_bytes
// conversion of administered.
OV_FUNCTION("_core", py_ccat_select, py_ccat_select,
            "Constrained content-balanced next-item selection (Kingsbury & Zara, 1989): the group that\n"
            "lags its target most, then its most informative unadministered item; ties to the lowest index.",
            {"a", f64_1d}, {"b", f64_1d}, {"c", f64_1d}, {"groups", u64_1d}, {"targets", f64_1d},
            {"administered", bool_1d}, {"theta0", f64});

OV_FUNCTION("_core", py_epv_select, py_epv_select,
            "Next item by expected posterior variance, the outcome variances taken from Owen's update.",
            {"a", f64_1d}, {"b", f64_1d}, {"c", f64_1d}, {"administered", bool_1d}, {"mu", f64}, {"sig2", f64});

OV_FUNCTION("_core", py_sprt_classify, py_sprt_classify,
            "Wald's sequential probability ratio test of theta_cut - delta against theta_cut + delta over\n"
            "the administered items, in order.",
            {"a", f64_1d}, {"b", f64_1d}, {"c", f64_1d}, {"responses", u8_1d}, {"theta_cut", f64}, {"delta", f64},
            {"alpha", f64}, {"beta", f64});

OV_FUNCTION("_core", py_ci_classify, py_ci_classify,
            "Adaptive confidence-interval classification: interim EAP +- z_crit posterior SD after each\n"
            "administered item against theta_cut.",
            {"a", f64_1d}, {"b", f64_1d}, {"c", f64_1d}, {"responses", u8_1d}, {"theta_cut", f64},
            {"z_crit", f64});

}  // namespace vozo_ortavel_core
