/*
 * Turns response matrices into one weighted-likelihood trait estimate, standard error and boundary
 * flag per person. Both scorers check their input first, then size an even grid on [-theta_bound,
 * theta_bound] from the largest absolute slope and wrap their item model in closures. When the
 * size allows, item terms are tabulated over the grid once and summed per person; otherwise they
 * are evaluated directly. The shared search integrates the estimating function along the grid,
 * takes the highest point as the mode and bisects around it with fresh evaluations. Failures
 * travel back as a failed Result, so one bad person ends the whole call.
 */
#include "scoring/wle.hpp"

#include <algorithm>
#include <cmath>

#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/finite.hpp"
#include "lib/interrupt.hpp"
#include "poly/items.hpp"
#include "poly_kernels.hpp"
#include "scoring/frame.hpp"

namespace ortavel_core::scoring {

namespace {

constexpr double kMaxGridIntervals = 65536.0;
constexpr std::size_t kMinGridIntervals = 512;
constexpr int kMaxBisections = 200;
constexpr std::size_t kItemBlock = 4096;  // items of one estimating-function sum between interrupt checks

// The two branches keep the argument of exp at or below zero, so it cannot overflow for large |z|,
// and small results keep their relative precision. For z = -2, e is 0.135 and the result 0.119.
double logistic(double z) {
  if (z >= 0.0) return 1.0 / (1.0 + std::exp(-z));
  const double e = std::exp(z);
  return e / (1.0 + e);
}

struct Psi {
  double f;  // estimating function
  double i;  // test information
};

// Adds the weighting term J / (2 I) to the likelihood score. The 1e-12 floor guards the quotient
// when the information has underflowed to zero, but the information is returned without the floor,
// because the search compares it with the same limit before taking a standard error.
inline Psi finish(double score, double info, double j) { return {score + j / (2.0 * std::max(info, 1e-12)), info}; }

// The grid of K intervals on [-bound, bound] (W = ceil(width) intervals needed, at least 512).
Result<std::size_t> grid_intervals(double width) {
  const double w = std::ceil(width);
  // This test has to precede the cast below: converting a non-finite or far too large double to an
  // integer is undefined behaviour.
  if (!std::isfinite(w) || w > kMaxGridIntervals)
    return fail(format("theta_bound and item discrimination require more than {} WLE grid intervals",
                       static_cast<std::size_t>(kMaxGridIntervals)));
  return std::max(static_cast<std::size_t>(w), kMinGridIntervals);
}

// Per-item terms of the estimating function at every grid point, so that a person's grid values
// are sums of table rows. Only built when it stays small; the sums run in item order from 0, so the
// values equal a direct evaluation bit for bit.
struct GridTable {
  // n_pts doubles as the built flag, so it is set after the size test has passed, and an empty
  // table sends callers to direct evaluation.
  std::size_t n_pts = 0, n_resp = 0;
  std::vector<double> score;  // (item, response, point)
  std::vector<double> info;   // (item, point)
  std::vector<double> j;      // (item, point)
  bool built() const { return n_pts != 0; }
};

// 2^22 doubles, which is 32 MiB at 8 bytes each, shared by the three arrays of a table.
constexpr std::size_t kMaxTableValues = std::size_t{1} << 22;

// terms(i, theta, score_by_response, info, j) fills one item's terms at theta.
template <class Terms>
GridTable build_grid_table(std::size_t n_items, std::size_t n_resp, const std::vector<double>& grid,
                           std::size_t n_persons, Terms&& terms) {
  GridTable t;
  const std::size_t n_pts = grid.size();
  // With one person each table row would be used at most once, so nothing is gained by building
  // it. Each item costs n_resp score rows plus one row each for info and j. Dividing the budget
  // avoids a product with n_items that could wrap. With 513 points and 2 responses the limit is
  // 4194304 / 2052 = 2044 items.
  if (n_persons < 2 || n_items > kMaxTableValues / (n_pts * (n_resp + 2))) return t;
  t.n_pts = n_pts;
  t.n_resp = n_resp;
  t.score.resize(n_items * n_resp * n_pts);
  t.info.resize(n_items * n_pts);
  t.j.resize(n_items * n_pts);
  std::vector<double> sc(n_resp);
  unsigned tick = 0;
  const unsigned period = interrupt_period(16 * n_pts * (n_resp + 2));
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt_every(tick, period);
    for (std::size_t k = 0; k < n_pts; ++k) {
      terms(i, grid[k], sc.data(), t.info[i * n_pts + k], t.j[i * n_pts + k]);
      // The terms arrive per point but are stored with the points of one (item, response) pair
      // side by side, so that summing a person's rows walks contiguous memory.
      for (std::size_t r = 0; r < n_resp; ++r) t.score[(i * n_resp + r) * n_pts + k] = sc[r];
    }
  }
  return t;
}

// Grid values of one person from the table; response(i) is the observed response index of item i,
// or n_resp when item i is not observed.
template <class Response>
void table_grid_values(const GridTable& t, std::size_t n_items, Response&& response, std::vector<double>& s,
                       std::vector<double>& info, std::vector<double>& j, std::vector<double>& f) {
  const std::size_t n = t.n_pts;
  s.assign(n, 0.0);
  info.assign(n, 0.0);
  j.assign(n, 0.0);
  for (std::size_t i = 0; i < n_items; ++i) {
    const std::size_t r = response(i);
    // The skip must come before the row pointers are formed, since the index n_resp has no score
    // row and would land in the next item's rows.
    if (r >= t.n_resp) continue;
    const double* sr = t.score.data() + (i * t.n_resp + r) * n;
    const double* ir = t.info.data() + i * n;
    const double* jr = t.j.data() + i * n;
    for (std::size_t k = 0; k < n; ++k) {
      s[k] += sr[k];
      info[k] += ir[k];
      j[k] += jr[k];
    }
  }
  // s, info and j were sized above, but f is written in place and must already hold one value per
  // grid point. The weighting term is a ratio of sums, so it can be applied only after the item
  // loop is complete.
  for (std::size_t k = 0; k < n; ++k) f[k] = finish(s[k], info[k], j[k]).f;
}

// Mode search and root refinement for every person; `has_items(p)` tells whether person p has an
// observed item, `grid_values(p, grid, f)` fills the estimating function at every grid point and
// `psi(p, theta)` evaluates it and the information at one point.
template <class HasItems, class GridValues, class PsiFn>
Result<WleScores> wle_search(std::size_t n_persons, const std::vector<double>& grid, double tol,
                             HasItems&& has_items, GridValues&& grid_values, PsiFn&& psi) {
  WleScores out;
  out.theta.assign(n_persons, 0.0);
  out.se.assign(n_persons, 0.0);
  out.boundary.assign(n_persons, 0);
  const std::size_t k_int = grid.size() - 1;
  // The last grid point equals the bound, so twice that point divided by the interval count is the
  // step.
  const double h = 2.0 * grid.back() / static_cast<double>(k_int);
  std::vector<double> f(k_int + 1);
  const double nan = std::nan("");
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt();
    // Without an observed item there is nothing to estimate: theta and se become NaN, the flag is
    // set, and the loop moves on without failing the call.
    if (!has_items(p)) {
      out.theta[p] = nan;
      out.se[p] = nan;
      out.boundary[p] = 1;
      continue;
    }
    grid_values(p, grid, f);
    // Checked before integrating, because comparisons with NaN are false and a bad value would
    // silently freeze the maximum at an earlier point.
    for (std::size_t k = 0; k <= k_int; ++k)
      if (!std::isfinite(f[k])) return fail(format("non-finite WLE estimating function for person {}", p));
    // The running trapezoid sum is the log weighted likelihood relative to the left end of the
    // grid, which itself counts as 0 at m = 0. The strict comparison keeps the leftmost of equal
    // maxima. With h = 1 and f = 2, 1, -1, -2 the sums are 1.5, 1.5, 0, so m = 1 and the bracket
    // runs from point 0 to point 2.
    double integral = 0.0, best = 0.0;
    std::size_t m = 0;
    for (std::size_t k = 1; k <= k_int; ++k) {
      integral += h * (f[k - 1] + f[k]) / 2.0;
      if (integral > best) {
        best = integral;
        m = k;
      }
    }
    double theta;
    // A maximum at either end has no neighbour on one side to bracket a root, so the bound itself
    // is reported and flagged.
    if (m == 0 || m == k_int) {
      theta = grid[m];
      out.boundary[p] = 1;
    } else {
      double lo = grid[m - 1], hi = grid[m + 1];
      double flo = f[m - 1];
      // A grid maximum does not guarantee opposite signs at its neighbours. Values -1, 3, -4
      // around m rise by 1 and then fall by 0.5, yet the outer product is 4, and this is reported
      // as an error.
      if (flo * f[m + 1] > 0.0)
        return fail(format("{} for person {}", "failed to bracket the global WLE mode", p));
      bool done = false;
      theta = lo;
      // Each pass halves the bracket, and its midpoint is accepted once the width drops below tol.
      // A bracket 0.04 wide with tol 1e-6 needs 16 halvings. The pass limit ends the loop when tol
      // is finer than the spacing of doubles near the root and the width stops shrinking.
      for (int it = 0; it < kMaxBisections; ++it) {
        const double mid = lo + (hi - lo) / 2.0;
        if (hi - lo < tol) {
          theta = mid;
          done = true;
          break;
        }
        const double fm = psi(p, mid).f;
        if (fm == 0.0) {
          theta = mid;
          done = true;
          break;
        }
        // A differing sign puts the crossing between lo and mid, so hi moves in. Otherwise lo
        // moves and flo follows it, keeping flo the value at lo for the next comparison.
        if ((fm > 0.0) != (flo > 0.0)) {
          hi = mid;
        } else {
          lo = mid;
          flo = fm;
        }
      }
      if (!done) return fail(format("{} for person {}", "WLE root refinement did not converge", p));
    }
    out.theta[p] = theta;
    // The information is evaluated afresh at the final theta, for boundary persons too, so they
    // also get a standard error. At or below 1e-12 the reciprocal root would be meaningless and
    // NaN is stored.
    const double info = psi(p, theta).i;
    out.se[p] = info > 1e-12 ? 1.0 / std::sqrt(info) : nan;
  }
  return out;
}

