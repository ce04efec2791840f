/*
 * Fits and simulates a Rasch model whose person states follow a mean-reverting Gaussian process in
 * elapsed days. The optimizer works on one packed vector: mu, ln sigma, ln lambda, the item
 * intercepts, then one state per occasion. unpack turns it into the centred and clamped values
 * that person_objective scores for each respondent, and joint_objective adds up those scores and
 * maps the gradient back to the packed layout. The fit validates, leaves out constant items,
 * optimizes, then derives intervals at the optimum. The simulator draws from the same transition
 * formulas.
 */
#include "multilevel/longitudinal_irt.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <limits>
#include <optional>

#include "cfa/inference.hpp"
#include "format.hpp"
#include "lib/finite.hpp"
#include "lib/interrupt.hpp"
#include "multilevel/longitudinal.hpp"
#include "optim.hpp"
#include "parallel.hpp"
#include "rng.hpp"

namespace ortavel_core::longitudinal_irt {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kZ975 = 1.959963984540054;
constexpr double kLnSigmaLo = -4.0, kLnSigmaHi = 2.5;
constexpr double kLnLambdaLo = -5.0, kLnLambdaHi = 2.0;
constexpr const char* kStatusAtClamp = "hyperparameter_at_clamp";

double days_of(std::int64_t ms) { return static_cast<double>(ms) / longitudinal::kMsPerDay; }

bool days_supported(std::int64_t ms) {
  const double d = days_of(ms);
  return std::isfinite(d) && std::fabs(d) <= longitudinal::kMaxAbsDays;
}

// Takes the form whose exponent is not positive, so exp cannot overflow. The second form at v =
// 800 would be inf / inf, a NaN.
double logistic(double v) { return v >= 0.0 ? 1.0 / (std::exp(-v) + 1.0) : std::exp(v) / (std::exp(v) + 1.0); }

}  // namespace

// Decodes the packed vector into the values the model sees. Centring makes the objective blind to
// a constant added to all raw intercepts, and clamping makes it flat past a bound. The input is
// not altered, so a caller that must know whether a clamp is in force has to look at the raw
// entries 1 and 2.
Result<Unpacked> unpack(std::span<const double> packed, std::size_t n_items, std::size_t n_occasions) {
  if (packed.size() != 3 + n_items + n_occasions) return fail("packed parameter length does not match the design");
  for (double v : packed)
    if (!std::isfinite(v)) return fail("packed parameters must be finite");
  Unpacked u;
  u.item_intercepts.assign(packed.begin() + 3, packed.begin() + 3 + static_cast<std::ptrdiff_t>(n_items));
  double sum = 0.0;
  for (double b : u.item_intercepts) sum += b;
  const double mean = sum / static_cast<double>(n_items);
  for (double& b : u.item_intercepts) b -= mean;
  u.states.assign(packed.begin() + 3 + static_cast<std::ptrdiff_t>(n_items), packed.end());
  u.mu = packed[0];
  u.ln_sigma = std::min(std::max(packed[1], kLnSigmaLo), kLnSigmaHi);
  u.ln_lambda = std::min(std::max(packed[2], kLnLambdaLo), kLnLambdaHi);
  return u;
}

// Returns the respondent count, one less than the number of offsets: {0, 2, 5} with five occasions
// gives two respondents, owning occasions 0-1 and 2-4. Equal neighbours pass here; the fit and the
// simulator reject such empty respondents themselves.
Result<std::size_t> validate_offsets(std::span<const std::size_t> row_offsets, std::size_t n_occasions) {
  if (row_offsets.empty() || row_offsets[0] != 0) return fail("row_offsets must be non-empty and start at zero");
  for (std::size_t r = 1; r < row_offsets.size(); ++r)
    if (row_offsets[r] < row_offsets[r - 1]) return fail("row_offsets must be non-decreasing");
  if (row_offsets.back() != n_occasions) return fail("row_offsets must end at the occasion count");
  return row_offsets.size() - 1;
}

