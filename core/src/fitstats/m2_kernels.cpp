/*
 * Supplies the numerical parts of the M2 statistic: the response-probability grid, size and data
 * checks, linear algebra, the noncentral chi-square and the fit indices. A caller turns a bank
 * into probabilities with icc_nodes and brings residuals, Jacobian and covariance to projected_m2,
 * which factors with cholesky_lower and solves with chol_solve. null_model_m2 sends an
 * independence baseline through the same projection, and m2_summary combines both statistics into
 * the result. The functions keep no shared state, but they agree on row-major matrices and on
 * moments ordered as in univariate_bivariate_sets and item_pair_terms.
 */
#include "fitstats/m2_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "distributions.hpp"
#include "fitstats/passes.hpp"
#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "marginal/tables.hpp"
#include "nodes.hpp"
#include "poly_kernels.hpp"
#include "quadrature.hpp"

namespace ortavel_core::fitstats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kDimsOverflow = "projected M2 dimensions overflow";

// True means the product wrapped, in which case out holds the wrapped value and must not be used.
bool mul_overflows(std::size_t a, std::size_t b, std::size_t& out) { return __builtin_mul_overflow(a, b, &out); }

}  // namespace

// Evaluates every item's probability of a 1 at each (trait node, latent node) pair. The grid has
// q_theta * n_xi nodes rather than a full product over dimensions: at trait node l every dimension
// sits at its own l-th point. Moments over several dimensions therefore have to be integrated
// dimension by dimension, as factorized_set_moment does, not by summing over g.
Result<IccNodeGrid> icc_nodes(const scoring::BankView& bank, const scoring::PriorSpec& prior, std::size_t q_theta,
                              const XiRule& rule, bool with_logs) {
  OV_TRY(const auto gh, quadrature::require_gh_rule(q_theta, "quadrature size"));
  const std::size_t n_items = bank.n_items();
  const std::size_t ld = bank.latent_dim;
  const bool latent = uses_latent(bank.model);
  const bool slopes = free_slopes(bank.model);

  nodes::NodeSet xi;
  if (latent) {
    OV_TRY(xi, nodes::build_xi_nodes(rule, ld));
  } else {
    // A log weight of 0 is a weight of 1, so the single point leaves the trait weights unchanged.
    xi.log_weights.assign(1, 0.0);  // one point; its coordinates are never read (latent_dim is unused)
  }
  // Arrays shorter than the model reads are refused rather than read out of range.
  std::size_t zeta_need = 0;
  // For a model without latent positions the multiplication is skipped and zeta_need stays 0, so
  // an empty zeta is accepted.
  if (latent && mul_overflows(n_items, ld, zeta_need)) return fail("item bank arrays are too short for the model");
  if (bank.factor_id.size() < n_items || (slopes && bank.alpha.size() < n_items) || bank.zeta.size() < zeta_need)
    return fail("item bank arrays are too short for the model");
  // The id later selects a row of grid.theta, so one out of range would read beyond the array.
  for (std::size_t i = 0; i < n_items; ++i)
    if (bank.factor_id[i] >= bank.n_dims) return fail("factor_id values must be in 0..n_dims-1");
  if (prior.mean.size() < bank.n_dims || prior.sd.size() < bank.n_dims)
    return fail("prior mean/sd must have one entry per trait dimension");

  const std::size_t n_xi = xi.n_points();
  // Node counts are the caller's: the items' tables over them (and the thetas) held to the budget
  // before any is made, which also keeps the products below from wrapping.
  OV_CHECK(marginal::check_table_budget(1, n_items, bank.n_dims, q_theta, n_xi));
  IccNodeGrid grid;
  grid.n_nodes = q_theta * n_xi;
  const std::size_t nn = grid.n_nodes;
  // The logarithms replace the probabilities where they are asked for.
  if (with_logs) {
    // Only one of the two forms is filled. With with_logs set, probs stays empty, so such a grid
    // cannot be given to the moment functions.
    resize_checked(grid.log_p1, n_items * nn);
    resize_checked(grid.log_p0, n_items * nn);
  } else {
    resize_checked(grid.probs, n_items * nn);
  }
  grid.weights.assign(nn, 0.0);
  resize_checked(grid.theta, bank.n_dims * nn);
  // One check per row of latent nodes (and per item's distance row below), weighed by its length.
  const unsigned period = interrupt_period(n_xi * (bank.n_dims + ld + 1));
  unsigned tick = 0;
  for (std::size_t l = 0; l < q_theta; ++l) {
    check_interrupt_every(tick, period);
    const double lw = std::log(gh.weights[l]);
    for (std::size_t k = 0; k < n_xi; ++k) {
      const std::size_t g = l * n_xi + k;
      // Weights are combined on the log scale and depend only on the two quadrature rules, not on
      // the bank or the prior.
      grid.weights[g] = std::exp(lw + xi.log_weights[k]);
      // The prior enters by moving the nodes: mean 1, sd 2 and node 0.5 give theta = 2.
      for (std::size_t d = 0; d < bank.n_dims; ++d) grid.theta[d * nn + g] = prior.mean[d] + gh.nodes[l] * prior.sd[d];
    }
  }
  const bool distance = latent && bank.model != ModelType::BIFAC2PLM;
  const bool inner = bank.model == ModelType::BIFAC2PLM;
  const double gamma = distance ? std::exp(bank.tau) : 0.0;
  // The latent contribution does not depend on the trait node, so it is computed once per item and
  // reused for all q_theta rows.
  std::vector<double> inter(n_xi, 0.0);
  for (std::size_t i = 0; i < n_items; ++i) {
    const double a = slopes ? std::exp(bank.alpha[i]) : 1.0;
    const double bi = bank.b[i];
    const std::size_t f = bank.factor_id[i];
    check_interrupt_every(tick, period);
    for (std::size_t k = 0; k < n_xi; ++k) {
      double t = 0.0;
      if (distance) {
        double sq = 0.0;
        for (std::size_t c = 0; c < ld; ++c) {
          const double dz = xi.points[k * ld + c] - bank.zeta[i * ld + c];
          sq += dz * dz;
        }
        // Greater distance lowers the probability, at a rate exp(tau) that is positive for any
        // tau. A positive eps_distance keeps the root smooth where a node coincides with the item,
        // which matters to callers that difference these values.
        t = -gamma * std::sqrt(bank.eps_distance + sq);
      } else if (inner) {
        for (std::size_t c = 0; c < ld; ++c) t += bank.zeta[i * ld + c] * xi.points[k * ld + c];
      }
      inter[k] = t;
    }
    // An item reads only the trait row of its own dimension.
    const double* th = grid.theta.data() + f * nn;
    for (std::size_t l = 0; l < q_theta; ++l) {
      check_interrupt_every(tick, period);
      for (std::size_t k = 0; k < n_xi; ++k) {
        const std::size_t g = l * n_xi + k;
        double s = a * th[g] + bi + inter[k];
        if (with_logs) {
          poly::log_sigmoid_pair(s, grid.log_p1[i * nn + g], grid.log_p0[i * nn + g]);
          continue;
        }
        // exp overflows a little above 709, which would turn a very negative s into a probability
        // of exactly 0. Clamping at -700 keeps it tiny but positive; on the other side it is
        // already 1 to double precision.
        if (s < -700.0) s = -700.0;
        grid.probs[i * nn + g] = s > 700.0 ? 1.0 : 1.0 / (1.0 + std::exp(-s));
      }
    }
  }
  return grid;
}