// Must run before the grid is sized: a positive bound makes the grid ascend, and a positive tol is
// what lets the bisection reach its stopping width.
Status check_bound_tol(double theta_bound, double tol) {
  if (!std::isfinite(theta_bound) || !(theta_bound > 0.0)) return fail("theta_bound must be finite and positive");
  if (!std::isfinite(tol) || !(tol > 0.0)) return fail("tol must be finite and positive");
  return {};
}

// The K + 1 points theta_bound (2k / K - 1) of K intervals.
std::vector<double> wle_grid(double bound, std::size_t k_int) {
  const double kd = static_cast<double>(k_int);
  std::vector<double> grid(k_int + 1);
  // Each point is computed from its index, not by adding steps, so rounding does not build up and
  // the ends are exactly -bound and bound. For bound 2 and K = 4 the points are -2, -1, 0, 1, 2.
  for (std::size_t k = 0; k <= k_int; ++k) grid[k] = bound * (2.0 * static_cast<double>(k) / kd - 1.0);
  return grid;
}

double max_abs(std::span<const double> v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

}  // namespace

// y and observed are row-major, persons by items, and a response counts as correct when it equals
// 1.0. The parameter checks come before the closures, which rely on them without testing again.
Result<WleScores> score_wle(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                            std::span<const double> d, std::span<const double> y, std::span<const bool> observed,
                            std::size_t n_persons, double theta_bound, double tol) {
  const std::size_t n_items = a.size();
  if (n_items == 0) return fail("need at least one item");
  if (b.size() != n_items || c.size() != n_items || d.size() != n_items)
    return fail("a, b, c, d must have equal length");
  OV_CHECK(check_finite_units("item parameters must be finite", n_items, {{a, "a"}, {b, "b"}, {c, "c"}, {d, "d"}}));
  unsigned tick = 0;
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt_every(tick, interrupt_period(4));
    // The strict c_i < d_i keeps the span positive, so every item's curve has a slope wherever a_i
    // is nonzero.
    if (!(d[i] <= 1.0 && c[i] >= 0.0 && c[i] < 1.0 && c[i] < d[i])) return fail("require 0 <= c_i < d_i <= 1");
  }
  OV_CHECK(check_bound_tol(theta_bound, tol));
  OV_CHECK(validate_dichotomous_responses(y, observed, n_persons, n_items));
  const double amax = max_abs(a);
  if (amax == 0.0) return fail("at least one item must have nonzero discrimination");
  // Four intervals per unit of amax * theta, so the steepest item's logit moves by at most 0.25
  // per step. A bound of 6 with amax 2 asks for 96 intervals and is raised to 512; amax 20 asks
  // for 960 and keeps them.
  OV_TRY(const std::size_t k_int, grid_intervals(2.0 * theta_bound * amax * 4.0));

  // Score term for response y (0 or 1), information and J term of item i at theta. P* and 1 - P* come
  // from the logit, each exact in its own tail, and the ratios P'/P and P'/Q are formed with the tails
  // cancelled: with P = c + s P*, Q = (1 - d) + s (1 - P*) and P' = s a P*(1 - P*),
  //   P'/P = a r1 (1 - P*),  P'/Q = a r0 P*,  P'^2/(PQ) = a^2 r1 r0 P*(1 - P*),
  // where r1 = s P*/P and r0 = s (1 - P*)/Q lie in [0, 1] (both 1 for the 2PL). No probability clamp
  // is needed, and far from theta an item keeps its exact (tiny) information.
  auto item_terms = [&](std::size_t i, double theta, double y_value, double& score, double& info, double& j) {
    const double eta = a[i] * (theta - b[i]);
    // Using |eta| keeps e in [0, 1]. For eta = 2, e is 0.135, near 0.881 and far 0.119; the sign
    // of eta then decides which of the two is P*.
    const double e = std::exp(-std::fabs(eta));
    const double near = 1.0 / (1.0 + e), far = e / (1.0 + e);  // the larger and the smaller of P*, 1 - P*
    const double u = eta >= 0.0 ? near : far, nu = eta >= 0.0 ? far : near;
    const double uu = e / ((1.0 + e) * (1.0 + e));
    const double one_minus_2u = nu - u;
    const double span = d[i] - c[i];
    // The shortcuts give the exact ratio and also avoid 0 / 0 when u or nu has underflowed to zero
    // while c is 0 or d is 1.
    const double r1 = c[i] == 0.0 ? 1.0 : span * u / (c[i] + span * u);
    const double r0 = d[i] == 1.0 ? 1.0 : span * nu / ((1.0 - d[i]) + span * nu);
    score = y_value == 1.0 ? a[i] * r1 * nu : -(a[i] * r0 * u);
    info = a[i] * a[i] * (r1 * r0) * uu;
    // Since P'' = a P' (1 - 2 P*), the term P' P'' / (PQ) is the information times a (1 - 2 P*).
    j = info * a[i] * one_minus_2u;
  };
  auto has_items = [&](std::size_t p) {
    const bool* o = observed.data() + p * n_items;
    return std::any_of(o, o + n_items, [](bool v) { return v; });
  };
  auto psi = [&](std::size_t p, double theta) {
    const double* yp = y.data() + p * n_items;
    const bool* op = observed.data() + p * n_items;
    double score = 0.0, info = 0.0, j = 0.0, si, ii, ji;
    // Blocks of items between interrupt checks keep the item loop itself as plain as it was.
    for (std::size_t i0 = 0; i0 < n_items; i0 += kItemBlock) {
      if (i0 != 0) check_interrupt();
      const std::size_t i1 = std::min(n_items, i0 + kItemBlock);
      for (std::size_t i = i0; i < i1; ++i) {
        if (!op[i]) continue;
        item_terms(i, theta, yp[i], si, ii, ji);
        score += si;
        info += ii;
        j += ji;
      }
    }
    return finish(score, info, j);
  };
  const std::vector<double> grid = wle_grid(theta_bound, k_int);
  const GridTable table = build_grid_table(n_items, 2, grid, n_persons,
                                           [&](std::size_t i, double theta, double* sc, double& info, double& j) {
                                             // Both calls produce the same info and j, which do
                                             // not depend on the response, so the second
                                             // overwrites them harmlessly.
                                             item_terms(i, theta, 0.0, sc[0], info, j);
                                             item_terms(i, theta, 1.0, sc[1], info, j);
                                           });
  // Kept outside the closure so that the buffers are reused from person to person; they are reset
  // at the start of each table sum.
  std::vector<double> s_buf, i_buf, j_buf;
  unsigned grid_tick = 0;
  const unsigned grid_period = interrupt_period(32 * n_items);
  auto grid_values = [&](std::size_t p, const std::vector<double>& g, std::vector<double>& f) {
    if (!table.built()) {
      for (std::size_t k = 0; k < g.size(); ++k) {
        check_interrupt_every(grid_tick, grid_period);
        f[k] = psi(p, g[k]).f;
      }
      return;
    }
    const double* yp = y.data() + p * n_items;
    const bool* op = observed.data() + p * n_items;
    table_grid_values(
        table, n_items, [&](std::size_t i) -> std::size_t { return op[i] ? (yp[i] == 1.0 ? 1 : 0) : 2; }, s_buf,
        i_buf, j_buf, f);
  };
  return wle_search(n_persons, grid, tol, has_items, grid_values, psi);
}

