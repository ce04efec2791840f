/*
 * Fits item time parameters and person speeds to a persons-by-items table of response times by EM
 * on the log times, and separately scores how well a person's times agree with given item
 * parameters. The fit checks shape, settings and times, sets aside items with a constant time,
 * runs the EM on the rest and then puts the set-aside items back in place. Inside the EM, the
 * E-step leaves posterior means and variances of speed in shared vectors, which the M-step reads
 * to update the item values and the speed variance. The person-fit routine runs no EM and takes
 * alpha and beta as arguments.
 */
#include "rt/rt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/column.hpp"
#include "lib/em_driver.hpp"
#include "lib/finite.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::rt {

namespace {
constexpr std::size_t kMaxAxis = 100000;
constexpr std::size_t kCellBudget = 20000000;
constexpr double kLn2Pi = 1.8378770664093453;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }
}  // namespace

// A bound named in held matters only for a converged run, where it turns convergence into a
// failure with that name as the reason. A run that fell or ran out of iterations reports its own
// cause and drops held, so callers can pass it without looking at the run first.
EmEnd em_end(const em::Summary& run, std::string held) {
  if (run.converged && !held.empty()) return {false, std::move(held)};
  if (run.converged) return {true, "converged"};
  return {false, run.end == em::End::Fell ? "loglik_decreased" : em::with_going_on("max_iter_reached", run)};
}

Result<std::size_t> validate_rt_shape(std::size_t n_persons, std::size_t n_items) {
  if (n_persons == 0 || n_items == 0) return fail("n_persons and n_items must be positive");
  if (n_persons > kMaxAxis || n_items > kMaxAxis) return fail(format("response-time axes must be <= {}", kMaxAxis));
  // The axis check has to come first: with both axes at most 100000 the product is at most 1e10,
  // which a 64-bit size_t holds. 5000 persons by 4000 items is exactly 20000000 cells and passes;
  // one more item fails.
  if (n_persons * n_items > kCellBudget)
    return fail(format("response-time evidence exceeds the {}-cell budget", kCellBudget));
  return n_persons * n_items;
}

