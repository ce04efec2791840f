/*
 * Rates how unusual each person's ordered-category responses are, in two ways. The model-based way
 * scores the trait first and then standardises the log-likelihood of the responses at that score,
 * where low values are suspicious. The model-free way weights categories by sample log odds and
 * places the weighted score between the extremes possible for the same total, where high values
 * are suspicious. A bootstrap simulates data from the model, runs the second way on each replicate
 * and returns an upper quantile that can serve as its cutoff.
 */
#include "fitstats/poly_person.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "fitstats/passes.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "lib/sort.hpp"
#include "poly/eap.hpp"
#include "poly/items.hpp"
#include "rng.hpp"

namespace ortavel_core::poly {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Category log-probabilities of one item, with its scratch.
struct ItemCurve {
  // Buffers are kept between eval calls, so the loops over responses need not allocate them; their
  // length fixes the category count.
  std::vector<double> icpt, scores;
  explicit ItemCurve(std::size_t k) : icpt(k), scores(k) {
    for (std::size_t c = 0; c < k; ++c) scores[c] = static_cast<double>(c);
  }
  void eval(PolyModel model, std::span<const double> params, double base, std::span<double> out) {
    item_logprobs_into(model, params, base, out, icpt, scores);
  }
};

}  // namespace

Result<PolyPersonFitResult> poly_person_fit(std::span<const std::size_t> y,
                                            std::optional<std::span<const bool>> observed, std::size_t n_persons,
                                            std::size_t n_items, std::size_t k, std::span<const double> slope,
                                            double prior_mean, double prior_sd, double flag_threshold,
                                            std::span<const double> cat_params, PolyModel model,
                                            std::size_t q_theta) {
  if (k < 2) return fail("n_cat must be >= 2");
  OV_CHECK(validate_poly_item_parameters(slope, cat_params, n_items, k, model));
  if (!(prior_sd > 0.0)) return fail("prior_sd must be positive");
  OV_TRY(const PolyEapScores eap, score_poly_eap(y, observed, n_persons, n_items, k, slope, cat_params, model, q_theta));
  PolyPersonFitResult r;
  // Both statistics start as NaN, which stays for persons with fewer than two responses or no
  // variance in the log-likelihood.
  r.lz.assign(n_persons, kNaN);
  r.lz_star.assign(n_persons, kNaN);
  r.theta_eap = eap.theta_eap;
  r.flagged.assign(n_persons, false);
  ItemCurve curve(k);
  std::vector<double> l(k), lp(k), lm(k);
  const unsigned period = interrupt_period(n_items * 4 * k);  // three curves and a sum per response
  unsigned tick = 0;
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, period);
    const double t = eap.theta_eap[p];
    double w = 0.0, v = 0.0, cs = 0.0, info = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < n_items; ++i) {
      const std::size_t cell = p * n_items + i;
      if (observed && !(*observed)[cell]) continue;
      const auto params = cat_params.subspan(i * (k - 1), k - 1);
      curve.eval(model, params, slope[i] * t, l);
      // The two shifted curves give the derivative of each log-probability in theta by central
      // difference; the 2e-4 below is the distance between them.
      curve.eval(model, params, slope[i] * (t + 1e-4), lp);
      curve.eval(model, params, slope[i] * (t - 1e-4), lm);
      double e = 0.0, s = 0.0, c = 0.0, f = 0.0;
      for (std::size_t c2 = 0; c2 < k; ++c2) {
        const double pk = std::exp(l[c2]);
        const double dk = (lp[c2] - lm[c2]) / 2e-4;
        // Under the model, e and s are the first two moments of the log-probability, c its
        // covariance with the derivative, and f the item information. Probabilities 0.8 and 0.2
        // give e = -0.500, s = 0.558 and so a variance of about 0.31.
        e += pk * l[c2];
        s += pk * l[c2] * l[c2];
        c += pk * l[c2] * dk;
        f += pk * dk * dk;
      }
      w += l[y[cell]] - e;
      v += s - e * e;
      cs += c;
      info += f;
      ++n;
    }
    // The variance is 0 when each item's categories are equally likely, since every response then
    // has the same log-probability; the negated test rejects NaN too.
    if (!(n >= 2 && v > 0.0)) continue;
    r.lz[p] = w / std::sqrt(v);
    // The trait was estimated from the same responses, which shrinks the spread of w. Regressing w
    // on the derivative of the log-likelihood takes out that part; without usable information no
    // correction is made.
    const double cf = info > 1e-12 ? cs / info : 0.0;
    const double vs = info > 1e-12 ? v - cs * cs / info : v;
    if (vs > 1e-12) {
      // Derivative of the log normal prior at t: a score of 1 under mean 0 and sd 1 gives -1.
      const double r0 = -(t - prior_mean) / (prior_sd * prior_sd);
      r.lz_star[p] = (w + cf * r0) / std::sqrt(vs);
      r.flagged[p] = r.lz_star[p] < flag_threshold;
    }
  }
  return r;
}

