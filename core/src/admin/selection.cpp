/*
 * Picks the next test item, updates an ability estimate and classifies test takers under the
 * three-parameter logistic model. The selectors kl_select, epv_select and ccat_select score the
 * whole pool but choose only among items whose mask byte is zero. owen_update is the shared step
 * for a normal belief held as mean and variance: owen_cat chains it from item to item, while
 * epv_select tries it with both answers. sprt_classify and ci_classify instead walk the responses
 * in pool order and freeze their decision at the first boundary crossed. Bad input comes back as a
 * failed Result, and nothing is kept between calls.
 */
#include "admin/selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "admin/exposure.hpp"
#include "distributions.hpp"
#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::exposure {

namespace {

// Links the normal distribution function to erfc: Phi(x) = erfc(-x / sqrt(2)) / 2, hence the
// divisions by plus or minus this value below.
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();


// Numerical Recipes erfc, written out for the predictive probability.
double erfc_inline(double x) {
  // t falls from 1 at x = 0 towards 0 as |x| grows (0.5 at |x| = 2), so one polynomial in t covers
  // the whole half-line.
  const double t = 1.0 / (0.5 * std::fabs(x) + 1.0);
  const double e = std::exp(
      (-1.26551223 - x * x) +
      t * (1.00002368 +
           t * (0.37409196 +
                t * (0.09678418 +
                     t * (-0.18628806 +
                          t * (0.27886807 + t * (-1.13520398 + t * (1.48851587 + t * (-0.82215223 + t * 0.17087277)))))))));
  // The fit is made for |x|; a negative x goes through erfc(-x) = 2 - erfc(x).
  return x >= 0.0 ? t * e : 2.0 - t * e;
}

}  // namespace

// ---- Kullback-Leibler information ----

Result<std::vector<double>> kl_information(std::span<const double> a, std::span<const double> b,
                                           std::span<const double> c, double theta0, double delta) {
  if (a.empty()) return fail("kl_information: empty item pool");
  if (b.size() != a.size() || c.size() != a.size())
    return fail(format("kl_information: length mismatch (a={}, b={}, c={})", a.size(), b.size(), c.size()));
  if (!std::isfinite(theta0)) return fail("kl_information: theta0 must be finite");
  if (!(std::isfinite(delta) && delta > 0.0)) return fail("kl_information: delta must be finite and > 0");
  unsigned tick = 0;
  // The whole pool is checked before the first integral, so a bad last item fails early instead of
  // after the costly loop below.
  for (std::size_t i = 0; i < a.size(); ++i) {
    check_interrupt_every(tick, interrupt_period(4));
    if (!(std::isfinite(a[i]) && std::isfinite(b[i]) && std::isfinite(c[i])))
      return fail(format("kl_information: non-finite parameter (item {})", i));
    if (!(a[i] > 0.0)) return fail(format("kl_information: a must be > 0 (item {})", i));
    if (!(c[i] >= 0.0 && c[i] < 1.0)) return fail(format("kl_information: c must be in [0, 1) (item {})", i));
  }
  std::vector<double> out(a.size());
  // Step of a composite Simpson rule with 2048 intervals over [theta0 - delta, theta0 + delta];
  // 0x1.0p-11 is 1/2048, so delta = 1 gives h = 2/2048, about 0.000977.
  const double h = (delta + delta) * 0x1.0p-11;
  const double lo = theta0 - delta;
  for (std::size_t i = 0; i < a.size(); ++i) {
    check_interrupt();  // one item integrates 2049 points
    // The end points carry weight 1. The interior weights alternate 4, 2, ..., 4, starting and
    // ending on an odd k, which is why the number of intervals must stay even.
    double s = kl_pointwise(a[i], b[i], c[i], lo, theta0) + kl_pointwise(a[i], b[i], c[i], theta0 + delta, theta0);
    for (int k = 1; k <= 2047; ++k) {
      const double w = (k % 2 == 1) ? 4.0 : 2.0;
      s += kl_pointwise(a[i], b[i], c[i], lo + h * k, theta0) * w;
    }
    // The integral is not divided by the width 2 * delta, so indices are comparable between items
    // only when they were computed with the same delta.
    out[i] = h * s / 3.0;
  }
  return out;
}

