// oakes_standard_errors: observed-information standard errors of a marginal latent-space fit.
#include "core/marginal_args.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "frame/convert.hpp"
#include "lib/latent.hpp"
#include "marginal/oakes.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace oc = ortavel_core;
namespace om = ortavel_core::marginal;

// Rebuilds the specifications of the fit from arguments and evaluates the information at the
// estimates passed in. It does no fitting, so the caller must supply the model, population,
// quadrature and penalties that produced those estimates.
static PyObject* oakes_standard_errors(const Args& a) {
  const ModelType model = unwrap(parse_model_type(a.str("model")));
  const oc::ModelSpec spec{a.usize("n_persons"), a.usize("n_items"),       a.usize("n_dims"),
                           a.usize("latent_dim"), a.f64("eps_distance"), model};

  // The ids are converted against spec.n_dims, hence after the spec.
  const auto factor_id = unwrap(convert_factor_id(a.array("factor_id").slice<std::int64_t>(), spec.n_dims));

  const om::PopulationSpec population = take_population(a);

  const auto xi_rule = om::XiRuleKindParser::parse(a.str("xi_rule"));
  if (!xi_rule) throw_value_error("xi_rule must be one of ['gh', 'qmc', 'mc']");
  om::EmConfig config;
  config.q_theta = a.usize("q_theta");
  config.q_xi = a.usize("q_xi");
  config.q_u = a.usize("q_u");
  // The iteration cap, tolerance and number of M-steps are constants, as this function has no such
  // arguments. They equal the defaults of fit_marginal.
  config.max_iter = 200;
  config.tol = 1e-5;
  config.m_steps = 4;
  config.start_radius = 0.5;
  config.start_sigma_u = 0.3;
  config.xi_points = a.usize("xi_points");
  config.xi_seed = a.u64("xi_seed");
  config.xi_rule = *xi_rule;
  // Fixed to false: zero inflation is not an argument of this function, unlike in fit_marginal.
  config.zero_inflation = false;
  // Same positions as in fit_marginal, with zeros for theta and xi. The penalties are part of the
  // objective being differentiated, so values other than those of the fit would describe a
  // different objective.
  const oc::PenaltySpec penalty{0.0,
                                0.0,
                                a.f64("lambda_zeta"),
                                a.f64("lambda_b"),
                                a.f64("lambda_alpha"),
                                a.f64("lambda_tau"),
                                a.f64("mu_alpha"),
                                a.f64("mu_tau")};

  // Left empty when the caller gives no means or SDs, and passed on as empty vectors.
  std::vector<double> mu, sigma;
  if (const ArrayArg* m = a.opt_array("mu")) mu = m->to_vector<double>();
  if (const ArrayArg* s = a.opt_array("sigma")) sigma = s->to_vector<double>();

  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();
  const auto alpha = a.array("alpha").slice<double>();
  const auto b = a.array("b").slice<double>();
  const auto zeta = a.array("zeta").slice<double>();

  // The item parameters go in as the point of evaluation, while mu, sigma and sigma_u describe the
  // population held fixed. The step h is an argument with default 1e-5.
  const oc::oakes::OakesResult r =
      unwrap(oc::oakes::observed_information_oakes(y, observed, factor_id, spec, population, a.f64("tau"),
                                                   a.f64("sigma_u"), a.f64("h"), config, penalty, alpha, b, zeta,
                                                   mu, sigma));
  Dict out;
  // The information matrix is returned flat, row by row in label order. With 3 labels it has 9
  // values, and row 1, column 2 (from zero) is at 1 * 3 + 2 = 5.
  out.set("labels", list_str(r.labels)).set("se", list_f64(r.se)).set("information", list_f64(r.information));
  return out.release();
}

// Unlike in fit_marginal, alpha, b, zeta and tau are required here, and the population values mu,
// sigma and sigma_u are inputs with defaults.
OV_FUNCTION("_core", oakes_standard_errors, oakes_standard_errors,
            "Oakes-identity observed-information SEs for a fitted marginal model\n"
            "(Oakes, 1999, Journal of the Royal Statistical Society B 61, 479-482: the observed information\n"
            "from the gradient of the EM objective). Population parameters (group means and SDs, the\n"
            "cluster-effect SD) are conditioned on, not differentiated. Returns a dict with 'labels', 'se'\n"
            "and 'information' (P x P, row-major in label order). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"y", f64_1d}, {"observed", bool_1d}, {"factor_id", i64_1d}, {"n_persons", usize},
            {"n_items", usize}, {"n_dims", usize}, {"latent_dim", usize}, {"model", str},
            {"eps_distance", f64}, {"alpha", f64_1d}, {"b", f64_1d}, {"zeta", f64_1d}, {"tau", f64},
            {"pop_kind", str, "\"single\""}, {"pop_id", i64_1d.opt(), "None"}, {"n_pop", usize, "0"},
            {"mu", f64_1d.opt(), "None"}, {"sigma", f64_1d.opt(), "None"}, {"sigma_u", f64, "0.0"},
            {"q_theta", usize, "21"}, {"q_xi", usize, "11"}, {"q_u", usize, "15"}, {"xi_rule", str, "\"gh\""},
            {"xi_points", usize, "256"}, {"xi_seed", u64, "0"}, {"lambda_b", f64, "0.25"},
            {"lambda_alpha", f64, "1.0"}, {"mu_alpha", f64, "0.5"}, {"lambda_zeta", f64, "1.0"},
            {"lambda_tau", f64, "1.0"}, {"mu_tau", f64, "0.5"}, {"h", f64, "1e-5"});

}  // namespace vozo_ortavel_core