// Variance of a state given the one d days earlier, s2 * (1 - exp(-2 * lambda * d)), with its
// derivatives by ln sigma and ln lambda. For s2 = 1, lambda = 0.5, d = 1: f = 1, h = 0.6065, the
// variance is 0.6321 and the derivatives are 1.2642 and 0.3679.
Result<TransitionVariance> ctar_variance_with_derivatives(double s2, double lambda, double d) {
  if (!std::isfinite(s2) || !(s2 > 0.0)) return fail("population variance must be finite and strictly positive");
  if (!std::isfinite(lambda) || !(lambda > 0.0)) return fail("decay_rate must be finite and strictly positive");
  if (!std::isfinite(d) || !(d > 0.0)) return fail("elapsed days must be finite and strictly positive");
  const double f = (lambda + lambda) * d;
  double g, q;
  // For tiny f, 1 - h * h subtracts nearly equal numbers and loses digits, so g and q come from
  // their series, f - f^2 / 2 and f - f^2.
  if (f < 1e-8) {
    g = f + f * (f * -0.5);
    q = f - f * f;
  } else {
    const double h = std::exp(-(lambda * d));
    q = h * (f * h);
    g = 1.0 - h * h;
  }
  const double v = s2 * g;
  if (!std::isfinite(v)) return fail("continuous-time transition variance is degenerate");
  // The floor keeps later divisions by the variance finite. A floored variance no longer moves
  // with sigma or lambda, so both derivatives must be zero to agree with the objective.
  if (v <= 1e-12) return TransitionVariance{1e-12, 0.0, 0.0};
  return TransitionVariance{v, 2.0 * v, s2 * q};
}

// exp can overflow to infinity or underflow to zero, and both are refused; values already clamped
// by unpack reach neither.
Result<double> sd_from_log(double ln_sigma) {
  const double s = std::exp(ln_sigma);
  if (!std::isfinite(s) || s == 0.0) return fail("population sd is not a finite positive value");
  return s;
}

// Autoregression over a gap of exactly one day: a decay rate of 0.5 gives 0.6065.
Result<double> ctar_unit_phi(double lambda) {
  if (!std::isfinite(lambda) || !(lambda > 0.0)) return fail("decay_rate must be finite and strictly positive");
  return std::exp(-lambda);
}

// Negative log density of one respondent's responses and states, without the normal constants.
// Spans cover this respondent only, and time_offsets must increase strictly or the transition
// variance fails. Gradients are taken with respect to the values in u, so joint_objective still
// has to account for centring and clamping.
Result<PersonNll> person_objective(std::span<const std::int64_t> time_offsets, std::span<const double> responses,
                                   std::size_t n_items, const Unpacked& u, std::span<const double> theta) {
  const std::size_t n = theta.size();
  const double sigma = std::exp(u.ln_sigma), lambda = std::exp(u.ln_lambda);
  const double s2 = sigma * sigma;
  PersonNll out;
  out.item_gradient.assign(n_items, 0.0);
  out.state_gradient.assign(n, 0.0);
  // With no occasions the contribution is all zeros; going on would read theta[0] and wrap n - 1.
  if (n == 0) return out;
  const auto& b = u.item_intercepts;
  for (std::size_t k = 0; k < n; ++k) {
    const double* row = responses.data() + k * n_items;
    for (std::size_t i = 0; i < n_items; ++i) {
      const double y = row[i];
      // NaN marks a missing response: it adds nothing to the objective, the gradients or the
      // count.
      if (std::isnan(y)) continue;
      const double v = theta[k] - b[i];
      // Both logs are built from log1p with a non-positive exponent, since log(1 - p) breaks down
      // once p rounds to 1. At v = 800, ln_q is -800 rather than minus infinity.
      const double ln_p = v >= 0.0 ? -std::log1p(std::exp(-v)) : v - std::log1p(std::exp(v));
      const double ln_q = v <= 0.0 ? -std::log1p(std::exp(v)) : -v - std::log1p(std::exp(-v));
      const double p = logistic(v);
      // p - y is the derivative of the response term by v = theta - b, hence the opposite signs
      // for state and item.
      out.state_gradient[k] += p - y;
      out.item_gradient[i] -= p - y;
      ++out.observed_count;
      out.objective += -y * ln_p - (1.0 - y) * ln_q;
    }
  }
  // The first state has no predecessor and is scored against the stationary normal with mean mu
  // and variance s2, so lambda plays no part. With e0 = 1 and s2 = 4 the objective gains ln 2 +
  // 0.125 and grad_ln_sigma becomes 0.75.
  const double e0 = theta[0] - u.mu;
  out.state_gradient[0] += e0 / s2;
  out.grad_mu = -e0 / s2;
  out.objective += u.ln_sigma + e0 * (e0 * 0.5) / s2;
  out.grad_ln_sigma = 1.0 - e0 * e0 / s2;
  out.grad_ln_lambda = 0.0;
  for (std::size_t j = 1; j < n; ++j) {
    // Each offset becomes a double before the subtraction, so distant int64 values cannot overflow
    // it.
    const double d = days_of(time_offsets[j]) - days_of(time_offsets[j - 1]);
    const double g = std::exp(d * (-lambda));
    OV_TRY(const TransitionVariance tv, ctar_variance_with_derivatives(s2, lambda, d));
    const double v = tv.variance;
    const double dev = theta[j - 1] - u.mu;
    // Residual from the conditional mean, which shrinks the previous deviation toward mu by g.
    // With mu = 0, g = 0.6065 and both states at 1.0, r is 0.3935. The previous state enters r
    // with weight -g, which gives its gradient line below the minus sign.
    const double r = theta[j] - (u.mu + dev * g);
    const double o = r / v;
    out.state_gradient[j - 1] -= g * o;
    out.state_gradient[j] += o;
    const double w = r * (r * 0.5);
    // Derivative of 0.5 * ln(v) + w / v by v; multiplied by the two variance derivatives it gives
    // their share of the gradient. lambda has a second share because g depends on it too: r
    // changes by lambda * d * g * dev per unit of ln lambda.
    const double p = 0.5 / v - w / (v * v);
    out.grad_ln_lambda += tv.d_ln_lambda * p + lambda * (g * d) * (dev * o);
    out.grad_mu -= (1.0 - g) * o;
    out.objective += 0.5 * std::log(v) + w / v;
    out.grad_ln_sigma += tv.d_ln_sigma * p;
  }
  if (!std::isfinite(out.objective)) return fail("hierarchical CT-AR objective is not finite");
  out.transition_count = n - 1;
  return out;
}

