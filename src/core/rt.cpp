// Response-time entries of _core: lognormal calibration, person fit and the joint speed-accuracy
// level-2 covariance.
#include <memory>

#include "frame/args.hpp"
#include "frame/build.hpp"
#include "lib/interrupt.hpp"
#include "rt/rt.hpp"
#include "rt/rt_joint.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace rt = ortavel_core::rt;
namespace rj = ortavel_core::rt_joint;

namespace {

// The optional bool mask as 0 / 1 bytes (empty holder when None).
struct MaskArg {
  // The storage behind mask, which is only a view into it. A MaskArg must therefore outlive the
  // core call that receives its mask, and a copied MaskArg would still view the bytes of its
  // source. The entries below build it in place as a named local for that reason.
  std::vector<std::uint8_t> bytes;
  rt::Mask mask;
  explicit MaskArg(const ArrayArg* arr) {
    // With None both members keep their default state, so the core receives a default mask and not
    // one full of zeros, which would mark each cell as unobserved.
    if (arr != nullptr) {
      bytes = arr->to_bytes();
      // Taken only after bytes has its final content, because assigning to the vector can replace
      // its buffer and would leave an earlier span dangling.
      mask = std::span<const std::uint8_t>(bytes);
    }
  }
};

// The axis and cell caps come before the mask is copied.
void check_shape(const Args& a) { unwrap(rt::validate_rt_shape(a.usize("n_persons"), a.usize("n_items"))); }

}  // namespace

// Runs the marginal EM fit on raw times. The arguments are turned into views and a config, the
// core does the fitting, and its result is copied field by field into a new dict whose keys are
// the names promised in the docstring.
static PyObject* fit_rt_lognormal(const Args& a) {
  check_shape(a);
  const auto times = a.array("times").slice<double>();
  const MaskArg observed(a.opt_array("observed"));
  rt::LognormalRtConfig config;
  // These five settings are always overwritten from the arguments, so a default inside the config
  // struct has no effect on them. The defaults that count are in the registration table at the end
  // of the file.
  config.fix_sigma_tau = a.opt_f64("fix_sigma_tau");
  config.max_iter = a.usize("max_iter");
  config.tol = a.f64("tol");
  // Both floors are variances, not standard deviations. At the default 1e-4 the residual variance
  // 1 / alpha^2 stops at 1e-4, which caps alpha at 100, and sigma_tau^2 stops at 1e-4, which keeps
  // sigma_tau at 0.01 or more.
  config.var_floor = a.f64("var_floor");
  config.sigma_floor = a.f64("sigma_floor");
  const auto fit =
      unwrap(rt::fit_rt_lognormal(times, observed.mask, a.usize("n_persons"), a.usize("n_items"), config));
  Dict out;
  // Left-out items keep their place in alpha and beta, with alpha inf. The caller uses
  // excluded_items to drop them before passing the bank to the other two entries, which refuse it
  // otherwise.
  out.set("alpha", list_f64(fit.alpha))
      .set("beta", list_f64(fit.beta))
      .set("mu_tau", py_float(fit.mu_tau))
      .set("sigma_tau", py_float(fit.sigma_tau))
      .set("tau_eap", list_f64(fit.tau_eap))
      .set("tau_sd", list_f64(fit.tau_sd))
      .set("loglik", py_float(fit.loglik))
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("termination_reason", py_str(fit.termination_reason))
      .set("final_loglik_change", py_float(fit.final_loglik_change))
      .set("excluded_items", list_usize(fit.excluded_items));
  return out.release();
}