namespace {

// The EM on validated times in which every item varies.
// `left_out`: the items removed before the call (ascending), so that a reason names an item by its index
// in the caller's data.
Result<LognormalRtFit> fit_valid(std::span<const double> times, const Mask& observed, std::size_t n_persons,
                                 std::size_t n_items, const LognormalRtConfig& config,
                                 std::span<const std::size_t> left_out = {}) {
  const std::size_t cells = times.size();
  // Cells lie in rows by person, so cell c belongs to item c % n_items. Unobserved cells keep 0
  // and must be skipped through the mask, since 0 is also the log of a time of 1.
  std::vector<double> lt(cells, 0.0);
  std::vector<double> count(n_items, 0.0);
  unsigned tick = 0;
  const unsigned cell_period = interrupt_period(16);  // a cell costs a logarithm at most
  for (std::size_t c = 0; c < cells; ++c) {
    check_interrupt_every(tick, cell_period);
    if (!observed_at(observed, c)) continue;
    lt[c] = std::log(times[c]);
    count[c % n_items] += 1.0;
  }

  std::vector<double> beta(n_items, 0.0), alpha(n_items, 1.0);
  for (std::size_t c = 0; c < cells; ++c) {
    check_interrupt_every(tick, cell_period);
    if (observed_at(observed, c)) beta[c % n_items] += lt[c];
  }
  // count[i] is at least 1 because the caller refuses items without an observed time; a zero would
  // make beta NaN. The EM starts from the mean log time per item, alpha 1 and, unless it is fixed,
  // a speed variance of 0.09.
  for (std::size_t i = 0; i < n_items; ++i) beta[i] /= count[i];
  double s2 = config.fix_sigma_tau ? *config.fix_sigma_tau * *config.fix_sigma_tau : 0.09;

  std::vector<double> mu(n_persons), var(n_persons), prec(n_persons), ln_prec(n_items), post_a(n_persons);
  // With tau ~ N(0, s2) and d = log time - beta, the posterior of tau is normal with precision A =
  // 1 / s2 + sum of alpha^2 and mean B / A, where B is minus the precision-weighted sum of d.
  // Alpha 1, s2 = 1 and two cells with d = -0.5 and -1 give A = 3, B = 1.5 and mean 0.5. The
  // return value is the log-likelihood with tau integrated out.
  auto e_step = [&]() -> double {
    for (std::size_t i = 0; i < n_items; ++i) {
      prec[i] = alpha[i] * alpha[i];
      ln_prec[i] = std::log(prec[i]);
    }
    double total = 0.0;
    const unsigned period = interrupt_period(4 * n_items);
    for (std::size_t j = 0; j < n_persons; ++j) {
      check_interrupt_every(tick, period);
      double S = 0.0, B = 0.0, P = 0.0, L = 0.0;
      std::size_t m = 0;
      for (std::size_t i = 0; i < n_items; ++i) {
        const std::size_t c = j * n_items + i;
        if (!observed_at(observed, c)) continue;
        const double d = lt[c] - beta[i];
        S += prec[i] * d * d;
        B -= prec[i] * d;
        P += prec[i];
        L += ln_prec[i];
        ++m;
      }
      // A person with no observed cell keeps the prior: P and B are 0, so the mean is 0 and the
      // variance s2. Such a person adds nothing to the likelihood but still counts in the speed
      // variance of the M-step.
      const double A = 1.0 / s2 + P;
      mu[j] = B / A;
      var[j] = 1.0 / A;
      post_a[j] = A;
      if (m > 0) {
        // S is the quadratic part at tau = 0, and mu * A * mu, equal to B^2 / A, is what
        // integrating over tau takes off it.
        const double lj = -0.5 * ((S + ((std::log(s2) + (static_cast<double>(m) * kLn2Pi - L)) + std::log(A))) -
                                  mu[j] * (A * mu[j]));
        total += lj;
      }
    }
    return total;
  };

  std::vector<double> sum1(n_items), sum2(n_items);
  // Of the last M-step: the first item whose residual variance it put at var_floor (n_items: none), and
  // whether it put sigma_tau^2 at sigma_floor. From a converged point these are floors that hold the
  // maximum back.
  std::size_t floored_item = n_items;
  bool floored_sigma = false;
  // Sums over the cells person by person (each item's terms in person order, as a pass over the cells
  // in row-major order adds them), one interrupt check per person.
  const unsigned person_period = interrupt_period(16 * n_items);
  // Order matters: residual variances are measured around the beta just computed, so beta must be
  // finished for every item before the second pass starts. mu and var stay as the last E-step left
  // them.
  auto m_step = [&] {
    const std::size_t ni = n_items;
    const double* logt = lt.data();
    double* s1 = sum1.data();
    double* s2s = sum2.data();
    std::fill(sum1.begin(), sum1.end(), 0.0);
    for (std::size_t j = 0; j < n_persons; ++j) {
      check_interrupt_every(tick, person_period);
      const double m = mu[j];
      for (std::size_t i = 0, c = j * ni; i < ni; ++i, ++c)
        if (observed_at(observed, c)) s1[i] += logt[c] + m;
    }
    for (std::size_t i = 0; i < n_items; ++i) beta[i] = (1.0 / count[i]) * sum1[i];
    const double* b = beta.data();
    std::fill(sum2.begin(), sum2.end(), 0.0);
    for (std::size_t j = 0; j < n_persons; ++j) {
      check_interrupt_every(tick, person_period);
      const double m = mu[j], v = var[j];
      for (std::size_t i = 0, c = j * ni; i < ni; ++i, ++c)
        if (observed_at(observed, c)) {
          const double d = logt[c] - b[i] + m;
          // The expectation of (log time - beta + tau)^2 is the square at the posterior mean plus
          // the posterior variance. Without v, speed would be treated as known and alpha would
          // come out too large.
          s2s[i] += v + d * d;
        }
    }
    floored_item = n_items;
    for (std::size_t i = 0; i < n_items; ++i) {
      const double r = (1.0 / count[i]) * sum2[i];
      // The negated comparison makes NaN count as floored too. Only the first such item is kept
      // for the report.
      if (!(r > config.var_floor) && floored_item == n_items) floored_item = i;
      // std::max with NaN as its first argument returns NaN, hence the separate test.
      alpha[i] = 1.0 / std::sqrt(std::isnan(r) ? config.var_floor : std::max(r, config.var_floor));
    }
    floored_sigma = false;
    if (!config.fix_sigma_tau) {
      double ss = 0.0;
      for (std::size_t j = 0; j < n_persons; ++j) ss += var[j] + mu[j] * mu[j];
      // The mean of tau is held at 0, which fixes the origin that beta and tau share, so the
      // second moment about 0 is the variance.
      const double m2 = ss / static_cast<double>(n_persons);
      floored_sigma = !(m2 > config.sigma_floor);
      s2 = std::isnan(m2) ? config.sigma_floor : std::max(m2, config.sigma_floor);
    }
  };
  // The box of the M-step: 1 / alpha^2 at least var_floor, sigma_tau^2 at least sigma_floor; a trial alpha
  // at or below 0 is held just above it, where its log-likelihood loses and the trial is cut back.
  const double alpha_cap = 1.0 / std::sqrt(config.var_floor);
  auto project = [&] {
    for (double& v : alpha) v = std::clamp(v, 1e-8, alpha_cap);  // NaN stays NaN
    s2 = std::max(s2, config.sigma_floor);
  };
  // The blocks refer to beta, alpha and s2 themselves, so the driver moves the same values that
  // the hooks read and that the fit takes its results from. A fixed sigma_tau gets no block.
  std::vector<em::ParamBlock> blocks{{beta, false}, {alpha, false}};
  if (!config.fix_sigma_tau) blocks.push_back({std::span<double>(&s2, 1), false});
  em::Hooks hooks;
  hooks.e_step = e_step;
  hooks.m_step = m_step;
  hooks.project = project;
  // The test is on the absolute change of the total log-likelihood, so in relative terms the same
  // tol is stricter for larger data.
  hooks.stop = [&](const em::StopInput& s) { return std::fabs(s.value - s.previous_value) < config.tol; };
  em::Options options;
  options.max_iter = config.max_iter;
  OV_TRY(em::Summary run, em::run_em(hooks, std::move(blocks), options));

  LognormalRtFit fit;
  fit.loglik_trace = std::move(run.trace);
  const auto& tr = fit.loglik_trace;
  // A trace with a single value has no change to report; infinity cannot be mistaken for a small
  // one.
  fit.final_loglik_change =
      tr.size() >= 2 ? std::fabs(tr[tr.size() - 1] - tr[tr.size() - 2]) : std::numeric_limits<double>::infinity();
  fit.tau_eap = mu;
  fit.tau_sd.resize(n_persons);
  for (std::size_t j = 0; j < n_persons; ++j) fit.tau_sd[j] = std::sqrt(1.0 / post_a[j]);
  fit.alpha = std::move(alpha);
  fit.beta = std::move(beta);
  fit.mu_tau = 0.0;
  fit.sigma_tau = std::sqrt(s2);
  fit.loglik = tr.back();
  fit.n_iter = run.n_iter;
  // A variance held at its floor by the M-step from the final point: the likelihood still rises beyond
  // the floor, so the point is the floor's, not a maximum.
  EmEnd end = em_end(run, floored_item < n_items
                              ? format("var_floor_reached (item {})", original_column(floored_item, left_out))
                          : floored_sigma ? "sigma_floor_reached"
                                          : "");
  fit.converged = end.converged;
  fit.termination_reason = std::move(end.reason);
  return fit;
}

}  // namespace

