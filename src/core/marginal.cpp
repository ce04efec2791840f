// fit_marginal: marginal maximum-likelihood (EM) calibration of the latent-space family.
#include "distributions.hpp"
#include "core/marginal_args.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "frame/convert.hpp"
#include "lib/latent.hpp"
#include "marginal/driver.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace oc = ortavel_core;
namespace om = ortavel_core::marginal;

// Builds the library's specifications from the flat argument list, has them checked together, runs
// the EM fit and packs the estimates with their information criteria into one dict.
static PyObject* fit_marginal(const Args& a) {
  const auto device = oc::DeviceParser::parse(a.str("device"));
  if (!device) throw_value_error("device must be one of ['cpu', 'gpu', 'auto']");
  const ModelType model = unwrap(parse_model_type(a.str("model")));
  // The sizes are explicit arguments because the responses arrive as a one-dimensional array that
  // carries no person or item count. The array lengths are handed to check_settings further down
  // together with this spec.
  const oc::ModelSpec spec{a.usize("n_persons"), a.usize("n_items"),       a.usize("n_dims"),
                           a.usize("latent_dim"), a.f64("eps_distance"), model};

  // Follows the spec because the conversion needs its n_dims.
  const auto factor_id = unwrap(convert_factor_id(a.array("factor_id").slice<std::int64_t>(), spec.n_dims));

  const om::PopulationSpec population = take_population(a);

  const auto xi_rule = om::XiRuleKindParser::parse(a.str("xi_rule"));
  // The parser gives an empty result for an unknown name, so this test must come before *xi_rule
  // is read below.
  if (!xi_rule) throw_value_error("xi_rule must be one of ['gh', 'qmc', 'mc']");
  om::EmConfig config;
  config.q_theta = a.usize("q_theta");
  config.q_xi = a.usize("q_xi");
  config.q_u = a.usize("q_u");
  config.max_iter = a.usize("max_iter");
  config.tol = a.f64("tol");
  config.m_steps = a.usize("m_steps");
  // The two start values are constants and not arguments; oakes_standard_errors sets the same
  // ones.
  config.start_radius = 0.5;
  config.start_sigma_u = 0.3;
  config.xi_points = a.usize("xi_points");
  config.xi_seed = a.u64("xi_seed");
  config.xi_rule = *xi_rule;
  config.zero_inflation = a.boolean("zero_inflation");
  // The two leading zeros sit where neg_loglik_and_grad passes lambda_theta and lambda_xi. In a
  // marginal fit the person variables are integrated over their distribution instead of being
  // estimated under a penalty.
  const oc::PenaltySpec penalty{0.0,
                                0.0,
                                a.f64("lambda_zeta"),
                                a.f64("lambda_b"),
                                a.f64("lambda_alpha"),
                                a.f64("lambda_tau"),
                                a.f64("mu_alpha"),
                                a.f64("mu_tau")};

  // The four anchor arrays come all together or not at all: giving just anchor_b, or anchor_fixed
  // without anchor_zeta, is refused.
  const ArrayArg* anchor_fixed = a.opt_array("anchor_fixed");
  const ArrayArg* anchor_alpha = a.opt_array("anchor_alpha");
  const ArrayArg* anchor_b = a.opt_array("anchor_b");
  const ArrayArg* anchor_zeta = a.opt_array("anchor_zeta");
  std::optional<om::Anchors> anchors;
  if (anchor_fixed == nullptr) {
    if (anchor_alpha != nullptr || anchor_b != nullptr || anchor_zeta != nullptr)
      throw_value_error("anchors require anchor_fixed, anchor_alpha, anchor_b and anchor_zeta together");
  } else {
    if (anchor_alpha == nullptr || anchor_b == nullptr || anchor_zeta == nullptr)
      throw_value_error("anchors require anchor_fixed, anchor_alpha, anchor_b and anchor_zeta together");
    om::Anchors an;
    // The anchors own copies of their data, so they do not depend on the argument arrays
    // afterwards.
    an.fixed = anchor_fixed->to_bytes();
    an.alpha = anchor_alpha->to_vector<double>();
    an.b = anchor_b->to_vector<double>();
    an.zeta = anchor_zeta->to_vector<double>();
    // The tau anchor is optional even when items are anchored, and it is read in this branch
    // alone.
    an.tau = a.opt_f64("anchor_tau");
    anchors = std::move(an);
  }
  std::optional<om::CovariateSpec> covariate;
  // An absent covariate leaves the optional empty, and covariate_init_delta is then not looked at.
  if (const ArrayArg* w = a.opt_array("covariate_w"))
    covariate = om::CovariateSpec{w->to_vector<double>(), a.f64("covariate_init_delta")};

  // Takes just the lengths of the two response arrays, so inconsistent settings are refused before
  // the mask is converted and before any fitting starts.
  unwrap(om::check_settings(a.array("y").size(), a.array("observed").size(), factor_id, spec, population, config));
  const auto y = a.array("y").slice<double>();
  const std::vector<std::uint8_t> observed_bytes = a.array("observed").to_bytes();
  // The span points into observed_bytes, which therefore has to live until the fit returns.
  const std::span<const bool> observed(reinterpret_cast<const bool*>(observed_bytes.data()), observed_bytes.size());

  // The anchors and the covariate are passed as optionals, so one call serves the plain, the
  // anchored and the covariate fit.
  const om::MarginalFit fit = unwrap(
      om::fit_marginal_full(y, observed, factor_id, spec, population, config, penalty, *device, anchors, covariate));

  // The last trace entry belongs to the returned estimates, and back() relies on the trace holding
  // at least one entry. The sample size is the number of persons, not of responses: 500 persons
  // with 20 items count as 500, not 10000.
  const oc::fitstats::InformationCriteria ic =
      oc::fitstats::information_criteria(fit.loglik_trace.back(), fit.n_parameters, spec.n_persons);
  Dict ic_dict;
  ic_dict.set("aic", py_float(ic.aic))
      .set("bic", py_float(ic.bic))
      .set("aicc", py_float(ic.aicc))
      .set("sabic", py_float(ic.sabic))
      .set("caic", py_float(ic.caic))
      .set("n_parameters", py_uint(ic.n_parameters))
      .set("n", py_uint(ic.n));

  // A Python dict keeps insertion order and the docstring promises termination_reason as the last
  // key, so a new entry belongs before it. The criteria go in as a nested dict under "ic", whose
  // ownership passes on with release().
  Dict out;
  out.set("alpha", list_f64(fit.alpha))
      .set("b", list_f64(fit.b))
      .set("zeta", list_f64(fit.zeta))
      .set("tau", py_float(fit.tau))
      .set("theta_eap", list_f64(fit.theta_eap))
      .set("theta_sd", list_f64(fit.theta_sd))
      .set("xi_eap", list_f64(fit.xi_eap))
      .set("mu", list_f64(fit.mu))
      .set("sigma", list_f64(fit.sigma))
      .set("sigma_u", py_float(fit.sigma_u))
      .set("u_eap", list_f64(fit.u_eap))
      .set("n_parameters", py_uint(fit.n_parameters))
      .set("delta", py_float(fit.delta))
      .set("pi_zero", py_float(fit.pi_zero))
      .set("zero_responsibility", list_f64(fit.zero_responsibility))
      .set("ic", ic_dict.release())
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("termination_reason", py_str(fit.termination_reason));
  return out.release();
}