// Evaluates objective and gradient at a packed point. It indexes without checking, so row_offsets
// must already have passed validate_offsets and responses must hold time_offsets.size() * n_items
// entries. Workers only fill their own records; the sums are formed afterwards in respondent
// order, so rounding does not depend on how the work was split.
Result<JointEvaluation> joint_objective(std::span<const std::size_t> row_offsets,
                                        std::span<const std::int64_t> time_offsets,
                                        std::span<const double> responses, std::size_t n_items,
                                        std::span<const double> packed, std::size_t worker_count) {
  const std::size_t n_occ = time_offsets.size();
  OV_TRY(const Unpacked u, unpack(packed, n_items, n_occ));
  const std::size_t n_resp = row_offsets.size() - 1;
  // No more workers than respondents and at least one: 3 respondents with 8 requested gives 3, and
  // a request of 0 gives 1.
  const std::size_t workers = std::max<std::size_t>(std::min(n_resp, worker_count), 1);
  using Chunk = Result<std::vector<std::pair<std::size_t, PersonNll>>>;
  std::vector<Chunk> chunks;
  try {
    chunks = run_chunks(
        n_resp, workers,
        [&](std::size_t first, std::size_t end) -> Chunk {
          std::vector<std::pair<std::size_t, PersonNll>> out;
          out.reserve(end - first);
          unsigned tick = 0;
          for (std::size_t r = first; r < end; ++r) {
            const std::size_t a = row_offsets[r], e = row_offsets[r + 1];
            check_interrupt_every(tick, interrupt_period(16 * (e - a) * (n_items + 1)));
            auto rec = person_objective(time_offsets.subspan(a, e - a),
                                        responses.subspan(a * n_items, (e - a) * n_items), n_items, u,
                                        std::span<const double>(u.states).subspan(a, e - a));
            if (!rec) return std::move(rec).failure();
            out.emplace_back(r, std::move(rec).value());
          }
          return out;
        },
        "hierarchical longitudinal worker failed");
  } catch (const InternalError& e) {
    // A failed worker is reported as this routine's failure message; other defects propagate.
    if (std::string_view(e.what()) != "hierarchical longitudinal worker failed") throw;
    return fail(e.what());
  }
  // Records are filed by respondent index, so chunk order has no effect, and a slot left empty is
  // detected before it is summed.
  std::vector<std::optional<PersonNll>> slots(n_resp);
  for (auto& c : chunks) {
    if (!c) return std::move(c).failure();
    for (auto& [r, rec] : c.value()) slots[r] = std::move(rec);
  }
  JointEvaluation ev;
  ev.gradient.assign(packed.size(), 0.0);
  std::vector<double> item_grad(n_items, 0.0);
  double gmu = 0.0, gls = 0.0, gll = 0.0;
  for (std::size_t r = 0; r < n_resp; ++r) {
    if (!slots[r]) return fail("a respondent hierarchical fit is missing");
    const PersonNll& rec = *slots[r];
    for (std::size_t i = 0; i < n_items; ++i) item_grad[i] += rec.item_gradient[i];
    ev.objective += rec.objective;
    ev.observed_count += rec.observed_count;
    ev.transition_count += rec.transition_count;
    gmu += rec.grad_mu;
    gls += rec.grad_ln_sigma;
    gll += rec.grad_ln_lambda;
    // Each occasion belongs to a single respondent, so state gradients are copied into their
    // range, unlike the item gradients, which are shared and added up.
    std::copy(rec.state_gradient.begin(), rec.state_gradient.end(),
              ev.gradient.begin() + static_cast<std::ptrdiff_t>(3 + n_items + row_offsets[r]));
  }
  // Chain rule for the centring in unpack: raising one raw intercept lowers all centred ones by 1
  // / n_items, so the mean is taken off. Item gradients 3 and 1 become 1 and -1.
  double isum = 0.0;
  for (double g : item_grad) isum += g;
  const double imean = isum / static_cast<double>(n_items);
  ev.gradient[0] = gmu;
  // Strictly past a clamp the objective does not change with the raw value, so the derivative is
  // zero. Exactly on the bound the gradient is kept, which lets the optimizer step back inside.
  ev.gradient[1] = (packed[1] > kLnSigmaHi || packed[1] < kLnSigmaLo) ? 0.0 : gls;
  ev.gradient[2] = (packed[2] > kLnLambdaHi || packed[2] < kLnLambdaLo) ? 0.0 : gll;
  for (std::size_t i = 0; i < n_items; ++i) ev.gradient[3 + i] = item_grad[i] - imean;
  ev.loglik = -ev.objective;
  return ev;
}

