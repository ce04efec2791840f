// Observed-score equating, presmoothing, standard errors of equating, circle-arc equating,
// composite linking, IRT scale linking and fixed-item parameter linking.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "equating/equating.hpp"
#include "equating/linking.hpp"
#include "format.hpp"
#include "lib/interrupt.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace oc = ortavel_core;
namespace eq = ortavel_core::equating;
namespace lk = ortavel_core::linking;

namespace {

// Parse an option word, or raise ValueError showing the text exactly as given.
template <class Parser>
auto parse_or_raise(const std::string& text, const char* pattern) {
  // The parser gives back an empty value for a word it does not know. The result is dereferenced
  // only after that test, and pattern needs one {} to show the rejected text.
  const auto v = Parser::parse(text);
  if (!v) throw_value_error(oc::format(pattern, text));
  return *v;
}

// Common result layout of the equating entries, whether the design is equivalent groups or an
// anchor test. The same keys are set whatever the method, so callers can switch methods without
// changing how they read the dict.
PyObject* equate_result_dict(const eq::EquateResult& r) {
  Dict d;
  d.set("x_scores", list_f64(r.x_scores))
      .set("y_equivalents", list_f64(r.y_equivalents))
      .set("mu_x", py_float(r.mu_x))
      .set("sigma_x", py_float(r.sigma_x))
      .set("mu_y", py_float(r.mu_y))
      .set("sigma_y", py_float(r.sigma_y))
      .set("mu_eq", py_float(r.mu_eq))
      .set("sigma_eq", py_float(r.sigma_eq))
      .set("slope", py_float(r.slope))
      .set("intercept", py_float(r.intercept))
      .set("n_x", py_uint(r.n_x))
      .set("n_y", py_uint(r.n_y))
      .set("h_x", py_float(r.h_x))
      .set("h_y", py_float(r.h_y));
  return d.release();
}

// Common layout of the analytic and the bootstrap standard errors. n_boot is set in both cases,
// and se, ci_lo and ci_hi go with the scores in x_scores.
PyObject* see_result_dict(const eq::SeeResult& r) {
  Dict d;
  d.set("x_scores", list_f64(r.x_scores))
      .set("y_equivalents", list_f64(r.y_equivalents))
      .set("se", list_f64(r.se))
      .set("ci_lo", list_f64(r.ci_lo))
      .set("ci_hi", list_f64(r.ci_hi))
      .set("n_boot", py_uint(r.n_boot))
      .set("ci_level", py_float(r.ci_level));
  return d.release();
}

}  // namespace

// Parses the method before touching the arrays, so a misspelt word is reported first. k_x and k_y
// are passed in the same order as the two score arrays; both are sizes, so a swap would compile.
static PyObject* equate_observed_scores(const Args& a) {
  const auto method = parse_or_raise<eq::EquateMethodParser>(a.str("method"), "unknown equating method: {}");
  const auto x = a.array("x_scores").slice<double>();
  const auto y = a.array("y_scores").slice<double>();
  return equate_result_dict(unwrap(eq::equate_eg(x, y, a.usize("k_x"), a.usize("k_y"), method)));
}

// A fit that ends without converging can still come back as a dict, so converged has to be read
// along with probs. termination_reason, final_gradient_max and gradient_tolerance let a caller see
// how close the fit came.
static PyObject* loglinear_smooth(const Args& a) {
  const eq::LoglinearFit f = unwrap(eq::loglinear_smooth(a.array("counts").slice<double>(), a.usize("degree")));
  Dict d;
  d.set("probs", list_f64(f.probs))
      .set("log_lik", py_float(f.log_lik))
      .set("aic", py_float(f.aic))
      .set("bic", py_float(f.bic))
      .set("moments", list_f64(f.moments))
      .set("converged", py_bool(f.converged))
      .set("iters", py_uint(f.iters))
      .set("termination_reason", py_str(f.termination_reason))
      .set("final_gradient_max", py_float(f.final_gradient_max))
      .set("gradient_tolerance", py_float(f.gradient_tolerance));
  return d.release();
}

