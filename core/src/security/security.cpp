/*
 * Computes statistics that judge whether two test takers share more answers than chance would
 * explain. Two of the entry points read a row-major persons by items matrix of 0/1 scores and
 * compare a copier with a source, using persons with the same number wrong as the reference; two
 * others work from per-item match probabilities. Each validates its input before indexing,
 * accumulates counts or expectations, and ends in an upper-tail or window probability. The small
 * regression solvers supply smoothed rates to the K variants, and a failure in any of them fails
 * that whole call.
 */
#include "security/security.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::security {

namespace {

// Every response exactly 0 or 1; the message names the first other one.
Status check_binary_responses(std::span<const double> y, const char* entry) {
  unsigned tick = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    check_interrupt_every(tick);
    // Written as a negated match so that NaN, which equals neither value, is refused as well.
    if (!(y[i] == 0.0 || y[i] == 1.0))
      return fail(format("{}: responses[{}] = {} (entries must be exactly 0 or 1)", entry, i, y[i]));
  }
  return {};
}

}  // namespace

// P(X >= k) for a binomial X with n trials. Log terms are stepped up from j = 0 by the ratio (n -
// j) / (j + 1) * p / (1 - p), and those from k on are kept. For n = 3, k = 2, p = 0.5 the kept
// terms are 0.375 and 0.125, giving 0.5.
double binom_sf_ge(std::size_t n, std::size_t k, double p) {
  // The order of these exits matters. k = 0 is certain whatever p is, n < k must leave before n -
  // k + 1 would wrap, and p >= 1 must leave before log(1 - p) is taken.
  if (k == 0) return 1.0;
  if (!(p > 0.0) || n < k) return 0.0;
  if (p >= 1.0) return 1.0;
  const double lp = std::log(p);
  const double lq = std::log(1.0 - p);
  double g = static_cast<double>(n) * lq;
  double g_max = -std::numeric_limits<double>::infinity();
  std::vector<double> kept;
  kept.reserve(n - k + 1);
  unsigned tick = 0;
  for (std::size_t j = 0; j <= n; ++j) {
    check_interrupt_every(tick);
    if (j >= k) {
      kept.push_back(g);
      g_max = std::max(g_max, g);
    }
    if (j < n) g = g + ((lp + std::log(static_cast<double>(n - j) / static_cast<double>(j + 1))) - lq);
  }
  double s = 0.0;
  // Scaling by the largest term makes it contribute exactly 1, so a sum of very small
  // probabilities does not vanish before the scale is put back. The cap removes rounding above 1.
  for (double t : kept) s += std::exp(t - g_max);
  return std::min(std::exp(g_max + std::log(s)), 1.0);
}

// Takes the mean number of wrong answers shared with the source among persons who have as many
// wrong as the copier, divides it by the source's wrong count, and uses that rate in a binomial
// tail. With ws = 10 and shared counts 4, 6, 5 the rate is 0.5, and m = 6 gives about 0.377.
Result<KIndexResult> k_index(std::span<const double> y, std::size_t n_persons, std::size_t n_items,
                             std::size_t copier, std::size_t source) {
  if (n_persons < 2) return fail("k_index: need at least 2 persons");
  if (n_items < 1) return fail("k_index: need at least 1 item");
  OV_TRY(const std::size_t cells, checked_mul_usize(n_persons, n_items, "k_index: n_persons * n_items overflows"));
  if (y.size() != cells)
    return fail(format("k_index: responses length {} != n_persons {} x n_items {}", y.size(), n_persons, n_items));
  if (copier >= n_persons || source >= n_persons)
    return fail(format("k_index: copier {} / source {} out of range (n_persons {})", copier, source, n_persons));
  if (copier == source) return fail("k_index: copier and source must be distinct");
  OV_CHECK(check_binary_responses(y, "k_index"));
  auto zeros = [&](std::size_t r) {
    std::size_t z = 0;
    for (std::size_t j = 0; j < n_items; ++j) z += y[r * n_items + j] == 0.0;
    return z;
  };
  auto both_zero = [&](std::size_t r) {
    std::size_t z = 0;
    for (std::size_t j = 0; j < n_items; ++j) z += y[r * n_items + j] == 0.0 && y[source * n_items + j] == 0.0;
    return z;
  };
  KIndexResult out;
  out.wc = zeros(copier);
  out.ws = zeros(source);
  // Beyond being degenerate, ws = 0 would make the rate below a division by zero.
  if (out.ws == 0) return fail("k_index: source has no incorrect responses (ws = 0); the K-index is degenerate");
  out.m = both_zero(copier);
  std::size_t total = 0;
  unsigned tick = 0;
  const unsigned row_period = interrupt_period(2 * n_items);  // a person's row is read up to twice
  for (std::size_t r = 0; r < n_persons; ++r) {
    check_interrupt_every(tick, row_period);
    // The copier always passes this test, so the subgroup is never empty and the mean below is
    // defined. emp_agg stays parallel to subgroup.
    if (zeros(r) != out.wc) continue;
    out.subgroup.push_back(r);
    out.emp_agg.push_back(both_zero(r));
    total += out.emp_agg.back();
  }
  out.p = (static_cast<double>(total) / static_cast<double>(out.subgroup.size())) / static_cast<double>(out.ws);
  out.k_index = binom_sf_ge(out.ws, out.m, out.p);
  return out;
}