// The third member of an entry is its default, written as Python source text, which is why strings
// carry inner quotes. The quadrature, xi-point, seed and penalty defaults equal those of
// oakes_standard_errors, so a fit and its standard errors use the same settings when both are left
// at their defaults.
OV_FUNCTION("_core", fit_marginal, fit_marginal,
            "Marginal (MMLE-EM) calibration of the latent-space model family\n"
            "(ortavel_core::marginal). pop_kind is one of 'single' (standard normal traits), 'singlefree'\n"
            "(free mean and SD, fixed-item calibration with anchors), 'multigroup' or 'multilevel'; pop_id\n"
            "carries the per-person group/cluster index (ignored for 'single'). Returns a dict of the fitted\n"
            "quantities. tol bounds the change of the observed-data log-likelihood between EM iterations\n"
            "(absolute); converged is true only where that change fell below tol and no point further on\n"
            "gains, at a maximum of the penalised likelihood within 0.01: a population SD held at its floor\n"
            "0.1 (or ceiling 10), or a log slope held at its bound 3, while the likelihood still rises past it\n"
            "leaves converged false. n_iter counts the EM's points (an accelerated step counts as one), at\n"
            "most max_iter; loglik_trace has n_iter + 1 entries, the last that of the estimates returned.\n"
            "termination_reason, the last key, says why the fit ended: \"tolerance\" (converged),\n"
            "\"max_iter_reached\" (with the reason it went on, e.g. \"max_iter_reached (gain still to\n"
            "come)\"), \"loglik_decreased\" (a step lowered the likelihood and no shorter one held: the point\n"
            "before it is returned), \"slope_at_bound (item i)\" (a log slope held at a bound of [-6, 3]), or\n"
            "\"sd_at_floor (unit)\" / \"sd_at_ceiling (unit)\" with unit \"group g\" (multigroup),\n"
            "\"population\" (singlefree) or \"cluster sd\" (multilevel), followed by \", dimension d\" for a\n"
            "group or population SD where n_dims > 1. A group other than 0 without persons is refused\n"
            "(ValueError \"group 3 has no persons ...\"), as is a group whose persons have no observed\n"
            "response (\"group 1 has no observed responses ...\"; group 0 only without anchors, which\n"
            "otherwise hold the scale) and a singlefree population without one.",
            {"y", f64_1d}, {"observed", bool_1d}, {"factor_id", i64_1d}, {"n_persons", usize},
            {"n_items", usize}, {"n_dims", usize}, {"latent_dim", usize}, {"model", str},
            {"eps_distance", f64}, {"pop_kind", str, "\"single\""}, {"pop_id", i64_1d.opt(), "None"},
            {"n_pop", usize, "0"}, {"q_theta", usize, "21"}, {"q_xi", usize, "11"}, {"q_u", usize, "15"},
            {"max_iter", usize, "200"}, {"tol", f64, "1e-5"}, {"m_steps", usize, "4"},
            {"lambda_b", f64, "0.25"}, {"lambda_alpha", f64, "1.0"}, {"mu_alpha", f64, "0.5"},
            {"lambda_zeta", f64, "1.0"}, {"lambda_tau", f64, "1.0"}, {"mu_tau", f64, "0.5"},
            {"device", str, "\"cpu\""}, {"xi_rule", str, "\"gh\""}, {"xi_points", usize, "256"},
            {"xi_seed", u64, "0"}, {"anchor_fixed", bool_1d.opt(), "None"},
            {"anchor_alpha", f64_1d.opt(), "None"}, {"anchor_b", f64_1d.opt(), "None"},
            {"anchor_zeta", f64_1d.opt(), "None"}, {"anchor_tau", f64.opt(), "None"},
            {"zero_inflation", boolean, "False"}, {"covariate_w", f64_1d.opt(), "None"},
            {"covariate_init_delta", f64, "0.0"});

}  // namespace vozo_ortavel_core