// Estimates the level-2 covariance with the item parameters held fixed, so they must come from
// earlier fits. responses and times share one mask and one row-major layout: with n_items = 3,
// person 1 and item 2 (both from 0) sit at index 1 * 3 + 2 = 5 in each.
static PyObject* fit_speed_accuracy_covariance(const Args& a) {
  check_shape(a);
  const auto responses = a.array("responses").slice<double>();
  const auto times = a.array("times").slice<double>();
  const MaskArg observed(a.opt_array("observed"));
  // Filled by position from four views of the same type, so a swapped pair would still compile.
  // The order is 2PL slope, 2PL intercept, time discrimination, time intensity.
  const rj::SpeedAccuracyItems items{a.array("a").slice<double>(), a.array("b").slice<double>(),
                                     a.array("alpha").slice<double>(), a.array("beta").slice<double>()};
  rj::SpeedAccuracyConfig config;
  config.fix_sigma_tau = a.opt_f64("fix_sigma_tau");
  config.q = a.usize("q");
  config.max_iter = a.usize("max_iter");
  config.tol = a.f64("tol");
  // This bound and the next are constants with no Python argument. 0.999 limits the magnitude of
  // rho on both sides, and 1e-4 applies to sigma_tau^2, so sigma_tau stays at 0.01 or more. The
  // docstring quotes both numbers, so change them together.
  config.rho_floor = 0.999;
  config.sigma_floor = 1e-4;
  const auto fit = unwrap(rj::fit_speed_accuracy_covariance(responses, times, observed.mask, items,
                                                            a.usize("n_persons"), a.usize("n_items"), config));
  Dict out;
  out.set("rho", py_float(fit.rho))
      .set("sigma_tau", py_float(fit.sigma_tau))
      .set("s_theta2", py_float(fit.s_theta2))
      .set("theta_eap", list_f64(fit.theta_eap))
      .set("tau_eap", list_f64(fit.tau_eap))
      .set("loglik", py_float(fit.loglik))
      .set("loglik_trace", list_f64(fit.loglik_trace))
      .set("n_iter", py_uint(fit.n_iter))
      .set("converged", py_bool(fit.converged))
      .set("termination_reason", py_str(fit.termination_reason))
      .set("final_loglik_change", py_float(fit.final_loglik_change));
  return out.release();
}

// Checks each person's times against a fitted bank. The core result mixes per-person values, such
// as w and flagged, with per-cell ones, z_resid and item_flag, and the flags need a conversion
// before they can go into the dict.
static PyObject* rt_person_fit(const Args& a) {
  check_shape(a);
  const auto times = a.array("times").slice<double>();
  const MaskArg observed(a.opt_array("observed"));
  // alpha is the per-item time discrimination, while alpha_level is a single number; the two are
  // unrelated despite the names.
  const auto fit = unwrap(rt::rt_person_fit(times, observed.mask, a.usize("n_persons"), a.usize("n_items"),
                                            a.array("alpha").slice<double>(), a.array("beta").slice<double>(),
                                            a.f64("alpha_level"), a.f64("z_vozo")));
  // The range constructor converts each entry to std::size_t, the element type list_usize is given
  // here.
  const std::vector<std::size_t> df(fit.df.begin(), fit.df.end());
  // list_bool is given a span of contiguous bool, which a bit-packed std::vector<bool> could not
  // provide, so the flags are copied into a plain array. The extra element keeps the allocation at
  // one or more even with no flags; it is never written, and the span below ends before it.
  const std::unique_ptr<bool[]> flagged(new bool[fit.flagged.size() + 1]);
  for (std::size_t j = 0; j < fit.flagged.size(); ++j) flagged[j] = fit.flagged[j];
  const std::unique_ptr<bool[]> item_flag(new bool[fit.item_flag.size() + 1]);
  // Carried across iterations as the counter for the interrupt check. item_flag has one entry per
  // cell, so this loop grows with persons times items, unlike the per-person loop above. Both
  // arrays are held by unique_ptr, so leaving the loop by an exception frees them.
  unsigned tick = 0;
  for (std::size_t c = 0; c < fit.item_flag.size(); ++c) {
    ortavel_core::check_interrupt_every(tick, ortavel_core::interrupt_period(1));
    item_flag[c] = fit.item_flag[c];
  }
  Dict out;
  out.set("w", list_f64(fit.w))
      .set("df", list_usize(df))
      .set("l_t", list_f64(fit.l_t))
      .set("p_value", list_f64(fit.p_value))
      .set("flagged", list_bool(std::span<const bool>(flagged.get(), fit.flagged.size())))
      .set("tau_ml", list_f64(fit.tau_ml))
      .set("z_resid", list_f64(fit.z_resid))
      .set("item_flag", list_bool(std::span<const bool>(item_flag.get(), fit.item_flag.size())));
  return out.release();
}