// Row j of probs gives the option probabilities for item j, and the entry at the source's option
// is taken as the chance of a match. The observed match count is then standardised by the mean and
// variance of a sum of independent matches.
Result<OmegaResult> wollack_omega(std::span<const std::uint64_t> copier, std::span<const std::uint64_t> source,
                                  std::span<const double> probs, std::size_t n_options) {
  const std::size_t n = copier.size();
  if (n < 1) return fail("wollack_omega: need at least 1 item");
  if (source.size() != n) return fail(format("wollack_omega: copier has {} items but source has {}", n, source.size()));
  if (n_options < 1) return fail("wollack_omega: n_options must be positive");
  OV_TRY(const std::size_t cells, checked_mul_usize(n, n_options, "wollack_omega: n_items * n_options overflows"));
  if (probs.size() != cells)
    return fail(format("wollack_omega: probs length {} != n_items {} x n_options {}", probs.size(), n, n_options));
  unsigned tick = 0;
  for (int who = 0; who < 2; ++who) {
    const auto& v = who == 0 ? copier : source;
    for (std::size_t j = 0; j < n; ++j) {
      check_interrupt_every(tick);
      // Responses are later used as column indices into probs, so the range check has to finish
      // first.
      if (v[j] >= n_options)
        return fail(format("wollack_omega: {} response {} on item {} out of range (n_options {})",
                           who == 0 ? "copier" : "source", v[j], j, n_options));
    }
  }
  const unsigned row_period = interrupt_period(n_options);
  for (std::size_t j = 0; j < n; ++j) {
    check_interrupt_every(tick, row_period);
    double sum = 0.0;
    for (std::size_t o = 0; o < n_options; ++o) {
      const double v = probs[j * n_options + o];
      if (!(std::isfinite(v) && v >= 0.0))
        return fail(format("wollack_omega: probability row {} has a nonfinite or negative entry", j));
      sum += v;
    }
    // The negated comparison would also catch a NaN sum. The small tolerance accepts rows that
    // were rounded when they were produced.
    if (!(std::fabs(sum - 1.0) <= 1e-6))
      return fail(format("wollack_omega: probability row {} sums to {} (must be 1 within 1e-6)", j, sum));
  }
  OmegaResult out{0, 0.0, 0.0, 0.0, 0.0};
  for (std::size_t j = 0; j < n; ++j) {
    check_interrupt_every(tick);
    const double q = probs[j * n_options + source[j]];
    out.observed_matches += copier[j] == source[j];
    // For match chances 0.5, 0.5, 0.8, 0.2 the mean is 2 and the variance 0.82; four matches give
    // omega of about 2.21 and a p-value near 0.014.
    out.expected_matches += q;
    out.variance += q * (1.0 - q);
  }
  // Chances of exactly 0 or 1 contribute nothing, and the division below needs a positive
  // variance. The test is <= because a row within tolerance may hold an entry slightly above 1,
  // whose q (1 - q) is negative.
  if (out.variance <= 0.0)
    return fail(
        "wollack_omega: match-count variance is zero (all source-option probabilities degenerate); normal "
        "approximation undefined");
  out.omega = (static_cast<double>(out.observed_matches) - out.expected_matches) / std::sqrt(out.variance);
  // Half of erfc(x / sqrt(2)) is the upper tail of the standard normal, so only an excess of
  // matches yields a small p-value.
  out.p_value = 0.5 * fitstats::erfc(out.omega / 1.4142135623730951);
  return out;
}