// Counts the doubles needed for m moments and p parameters: the covariance, the Jacobian and its
// solve, the p x p matrix and two pairs of vectors. For m = 6 and p = 2 that is 36 + 12 + 12 + 4 +
// 12 + 4 = 80. The kHalf bound keeps 2 * m and 2 * p from wrapping.
Result<std::size_t> projected_m2_workspace_elements(std::size_t m, std::size_t p) {
  constexpr std::size_t kHalf = std::size_t{1} << 63;
  std::size_t mm = 0, mp = 0, pp = 0;
  if (mul_overflows(m, m, mm) || mul_overflows(m, p, mp) || mul_overflows(p, p, pp) || m >= kHalf || p >= kHalf)
    return fail(kDimsOverflow);
  const std::size_t terms[] = {mm, mp, mp, pp, 2 * m, 2 * p};
  std::size_t total = 0;
  for (std::size_t t : terms)
    if (__builtin_add_overflow(total, t, &total)) return fail(kDimsOverflow);
  return total;
}

Status check_projected_m2_budget(std::size_t n_moments, std::size_t n_parameters) {
  OV_TRY(const std::size_t count, projected_m2_workspace_elements(n_moments, n_parameters));
  if (count > kProjectedM2Budget) return fail("projected M2 workspace exceeds supported element budget");
  return {};
}