Result<KlSelectResult> kl_select(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                                 std::span<const std::uint8_t> administered, double theta0, double r,
                                 std::size_t n_administered) {
  // Only the mask is measured here; the lengths of b and c, the item parameters and theta0 are
  // left to kl_information, whose message then reaches the caller.
  if (administered.size() != a.size())
    return fail(format("kl_select: administered mask length {} != pool size {}", administered.size(), a.size()));
  if (n_administered < 1)
    return fail(
        "kl_select: n_administered must be >= 1 (delta = r / sqrt(n) is undefined at n = 0; use kl_information with "
        "an explicit delta for the first item)");
  if (!(std::isfinite(r) && r > 0.0)) return fail("kl_select: r must be finite and > 0");
  // An empty pool also ends here, because the search over an empty mask returns end().
  if (std::find(administered.begin(), administered.end(), std::uint8_t{0}) == administered.end())
    return fail("kl_select: all items already administered");
  KlSelectResult out;
  // The interval narrows as the test grows: r = 3 gives delta = 3 after one item, 1.5 after four
  // and 1 after nine.
  out.delta = r / std::sqrt(static_cast<double>(n_administered));
  // Administered items are scored too, so that index lines up with the pool; the loop below skips
  // them.
  OV_TRY(out.index, kl_information(a, b, c, theta0, out.delta));
  out.selected = kNoItem;
  double best = kNegInf;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (administered[i]) continue;
    // The strict comparison keeps the lower index on a tie and never lets a NaN win.
    if (out.index[i] > best) {
      best = out.index[i];
      out.selected = i;
    }
  }
  return out;
}

// ---- Owen's Bayesian update ----

Result<std::pair<double, double>> owen_update(bool correct, double a, double b, double c, double mu, double sig2) {
  if (!(std::isfinite(a) && a > 0.0)) return fail(format("owen_update: a must be finite positive, got {}", a));
  if (!std::isfinite(b)) return fail("owen_update: b must be finite");
  // The negated form also rejects NaN, since comparisons with NaN are false; that is why c needs
  // no isfinite call.
  if (!(c >= 0.0 && c < 1.0)) return fail(format("owen_update: c must be in [0, 1), got {}", c));
  if (!std::isfinite(mu)) return fail("owen_update: mu must be finite");
  if (!(std::isfinite(sig2) && sig2 > 0.0)) return fail(format("owen_update: sig2 must be finite positive, got {}", sig2));
  // s adds the item's own spread 1 / a^2 to the variance of the belief. D is then the distance
  // from difficulty to mean in units of rs, and m scales how far the mean can shift.
  const double s = 1.0 / (a * a) + sig2;
  const double rs = std::sqrt(s);
  const double D = (mu - b) / rs;
  const double m = sig2 / rs;
  const double phi = std::exp(D * (D * (-0.5))) / 2.5066282746310002;
  double mu1, sig1;
  if (correct) {
    // lambda is the normal density over the probability of a correct answer, c + (1 - c) * Phi(D).
    // Guessing weakens the evidence: with a = 1, b = 0, mu = 0 and sig2 = 1, lambda is 0.798 for c
    // = 0 but 0.532 for c = 0.2, so the mean rises to 0.564 or only to 0.376.
    const double lambda = (1.0 - c) * phi / (c + (1.0 - c) * (0.5 * fitstats::erfc(D / (-kSqrt2))));
    mu1 = mu + m * lambda;
    // In the same example s = 2, so the variance drops from 1 to 1 - 0.5 * 0.798^2 = 0.682 for c =
    // 0, and to 0.859 for c = 0.2.
    sig1 = sig2 - (sig2 * sig2 / s * lambda) * (D + lambda);
  } else {
    // c is absent because a wrong answer has probability (1 - c) * (1 - Phi(D)), and the factor 1
    // - c cancels against the one in the numerator.
    const double lambda = phi / (0.5 * fitstats::erfc(D / kSqrt2));
    mu1 = mu - m * lambda;
    sig1 = sig2 - (sig2 * sig2 / s * lambda) * (lambda - D);
  }
  // With the mean far above b, a wrong answer can drive both phi and erfc to zero, and 0 / 0 gives
  // NaN. Stopping here means a successful result holds a finite mean and a positive variance,
  // which the next update requires of its input.
  if (!(std::isfinite(mu1) && std::isfinite(sig1) && sig1 > 0.0))
    return fail(format(
        "owen_update: degenerate posterior (mu' = {}, sig2' = {}); inputs are too extreme for the normal approximation",
        mu1, sig1));
  return std::pair<double, double>{mu1, sig1};
}