// Builds the exact distribution of the number of matches when item i matches independently with
// its own probability, then sums it from the observed count upward.
Result<GbtResult> gbt(std::span<const double> matches, std::span<const double> match_probs) {
  const std::size_t n = matches.size();
  if (n < 1) return fail("gbt: need at least 1 item");
  if (match_probs.size() != n)
    return fail(format("gbt: matches length {} != match_probs length {}", n, match_probs.size()));
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    if (!(matches[i] == 0.0 || matches[i] == 1.0))
      return fail(format("gbt: matches[{}] = {} (entries must be exactly 0 or 1)", i, matches[i]));
  }
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    const double p = match_probs[i];
    if (!(std::isfinite(p) && p >= 0.0 && p <= 1.0))
      return fail(format("gbt: match_probs[{}] = {} (must be finite and in [0, 1])", i, p));
  }
  GbtResult out;
  out.observed_matches = 0;
  for (double v : matches) out.observed_matches += v == 1.0;
  std::vector<double>& f = out.match_dist;
  f.assign(n + 1, 0.0);
  f[0] = 1.0;
  for (std::size_t i = 1; i <= n; ++i) {
    check_interrupt_every(tick, interrupt_period(i));  // adding item i updates i + 1 cells
    const double w = match_probs[i - 1];
    // c runs downwards so that f[c - 1] still holds the value from before this item; upwards, the
    // item would be counted repeatedly. Probabilities 0.5 and 0.2 take f from 0.5, 0.5 to 0.4,
    // 0.5, 0.1.
    for (std::size_t c = i; c >= 1; --c) f[c] = (1.0 - w) * f[c] + w * f[c - 1];
    f[0] = (1.0 - w) * f[0];
  }
  // The observed count belongs to the tail: with the distribution 0.4, 0.5, 0.1 and one match the
  // result is 0.6. The clamp removes rounding drift.
  double tail = 0.0;
  for (std::size_t c = out.observed_matches; c <= n; ++c) tail += f[c];
  out.p_value = std::clamp(tail, 0.0, 1.0);
  return out;
}

}  // namespace ortavel_core::security