// Collects the optional settings in one options struct and then follows the same path as
// equate_observed_scores. It takes no method word; the continuization word is the one choice that
// is parsed.
static PyObject* equate_observed_scores_ext(const Args& a) {
  eq::EquateExtOptions opt;
  opt.continuization =
      parse_or_raise<eq::ContinuizationParser>(a.str("continuization"), "unknown continuization: {}");
  // The degree is assigned only when given, so None leaves the value that EquateExtOptions starts
  // with. Form X and form Y are set independently, and one can be smoothed without the other.
  if (const auto d = a.opt_usize("smooth_degree_x")) opt.smooth_degree_x = static_cast<std::size_t>(*d);
  if (const auto d = a.opt_usize("smooth_degree_y")) opt.smooth_degree_y = static_cast<std::size_t>(*d);
  // The bandwidths are handed over as optionals, so None reaches the equating code as an absent
  // value and not as 0.
  opt.bandwidth_x = a.opt_f64("bandwidth_x");
  opt.bandwidth_y = a.opt_f64("bandwidth_y");
  const auto x = a.array("x_scores").slice<double>();
  const auto y = a.array("y_scores").slice<double>();
  return equate_result_dict(unwrap(eq::equate_eg_ext(x, y, a.usize("k_x"), a.usize("k_y"), opt)));
}

// Computes the errors from a formula, so unlike bootstrap_see it needs neither a replication count
// nor a seed. Both return the same dict layout and can be compared key by key.
static PyObject* analytic_see(const Args& a) {
  const auto method = parse_or_raise<eq::EquateMethodParser>(a.str("method"), "unknown equating method: {}");
  const auto x = a.array("x_scores").slice<double>();
  const auto y = a.array("y_scores").slice<double>();
  return see_result_dict(
      unwrap(eq::analytic_see(x, y, a.usize("k_x"), a.usize("k_y"), method, a.f64("ci_level"))));
}

// The seed is an explicit argument with a default of 0, so calls that leave it out all use the
// same seed and do not draw a new one each time.
static PyObject* bootstrap_see(const Args& a) {
  const auto method = parse_or_raise<eq::EquateMethodParser>(a.str("method"), "unknown equating method: {}");
  const auto x = a.array("x_scores").slice<double>();
  const auto y = a.array("y_scores").slice<double>();
  return see_result_dict(unwrap(eq::bootstrap_see(x, y, a.usize("k_x"), a.usize("k_y"), method,
                                                  a.usize("n_boot"), a.f64("ci_level"), a.u64("seed"))));
}

// Passes three points as separate x and y coordinates: index 0 of each tuple is x, index 1 is y.
// The indexing relies on the tuple2_f64 tags in the registration, which ask for exactly two
// values.
static PyObject* circle_arc_equate(const Args& a) {
  const auto method = parse_or_raise<eq::CircleArcMethodParser>(a.str("method"), "unknown circle-arc method: {}");
  const auto& lo = a.tuple_f64("low");
  const auto& mid = a.tuple_f64("middle");
  const auto& hi = a.tuple_f64("high");
  const auto scores = a.array("scores").slice<double>();
  const eq::CircleArcResult r =
      unwrap(eq::circle_arc_equate(scores, method, lo[0], lo[1], mid[0], mid[1], hi[0], hi[1]));
  // Both floats are held by a PyRef until the tuple is built. If creating the second one throws,
  // the first is still released; release then hands both over to tuple_of.
  PyRef mx(py_float(r.middle.first));
  PyRef my(py_float(r.middle.second));
  Dict d;
  // The middle point is taken from the result and not from the argument, so the dict shows the
  // point the computation reports. collinear marks the case in which the three points lie on a
  // line, where no finite circle passes through them.
  d.set("equated", array_f64(r.equated))
      .set("xc", py_float(r.xc))
      .set("yc", py_float(r.yc))
      .set("r2", py_float(r.r2))
      .set("collinear", py_bool(r.collinear))
      .set("middle", tuple_of({mx.release(), my.release()}));
  return d.release();
}

// Works from summary statistics alone, six floats in all. The order in the call is the order of
// the registered parameters, and since all are doubles the compiler would not notice a swap. The
// returned pair has the form that circle_arc_equate takes as middle.
static PyObject* circle_arc_middle_anchor(const Args& a) {
  const auto [x2, y2] = unwrap(eq::circle_arc_middle_anchor(a.f64("m_xa"), a.f64("m_va"), a.f64("m_yb"),
                                                            a.f64("s_yb"), a.f64("m_vb"), a.f64("s_vb")));
  PyRef px(py_float(x2));
  PyRef py(py_float(y2));
  return tuple_of({px.release(), py.release()});
}