namespace {

// Largest and smallest weighted score per total over a set of items.
void bound_tables(std::span<const std::size_t> items, const std::vector<double>& weights, std::size_t k,
                  std::vector<double>& mx, std::vector<double>& mn) {
  const std::size_t m = k - 1;
  const std::size_t top = m * items.size();
  // Totals not reached yet hold minus or plus infinity, so any attainable score replaces them.
  mx.assign(top + 1, -std::numeric_limits<double>::infinity());
  mn.assign(top + 1, std::numeric_limits<double>::infinity());
  mx[0] = 0.0;
  mn[0] = 0.0;
  std::vector<double> ox, on;
  std::size_t reached = 0;
  unsigned tick = 0;
  for (std::size_t i : items) {
    // Adding an item costs the scores reached so far times the categories.
    check_interrupt_every(tick, interrupt_period((reached + 1) * k + top));
    // The update reads from copies taken before this item; reading the tables being written would
    // let one item count twice in a total.
    ox = mx;
    on = mn;
    for (std::size_t r = 0; r <= reached; ++r)
      for (std::size_t c = 0; c < k; ++c) {
        const double wv = weights[i * k + c];
        // Two items with K = 2 and weights 0.5 and -0.3 end with largest scores 0, 0.5, 0.2 and
        // smallest scores 0, -0.3, 0.2 for totals 0, 1, 2.
        mx[r + c] = std::max(mx[r + c], ox[r] + wv);
        mn[r + c] = std::min(mn[r + c], on[r] + wv);
      }
    reached += m;
  }
}

// The score-bound tables cost items^2 x categories^2; no graded item has more categories than this.
constexpr std::size_t kMaxU3Categories = 256;

}  // namespace

Status check_u3_categories(std::size_t k) {
  if (k < 2) return fail("n_cat must be >= 2");
  return check_cap(k, kMaxU3Categories, "n_cat");
}

Result<U3PolyResult> u3_poly_person_fit(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                        std::size_t n_persons, std::size_t n_items, std::size_t k, bool has_cutoff,
                                        double cutoff) {
  OV_CHECK(check_u3_categories(k));
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_persons, n_items, &cells)) return fail("n_persons * n_items overflows usize");
  if (y.size() != cells) return fail("y must have length n_persons * n_items");
  if (observed && observed->size() != y.size()) return fail("observed must have length n_persons * n_items");
  OV_CHECK(fitstats::validate_observed_categories(y, observed, k));
  if (has_cutoff && !std::isfinite(cutoff)) return fail("cutoff must be finite");
  auto seen = [&](std::size_t p, std::size_t i) { return !observed || (*observed)[p * n_items + i]; };
  std::vector<double> weights(n_items * k, 0.0);
  unsigned tick = 0;
  for (std::size_t i = 0; i < n_items; ++i) {
    double ni = 0.0;
    std::vector<double> ge(k, 0.0);
    for (std::size_t p = 0; p < n_persons; ++p) {
      check_interrupt_every(tick, fitstats::kPassBlock / 4);
      if (!seen(p, i)) continue;
      ni += 1.0;
      // A response of 2 counts towards both "at least 1" and "at least 2".
      for (std::size_t c = 1; c <= y[p * n_items + i] && c < k; ++c) ge[c] += 1.0;
    }
    double run = 0.0;
    for (std::size_t c = 1; c < k; ++c) {
      double lam = 0.0;
      if (ni > 0.0) {
        const double pi = ge[c] / ni;
        // A step that everyone or no one passed has infinite log odds and adds 0 instead.
        if (pi > 0.0 && pi < 1.0) lam = std::log(pi / (1.0 - pi));
      }
      // A category's weight is the sum of the log odds of the steps up to it: step proportions 0.8
      // and 0.5 give weights 0, 1.386, 1.386.
      run += lam;
      weights[i * k + c] = run;
    }
  }
  std::vector<std::size_t> all(n_items), own;
  for (std::size_t i = 0; i < n_items; ++i) all[i] = i;
  std::vector<double> gmx, gmn, pmx, pmn;
  bound_tables(all, weights, k, gmx, gmn);
  U3PolyResult r;
  r.u3poly.assign(n_persons, kNaN);
  r.total_score.assign(n_persons, 0);
  r.flagged.assign(n_persons, false);
  const unsigned person_period = interrupt_period(3 * n_items);
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, person_period);
    own.clear();
    for (std::size_t i = 0; i < n_items; ++i)
      if (seen(p, i)) own.push_back(i);
    const bool full = own.size() == n_items;
    const std::vector<double>* mx = &gmx;
    const std::vector<double>* mn = &gmn;
    if (!full) {
      // The bounds must cover exactly the items this person answered, so an incomplete row needs
      // its own tables; complete rows share the ones built above.
      bound_tables(own, weights, k, pmx, pmn);
      mx = &pmx;
      mn = &pmn;
    }
    const std::size_t j = own.size();
    std::size_t x = 0;
    double w = 0.0;
    for (std::size_t i : own) {
      x += y[p * n_items + i];
      w += weights[i * k + y[p * n_items + i]];
    }
    r.total_score[p] = x;
    // Without any response the total stays 0 and the index NaN.
    if (j == 0) continue;
    // The lowest and highest totals allow a single pattern, so both bounds coincide; a divisor of
    // 1 avoids 0 / 0 and gives an index of 0.
    const double d = (x == 0 || x == (k - 1) * j) ? 1.0 : (*mx)[x] - (*mn)[x];
    const double u = d > 1e-9 ? ((*mx)[x] - w) / d : kNaN;
    r.u3poly[p] = u;
    r.flagged[p] = has_cutoff && std::isfinite(u) && u >= cutoff;
  }
  return r;
}