// The names must match the strings fit_rt_lognormal looks up. A third element is the default,
// written as text, and opt() admits None.
OV_FUNCTION("_core", fit_rt_lognormal, fit_rt_lognormal,
            "Lognormal response-time model (van der Linden, 2007) by marginal EM with closed-form normal\n"
            "speed posteriors. times is row-major n_persons * n_items raw times (> 0 where observed);\n"
            "observed is a bool mask or None. Returns alpha, beta, mu_tau, sigma_tau, tau_eap, tau_sd,\n"
            "loglik, loglik_trace, n_iter, converged, termination_reason, final_loglik_change and\n"
            "excluded_items: an item that every person answering it takes the same time on has no finite\n"
            "alpha, so it is left out and reported with alpha inf and beta its log time. A fit that stops\n"
            "with an item's residual variance 1 / alpha^2 held at var_floor, or sigma_tau^2 at sigma_floor,\n"
            "by the last EM step is not at a maximum: converged is False and termination_reason is\n"
            "\"var_floor_reached (item i)\" or \"sigma_floor_reached\". tol bounds the absolute change of\n"
            "the log-likelihood per iteration; converged is True (\"converged\") only where the stop check\n"
            "also takes the point for a maximum, n_iter counts the EM iterations (at most max_iter), and a run\n"
            "that ends otherwise says \"max_iter_reached\" (with the reason it went on) or \"loglik_decreased\".",
            {"times", f64_1d}, {"observed", bool_1d.opt()}, {"n_persons", usize}, {"n_items", usize},
            {"max_iter", usize, "500"}, {"tol", f64, "1e-6"}, {"var_floor", f64, "1e-4"},
            {"sigma_floor", f64, "1e-4"}, {"fix_sigma_tau", f64.opt(), "None"});

OV_FUNCTION("_core", fit_speed_accuracy_covariance, fit_speed_accuracy_covariance,
            "Joint speed-accuracy covariance of van der Linden's (2007) hierarchical model: a two-stage\n"
            "level-2 estimate with item parameters fixed. responses (0/1) and times (> 0 where observed)\n"
            "are row-major n_persons * n_items; a/b are the 2PL raw slope and intercept, alpha/beta the\n"
            "lognormal time discrimination and intensity. Returns rho, sigma_tau, s_theta2, theta_eap,\n"
            "tau_eap, loglik, loglik_trace, n_iter, converged, termination_reason, final_loglik_change. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again. The ability is integrated over q Gauss-Hermite nodes\n"
            "and the speed given the ability in closed form. tol bounds the absolute change of the\n"
            "log-likelihood per iteration; converged is True (\"converged\") only where the stop check also\n"
            "takes the point for a maximum, n_iter counts the EM iterations (at most max_iter), and a run\n"
            "that ends otherwise says \"max_iter_reached\" (with the reason it went on), \"loglik_decreased\",\n"
            "or, where the last EM step held rho at +-0.999 or sigma_tau^2 at 1e-4, \"rho_floor_reached\" or\n"
            "\"sigma_floor_reached\".",
            {"responses", f64_1d}, {"times", f64_1d}, {"observed", bool_1d.opt()}, {"a", f64_1d}, {"b", f64_1d},
            {"alpha", f64_1d}, {"beta", f64_1d}, {"n_persons", usize}, {"n_items", usize}, {"q", usize, "21"},
            {"max_iter", usize, "500"}, {"tol", f64, "1e-6"}, {"fix_sigma_tau", f64.opt(), "None"});

// Takes alpha and beta but no mu_tau or sigma_tau, so the population part of the lognormal fit is
// not an input here.
OV_FUNCTION("_core", rt_person_fit, rt_person_fit,
            "Response-time person fit under the lognormal model (van der Linden & Guo, 2008). times is\n"
            "row-major n_persons * n_items (> 0 where observed); alpha/beta come from a fitted lognormal\n"
            "model. Returns w (chi-square with n - 1 degrees of freedom), df, l_t (Wilson-Hilferty),\n"
            "p_value, flagged, tau_ml, z_resid (per cell) and item_flag (per cell). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"times", f64_1d}, {"observed", bool_1d.opt()}, {"n_persons", usize}, {"n_items", usize},
            {"alpha", f64_1d}, {"beta", f64_1d}, {"alpha_level", f64, "0.05"}, {"z_vozo", f64, "1.645"});

}  // namespace vozo_ortavel_core