// Gives n * c single moments plus C(n, 2) * c * c pair moments, for c indicators per item. Five
// items give 5 + 10 = 15 with c = 1 and 10 + 40 = 50 with c = 2. Halving the even factor first
// avoids overflowing on a product that would fit once halved.
Result<std::size_t> pair_moment_count(std::size_t n_items, std::size_t c) {
  // C(n, 2) as (n / 2)(n - 1) or n ((n - 1) / 2), whichever halves exactly.
  const bool even = n_items % 2 == 0;
  const std::size_t half = even ? n_items / 2 : (n_items - 1) / 2;
  const std::size_t other = even ? (n_items == 0 ? 0 : n_items - 1) : n_items;
  std::size_t pairs = 0, uni = 0, cc = 0, bi = 0, total = 0;
  if (mul_overflows(half, other, pairs) || mul_overflows(n_items, c, uni) || mul_overflows(c, c, cc) ||
      mul_overflows(pairs, cc, bi) || __builtin_add_overflow(uni, bi, &total))
    return fail(kDimsOverflow);
  return total;
}

// Takes raw counts, per_item consecutive entries for each item, and fails on an item whose counts
// are all 0 or n. Such an item has zero variance, which would make the moment covariance singular.
// An item with at least one count strictly between passes.
Status check_no_constant_items(std::span<const double> univariate_counts, std::size_t per_item, double n) {
  if (per_item == 0) return {};
  for (std::size_t i = 0; i < univariate_counts.size() / per_item; ++i) {
    const auto counts = univariate_counts.subspan(i * per_item, per_item);
    if (std::all_of(counts.begin(), counts.end(), [n](double c) { return c == 0.0 || c == n; }))
      return fail(format("item {} is answered the same way by every counted person (constant item); its moments "
                         "carry no information and M2 is not defined with it: leave the item out",
                         i));
  }
  return {};
}