Result<double> u3_poly_bootstrap_cutoff(std::size_t n_persons, std::size_t n_items, std::size_t k,
                                        std::span<const double> slope, std::span<const double> cat_params,
                                        PolyModel model, double alpha, std::size_t n_rep, std::uint64_t seed) {
  if (k < 2) return fail("n_cat must be >= 2");
  OV_CHECK(validate_poly_item_parameters(slope, cat_params, n_items, k, model));
  if (n_persons < 1 || n_items < 1) return fail("need at least one person and item");
  if (!(alpha > 0.0 && alpha < 1.0)) return fail("alpha must be in (0, 1)");
  if (n_rep < 1) return fail("n_rep must be >= 1");
  OV_CHECK(check_cap(k, kMaxU3Categories, "n_cat"));
  OV_CHECK(check_cap(saturating_mul(saturating_mul(n_rep, n_persons), n_items), 100000000,
                     "n_rep * n_persons * n_items"));
  OV_TRY(const std::size_t pool_cap, checked_mul_usize(n_rep, n_persons, "n_rep * n_persons exceeds the bootstrap buffer size"));
  OV_TRY(const std::size_t cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items exceeds the response buffer size"));
  // Seed 0 is raised to 1, so these two seeds give the same result.
  Lcg64 rng(std::max<std::uint64_t>(seed, 1));
  std::vector<std::size_t> ysim = filled_checked<std::size_t>(cells, 0);
  std::vector<double> pool;
  // The first reservation is limited to 2^20 values; the pool grows beyond that when needed.
  pool.reserve(std::min<std::size_t>(pool_cap, 1 << 20));
  ItemCurve curve(k);
  std::vector<double> l(k);
  // A replicate can be long: check per simulee, weighed by its responses.
  const unsigned period = interrupt_period(n_items * k);
  unsigned tick = 0;
  for (std::size_t rep = 0; rep < n_rep; ++rep) {
    for (std::size_t p = 0; p < n_persons; ++p) {
      check_interrupt_every(tick, period);
      const double theta = rng.normal();
      for (std::size_t i = 0; i < n_items; ++i) {
        curve.eval(model, cat_params.subspan(i * (k - 1), k - 1), slope[i] * theta, l);
        const double u = rng.uniform();
        // The category is drawn by walking the cumulative probabilities: with 0.2, 0.5, 0.3 a draw
        // of 0.6 gives category 1. The top category is preset in case rounding leaves the full sum
        // just below u.
        std::size_t cat = k - 1;
        double cum = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
          cum += std::exp(l[c]);
          if (u <= cum) {
            cat = c;
            break;
          }
        }
        ysim[p * n_items + i] = cat;
      }
    }
    // The weights are estimated afresh from each simulated data set, as they are for real data.
    OV_TRY(const U3PolyResult r, u3_poly_person_fit(ysim, std::nullopt, n_persons, n_items, k, false, 0.0));
    for (double v : r.u3poly)
      if (std::isfinite(v)) pool.push_back(v);
  }
  if (pool.empty()) return fail("bootstrap produced no finite U3 values");
  stable_sort_checked(pool, std::less<double>());
  // Quantile 1 - alpha with linear interpolation: 5 values and alpha = 0.1 give h = 3.6, a point
  // 60 percent of the way from pool[3] to pool[4].
  const double h = static_cast<double>(pool.size() - 1) * (1.0 - alpha);
  const auto lo = static_cast<std::size_t>(std::floor(h)), hi = static_cast<std::size_t>(std::ceil(h));
  if (lo == hi) return pool[lo];
  return pool[lo] + (h - static_cast<double>(lo)) * (pool[hi] - pool[lo]);
}

}  // namespace ortavel_core::poly