void poly_wle_ratios_into(PolyModel model, double slope, std::span<const double> params, double theta,
                          std::span<double> p, std::span<double> r1, std::span<double> r2, std::span<double> scratch) {
  const std::size_t kc = params.size() + 1;
  const double base = slope * theta;
  const double a2 = slope * slope;
  if (model == PolyModel::Grm) {
    // Fills p, r1 and r2 for every category at one theta; this branch leaves scratch untouched.
    poly::grm_logprobs_into(params, base, p.first(kc));
    for (std::size_t k = 0; k < kc; ++k) p[k] = std::exp(p[k]);
    // Cumulative probabilities C_k = P(Y >= k): C_0 = 1, C_K = 0.
    double ck = 1.0;
    for (std::size_t k = 0; k < kc; ++k) {
      // The condition also stops the last category from reading one past the end of params.
      const double cn = k + 1 < kc ? logistic(base + params[k]) : 0.0;
      // With P_k = C_k - C_{k+1} and C' = a C (1 - C), the difference cancels out of P'/P, leaving
      // a (1 - C_k - C_{k+1}) with no division by a tiny P_k. Two categories with C_1 = 0.5 give
      // -a/2 and a/2. The next line uses P''/P = (P'/P)^2 + (P'/P)'.
      r1[k] = slope * (1.0 - ck - cn);
      r2[k] = r1[k] * r1[k] - a2 * (ck * (1.0 - ck) + cn * (1.0 - cn));
      ck = cn;
    }
    return;
  }
  // The first K values of scratch hold the category scores 0..K-1, the next K the intercepts,
  // whose first entry is fixed at 0 because params starts at category 1.
  std::span<double> scores = scratch.first(kc), intercepts = scratch.subspan(kc, kc);
  intercepts[0] = 0.0;
  for (std::size_t k = 0; k < kc; ++k) {
    scores[k] = static_cast<double>(k);
    if (k > 0) intercepts[k] = params[k - 1];
  }
  poly::gpcm_logprobs_into(scores, intercepts, base, p.first(kc));
  double e = 0.0;
  for (std::size_t k = 0; k < kc; ++k) {
    p[k] = std::exp(p[k]);
    e += p[k] * scores[k];
  }
  double v = 0.0;
  // v is the variance of the category score, and the ratios follow from it: P'/P = a (k - e) and
  // P''/P = (P'/P)^2 - a^2 v. Probabilities 0.25, 0.5, 0.25 with slope 1 give e = 1, v = 0.5, r1 =
  // -1, 0, 1 and r2 = 0.5, -0.5, 0.5.
  for (std::size_t k = 0; k < kc; ++k) v += p[k] * (scores[k] - e) * (scores[k] - e);
  for (std::size_t k = 0; k < kc; ++k) {
    r1[k] = slope * (scores[k] - e);
    r2[k] = r1[k] * r1[k] - a2 * v;
  }
}