// Replaces a by its lower factor L, with L L' = a. The first attempt uses the matrix as it is;
// each retry adds ten times more to the diagonal. For a mean diagonal of 1 the additions run from
// 1e-9 to 1e-3 before it gives up, so a nearly singular matrix yields the factor of a slightly
// shifted one.
Status cholesky_lower(std::span<double> a, std::size_t n) {
  if (n == 0) return {};
  double trace = 0.0;
  for (std::size_t k = 0; k < n; ++k) trace += a[k * n + k];
  // The ridge scales with the mean diagonal, so retries behave alike whatever the units; the floor
  // keeps it nonzero when the trace is 0.
  const double s = std::max(std::fabs(trace / static_cast<double>(n)), 1e-12) * 1e-10;
  const std::vector<double> copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
  double ridge = s;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (attempt > 0) {
      ridge *= 10.0;
      // A failed attempt has already overwritten part of the lower triangle, so each retry
      // restarts from the saved matrix.
      std::copy(copy.begin(), copy.end(), a.begin());
      for (std::size_t k = 0; k < n; ++k) a[k * n + k] += ridge;
    }
    bool ok = true;
    const unsigned period = interrupt_period(n * n);
    unsigned tick = 0;
    for (std::size_t k = 0; k < n && ok; ++k) {
      check_interrupt_every(tick, period);
      double d = a[k * n + k];
      for (std::size_t l = 0; l < k; ++l) d -= a[k * n + l] * a[k * n + l];
      // Written as a negation so that a NaN pivot is rejected along with zero and negative ones.
      if (!(d > 0.0)) {
        ok = false;
        break;
      }
      const double lkk = std::sqrt(d);
      a[k * n + k] = lkk;
      for (std::size_t r = k + 1; r < n; ++r) {
        double v = a[r * n + k];
        for (std::size_t l = 0; l < k; ++l) v -= a[r * n + l] * a[k * n + l];
        a[r * n + k] = v / lkk;
      }
    }
    if (ok) {
      for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = r + 1; c < n; ++c) a[r * n + c] = 0.0;
      return {};
    }
  }
  return fail("matrix is not positive definite (degenerate margins?)");
}

// Solves (L L') x = b by forward substitution with L and then backward substitution with its
// transpose, in place in y. It reads only the lower triangle and divides by the diagonal, so l
// must come from a successful cholesky_lower.
std::vector<double> chol_solve(std::span<const double> l, std::size_t n, std::span<const double> b) {
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    double v = b[i];
    for (std::size_t j = 0; j < i; ++j) v -= l[i * n + j] * y[j];
    y[i] = v / l[i * n + i];
  }
  for (std::size_t t = n; t-- > 0;) {
    double v = y[t];
    for (std::size_t k = t + 1; k < n; ++k) v -= l[k * n + t] * y[k];
    y[t] = v / l[t * n + t];
  }
  return y;
}

// Computes n * (e' Xi^-1 e - g' H^-1 g), with g = D' Xi^-1 e and H = D' Xi^-1 D. The second term
// removes the part of the residual that moving the parameters could explain. xi is taken by value
// because it is factored in place. With p = 0 the second term vanishes.
Result<double> projected_m2(std::span<const double> e, std::span<const double> delta, std::vector<double> xi,
                            std::size_t m, std::size_t p, double n) {
  std::size_t mp = 0, mm = 0;
  if (mul_overflows(m, p, mp) || mul_overflows(m, m, mm)) return fail(kDimsOverflow);
  // Also rules out a wrapping p * p before h is allocated below.
  OV_CHECK(check_projected_m2_budget(m, p));
  if (e.size() != m) return fail("residual length must match n_moments");
  if (delta.size() != mp) return fail("delta length must equal n_moments * n_parameters");
  if (xi.size() != mm) return fail("xi length must equal n_moments * n_moments");
  if (!std::isfinite(n)) return fail("n must be finite");
  if (!(n > 0.0)) return fail("n must be positive");
  if (!all_finite(e)) return fail("residual values must be finite");
  if (!all_finite(delta)) return fail("delta values must be finite");
  if (!all_finite(xi)) return fail("xi values must be finite");

  OV_CHECK(cholesky_lower(xi, m));
  const std::vector<double> z = chol_solve(xi, m, e);
  std::vector<double> x(mp), col(m);
  const unsigned period = interrupt_period(mm);
  unsigned tick = 0;
  // Solves for one Jacobian column at a time, leaving x = Xi^-1 D in the same row-major layout as
  // delta.
  for (std::size_t j = 0; j < p; ++j) {
    check_interrupt_every(tick, period);
    for (std::size_t r = 0; r < m; ++r) col[r] = delta[r * p + j];
    const std::vector<double> sol = chol_solve(xi, m, col);
    for (std::size_t r = 0; r < m; ++r) x[r * p + j] = sol[r];
  }
  std::vector<double> h(p * p, 0.0), g(p, 0.0);
  const unsigned row_period = interrupt_period(p * p);
  for (std::size_t r = 0; r < m; ++r) {
    check_interrupt_every(tick, row_period);
    const double* dr = delta.data() + r * p;
    const double* xr = x.data() + r * p;
    for (std::size_t j = 0; j < p; ++j) {
      g[j] += xr[j] * e[r];
      for (std::size_t k = 0; k < p; ++k) h[j * p + k] += dr[j] * xr[k];
    }
  }
  OV_CHECK(cholesky_lower(h, p));
  const std::vector<double> w = chol_solve(h, p, g);
  double q1 = -0.0, q2 = -0.0;
  for (std::size_t r = 0; r < m; ++r) q1 += e[r] * z[r];
  for (std::size_t j = 0; j < p; ++j) q2 += g[j] * w[j];
  const double v = n * (q1 - q2);
  if (std::isnan(v)) return 0.0;
  // Rounding can push the difference of two nearly equal quadratic forms slightly below zero, so
  // the result is held at 0 or above.
  return std::max(v, 0.0);
}