Result<OwenCatResult> owen_cat(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                               std::span<const std::uint8_t> y, double mu0, double sig2_0, std::size_t test_length,
                               std::optional<double> sig2_stop) {
  // Replays a test on known answers: y is indexed by pool item, not by step, and only the answers
  // of chosen items enter the estimate.
  const std::size_t n = a.size();
  if (n == 0) return fail("owen_cat: empty item pool");
  if (b.size() != n || c.size() != n || y.size() != n)
    return fail(format("owen_cat: length mismatch (a={}, b={}, c={}, responses={})", n, b.size(), c.size(), y.size()));
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, interrupt_period(4));
    if (!(std::isfinite(a[i]) && a[i] > 0.0)) return fail(format("owen_cat: a[{}] must be finite positive", i));
    if (!std::isfinite(b[i])) return fail(format("owen_cat: b[{}] must be finite", i));
    if (!(c[i] >= 0.0 && c[i] < 1.0)) return fail(format("owen_cat: c[{}] must be in [0, 1)", i));
    if (y[i] > 1) return fail(format("owen_cat: responses[{}] must be 0 or 1", i));
  }
  if (!std::isfinite(mu0)) return fail("owen_cat: mu0 must be finite");
  if (!(std::isfinite(sig2_0) && sig2_0 > 0.0)) return fail("owen_cat: sig2_0 must be finite positive");
  // The upper limit guarantees that each step finds an unused item, so best is a valid index when
  // it is used below.
  if (test_length < 1 || test_length > n)
    return fail(format("owen_cat: test_length must be in 1..={}, got {}", n, test_length));
  if (sig2_stop && !(std::isfinite(*sig2_stop) && *sig2_stop > 0.0))
    return fail("owen_cat: sig2_stop must be finite positive");
  OwenCatResult out;
  out.administered.reserve(test_length);
  out.mu_trace.reserve(test_length);
  out.sig2_trace.reserve(test_length);
  std::vector<std::uint8_t> used(n, 0);
  double mu = mu0, sig2 = sig2_0;
  for (std::size_t j = 0; j < test_length; ++j) {
    std::size_t best = kNoItem;
    double best_d = kInf;
    check_interrupt_every(tick, interrupt_period(n));  // a step scans the pool
    for (std::size_t i = 0; i < n; ++i) {
      if (used[i]) continue;
      const double d = std::fabs(b[i] - mu);
      // The first unused item is taken outright, later ones only if strictly closer: with b = {-1,
      // 1} and mu = 0 both distances are 1 and item 0 stays. Only b matters for the choice; a and
      // c act in the update.
      if (best == kNoItem || d < best_d) {
        best = i;
        best_d = d;
      }
    }
    used[best] = 1;
    // The posterior of one step is the prior of the next. A degenerate update fails the whole run,
    // and the traces gathered so far are not returned.
    OV_TRY(const auto upd, owen_update(y[best] == 1, a[best], b[best], c[best], mu, sig2));
    mu = upd.first;
    sig2 = upd.second;
    out.administered.push_back(best);
    out.mu_trace.push_back(mu);
    out.sig2_trace.push_back(sig2);
    // Tested after the step is recorded, so at least one item is given even if sig2_0 already
    // meets the limit, and the traces can be shorter than test_length.
    if (sig2_stop && sig2 <= *sig2_stop) break;
  }
  out.mu = mu;
  out.sig2 = sig2;
  return out;
}