Result<LognormalRtFit> fit_rt_lognormal(std::span<const double> times, const Mask& observed, std::size_t n_persons,
                                        std::size_t n_items, const LognormalRtConfig& config) {
  OV_TRY(const std::size_t cells, validate_rt_shape(n_persons, n_items));
  if (times.size() != cells) return fail("times must have length n_persons * n_items");
  if (observed && observed->size() != cells) return fail("observed must have length n_persons * n_items");
  if (config.max_iter < 1 || config.max_iter > 100000) return fail(format("max_iter must be in 1..={}", 100000));
  if (!positive_finite(config.tol)) return fail("tol must be positive and finite");
  if (!positive_finite(config.var_floor)) return fail("var_floor must be positive and finite");
  if (!positive_finite(config.sigma_floor)) return fail("sigma_floor must be positive and finite");
  // The square is tested as well because the EM uses it as the variance: 1e-200 is positive, but
  // its square underflows to 0 and 1 / s2 would be infinite.
  if (config.fix_sigma_tau &&
      (!positive_finite(*config.fix_sigma_tau) || !positive_finite(*config.fix_sigma_tau * *config.fix_sigma_tau)))
    return fail("fix_sigma_tau must be positive and finite");

  std::vector<bool> seen(n_items, false);
  unsigned tick = 0;
  for (std::size_t c = 0; c < cells; ++c) {
    check_interrupt_every(tick, interrupt_period(1));
    // Times in unobserved cells are not checked and may hold NaN or zero.
    if (!observed_at(observed, c)) continue;
    if (!positive_finite(times[c])) return fail("response times must be finite and positive where observed");
    seen[c % n_items] = true;
  }
  for (std::size_t i = 0; i < n_items; ++i)
    if (!seen[i])
      return fail(format("every item must be observed by at least one person (item {}: no observed time)", i));

  // An item whose observed times are all one value has no positive residual variance: its likelihood
  // grows without bound as alpha does (and drags sigma_tau to its floor). It is left out and reported
  // with alpha +inf and beta its log time.
  const std::vector<std::size_t> constant = constant_columns(
      n_persons, n_items, [&](std::size_t c) { return times[c]; },
      [&](std::size_t c) { return observed_at(observed, c); });
  if (constant.empty()) return fit_valid(times, observed, n_persons, n_items, config);
  if (constant.size() == n_items)
    return fail(format("item {} takes one time for every person who answers it (constant item), as does every "
                       "other item: no item is left to fit",
                       constant[0]));
  const std::vector<double> kept_times = without_columns(times, n_persons, n_items, constant);
  std::vector<std::uint8_t> kept_mask;
  if (observed) kept_mask = without_columns(*observed, n_persons, n_items, constant);
  // The Mask is only a view, so kept_mask has to outlive the fit below. An absent mask stays
  // absent, as every kept cell is then observed.
  const Mask kept_observed = observed ? Mask(kept_mask) : std::nullopt;
  OV_TRY(LognormalRtFit fit,
         fit_valid(kept_times, kept_observed, n_persons, n_items - constant.size(), config, constant));
  // From here alpha and beta return to the caller's item numbering. With three items and item 1
  // constant, fitted alphas 2 and 5 become 2, +inf, 5.
  fit.alpha = with_columns(fit.alpha, n_items, constant,
                           [](std::size_t) { return std::numeric_limits<double>::infinity(); });
  fit.beta = with_columns(fit.beta, n_items, constant, [&](std::size_t i) {
    // The search ends inside the table because every item was seen at least once above, and
    // whichever observed time it finds is the item's one value.
    std::size_t p = 0;
    while (!observed_at(observed, p * n_items + i)) ++p;
    return std::log(times[p * n_items + i]);
  });
  fit.excluded_items = constant;
  return fit;
}