// Joint fit of states, intercepts and hyperparameters. Input checks come first because later steps
// index and take logs without testing again. Failed input or a failed optimization returns a
// failure, whereas intervals that cannot be computed only stay NaN with their flag false.
Result<HierarchicalCtarRaschFit> fit_hierarchical_ctar_rasch(std::span<const std::size_t> row_offsets,
                                                             std::span<const std::int64_t> times,
                                                             std::span<const double> responses, std::size_t n_items,
                                                             const Settings& s) {
  const std::size_t n_occ = times.size();
  if (s.worker_count == 0) return fail("worker_count must be at least one");
  if (s.max_iter == 0) return fail("max_iter must be at least one");
  if (!std::isfinite(s.tolerance) || !(s.tolerance > 0.0)) return fail("tolerance must be finite and strictly positive");
  if (!std::isfinite(s.hessian_step) || !(s.hessian_step > 0.0))
    return fail("hessian_step must be finite and strictly positive");
  if (n_items < 2) return fail("hierarchical CT-AR Rasch requires at least two items");
  // Must precede the size comparison: if n_occ * n_items wrapped around, a short array could match
  // the product.
  if (n_items != 0 && n_occ > std::numeric_limits<std::size_t>::max() / n_items)
    return fail("response array exceeds supported size");
  if (responses.size() != n_occ * n_items)
    return fail("responses must be occasion-major with n_occasions * n_items entries");
  OV_TRY(const std::size_t n_resp, validate_offsets(row_offsets, n_occ));
  if (n_resp == 0) return fail("at least one respondent is required");
  // Bit flags for each item: 1 once a wrong answer is seen, 2 once a right one is. So 0 means no
  // observed response, and 3 means both kinds, which an item needs for a finite intercept.
  std::vector<char> item_seen(n_items, 0);
  bool any_multi = false;
  unsigned tick = 0;
  for (std::size_t r = 0; r < n_resp; ++r) {
    const std::size_t a = row_offsets[r], e = row_offsets[r + 1];
    check_interrupt_every(tick, interrupt_period((e - a) * (n_items + 1)));
    if (a == e) return fail("each respondent must have at least one occasion");
    for (std::size_t k = a + 1; k < e; ++k)
      if (!(times[k] > times[k - 1]))
        return fail(format("time offsets must increase strictly within each respondent (respondent {}, occasion {})",
                           r, k - a));
    // Inside this range neighbouring doubles are less than 2e-9 days apart, finer than one
    // millisecond (about 1.16e-8 days), so offsets that differ by 1 ms still give a positive gap.
    for (std::size_t k = a; k < e; ++k)
      if (!days_supported(times[k])) return fail("time offsets exceed the supported finite range");
    bool any_obs = false;
    for (std::size_t k = a; k < e; ++k)
      for (std::size_t i = 0; i < n_items; ++i) {
        const double y = responses[k * n_items + i];
        if (std::isnan(y)) continue;
        if (y != 0.0 && y != 1.0) return fail("responses must be 0, 1, or NaN");
        item_seen[i] |= y == 1.0 ? 2 : 1;
        any_obs = true;
      }
    if (!any_obs) return fail("each respondent must have at least one observed response");
    if (e - a >= 2) any_multi = true;
  }
  // lambda enters the objective only through transitions, so with single occasions throughout it
  // could not be estimated.
  if (!any_multi) return fail("at least one respondent must have two or more occasions");
  for (std::size_t i = 0; i < n_items; ++i)
    if (!item_seen[i]) return fail(format("each item must have at least one observed response (item {})", i));
  // An item whose every observed response is the same has an infinite intercept (there is no prior on the
  // intercepts) that the sum-to-zero centring would drag the others after: it is left out, and the others
  // are fitted as on the responses without it.
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n_items; ++i)
    if (item_seen[i] == 3) kept.push_back(i);
  if (kept.size() < n_items) {
    if (kept.size() < 2)
      return fail(format("too few items to estimate: {} of {} left after leaving out the items whose every "
                         "observed response is the same (at least 2 are needed)",
                         kept.size(), n_items));
    const std::size_t m = kept.size();
    std::vector<double> rest(n_occ * m);
    for (std::size_t k = 0; k < n_occ; ++k) {
      check_interrupt_every(tick, interrupt_period(m));
      for (std::size_t c = 0; c < m; ++c) rest[k * m + c] = responses[k * n_items + kept[c]];
    }
    // The nested call goes no deeper, since each kept item has both kinds of answer. It repeats
    // the checks on the reduced table, so a respondent who answered only left-out items makes the
    // whole fit fail there.
    OV_TRY(HierarchicalCtarRaschFit fit, fit_hierarchical_ctar_rasch(row_offsets, times, rest, m, s));
    // P = logistic(theta - b): answered right throughout, b is -inf.
    std::vector<double> b(n_items);
    // Restores the caller's item numbering. This loop also puts +inf on kept items, so the copy
    // from the reduced fit must come after it: with kept = {0, 2}, reduced intercept 1 lands in
    // b[2].
    for (std::size_t i = 0; i < n_items; ++i) {
      b[i] = item_seen[i] == 2 ? -kInf : kInf;
      if (item_seen[i] != 3) fit.excluded_items.push_back(i);
    }
    for (std::size_t c = 0; c < m; ++c) b[kept[c]] = fit.item_intercepts[c];
    fit.item_intercepts = std::move(b);
    return fit;
  }

  // Start values from smoothed proportions.
  std::vector<double> theta0(n_occ), item_n(n_items, 0.0), item_s(n_items, 0.0);
  for (std::size_t k = 0; k < n_occ; ++k) {
    check_interrupt_every(tick, interrupt_period(n_items));
    double nk = 0.0, sk = 0.0;
    for (std::size_t i = 0; i < n_items; ++i) {
      const double y = responses[k * n_items + i];
      if (std::isnan(y)) continue;
      nk += 1.0;
      sk += y;
      item_n[i] += 1.0;
      item_s[i] += y;
    }
    // Half a right and half a wrong answer are added so that p never reaches 0 or 1 and the logit
    // stays finite. Three right out of three gives 3.5 / 4 = 0.875 and a start of 1.946; an
    // occasion with nothing observed starts at 0.
    const double p = nk == 0.0 ? 0.5 : (sk + 0.5) / (nk + 1.0);
    theta0[k] = std::log(p / (1.0 - p));
  }
  std::vector<double> b0(n_items);
  double bsum = 0.0;
  for (std::size_t i = 0; i < n_items; ++i) {
    const double p = item_n[i] == 0.0 ? 0.5 : (item_s[i] + 0.5) / (item_n[i] + 1.0);
    // The sign is flipped because the intercept is subtracted from the state: an item often
    // answered right starts low.
    b0[i] = -std::log(p / (1.0 - p));
    bsum += b0[i];
  }
  const double bmean = bsum / static_cast<double>(n_items);
  for (double& b : b0) b -= bmean;
  double tsum = 0.0;
  for (double t : theta0) tsum += t;
  const double mu0 = tsum / static_cast<double>(n_occ);
  double ss = 0.0;
  for (double t : theta0) ss += (t - mu0) * (t - mu0);
  const double sd0 = std::sqrt(ss / static_cast<double>(n_occ));
  std::vector<double> x0;
  x0.reserve(3 + n_items + n_occ);
  x0.push_back(mu0);
  // The limits keep the log finite when all start states coincide and sd0 is 0, and they start ln
  // sigma well inside its clamps.
  x0.push_back(std::log(std::min(std::max(sd0, 0.25), 2.0)));
  // Natural log of 0.5, so the decay rate starts at one half per day.
  x0.push_back(-0.6931471805599453);
  x0.insert(x0.end(), b0.begin(), b0.end());
  x0.insert(x0.end(), theta0.begin(), theta0.end());

  auto objective = [&](std::span<const double> x, jmle_opt::Evaluation& out) -> Status {
    OV_TRY(JointEvaluation ev, joint_objective(row_offsets, times, responses, n_items, x, s.worker_count));
    out.value = ev.objective;
    out.loglik = ev.loglik;
    out.gradient = std::move(ev.gradient);
    return {};
  };
  OV_TRY(jmle_opt::OptimizerResult opt, jmle_opt::lbfgs(x0, objective, s.max_iter, s.tolerance, 12));
  const std::vector<double>& x = opt.x;
  // x stays raw: its intercepts may be off centre and its log values past a clamp. Estimates are
  // read from u, while x serves the clamp tests and the finite differences.
  OV_TRY(const Unpacked u, unpack(x, n_items, n_occ));
  OV_TRY(const JointEvaluation final_ev, joint_objective(row_offsets, times, responses, n_items, x, s.worker_count));

  HierarchicalCtarRaschFit fit;
  fit.state = u.states;
  fit.state_se.assign(n_occ, kNaN);
  fit.state_lower.assign(n_occ, kNaN);
  fit.state_upper.assign(n_occ, kNaN);
  fit.state_intervals_identified = true;
  std::vector<double> info(n_occ);
  for (std::size_t r = 0; r < n_resp; ++r) {
    const std::size_t a = row_offsets[r], e = row_offsets[r + 1];
    check_interrupt_every(tick, interrupt_period(16 * (e - a) * n_items + 1));
    bool identified = true;
    for (std::size_t k = a; k < e; ++k) {
      // Information on this state from its observed responses alone, with intercepts held fixed
      // and the transition terms left out. Ten items at p = 0.5 give 2.5, hence a standard error
      // of 0.632.
      double ik = 0.0;
      for (std::size_t i = 0; i < n_items; ++i) {
        if (std::isnan(responses[k * n_items + i])) continue;
        const double p = logistic(u.states[k] - u.item_intercepts[i]);
        ik += p * (1.0 - p);
      }
      info[k] = ik;
      // An occasion with nothing observed has zero information. That leaves the standard errors of
      // the whole respondent NaN and, through the shared flag, the state bounds of all
      // respondents. The negated test also catches a NaN.
      if (!(ik >= 1e-12)) identified = false;
    }
    if (identified) {
      for (std::size_t k = a; k < e; ++k) fit.state_se[k] = std::sqrt(1.0 / info[k]);
    } else {
      fit.state_intervals_identified = false;
    }
  }
  if (fit.state_intervals_identified)
    for (std::size_t k = 0; k < n_occ; ++k) {
      fit.state_lower[k] = u.states[k] - kZ975 * fit.state_se[k];
      fit.state_upper[k] = u.states[k] + kZ975 * fit.state_se[k];
    }

  OV_TRY(const double sigma, sd_from_log(u.ln_sigma));
  const double lambda = std::exp(u.ln_lambda);
  fit.hyperparameter_se.assign(3, kNaN);
  fit.hyperparameter_lower.assign(3, kNaN);
  fit.hyperparameter_upper.assign(3, kNaN);
  // Curvature over mu, ln sigma and ln lambda with states and intercepts held at the optimum. The
  // result vectors are assigned only after the last check, so each early return leaves them NaN.
  fit.hyperparameter_intervals_identified = [&]() -> bool {
    const double h = s.hessian_step;
    // Both sides of the step must stay within the clamps, or the differences would mix in the flat
    // stretch. With h = 1e-4, ln sigma has to lie between -3.9999 and 2.4999.
    if (!(x[1] - h > kLnSigmaLo && x[1] + h < kLnSigmaHi && x[2] - h > kLnLambdaLo && x[2] + h < kLnLambdaHi))
      return false;
    std::vector<double> pt(x);
    // Objective with entry a shifted, and entry b too unless b is negative. pt is reset from x at
    // each call, so shifts do not pile up.
    auto f_at = [&](int a, double da, int b, double db) -> std::optional<double> {
      pt = x;
      pt[static_cast<std::size_t>(a)] += da;
      if (b >= 0) pt[static_cast<std::size_t>(b)] += db;
      auto ev = joint_objective(row_offsets, times, responses, n_items, pt, s.worker_count);
      if (!ev) return std::nullopt;
      return ev->objective;
    };
    const double f0 = final_ev.objective;
    double hess[9];
    for (int a = 0; a < 3; ++a) {
      const auto fp = f_at(a, h, -1, 0.0);
      if (!fp) return false;
      const auto fm = f_at(a, -h, -1, 0.0);
      if (!fm) return false;
      // Second central difference; for f = x^2 around 0 it gives (h^2 - 0 + h^2) / h^2 = 2.
      hess[a * 3 + a] = (*fp - 2.0 * f0 + *fm) / (h * h);
      for (int b = a + 1; b < 3; ++b) {
        const auto fpp = f_at(a, h, b, h);
        if (!fpp) return false;
        const auto fpm = f_at(a, h, b, -h);
        if (!fpm) return false;
        const auto fmp = f_at(a, -h, b, h);
        if (!fmp) return false;
        const auto fmm = f_at(a, -h, b, -h);
        if (!fmm) return false;
        // Mixed derivative from the four corner points, stored on both sides of the diagonal so
        // that the matrix is symmetric.
        hess[a * 3 + b] = hess[b * 3 + a] = (*fpp - *fpm - *fmp + *fmm) / (h * (h * 4.0));
      }
    }
    auto cov = inference::vcov_from_hessian(hess, 3, 1e-10);
    if (!cov) return false;
    // Entries 0, 4 and 8 are the diagonal of the 3 by 3 matrix. A negative variance turns into NaN
    // under the root and is refused on the next line.
    const double s0 = std::sqrt((*cov)[0]), s1 = std::sqrt((*cov)[4]), s2 = std::sqrt((*cov)[8]);
    if (!std::isfinite(s0) || !std::isfinite(s1) || !std::isfinite(s2)) return false;
    // Delta method: a standard error on the log scale times the value gives the one on the natural
    // scale. sigma = 2 with s1 = 0.1 gives 0.2 and bounds of about 1.608 and 2.392.
    fit.hyperparameter_se = {s0, s1 * sigma, s2 * lambda};
    fit.hyperparameter_lower = {u.mu - kZ975 * s0, sigma - kZ975 * (s1 * sigma), lambda - kZ975 * (s2 * lambda)};
    fit.hyperparameter_upper = {u.mu + kZ975 * s0, sigma + kZ975 * (s1 * sigma), lambda + kZ975 * (s2 * lambda)};
    return true;
  }();

  fit.item_intercepts = u.item_intercepts;
  // The objective is unbounded as sigma goes to 0 (few items per occasion): the optimizer then stops on the
  // flat stretch past a clamp, which is no maximum of the objective.
  const bool at_clamp = !(x[1] > kLnSigmaLo && x[1] < kLnSigmaHi && x[2] > kLnLambdaLo && x[2] < kLnLambdaHi);
  // Only a converged status is replaced; a run that stopped for another reason keeps that reason
  // even at a clamp.
  fit.status = at_clamp && opt.status == jmle_opt::kStatusConverged ? kStatusAtClamp : opt.status;
  fit.estimand_scope = "joint_map_hierarchical_ctar_rasch";
  fit.transition_kind = "continuous_time_ar1_ou";
  fit.interval_kind = "wald_conditional_hyperparameter_observed_information";
  fit.engine = longitudinal::kEngineLabel;
  fit.population_mean = x[0];
  fit.population_sd = sigma;
  fit.decay_rate = lambda;
  OV_TRY(fit.unit_time_ar_coefficient, ctar_unit_phi(lambda));
  fit.observed_count = final_ev.observed_count;
  fit.transition_count = final_ev.transition_count;
  return fit;
}