Result<EpvSelectResult> epv_select(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                                   std::span<const std::uint8_t> administered, double mu, double sig2) {
  // Looks one answer ahead: each item's variance after a correct and after a wrong answer is
  // weighted by the predicted chance of that answer, and the open item with the smallest mean
  // wins. mu and sig2 themselves are not changed.
  const std::size_t n = a.size();
  if (n == 0) return fail("epv_select: empty item pool");
  if (b.size() != n || c.size() != n || administered.size() != n)
    return fail(format("epv_select: length mismatch (a={}, b={}, c={}, administered={})", n, b.size(), c.size(),
                       administered.size()));
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, interrupt_period(4));
    if (!(std::isfinite(a[i]) && a[i] > 0.0)) return fail(format("epv_select: a[{}] must be finite positive", i));
    if (!std::isfinite(b[i])) return fail(format("epv_select: b[{}] must be finite", i));
    if (!(c[i] >= 0.0 && c[i] < 1.0)) return fail(format("epv_select: c[{}] must be in [0, 1)", i));
  }
  if (!std::isfinite(mu)) return fail("epv_select: mu must be finite");
  if (!(std::isfinite(sig2) && sig2 > 0.0)) return fail("epv_select: sig2 must be finite positive");
  if (std::find(administered.begin(), administered.end(), std::uint8_t{0}) == administered.end())
    return fail("epv_select: all items administered");
  EpvSelectResult out;
  resize_checked(out.epv, n);
  resize_checked(out.predictive, n);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, interrupt_period(128));
    const double z = (mu - b[i]) / std::sqrt(sig2 + 1.0 / (a[i] * a[i]));
    // The chance of a correct answer averaged over the normal belief. It uses erfc_inline while
    // owen_update uses fitstats::erfc, so the two need not agree to the last digit.
    const double p = c[i] + (1.0 - c[i]) * (0.5 * erfc_inline(z / (-kSqrt2)));
    out.predictive[i] = p;
    auto up = owen_update(true, a[i], b[i], c[i], mu, sig2);
    auto down = owen_update(false, a[i], b[i], c[i], mu, sig2);
    if (!up || !down) {
      // A degenerate update of an open item fails the call, with the correct-answer failure
      // reported first. An administered item cannot be chosen, so it only gets NaN, which keeps
      // epv aligned with the pool.
      if (!administered[i]) return std::move(!up ? up : down).failure();
      out.epv[i] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    // With a = 1, b = 0, c = 0.2, mu = 0 and sig2 = 1, p is 0.6 and the variances are 0.859 and
    // 0.682, giving 0.6 * 0.859 + 0.4 * 0.682 = 0.788.
    out.epv[i] = p * up->second + (1.0 - p) * down->second;
  }
  out.selected = kNoItem;
  double best = kInf;
  for (std::size_t i = 0; i < n; ++i) {
    if (administered[i]) continue;
    if (out.selected == kNoItem || out.epv[i] < best) {
      best = out.epv[i];
      out.selected = i;
    }
  }
  return out;
}

// ---- Content-balanced selection ----