// Tests whether a single speed explains all of a person's times. That speed is the
// precision-weighted mean of beta - log time; w sums the squared residuals around it and is
// referred to chi-square with m - 1 degrees of freedom, one being spent on the speed. With alpha
// 1, beta 0 and log times 0.5 and -0.5, tau is 0, w is 0.5 and df is 1.
Result<RtPersonFit> rt_person_fit(std::span<const double> times, const Mask& observed, std::size_t n_persons,
                                  std::size_t n_items, std::span<const double> alpha, std::span<const double> beta,
                                  double alpha_level, double z_vozo) {
  OV_TRY(const std::size_t cells, validate_rt_shape(n_persons, n_items));
  if (times.size() != cells) return fail("times must have length n_persons * n_items");
  if (alpha.size() != n_items || beta.size() != n_items) return fail("alpha and beta must have length n_items");
  if (observed && observed->size() != times.size()) return fail("observed must have length n_persons * n_items");
  for (std::size_t i = 0; i < n_items; ++i) {
    const double a = alpha[i], sq = a * a;
    // The square is tested because it is the weight in V: an alpha of 1e-200 would weigh 0. An
    // infinite alpha is refused, so items that the lognormal fit excluded have to be dropped,
    // along with their times, before this call.
    if (!positive_finite(a) || !std::isfinite(sq) || sq == 0.0)
      return fail(
          format("alpha values must have finite positive squares (item {}: alpha {})", i, fmt_exp_shortest(a)));
  }
  OV_CHECK(check_finite_units("beta values must be finite", n_items, {{beta, "beta"}}));
  if (!(alpha_level > 0.0 && alpha_level < 1.0)) return fail("alpha_level must be in (0, 1)");
  if (!std::isfinite(z_vozo) || z_vozo < 0.0) return fail("z_vozo must be finite and non-negative");

  RtPersonFit out;
  out.w.assign(n_persons, kNaN);
  out.df.assign(n_persons, 0);
  out.l_t.assign(n_persons, kNaN);
  out.p_value.assign(n_persons, kNaN);
  out.flagged.assign(n_persons, false);
  out.tau_ml.assign(n_persons, kNaN);
  out.z_resid.assign(cells, kNaN);
  out.item_flag.assign(cells, false);
  unsigned tick = 0;
  const unsigned period = interrupt_period(32 * n_items);  // two logarithms per cell
  for (std::size_t j = 0; j < n_persons; ++j) {
    check_interrupt_every(tick, period);
    double U = 0.0, V = 0.0;
    std::size_t m = 0;
    for (std::size_t i = 0; i < n_items; ++i) {
      const std::size_t c = j * n_items + i;
      if (!observed_at(observed, c)) continue;
      if (!positive_finite(times[c])) return fail("response times must be finite and positive where observed");
      const double p = alpha[i] * alpha[i];
      const double contrib = p * (beta[i] - std::log(times[c]));
      if (!std::isfinite(contrib)) return fail("non-finite response-time profile contribution");
      U += contrib;
      V += p;
      if (!std::isfinite(U) || !std::isfinite(V)) return fail("non-finite response-time profile accumulation");
      ++m;
    }
    // One time alone fits its own speed exactly and leaves no degrees of freedom, so the person
    // keeps the NaN, 0 and false set above. The time itself has still been validated.
    if (m < 2) continue;
    const double tau = U / V;
    double w = 0.0;
    for (std::size_t i = 0; i < n_items; ++i) {
      const std::size_t c = j * n_items + i;
      if (!observed_at(observed, c)) continue;
      // Positive r means slower than the person's own speed predicts, negative means faster.
      const double r = alpha[i] * (tau + (std::log(times[c]) - beta[i]));
      if (!std::isfinite(r) || std::isinf(r * r)) return fail("non-finite response-time residual");
      w += r * r;
      if (!std::isfinite(w)) return fail("non-finite response-time person-fit statistic");
      // The variance of r is 1 - alpha^2 / V rather than 1, because the item helped to set tau. In
      // the example above it is 0.5, so z is 0.5 / sqrt(0.5) = 0.707. When one item carries nearly
      // all of V the difference can round to 0, and 1e-12 keeps the division finite.
      const double z = r / std::sqrt(std::max(1.0 - alpha[i] * alpha[i] / V, 1e-12));
      out.z_resid[c] = z;
      // The flag is one-sided: it marks times that are too short, not those that are too long.
      out.item_flag[c] = z < -z_vozo;
    }
    const std::size_t df = m - 1;
    const double dff = static_cast<double>(df);
    out.tau_ml[j] = tau;
    out.w[j] = w;
    out.df[j] = df;
    out.p_value[j] = fitstats::chi2_sf(w, dff);
    out.flagged[j] = out.p_value[j] < alpha_level;
    // Wilson-Hilferty: the cube root of a chi-square over its df is nearly normal with mean 1 - h
    // and variance h, so l_t reads as a z score. For w = 0.5 and df = 1, h is 0.222 and l_t about
    // 0.03.
    const double h = 2.0 / (9.0 * dff);
    out.l_t[j] = (std::cbrt(w / dff) - (1.0 - h)) / std::sqrt(h);
  }
  return out;
}

}  // namespace ortavel_core::rt