// Draws states, then responses, respondent by respondent from one generator, so the seed fixes the
// output for a given design and any change in the order of draws alters what follows. b must hold
// n_items entries that already sum to zero; unlike the fit, nothing is centred here.
Result<std::pair<std::vector<double>, std::vector<double>>> simulate_hierarchical_ctar_rasch(
    std::span<const std::size_t> row_offsets, std::span<const std::int64_t> times, std::size_t n_items,
    std::span<const double> b, std::uint64_t seed, double mu, double sigma, double lambda) {
  OV_CHECK(check_finite_units("item_intercepts must be finite", b.size(), {{b, "intercept"}}));
  {
    // The tolerance grows with the largest absolute intercept, counted as at least 1, to allow for
    // rounding: values up to 50 permit a mean of 5e-9. The mean of an empty list is NaN and is
    // refused.
    double sum = 0.0, big = 1.0;
    for (double v : b) {
      sum += v;
      big = std::max(big, std::fabs(v));
    }
    const double mean = sum / static_cast<double>(b.size());
    if (!(std::isfinite(mean) && std::fabs(mean) <= 1e-10 * big)) return fail("item_intercepts must sum to zero");
  }
  if (!std::isfinite(mu) || !std::isfinite(sigma) || !(sigma > 0.0))
    return fail("simulator population parameters must be finite with positive sd");
  if (!std::isfinite(lambda) || !(lambda > 0.0)) return fail("decay_rate must be finite and strictly positive");
  const std::size_t n_occ = times.size();
  OV_TRY(const std::size_t n_resp, validate_offsets(row_offsets, n_occ));
  // Forcing the low bit makes the seed odd, so seeds 6 and 7 give the same stream.
  Lcg64 rng(seed | 1u);
  // The rows cover the occasions in order, so the responses are appended: no zero fill of a table that
  // may hold 4e8 values before the first check.
  std::vector<double> states(n_occ, 0.0), responses;
  responses.reserve(n_occ * n_items);
  unsigned tick = 0;
  for (std::size_t r = 0; r < n_resp; ++r) {
    const std::size_t a = row_offsets[r], e = row_offsets[r + 1];
    check_interrupt_every(tick, interrupt_period(8 * (e - a) * (n_items + 1)));
    if (a == e) return fail("each respondent must have at least one occasion");
    // Starts from the stationary distribution that person_objective assumes for the first state.
    states[a] = mu + sigma * rng.normal();
    for (std::size_t k = a + 1; k < e; ++k) {
      if (!days_supported(times[k]) || !days_supported(times[k - 1]))
        return fail("time offsets exceed the supported finite range");
      const double d = days_of(times[k]) - days_of(times[k - 1]);
      if (!std::isfinite(d) || !(d > 0.0)) return fail("elapsed days must be finite and strictly positive");
      const double g = std::exp(d * (-lambda));
      OV_TRY(const TransitionVariance tv, ctar_variance_with_derivatives(sigma * sigma, lambda, d));
      const double z = rng.normal();
      // Conditional mean plus noise. Above the variance floor, g^2 * s2 and s2 * (1 - g^2) add up
      // to s2, so the spread of the states stays at sigma whatever the gaps.
      states[k] = z * std::sqrt(tv.variance) + (mu + g * (states[k - 1] - mu));
    }
    for (std::size_t k = a; k < e; ++k)
      for (std::size_t i = 0; i < n_items; ++i) {
        const double p = logistic(states[k] - b[i]);
        // One uniform is drawn per item, in the same item order as the appended responses.
        const double uu = rng.uniform();
        responses.push_back(uu < p ? 1.0 : 0.0);
      }
  }
  return std::make_pair(std::move(states), std::move(responses));
}

}  // namespace ortavel_core::longitudinal_irt