Result<CcatSelectResult> ccat_select(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                                     std::span<const std::uint64_t> groups, std::span<const std::uint8_t> administered,
                                     double theta0, std::span<const double> targets) {
  const std::size_t n = a.size();
  if (n == 0) return fail("ccat_select: empty item pool");
  if (b.size() != n || c.size() != n || groups.size() != n || administered.size() != n)
    return fail(format("ccat_select: length mismatch (a: {}, b: {}, c: {}, groups: {}, administered: {})", n, b.size(),
                       c.size(), groups.size(), administered.size()));
  if (targets.empty()) return fail("ccat_select: targets must be non-empty");
  if (!std::isfinite(theta0)) return fail("ccat_select: theta0 must be finite");
  double sum = 0.0;
  for (std::size_t g = 0; g < targets.size(); ++g) {
    if (!(std::isfinite(targets[g]) && targets[g] > 0.0))
      return fail(format("ccat_select: targets must be finite positive, got targets[{}] = {}", g, targets[g]));
    sum += targets[g];
  }
  // The tolerance admits decimal rounding: three targets of 0.3333333333 miss 1 by 1e-10 and pass,
  // while three of 0.333 miss it by 0.001 and fail.
  if (std::fabs(sum - 1.0) > 1e-8) return fail(format("ccat_select: targets must sum to 1, got {}", sum));
  const std::size_t G = targets.size();
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, interrupt_period(4));
    if (!(std::isfinite(a[i]) && a[i] > 0.0))
      return fail(format("ccat_select: a must be finite positive, got a[{}] = {}", i, a[i]));
    if (!std::isfinite(b[i])) return fail(format("ccat_select: b[{}] must be finite", i));
    if (!(c[i] >= 0.0 && c[i] < 1.0)) return fail(format("ccat_select: c must be in [0, 1), got c[{}] = {}", i, c[i]));
    // Group numbers index count and eligible below, so this check has to come before the tally.
    if (groups[i] >= G) return fail(format("ccat_select: groups[{}] = {} out of range for {} targets", i, groups[i], G));
  }
  std::vector<std::size_t> count(G, 0);
  std::vector<std::uint8_t> eligible(G, 0);
  std::size_t N = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, interrupt_period(2));
    if (administered[i]) {
      ++count[groups[i]];
      ++N;
    } else {
      // One open item is enough to make a group eligible, however many of its items were given.
      eligible[groups[i]] = 1;
    }
  }
  if (std::find(eligible.begin(), eligible.end(), std::uint8_t{1}) == eligible.end())
    return fail("ccat_select: all items administered");
  CcatSelectResult out;
  out.discrepancy.resize(G);
  // Target share minus the share given so far; before the first item N is 0, and the target itself
  // is used to avoid 0 / 0.
  for (std::size_t g = 0; g < G; ++g)
    out.discrepancy[g] = N == 0 ? targets[g] : targets[g] - static_cast<double>(count[g]) / static_cast<double>(N);
  out.group = kNoItem;
  // Groups with nothing given yet go first, in index order and whatever their targets, provided
  // they still have an open item.
  for (std::size_t g = 0; g < G; ++g)
    if (eligible[g] && count[g] == 0) {
      out.group = g;
      break;
    }
  // Otherwise the group furthest below its target wins: targets {0.5, 0.3, 0.2} with counts {2, 1,
  // 1} give discrepancies 0, 0.05 and -0.05, so group 1 is taken.
  if (out.group == kNoItem) {
    double best = kNegInf;
    for (std::size_t g = 0; g < G; ++g)
      if (eligible[g] && (out.group == kNoItem || out.discrepancy[g] > best)) {
        best = out.discrepancy[g];
        out.group = g;
      }
  }
  resize_checked(out.info, n);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, interrupt_period(64));
    out.info[i] = info_log(a[i], b[i], c[i], theta0);
  }
  out.selected = kNoItem;
  double best = kNegInf;
  for (std::size_t i = 0; i < n; ++i) {
    // The chosen group is eligible and so has an open item, which means selected ends as a real
    // pool index. Ties in information keep the lower one.
    if (administered[i] || groups[i] != out.group) continue;
    if (out.selected == kNoItem || out.info[i] > best) {
      best = out.info[i];
      out.selected = i;
    }
  }
  return out;
}

// ---- Classification testing ----