// Anchor design: each group supplies a total and an anchor score array. The four arrays go in as X
// total, X anchor, Y total, Y anchor; they share one type, so this order has to be kept by hand.
// k_v belongs to the anchor as k_x and k_y belong to the two forms.
static PyObject* equate_neat(const Args& a) {
  const auto method = parse_or_raise<eq::NeatMethodParser>(a.str("method"), "unknown NEAT method: {}");
  const auto xt = a.array("x_total").slice<double>();
  const auto xa = a.array("x_anchor").slice<double>();
  const auto yt = a.array("y_total").slice<double>();
  const auto ya = a.array("y_anchor").slice<double>();
  return equate_result_dict(unwrap(
      eq::equate_neat(xt, xa, yt, ya, a.f64("w1"), a.usize("k_x"), a.usize("k_y"), a.usize("k_v"), method)));
}

// Takes two option words, the method and the kind of anchor, and both are parsed before any array
// is read. There is no k_v here, unlike in equate_neat.
static PyObject* equate_neat_linear(const Args& a) {
  const auto method =
      parse_or_raise<eq::NeatLinearMethodParser>(a.str("method"), "unknown linear NEAT method: {}");
  const auto kind = parse_or_raise<eq::AnchorKindParser>(a.str("anchor_kind"), "unknown anchor kind: {}");
  const auto xt = a.array("x_total").slice<double>();
  const auto xa = a.array("x_anchor").slice<double>();
  const auto yt = a.array("y_total").slice<double>();
  const auto ya = a.array("y_anchor").slice<double>();
  return equate_result_dict(unwrap(
      eq::equate_neat_linear(xt, xa, yt, ya, a.f64("w1"), a.usize("k_x"), a.usize("k_y"), method, kind)));
}

// Has no method word, since it stands for a single method. It takes the same arrays, weight and
// size arguments as equate_neat and returns the same dict layout.
static PyObject* nominal_weights_mean_equate(const Args& a) {
  const auto xt = a.array("x_total").slice<double>();
  const auto xa = a.array("x_anchor").slice<double>();
  const auto yt = a.array("y_total").slice<double>();
  const auto ya = a.array("y_anchor").slice<double>();
  return equate_result_dict(unwrap(eq::nominal_weights_mean_equate(xt, xa, yt, ya, a.f64("w1"), a.usize("k_x"),
                                                                   a.usize("k_y"), a.usize("k_v"))));
}

static PyObject* composite_linking(const Args& a) {
  // Bound by reference, because the spans collected below point at the data of these arrays and
  // not at copies of their own.
  const std::vector<ArrayArg>& arrays = a.seq_array_f64("tables");
  std::vector<std::span<const double>> tables;
  tables.reserve(arrays.size());
  for (const ArrayArg& t : arrays) tables.push_back(t.slice<double>());
  std::optional<std::span<const double>> slopes;
  // opt_array gives a null pointer when slopes is None. The optional then stays empty, which asks
  // for the weights to be used without the symmetric adjustment.
  if (const ArrayArg* s = a.opt_array("slopes")) slopes = s->slice<double>();
  const auto weights = a.array("weights").slice<double>();
  const eq::CompositeLinkResult r = unwrap(eq::composite_linking(tables, weights, slopes, a.f64("p")));
  Dict d;
  d.set("composite", array_f64(r.composite))
      .set("adjusted_weights", array_f64(r.adjusted_weights))
      .set("symmetric", py_bool(r.symmetric));
  return d.release();
}