namespace ortavel_core::security {

// Least squares by modified Gram-Schmidt: columns become orthonormal in q, the coefficients go to
// the upper triangle of R (row-major), and back substitution recovers beta in column order. Each
// column must hold as many values as y.
Result<std::vector<double>> ols_qr(const std::vector<std::vector<double>>& columns, std::span<const double> y) {
  const std::size_t c = columns.size();
  const std::size_t n = y.size();
  if (n < c) return fail(format("k_variants: {} complete design points cannot identify {} coefficients", n, c));
  std::vector<std::vector<double>> q(c, std::vector<double>(n));
  std::vector<double> R(c * c, 0.0);
  for (std::size_t j = 0; j < c; ++j) {
    std::vector<double>& v = q[j];
    v = columns[j];
    double norm0 = 0.0;
    for (double t : columns[j]) norm0 += t * t;
    norm0 = std::sqrt(norm0);
    for (std::size_t i = 0; i < j; ++i) {
      // The projection is taken on v as already reduced by earlier columns, not on the original
      // column, which keeps q closer to orthogonal in floating point.
      double r = 0.0;
      for (std::size_t k = 0; k < n; ++k) r += q[i][k] * v[k];
      R[i * c + j] = r;
      for (std::size_t k = 0; k < n; ++k) v[k] = v[k] - r * q[i][k];
    }
    double vv = 0.0;
    for (double t : v) vv += t * t;
    const double rjj = std::sqrt(vv);
    // A column whose remainder is tiny against its original length depends on the earlier ones.
    // Stopping here also keeps the division by rjj away from zero. For columns shorter than 1 the
    // limit is the absolute 1e-10.
    if (rjj <= 1e-10 * std::max(norm0, 1.0)) return fail("k_variants: rank-deficient regression design");
    R[j * c + j] = rjj;
    for (double& t : v) t = t / rjj;
  }
  std::vector<double> z(c, 0.0), beta(c, 0.0);
  for (std::size_t j = 0; j < c; ++j)
    for (std::size_t k = 0; k < n; ++k) z[j] += q[j][k] * y[k];
  // Solves R beta = z from the last row up, as each row needs the coefficients after it. The
  // test-then-decrement form ends correctly at zero with an unsigned index.
  for (std::size_t j = c; j-- > 0;) {
    double s = 0.0;
    for (std::size_t k = j + 1; k < c; ++k) s += R[j * c + k] * beta[k];
    beta[j] = (z[j] - s) / R[j * c + j];
  }
  return beta;
}

// Fits log(mean) = b0 + b1 x by Newton steps with halving and returns the pair (b0, b1). y may be
// fractional, as only nonnegative finite values are required.
Result<std::pair<double, double>> poisson_glm2(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size();
  if (n < 2) return fail("k_variants: Poisson GLM needs at least 2 complete design points");
  for (std::size_t i = 0; i < n; ++i)
    if (!(std::isfinite(x[i]) && std::isfinite(y[i]) && y[i] >= 0.0))
      return fail("k_variants: Poisson GLM requires finite x and finite nonnegative y");
  bool distinct = false;
  for (std::size_t i = 1; i < n; ++i) distinct = distinct || x[i] != x[0];
  // With every x equal, intercept and slope cannot be told apart and the Hessian would be
  // singular.
  if (!distinct) return fail("k_variants: rank-deficient regression design");
  auto loglik = [&](double b0, double b1) {
    double L = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // The clamp keeps exp finite; the same limits are used for mu in the Newton step. The ln(y!)
      // term is left out because it does not depend on the coefficients.
      const double eta = std::clamp(b0 + b1 * x[i], -500.0, 500.0);
      L += y[i] * eta - std::exp(eta);
    }
    return L;
  };
  double mean = 0.0;
  for (double v : y) mean += v;
  mean /= static_cast<double>(n);
  // Starts from the best constant fit, the log of the mean. The floor avoids log(0) when every y
  // is zero.
  double b0 = std::log(std::max(mean, 1e-9)), b1 = 0.0;
  double L = loglik(b0, b1);
  for (int iter = 0; iter < 200; ++iter) {
    check_interrupt();
    double g0 = 0.0, g1 = 0.0, h00 = 0.0, h01 = 0.0, h11 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double mu = std::exp(std::clamp(b0 + b1 * x[i], -500.0, 500.0));
      g0 += y[i] - mu;
      g1 += x[i] * (y[i] - mu);
      h00 += mu;
      h01 += x[i] * mu;
      h11 += x[i] * (x[i] * mu);
    }
    const double det = h00 * h11 - h01 * h01;
    if (!std::isfinite(det) || std::fabs(det) < 1e-300) return fail("k_variants: singular Hessian in Poisson GLM");
    // The 2 x 2 Newton system is solved in closed form through its determinant, which is why that
    // was tested just before.
    const double d0 = (g0 * h11 - h01 * g1) / det;
    const double d1 = (h00 * g1 - h01 * g0) / det;
    double s = 1.0;
    double nb0, nb1, nL;
    for (;;) {
      check_interrupt();
      nb0 = b0 + s * d0;
      nb1 = b1 + s * d1;
      nL = loglik(nb0, nb1);
      // The step is halved until the log-likelihood no longer falls by more than 1e-12. After 30
      // halvings s is about 9.3e-10 and the step is taken regardless, so the loop ends.
      if (nL >= L - 1e-12 || s < 1e-9) break;
      s *= 0.5;
    }
    b0 = nb0;
    b1 = nb1;
    L = nL;
    if (std::max(std::fabs(s * d0), std::fabs(s * d1)) < 1e-12) return std::pair<double, double>{b0, b1};
  }
  return fail("k_variants: Poisson GLM did not converge in 200 iterations");
}