Result<SprtClassifyResult> sprt_classify(std::span<const double> a, std::span<const double> b,
                                         std::span<const double> c, std::span<const std::uint8_t> y, double theta_cut,
                                         double delta, double alpha, double beta) {
  const std::size_t n = a.size();
  if (n == 0) return fail("sprt_classify: item pool is empty");
  if (b.size() != n || c.size() != n || y.size() != n)
    return fail(format("sprt_classify: length mismatch (a: {}, b: {}, c: {}, responses: {})", n, b.size(), c.size(),
                       y.size()));
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, interrupt_period(4));
    if (!(std::isfinite(a[i]) && a[i] > 0.0)) return fail(format("sprt_classify: a[{}] must be finite and > 0", i));
    if (!std::isfinite(b[i])) return fail(format("sprt_classify: b[{}] must be finite", i));
    if (!(c[i] >= 0.0 && c[i] < 1.0)) return fail(format("sprt_classify: c[{}] must be finite and in [0, 1)", i));
    if (y[i] > 1) return fail(format("sprt_classify: responses[{}] must be 0 or 1", i));
  }
  if (!std::isfinite(theta_cut)) return fail("sprt_classify: theta_cut must be finite");
  if (!(std::isfinite(delta) && delta > 0.0)) return fail("sprt_classify: delta must be finite and > 0");
  if (!(alpha > 0.0 && alpha < 1.0)) return fail(format("sprt_classify: {} must be finite and in (0, 1)", "alpha"));
  if (!(beta > 0.0 && beta < 1.0)) return fail(format("sprt_classify: {} must be finite and in (0, 1)", "beta"));
  // Ensures (1 - beta) / alpha > 1 and beta / (1 - alpha) < 1, hence A > 0 > B, so the ratio
  // starts at 0 strictly between the bounds.
  if (!(alpha + beta < 1.0)) return fail("sprt_classify: alpha + beta must be < 1");
  // Bounds on the log scale: alpha = beta = 0.05 gives A = log(19) = 2.944 and B = -2.944.
  const double A = std::log((1.0 - beta) / alpha);
  const double B = std::log(beta / (1.0 - alpha));
  // The test weighs an ability delta above the cut against one delta below it.
  const double tp = theta_cut + delta, tm = theta_cut - delta;
  SprtClassifyResult out;
  out.decision = "continue";
  out.n_used = n;
  resize_checked(out.llr_trace, n);  // as long as the pool: first touched in checked blocks
  double L = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    check_interrupt_every(tick, interrupt_period(64));
    const double zp = a[j] * (tp - b[j]);
    const double zm = a[j] * (tm - b[j]);
    // For a wrong answer log(1 - c) occurs at both abilities and cancels, leaving the softplus
    // terms. With a = 1, b = 0, c = 0, theta_cut = 0 and delta = 0.5, a correct answer adds 0.5
    // and a wrong one subtracts 0.5; six correct answers reach 3.0 and pass A = 2.944.
    const double inc = y[j] == 1 ? log_p_3pl(c[j], zp) - log_p_3pl(c[j], zm) : softplus(zm) - softplus(zp);
    if (!std::isfinite(inc))
      return fail(format("sprt_classify: non-finite log-likelihood-ratio increment at item {}", j));
    L += inc;
    out.llr_trace[j] = L;
    // Only the first crossing sets decision and n_used; the loop goes on so that the trace covers
    // every response.
    if (out.decision == "continue") {
      if (L >= A) {
        out.decision = "above";
        out.n_used = j + 1;
      } else if (L <= B) {
        out.decision = "below";
        out.n_used = j + 1;
      }
    }
  }
  // The total over all n items, which may have moved back between the bounds; the value at the
  // decision is llr_trace[n_used - 1].
  out.llr = L;
  return out;
}