// Sums central chi-square CDFs with df + 2j degrees of freedom under Poisson weights of mean
// lambda / 2. It starts at the largest weight, set to 1, and walks outwards, dividing by the sum
// of weights at the end. This avoids exp(-lambda / 2), which underflows for large lambda.
double ncchi2_cdf(double x, double df, double lambda) {
  if (lambda <= 0.0) return 1.0 - chi2_sf(x, df);
  if (!std::isfinite(x) || !std::isfinite(df) || !std::isfinite(lambda)) return kNaN;
  const double h = lambda / 2.0;
  const auto k = static_cast<std::size_t>(std::floor(h));
  double f = 1.0 - chi2_sf(x, df + 2.0 * static_cast<double>(k));
  double s = 1.0;
  double w = 1.0;
  // Each term is one chi-square tail (at most 500 series or fraction steps); a large noncentrality
  // sums many thousands of them.
  const unsigned period = interrupt_period(500);
  unsigned tick = 0;
  for (std::size_t e = k; e-- > 0;) {
    check_interrupt_every(tick, period);
    // Neighbouring Poisson weights differ by a simple ratio. For lambda = 10, h and k are 5: going
    // down gives 5/5 = 1 and then 4/5 = 0.8, while the upward loop begins with 5/6.
    w = w * static_cast<double>(e + 1) / h;
    s += w;
    f += w * (1.0 - chi2_sf(x, df + 2.0 * static_cast<double>(e)));
    if (w <= s * 1e-15) break;
  }
  w = 1.0;
  // The upward tail is endless, so it is capped; running out of terms returns NaN rather than a
  // partial sum.
  for (std::size_t j = k + 1, used = 0; used < 100000; ++j, ++used) {
    check_interrupt_every(tick, period);
    w = w * h / static_cast<double>(j);
    s += w;
    f += w * (1.0 - chi2_sf(x, df + 2.0 * static_cast<double>(j)));
    if (w <= s * 1e-15) return std::clamp(f / s, 0.0, 1.0);
  }
  return kNaN;
}

// Finds the noncentrality at which the CDF at x equals p. The CDF falls as lambda grows, so if
// even the central value is at or below p no positive solution exists and 0 is returned. Otherwise
// hi doubles until the CDF is no longer above p, and bisection narrows the bracket.
double nc_lambda_for(double x, double df, double p) {
  if (1.0 - chi2_sf(x, df) <= p) return 0.0;
  double hi = 1.0;
  if (ncchi2_cdf(x, df, 1.0) > p) {
    double c = 0.0;
    do {
      hi *= 2.0;
      c = ncchi2_cdf(x, df, hi);
    } while (hi < 1e8 && c > p);
    // No upper bracket was found by about 1e8, so the limit is reported as NaN.
    if (c > p) return kNaN;
  }
  double lo = 0.0;
  for (int it = 0; it < 200; ++it) {
    const double mid = (lo + hi) / 2.0;
    if (ncchi2_cdf(x, df, mid) > p)
      lo = mid;
    else
      hi = mid;
    if (hi - lo <= (mid + 1.0) * 1e-12) break;
  }
  return (lo + hi) / 2.0;
}