// P(a <= X <= b) for a Poisson X, with both ends included. An empty window gives 0, and a
// non-positive rate puts the whole mass on 0. For a = 1, b = 2, lambda = 1 the result is about
// 0.552.
double pois_window(std::size_t a, std::size_t b, double lambda) {
  if (a > b) return 0.0;
  if (lambda <= 0.0) return a == 0 ? 1.0 : 0.0;
  const double ll = std::log(lambda);
  double s = 0.0;
  unsigned tick = 0;
  for (std::size_t k = a; k <= b; ++k) {
    check_interrupt_every(tick);
    const double kr = static_cast<double>(k);
    // Each term is formed in logs, with ln_gamma(k + 1) for ln(k!), since powers and factorials
    // would overflow for large k.
    s += std::exp((ll * kr - lambda) - fitstats::ln_gamma(kr + 1.0));
  }
  return std::clamp(s, 0.0, 1.0);
}

// Groups persons by number wrong, summarises each group's agreement with the source, and smooths
// those summaries across groups: linear and quadratic fits give the rates behind k1 and k2, and
// two Poisson fits give the means behind s1 and s2. Each fit is then evaluated at the copier's
// number wrong.
Result<KVariantsResult> k_variants(std::span<const double> y, std::size_t n_persons, std::size_t n_items,
                                   std::size_t copier, std::size_t source) {
  if (n_persons < 2) return fail("k_variants: need at least 2 persons");
  if (n_items < 1) return fail("k_variants: need at least 1 item");
  OV_TRY(const std::size_t cells, checked_mul_usize(n_persons, n_items, "k_variants: n_persons * n_items overflows"));
  if (y.size() != cells)
    return fail(format("k_variants: responses length {} != n_persons {} x n_items {}", y.size(), n_persons, n_items));
  if (copier >= n_persons || source >= n_persons)
    return fail(format("k_variants: copier {} / source {} out of range (n_persons {})", copier, source, n_persons));
  if (copier == source) return fail("k_variants: copier and source must be distinct");
  OV_CHECK(check_binary_responses(y, "k_variants"));
  const double* src = y.data() + source * n_items;
  const double* cop = y.data() + copier * n_items;
  KVariantsResult out;
  std::vector<std::size_t> wrong(n_persons, 0);
  unsigned tick = 0;
  const unsigned row_period = interrupt_period(n_items);
  for (std::size_t r = 0; r < n_persons; ++r) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < n_items; ++j) wrong[r] += y[r * n_items + j] == 0.0;
  }
  out.wc = wrong[copier];
  out.ws = wrong[source];
  if (out.ws == 0) return fail("k_variants: source has no incorrect responses (ws = 0); the indices are degenerate");
  out.m = 0;
  for (std::size_t j = 0; j < n_items; ++j) out.m += cop[j] == 0.0 && src[j] == 0.0;

  std::vector<std::vector<std::size_t>> groups(n_items + 1);
  for (std::size_t r = 0; r < n_persons; ++r) {
    check_interrupt_every(tick);
    // The source is left out because its full agreement with itself would inflate its group. The
    // copier stays in, so the group for wc has at least one member and its weights are set below.
    if (r != source) groups[wrong[r]].push_back(r);
  }
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN marks numbers wrong that no group member has; those values are also kept out of the
  // regressions.
  out.pr.assign(n_items + 1, nan);
  out.pj.assign(n_items + 1, nan);
  std::vector<double> q(n_items), w(n_items), copier_w(n_items, 1.0);
  const double ws = static_cast<double>(out.ws);
  std::vector<double> xs, ys_pr, xr, y1, y2;
  for (std::size_t r = 0; r <= n_items; ++r) {
    const auto& members = groups[r];
    if (members.empty()) continue;
    const double G = static_cast<double>(members.size());
    std::size_t Z = 0;
    for (std::size_t mbr : members) {
      check_interrupt_every(tick, row_period);
      for (std::size_t j = 0; j < n_items; ++j) Z += y[mbr * n_items + j] == 0.0 && src[j] == 0.0;
    }
    const unsigned item_period = interrupt_period(members.size());  // an item reads every member
    for (std::size_t j = 0; j < n_items; ++j) {
      check_interrupt_every(tick, item_period);
      if (src[j] == 0.0) {
        // A zero gives these items weight 1, but the weights are read only where the source is
        // right, so the value has no effect on the sums.
        q[j] = 0.0;
        continue;
      }
      std::size_t cnt = 0;
      for (std::size_t mbr : members) cnt += y[mbr * n_items + j] == 1.0;
      q[j] = static_cast<double>(cnt) / G;
    }
    out.pr[r] = (static_cast<double>(Z) / G) / ws;
    // The weight is 1 when nobody in the group answered the item correctly and shrinks as more
    // did, so a shared correct answer counts most on items hard for the group. At q = 0.5 it is
    // about 0.0148.
    for (std::size_t j = 0; j < n_items; ++j) w[j] = std::pow(4.077422742688567, q[j] * -5.999999999999999);
    double sw = 0.0;
    for (std::size_t mbr : members) {
      check_interrupt_every(tick, row_period);
      for (std::size_t j = 0; j < n_items; ++j)
        if (y[mbr * n_items + j] == 1.0 && src[j] == 1.0) sw += w[j];
    }
    out.pj[r] = sw / G;
    if (r == out.wc) copier_w = w;
    // The linear and quadratic fits use the proportion wrong, the Poisson fits the raw count, so
    // the predictions below must use xc and wcr respectively.
    xs.push_back(static_cast<double>(r) / static_cast<double>(n_items));
    ys_pr.push_back(out.pr[r]);
    xr.push_back(static_cast<double>(r));
    y1.push_back(out.pr[r] * ws);
    // The second response is the group's mean shared wrong count plus its mean weighted correct
    // matches, rounded up.
    y2.push_back(out.pr[r] * ws + std::ceil(out.pj[r]));
  }
  const std::vector<double> ones(xs.size(), 1.0);
  std::vector<double> xsq(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) xsq[i] = xs[i] * xs[i];
  OV_TRY(const std::vector<double> lin, ols_qr({ones, xs}, ys_pr));
  // Three coefficients need at least three non-empty groups; with fewer, this fit fails and no
  // index is returned.
  OV_TRY(const std::vector<double> quad, ols_qr({ones, xs, xsq}, ys_pr));
  OV_TRY(const auto s1fit, poisson_glm2(xr, y1));
  OV_TRY(const auto s2fit, poisson_glm2(xr, y2));
  const double xc = static_cast<double>(out.wc) / static_cast<double>(n_items);
  // A fitted line can leave (0, 1), and such rates are replaced by 0.999 or 0.001. Values inside
  // are kept as they are, even 0.9995.
  auto clamp_rate = [](double p) {
    if (!(p < 1.0)) return 0.999;
    if (!(p > 0.0)) return 0.001;
    return p;
  };
  out.p1 = clamp_rate(lin[0] + xc * lin[1]);
  out.p2 = clamp_rate((quad[0] + xc * quad[1]) + xc * (xc * quad[2]));
  out.k1 = binom_sf_ge(out.ws, out.m, out.p1);
  out.k2 = binom_sf_ge(out.ws, out.m, out.p2);
  const double wcr = static_cast<double>(out.wc);
  // The exponent is clamped as in the fit, and the mean is capped at ws, the most wrong answers
  // anyone can share with the source.
  out.s1 = std::min(std::exp(std::clamp(s1fit.first + s1fit.second * wcr, -500.0, 500.0)), ws);
  out.s1_index = pois_window(out.m, out.ws, out.s1);
  double W = 0.0;
  for (std::size_t j = 0; j < n_items; ++j)
    if (cop[j] == 1.0 && src[j] == 1.0) W += copier_w[j];
  // The matches behind m and W lie on different items, and each weight is at most 1, so mm cannot
  // exceed n_items and the window below is not empty.
  out.mm = out.m + static_cast<std::size_t>(std::ceil(W));
  out.s2 = std::min(std::exp(std::clamp(s2fit.first + s2fit.second * wcr, -500.0, 500.0)),
                    static_cast<double>(n_items));
  out.s2_index = pois_window(out.mm, n_items, out.s2);
  return out;
}

}  // namespace ortavel_core::security