Result<CiClassifyResult> ci_classify(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                                     std::span<const std::uint8_t> y, double theta_cut, double z_crit) {
  const std::size_t n = a.size();
  if (n == 0) return fail("ci_classify: item pool is empty");
  if (b.size() != n || c.size() != n || y.size() != n)
    return fail(format("ci_classify: length mismatch (a: {}, b: {}, c: {}, responses: {})", n, b.size(), c.size(),
                       y.size()));
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, interrupt_period(4));
    if (!(std::isfinite(a[i]) && a[i] > 0.0)) return fail(format("ci_classify: a[{}] must be finite and > 0", i));
    if (!std::isfinite(b[i])) return fail(format("ci_classify: b[{}] must be finite", i));
    if (!(c[i] >= 0.0 && c[i] < 1.0)) return fail(format("ci_classify: c[{}] must be finite and in [0, 1)", i));
    if (y[i] > 1) return fail(format("ci_classify: responses[{}] must be 0 or 1", i));
  }
  if (!std::isfinite(theta_cut)) return fail("ci_classify: theta_cut must be finite");
  if (!(std::isfinite(z_crit) && z_crit > 0.0)) return fail("ci_classify: z_crit must be finite and > 0");
  constexpr std::size_t Q = 41;
  double grid[Q], lp[Q], w[Q];
  for (std::size_t k = 0; k < Q; ++k) {
    // Points from -4 to 4 in steps of 0.2; k = 20 gives 0.
    grid[k] = static_cast<double>(k) * 8.0 / 40.0 - 4.0;
    // Log of the standard normal prior without its constant, which cancels in the divisions by sw.
    // From here lp accumulates the log-likelihood, so it always reflects the responses up to item
    // j.
    lp[k] = -grid[k] * grid[k] / 2.0;
  }
  CiClassifyResult out;
  out.decision = "continue";
  out.n_used = n;
  out.theta_trace.reserve(n);
  out.se_trace.reserve(n);
  out.lower_trace.reserve(n);
  out.upper_trace.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    check_interrupt_every(tick, interrupt_period(64 * Q));
    for (std::size_t k = 0; k < Q; ++k) {
      double p = c[j] + (1.0 - c[j]) / (1.0 + std::exp((grid[k] - b[j]) * (-a[j])));
      // Keeps both logarithms finite: a p rounded to 1 would make log(1 - p) minus infinity and
      // rule out a grid point for good.
      p = std::clamp(p, 1e-12, 0.999999999999);
      lp[k] += y[j] == 1 ? std::log(p) : std::log(1.0 - p);
    }
    // Subtracting the largest log weight before exp makes the top weight 1, so sw cannot underflow
    // to zero on a long test.
    double m = kNegInf;
    for (double v : lp)
      if (!std::isnan(v) && v > m) m = v;
    double sw = 0.0, st = 0.0;
    for (std::size_t k = 0; k < Q; ++k) {
      w[k] = std::exp(lp[k] - m);
      sw += w[k];
      st += grid[k] * w[k];
    }
    // Posterior mean; as a weighted average of grid points it stays within [-4, 4] up to rounding.
    const double theta = st / sw;
    double sv = 0.0;
    for (std::size_t k = 0; k < Q; ++k) sv += w[k] * (grid[k] - theta) * (grid[k] - theta);
    // Posterior standard deviation, used as the standard error of theta.
    const double se = std::sqrt(sv / sw);
    const double half = z_crit * se;
    const double lower = theta - half, upper = theta + half;
    out.theta_trace.push_back(theta);
    out.se_trace.push_back(se);
    out.lower_trace.push_back(lower);
    out.upper_trace.push_back(upper);
    if (out.decision == "continue") {
      // The cut must lie strictly outside the interval: theta = 0.9, se = 0.4 and z_crit = 1.96
      // give a lower limit of 0.116, so a cut at 0 is "above" while a cut at 0.5 leaves the test
      // open. Later items extend the traces but cannot revise the decision.
      if (theta_cut < lower) {
        out.decision = "above";
        out.n_used = j + 1;
      } else if (theta_cut > upper) {
        out.decision = "below";
        out.n_used = j + 1;
      }
    }
  }
  return out;
}

}  // namespace ortavel_core::exposure