// Compares the model's misfit with the baseline's. For m2 = 12, df = 8, null_m2 = 110 and null_df
// = 10, CFI is 1 - 4/100 = 0.96 and TLI is (11 - 1.5) / (11 - 1) = 0.95. Both are NaN unless the
// baseline fits strictly worse; CFI is clamped to 0..1 while TLI is not.
std::pair<double, double> comparative_fit_metrics(double m2, double df, double null_m2, double null_df) {
  if (!(null_m2 > m2)) return {kNaN, kNaN};
  const double denom = null_m2 - null_df;
  const double cfi = denom > 0.0 ? std::clamp(1.0 - (m2 - df) / denom, 0.0, 1.0) : kNaN;
  const double r = null_m2 / null_df;
  const double tli = std::fabs(r - 1.0) > 1e-12 ? (r - m2 / df) / (r - 1.0) : kNaN;
  return {cfi, tli};
}

// Merges two index sets into a sorted one without duplicates. With item_of given, only the highest
// index of each item survives, which suits nested indicators where the higher one implies the
// lower. For item_of = {0, 0, 1, 1}, {0} and {1, 2} merge to {0, 1, 2} and then reduce to {1, 2}.
// Indices of one item must be contiguous for the neighbour test to work.
void moment_union(std::span<const std::size_t> a, std::span<const std::size_t> b,
                  std::span<const std::size_t> item_of, std::vector<std::size_t>& out) {
  out.assign(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (item_of.empty()) return;
  std::size_t w = 0;
  for (std::size_t r = 0; r < out.size(); ++r) {
    if (r + 1 < out.size() && item_of[out[r + 1]] == item_of[out[r]]) continue;
    out[w++] = out[r];
  }
  out.resize(w);
}

// Under independence a joint moment is the product of single ones. The set entries index both
// observed and the delta columns, so the single moments must come first and every entry must be
// below n_null.
Result<double> null_model_m2(const std::vector<std::vector<std::size_t>>& sets, std::size_t n_null,
                             std::span<const double> observed, double n, std::span<const std::size_t> item_of) {
  const std::size_t nm = sets.size();
  OV_CHECK(check_projected_m2_budget(nm, n_null));
  std::vector<double> e0(nm), resid(nm), delta(nm * n_null, 0.0), xi(nm * nm);
  for (std::size_t m = 0; m < nm; ++m) {
    double prod = 1.0;
    for (std::size_t u : sets[m]) prod *= observed[u];
    e0[m] = prod;
    resid[m] = observed[m] - prod;
    for (std::size_t u : sets[m]) {
      // The derivative of a product by one factor is the product of the others: proportions 0.6
      // and 0.5 predict 0.30, with derivatives 0.5 and 0.6. A single-item set gives 1.
      double other = 1.0;
      for (std::size_t v : sets[m])
        if (v != u) other *= observed[v];
      delta[m * n_null + u] = other;
    }
  }
  std::vector<std::size_t> uni;
  for (std::size_t a = 0; a < nm; ++a) {
    check_interrupt();
    for (std::size_t b = a; b < nm; ++b) {
      moment_union(sets[a], sets[b], item_of, uni);
      double prod = 1.0;
      for (std::size_t u : uni) prod *= observed[u];
      // Sets without a common item get covariance 0, up to rounding; a single item with itself
      // gives p - p * p, for example 0.6 - 0.36 = 0.24.
      const double c = prod - e0[a] * e0[b];
      xi[a * nm + b] = c;
      xi[b * nm + a] = c;
    }
  }
  return projected_m2(resid, delta, std::move(xi), nm, n_null, n);
}

// Needs n > 1 and more moments than parameters, since d divides the RMSEA values. o and e must use
// the moment order that the pairs index.
M2Result m2_summary(double m2, std::size_t n_moments, std::size_t n_parameters, std::size_t n,
                    std::span<const double> o, std::span<const double> e, std::span<const SrmsrPair> pairs,
                    double null_m2, double null_df) {
  M2Result r;
  r.m2 = m2;
  r.df = static_cast<double>(n_moments) - static_cast<double>(n_parameters);
  r.p_value = chi2_sf(m2, r.df);
  const double d = (static_cast<double>(n) - 1.0) * r.df;
  // Misfit beyond df, per degree of freedom and case: m2 = 30, df = 20 and n = 101 give sqrt(10 /
  // 2000), about 0.071. A statistic below its df gives 0.
  r.rmsea2 = std::sqrt(std::max(m2 - r.df, 0.0) / d);
  // The two ends form a 90% interval. The lower end uses 0.95 because a smaller noncentrality goes
  // with a larger CDF at m2.
  r.rmsea2_ci_lower = std::sqrt(nc_lambda_for(m2, r.df, 0.95) / d);
  r.rmsea2_ci_upper = std::sqrt(nc_lambda_for(m2, r.df, 0.05) / d);
  double sum = 0.0;
  std::size_t count = 0;
  for (const SrmsrPair& pr : pairs) {
    const double vo = o[pr.u] * (1.0 - o[pr.u]) * o[pr.v] * (1.0 - o[pr.v]);
    const double ve = e[pr.u] * (1.0 - e[pr.u]) * e[pr.v] * (1.0 - e[pr.v]);
    // A pair with a nearly constant item has no usable correlation and is left out of both the sum
    // and the count.
    if (vo > 1e-12 && ve > 1e-12) {
      // Compares correlations rather than raw proportions: singles of 0.5 with a joint 0.30 give
      // 0.05 / 0.25 = 0.2.
      const double ro = (o[pr.uv] - o[pr.u] * o[pr.v]) / std::sqrt(vo);
      const double re = (e[pr.uv] - e[pr.u] * e[pr.v]) / std::sqrt(ve);
      sum += (ro - re) * (ro - re);
      ++count;
    }
  }
  r.srmsr = count > 0 ? std::sqrt(sum / static_cast<double>(count)) : kNaN;
  r.null_m2 = null_m2;
  r.null_df = null_df;
  std::tie(r.cfi, r.tli) = comparative_fit_metrics(m2, r.df, null_m2, null_df);
  r.n_moments = n_moments;
  r.n_parameters = n_parameters;
  r.n_complete = n;
  return r;
}

// Defines the moment order: singles first, then pairs with the second index moving fastest. The
// observed tallies in m2_rmsea2_impl follow it by position alone.
std::vector<std::vector<std::size_t>> univariate_bivariate_sets(std::size_t n_items) {
  std::vector<std::vector<std::size_t>> sets;
  sets.reserve(n_items + n_items * (n_items > 0 ? n_items - 1 : 0) / 2);
  for (std::size_t i = 0; i < n_items; ++i) sets.push_back({i});
  for (std::size_t i = 0; i < n_items; ++i)
    for (std::size_t j = i + 1; j < n_items; ++j) sets.push_back({i, j});
  return sets;
}

// Links each pair to its two single moments and its joint moment. For 3 items the joint slots are
// 3, 4 and 5, matching univariate_bivariate_sets.
std::vector<SrmsrPair> item_pair_terms(std::size_t n_items) {
  std::vector<SrmsrPair> pairs;
  std::size_t idx = n_items;
  for (std::size_t i = 0; i < n_items; ++i)
    for (std::size_t j = i + 1; j < n_items; ++j) pairs.push_back({i, j, idx++});
  return pairs;
}

}  // namespace ortavel_core::fitstats