// Carries the item parameters of two calibrations plus theta points with their weights. All six
// arrays are passed by position with the same element type, old before new; a swap of old and new
// would compile and link in the opposite direction.
static PyObject* irt_link(const Args& a) {
  const auto method = parse_or_raise<lk::LinkMethodParser>(a.str("method"), "unknown linking method: {}");
  const lk::IrtLinkResult r = unwrap(lk::irt_link(
      a.array("a_old").slice<double>(), a.array("b_old").slice<double>(), a.array("a_new").slice<double>(),
      a.array("b_new").slice<double>(), a.array("theta").slice<double>(), a.array("weight").slice<double>(), method));
  Dict d;
  // The last four values come in pairs, a final span and the tolerance for it, once for the
  // objective and once for the parameters, so a caller can judge a search that stopped at
  // max_iter.
  d.set("slope", py_float(r.slope))
      .set("intercept", py_float(r.intercept))
      .set("criterion", py_float(r.criterion))
      .set("n_iter", py_uint(r.n_iter))
      .set("converged", py_bool(r.converged))
      .set("termination_reason", py_str(r.termination_reason))
      .set("max_iter", py_uint(r.max_iter))
      .set("final_objective_span", py_float(r.final_objective_span))
      .set("objective_tolerance", py_float(r.objective_tolerance))
      .set("final_parameter_span", py_float(r.final_parameter_span))
      .set("parameter_tolerance", py_float(r.parameter_tolerance));
  return d.release();
}

// Takes theta as a two-dimensional array, passes it on flat with its shape, and splits the linked
// values into rows again. The sizes of the result list come from the input shape, so r.theta has
// to hold n_persons * n_dims values.
static PyObject* link_fixed_item_parameters(const Args& a) {
  const ArrayArg& theta = a.array("source_theta");
  // Rows are persons and columns are dimensions. The f64_2d tag in the registration is what makes
  // both shape indices meaningful.
  const std::size_t n_persons = theta.shape(0), n_dims = theta.shape(1);
  const lk::FixedItemLinkResult r = unwrap(lk::link_fixed_item_parameters(
      theta.slice<double>(), n_persons, n_dims, a.array("source_alpha").slice<double>(),
      a.array("source_b").slice<double>(), a.array("target_alpha").slice<double>(),
      a.array("target_b").slice<double>(), a.array("anchors").slice<std::int64_t>(),
      a.array("factors").slice<std::int64_t>()));
  PyRef rows(check(PyList_New(static_cast<Py_ssize_t>(n_persons))));
  unsigned tick = 0;
  // The period is derived from the row width, because the work done in one pass of the loop grows
  // with n_dims.
  const unsigned period = oc::interrupt_period(n_dims);
  for (std::size_t p = 0; p < n_persons; ++p) {
    oc::check_interrupt_every(tick, period);
    // Person p occupies n_dims consecutive values starting at p * n_dims: with 3 dimensions,
    // person 2 gets positions 6 to 8. The row is complete before it is stored, so an exception
    // here leaves only empty slots behind, which list deallocation tolerates.
    PyObject* row = list_f64(std::span<const double>(r.theta).subspan(p * n_dims, n_dims));
    // The list takes over the reference to row, so row must not be released afterwards.
    PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(p), row);
  }
  Dict d;
  // Only theta is nested by person; the other results go out as flat lists in the order in which
  // the linking call returned them.
  d.set("theta", rows.release())
      .set("alpha", list_f64(r.alpha))
      .set("b", list_f64(r.b))
      .set("scale", list_f64(r.scale))
      .set("shift", list_f64(r.shift));
  return d.release();
}

OV_FUNCTION("_core", equate_observed_scores, equate_observed_scores,
            "Equivalent-groups equating of form X onto form Y (mean, linear or equipercentile).",
            {"x_scores", f64_1d}, {"y_scores", f64_1d}, {"k_x", usize}, {"k_y", usize},
            {"method", str, "\"equipercentile\""});

OV_FUNCTION("_core", loglinear_smooth, loglinear_smooth,
            "Polynomial log-linear presmoothing of score frequencies by maximum likelihood.",
            {"counts", f64_1d}, {"degree", usize, "6"});

// The .opt() tags together with a default of None are what let opt_usize and opt_f64 report a
// setting as absent.
OV_FUNCTION("_core", equate_observed_scores_ext, equate_observed_scores_ext,
            "Equivalent-groups equating with optional presmoothing and uniform or Gaussian-kernel "
            "continuization.",
            {"x_scores", f64_1d}, {"y_scores", f64_1d}, {"k_x", usize}, {"k_y", usize},
            {"continuization", str, "\"uniform\""}, {"smooth_degree_x", usize.opt(), "None"},
            {"smooth_degree_y", usize.opt(), "None"}, {"bandwidth_x", f64.opt(), "None"},
            {"bandwidth_y", f64.opt(), "None"});