// Allocates its results and scratch on each call; the scorer below uses the storage-passing form
// because it evaluates items many times.
PolyWleRatios poly_wle_ratios(PolyModel model, double slope, std::span<const double> params, double theta) {
  const std::size_t kc = params.size() + 1;
  PolyWleRatios out{std::vector<double>(kc), std::vector<double>(kc), std::vector<double>(kc)};
  std::vector<double> scratch(2 * kc);
  poly_wle_ratios_into(model, slope, params, theta, out.p, out.r1, out.r2, scratch);
  return out;
}

Result<WleScores> score_wle_poly(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                 std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                 std::span<const double> slope, std::span<const double> cat_params,
                                 PolyModel model, double theta_bound, double tol) {
  if (n_cat < 2) return fail("n_cat must be >= 2");
  if (n_items == 0) return fail("need at least one item");
  OV_TRY(const std::size_t n_cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (y.size() != n_cells) return fail("y must have length n_persons * n_items");
  if (observed && observed->size() != y.size()) return fail("observed must have length n_persons * n_items");
  const std::size_t np = n_cat - 1;
  OV_TRY(const std::size_t n_params, checked_mul_usize(n_items, np, "n_items * (n_cat - 1) overflows usize"));
  if (cat_params.size() != n_params || slope.size() != n_items)
    return fail("slope/cat_params sizes inconsistent with n_items/n_cat");
  OV_CHECK(check_finite_units("slope and cat_params must be finite", n_items,
                              {{slope, "slope"}, {cat_params, poly::category_parameter_name(model)}}));
  unsigned tick = 0;
  for (std::size_t k = 0; k < n_cells; ++k) {
    check_interrupt_every(tick, interrupt_period(1));
    // Observed codes index r1 and the table rows, so they must be below n_cat. Unobserved cells
    // may hold anything, as they are skipped before y is used.
    if ((!observed || (*observed)[k]) && y[k] >= n_cat) return fail("observed responses must be in 0..n_cat");
  }
  OV_CHECK(check_bound_tol(theta_bound, tol));
  const double amax = max_abs(slope);
  if (amax == 0.0) return fail("at least one item must have nonzero discrimination");
  // The extra factor n_cat - 1 covers the widest distance between category scores. A bound of 4,
  // amax 1.5 and 5 categories ask for 192 intervals, raised to 512.
  OV_TRY(const std::size_t k_int,
         grid_intervals(2.0 * theta_bound * amax * 4.0 * static_cast<double>(n_cat - 1)));

  // One set of buffers serves every evaluation. item_terms leaves the item's score terms in r1,
  // and callers must read them before the next call overwrites them.
  std::vector<double> pr(n_cat), r1(n_cat), r2(n_cat), scratch(2 * n_cat);
  // Per category the score term r1, and the item's information and J terms, at theta.
  auto item_terms = [&](std::size_t i, double theta, double& info, double& j) {
    poly_wle_ratios_into(model, slope[i], cat_params.subspan(i * np, np), theta, pr, r1, r2, scratch);
    info = 0.0;
    j = 0.0;
    for (std::size_t k = 0; k < n_cat; ++k) {
      // Expectations over the categories: the information is the sum of P'^2 / P and J the sum of
      // P' P'' / P.
      info += pr[k] * r1[k] * r1[k];
      j += pr[k] * r1[k] * r2[k];
    }
  };
  auto is_observed = [&](std::size_t cell) { return !observed || (*observed)[cell]; };
  auto has_items = [&](std::size_t p) {
    for (std::size_t i = 0; i < n_items; ++i)
      if (is_observed(p * n_items + i)) return true;
    return false;
  };
  auto psi = [&](std::size_t p, double theta) {
    double score = 0.0, info = 0.0, j = 0.0, ii, ji;
    for (std::size_t i0 = 0; i0 < n_items; i0 += kItemBlock) {
      if (i0 != 0) check_interrupt();
      const std::size_t i1 = std::min(n_items, i0 + kItemBlock);
      for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t cell = p * n_items + i;
        if (!is_observed(cell)) continue;
        item_terms(i, theta, ii, ji);
        score += r1[y[cell]];
        info += ii;
        j += ji;
      }
    }
    return finish(score, info, j);
  };
  const std::vector<double> grid = wle_grid(theta_bound, k_int);
  const GridTable table = build_grid_table(n_items, n_cat, grid, n_persons,
                                           [&](std::size_t i, double theta, double* sc, double& info, double& j) {
                                             item_terms(i, theta, info, j);
                                             std::copy(r1.begin(), r1.end(), sc);
                                           });
  std::vector<double> s_buf, i_buf, j_buf;
  unsigned grid_tick = 0;
  const unsigned grid_period = interrupt_period(16 * n_cat * n_items);
  auto grid_values = [&](std::size_t p, const std::vector<double>& g, std::vector<double>& f) {
    if (!table.built()) {
      for (std::size_t k = 0; k < g.size(); ++k) {
        check_interrupt_every(grid_tick, grid_period);
        f[k] = psi(p, g[k]).f;
      }
      return;
    }
    table_grid_values(
        table, n_items,
        [&](std::size_t i) -> std::size_t {
          const std::size_t cell = p * n_items + i;
          // n_cat equals the table's n_resp, the index that makes the table sum skip an item.
          return is_observed(cell) ? y[cell] : n_cat;
        },
        s_buf, i_buf, j_buf, f);
  };
  return wle_search(n_persons, grid, tol, has_items, grid_values, psi);
}

}  // namespace ortavel_core::scoring