// The default method is linear here but equipercentile in bootstrap_see, because the analytic
// formulas cover only the mean and linear methods.
OV_FUNCTION("_core", analytic_see, analytic_see,
            "Delta-method standard errors of mean and linear equating under normality.",
            {"x_scores", f64_1d}, {"y_scores", f64_1d}, {"k_x", usize}, {"k_y", usize},
            {"method", str, "\"linear\""}, {"ci_level", f64, "0.95"});

OV_FUNCTION("_core", bootstrap_see, bootstrap_see,
            "Nonparametric bootstrap standard errors and percentile limits of equated scores.",
            {"x_scores", f64_1d}, {"y_scores", f64_1d}, {"k_x", usize}, {"k_y", usize},
            {"method", str, "\"equipercentile\""}, {"n_boot", usize, "1000"}, {"ci_level", f64, "0.95"},
            {"seed", u64, "0"});

// method has no default text, unlike in the other equating entries, and the three points are given
// as pairs of floats.
OV_FUNCTION("_core", circle_arc_equate, circle_arc_equate,
            "Circle-arc equating through a low end-point, a middle point and a high end-point.",
            {"scores", f64_1d}, {"low", tuple2_f64}, {"middle", tuple2_f64}, {"high", tuple2_f64},
            {"method", str});

OV_FUNCTION("_core", circle_arc_middle_anchor, circle_arc_middle_anchor,
            "Middle point of circle-arc equating under the anchor design.",
            {"m_xa", f64}, {"m_va", f64}, {"m_yb", f64}, {"s_yb", f64}, {"m_vb", f64}, {"s_vb", f64});

// w1 is listed last although the function passes it before the sizes; arguments are fetched by
// name, so the two orders are independent.
OV_FUNCTION("_core", equate_neat, equate_neat,
            "NEAT equating through an anchor: chained equipercentile or frequency estimation.",
            {"x_total", f64_1d}, {"x_anchor", f64_1d}, {"y_total", f64_1d}, {"y_anchor", f64_1d},
            {"k_x", usize}, {"k_y", usize}, {"k_v", usize}, {"method", str, "\"chained\""}, {"w1", f64, "0.5"});

OV_FUNCTION("_core", equate_neat_linear, equate_neat_linear,
            "Linear NEAT equating (Tucker, Levine with an internal or external anchor).",
            {"x_total", f64_1d}, {"x_anchor", f64_1d}, {"y_total", f64_1d}, {"y_anchor", f64_1d},
            {"k_x", usize}, {"k_y", usize}, {"method", str, "\"tucker\""}, {"anchor_kind", str, "\"internal\""},
            {"w1", f64, "0.5"});

OV_FUNCTION("_core", nominal_weights_mean_equate, nominal_weights_mean_equate,
            "Nominal weights mean equating through an anchor.",
            {"x_total", f64_1d}, {"x_anchor", f64_1d}, {"y_total", f64_1d}, {"y_anchor", f64_1d},
            {"k_x", usize}, {"k_y", usize}, {"k_v", usize}, {"w1", f64, "0.5"});

// tables is a sequence of arrays, one per component, whereas weights and slopes are single arrays.
OV_FUNCTION("_core", composite_linking, composite_linking,
            "Weighted composite of component conversion tables, with symmetric weights when slopes are given.",
            {"tables", seq_array_f64}, {"weights", f64_1d}, {"slopes", f64_1d.opt(), "None"}, {"p", f64, "1.0"});

OV_FUNCTION("_core", irt_link, irt_link,
            "IRT scale linking through common items (mean/mean, mean/sigma, Haebara, Stocking-Lord). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"a_old", f64_1d}, {"b_old", f64_1d}, {"a_new", f64_1d}, {"b_new", f64_1d}, {"theta", f64_1d},
            {"weight", f64_1d}, {"method", str, "\"stocking_lord\""});

// source_theta is the only two-dimensional input; anchors and factors must be int64 to match the
// slices taken from them.
OV_FUNCTION("_core", link_fixed_item_parameters, link_fixed_item_parameters,
            "Move a calibration onto a target metric through anchor items, dimension by dimension. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"source_theta", f64_2d}, {"source_alpha", f64_1d}, {"source_b", f64_1d}, {"target_alpha", f64_1d},
            {"target_b", f64_1d}, {"anchors", i64_1d}, {"factors", i64_1d});

}  // namespace vozo_ortavel_core
