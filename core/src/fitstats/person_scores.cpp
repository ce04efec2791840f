/*
 * Measures fit at given point scores theta and xi instead of averaging over a grid.
 * bank_item_logit is the one place where the linear predictor is formed, and every statistic here
 * starts from it. Two functions gather residuals per item, by score bins or over persons;
 * person_fit gathers them per person and dimension. The resampling function runs person_fit once
 * on the data and then again on simulated rows, so both sides of its comparison use the same
 * formula. Arrays are person-major: response p * n_items + i, trait score p * n_dims + d.
 * Statistics that cannot be formed are NaN.
 */
#include "fitstats/person_scores.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>

#include "distributions.hpp"
#include "fitstats/passes.hpp"
#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "lib/sort.hpp"
#include "rng.hpp"

namespace ortavel_core::fitstats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// alpha holds the log of the slope, so a free slope is always positive and alpha = 0 means 1.
// Models with fixed slopes never read alpha here.
double item_slope(const scoring::BankView& bank, std::size_t i) {
  return free_slopes(bank.model) ? std::exp(bank.alpha[i]) : 1.0;
}

// Returns plus infinity when nothing is finite; callers rely on that to tell "no statistic" from a
// low one.
double smallest_finite(std::span<const double> v) {
  double m = std::numeric_limits<double>::infinity();
  for (double x : v)
    if (std::isfinite(x) && x < m) m = x;
  return m;
}

}  // namespace

// Slope times theta plus b plus a latent term that depends on the model: an inner product for
// BIFAC2PLM, a negative scaled distance for the others, nothing for MIRT. For a distance model
// with slope 1, theta = 0.5, b = 1, tau = 0 and distance 2 the logit is 0.5 + 1 - 2 = -0.5.
double bank_item_logit(const scoring::BankView& bank, std::size_t i, double theta, std::span<const double> xi) {
  const std::size_t ld = bank.latent_dim;
  double l = 0.0;
  if (bank.model == ModelType::BIFAC2PLM) {
    for (std::size_t c = 0; c < ld; ++c) l += bank.zeta[i * ld + c] * xi[c];
  } else if (bank.model != ModelType::MIRT) {
    double sq = 0.0;
    for (std::size_t c = 0; c < ld; ++c) {
      const double d = xi[c] - bank.zeta[i * ld + c];
      sq += d * d;
    }
    // eps_distance sits inside the root, so a person exactly at the item's position still has
    // distance sqrt(eps_distance). exp(tau) keeps the weight positive, so distance can only lower
    // the logit.
    l = -std::exp(bank.tau) * std::sqrt(bank.eps_distance + sq);
  }
  return item_slope(bank, i) * theta + bank.b[i] + l;
}

// Splits each item's observed persons into score bins, compares the share correct with the mean
// model probability in each bin, and reports the largest absolute z with a p-value corrected for
// the number of bins.
Result<ResidualItemFitResult> residual_item_fit(const scoring::BankView& bank, std::span<const double> y,
                                                std::span<const bool> observed, std::size_t n_persons,
                                                std::span<const double> theta, std::span<const double> xi,
                                                std::size_t n_bins) {
  OV_TRY(const std::size_t ni, scoring::validate_bank(bank));
  if (n_persons == 0 || ni == 0) return fail("n_persons and n_items must be positive");
  if (n_bins < 2) return fail("n_bins must be >= 2");
  // Five persons per bin is required twice: of the whole sample here, and of each item's observed
  // persons below, where falling short yields NaN and not an error.
  std::size_t min_n = 0;
  if (__builtin_mul_overflow(n_bins, std::size_t{5}, &min_n)) return fail("n_bins * minimum bin size overflows usize");
  if (n_persons < min_n) return fail("n_bins requires at least five persons per bin");
  OV_CHECK(scoring::validate_dichotomous_responses(y, observed, n_persons, ni));
  std::size_t nt = 0, nx = 0;
  if (__builtin_mul_overflow(n_persons, bank.n_dims, &nt)) return fail("n_persons * n_dims overflows usize");
  if (__builtin_mul_overflow(n_persons, bank.latent_dim, &nx)) return fail("n_persons * latent_dim overflows usize");
  if (theta.size() != nt || xi.size() != nx) return fail("theta/xi shapes must match n_persons");
  // Finite scores also give the sort below a valid ordering, which a NaN would break.
  if (!all_finite(theta) || !all_finite(xi)) return fail("theta and xi scores must be finite");

  ResidualItemFitResult r;
  r.max_abs_z.assign(ni, kNaN);
  r.p_value.assign(ni, kNaN);
  r.n_bins = n_bins;
  const std::size_t nd = bank.n_dims, ld = bank.latent_dim;
  // The persons of an item in ascending score order, ties by index: the observed persons taken from
  // the stable score order of all persons on the item's dimension (sorted once per dimension).
  std::vector<std::size_t> order, persons;
  const unsigned person_period = interrupt_period(ld + 4);
  unsigned tick = 0;
  for (std::size_t d = 0; d < nd; ++d) {
    order.clear();
    for (std::size_t i = 0; i < ni; ++i) {
      check_interrupt_every(tick, kPassBlock);
      if (bank.factor_id[i] != d) continue;
      // The sort waits for the first item on the dimension, so a dimension without items costs
      // none. Clearing order at the top of the loop is what forces a new sort for the next
      // dimension.
      if (order.empty()) {
        order.resize(n_persons);
        std::iota(order.begin(), order.end(), std::size_t{0});
        stable_sort_checked(order, [&](std::size_t a, std::size_t b) { return theta[a * nd + d] < theta[b * nd + d]; });
      }
      persons.clear();
      for (std::size_t p : order) {
        check_interrupt_every(tick, kPassBlock);
        if (observed[p * ni + i]) persons.push_back(p);
      }
      const std::size_t n = persons.size();
      if (n < min_n) continue;
      const std::size_t width = n / n_bins;
      double mx = 0.0;
      for (std::size_t bin = 0; bin < n_bins; ++bin) {
        // The last bin takes the remainder. With 53 persons and 10 bins the width is 5, and the
        // last bin runs from 45 to 53 with 8 persons.
        const std::size_t lo = bin * width, hi = bin + 1 == n_bins ? n : (bin + 1) * width;
        double ys = 0.0, ps = 0.0;
        for (std::size_t k = lo; k < hi; ++k) {
          check_interrupt_every(tick, person_period);
          const std::size_t p = persons[k];
          const double eta = bank_item_logit(bank, i, theta[p * nd + d], xi.subspan(p * ld, ld));
          // Finite scores are not enough: exp(alpha) or exp(tau) can still overflow, and one such
          // predictor fails the whole call.
          if (!std::isfinite(eta)) return fail("item linear predictors must be finite");
          ys += y[p * ni + i];
          ps += 1.0 / (1.0 + std::exp(-eta));
        }
        const double nb = static_cast<double>(hi - lo);
        const double ybar = ys / nb;
        // The clamp keeps the variance under the root positive when the model puts a whole bin at
        // 0 or 1.
        const double pbar = std::clamp(ps / nb, 1e-9, 0.999999999);
        // With 25 persons, ybar = 0.6 and pbar = 0.5 the standard error is 0.1 and z is 1.
        const double z = std::fabs(ybar - pbar) / std::sqrt(pbar * (1.0 - pbar) / nb);
        if (z > mx) mx = z;
      }
      r.max_abs_z[i] = mx;
      // erfc(z / sqrt 2) is the two-sided normal p-value; multiplying by the number of bins pays
      // for picking the largest. A maximum of 2.5 over 10 bins gives about 0.0124 * 10 = 0.124,
      // and the cap holds the product at 1.
      r.p_value[i] = std::min(static_cast<double>(n_bins) * erfc(mx / 1.4142135623730951), 1.0);
    }
  }
  return r;
}

// One pass over persons accumulates four sums per item, from which both mean squares follow.
// Values near 1 mean residuals as large as the model expects.
Result<InfitOutfitResult> infit_outfit(const scoring::BankView& bank, std::span<const double> y,
                                       std::span<const bool> observed, std::size_t n_persons,
                                       std::span<const double> theta, std::span<const double> xi) {
  OV_TRY(const std::size_t ni, scoring::validate_bank(bank));
  OV_CHECK(scoring::validate_dichotomous_responses(y, observed, n_persons, ni));
  std::size_t nt = 0, nx = 0;
  if (__builtin_mul_overflow(n_persons, bank.n_dims, &nt) || __builtin_mul_overflow(n_persons, bank.latent_dim, &nx) ||
      theta.size() != nt || xi.size() != nx)
    return fail("theta/xi must have lengths n_persons * n_dims / n_persons * latent_dim");
  std::vector<double> ssr(ni, 0.0), sz(ni, 0.0), sv(ni, 0.0), cnt(ni, 0.0);
  const std::size_t nd = bank.n_dims, ld = bank.latent_dim;
  const unsigned period = interrupt_period(ni * (ld + 4));
  unsigned tick = 0;
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, period);
    for (std::size_t i = 0; i < ni; ++i) {
      if (!observed[p * ni + i]) continue;
      const double eta = bank_item_logit(bank, i, theta[p * nd + bank.factor_id[i]], xi.subspan(p * ld, ld));
      double pr = 1.0 / (1.0 + std::exp(-eta));
      // The bounds keep v above zero for the division below. Outfit reacts strongly to surprises:
      // a right answer at pr = 0.1 adds 0.81 / 0.09 = 9 to sz, but only 0.81 to ssr.
      if (pr < 1e-12) pr = 1e-12;
      if (pr > 0.999999999999) pr = 0.999999999999;
      const double res = y[p * ni + i] - pr, v = pr * (1.0 - pr);
      ssr[i] += res * res;
      sz[i] += res * res / v;
      sv[i] += v;
      cnt[i] += 1.0;
    }
  }
  InfitOutfitResult r;
  for (std::size_t i = 0; i < ni; ++i) {
    // Infit divides the summed squares by the summed variances, so informative responses weigh
    // more; outfit averages the standardized squares with equal weight. An item nobody answered
    // gets NaN for both.
    r.infit.push_back(sv[i] > 0.0 ? ssr[i] / sv[i] : kNaN);
    r.outfit.push_back(cnt[i] > 0.0 ? sz[i] / cnt[i] : kNaN);
  }
  return r;
}

// Computes a standardized log-likelihood statistic per person and dimension, plus a version
// corrected for theta being an estimate. Low values mark response patterns unlikely under the
// model. An empty prior_mean stands for a mean of 0 throughout.
Result<PersonFitResult> person_fit(const scoring::BankView& bank, std::span<const double> y,
                                   std::span<const bool> observed, std::size_t n_persons,
                                   std::span<const double> theta, std::span<const double> xi,
                                   double flag_threshold, std::span<const double> prior_mean) {
  OV_TRY(const std::size_t ni, scoring::validate_bank(bank));
  OV_CHECK(scoring::validate_dichotomous_responses(y, observed, n_persons, ni));
  const std::size_t nd = bank.n_dims, ld = bank.latent_dim;
  std::size_t nt = 0, nx = 0;
  if (__builtin_mul_overflow(n_persons, nd, &nt) || __builtin_mul_overflow(n_persons, ld, &nx) ||
      theta.size() != nt || xi.size() != nx)
    return fail("theta/xi shapes must match n_persons");
  if (!prior_mean.empty() && prior_mean.size() != theta.size())
    return fail("prior_mean must be empty or n_persons x n_dims");
  if (!all_finite(theta) || !all_finite(xi)) return fail("theta and xi must be finite");
  if (!all_finite(prior_mean)) return fail("prior_mean must be finite");
  if (!std::isfinite(flag_threshold)) return fail("flag_threshold must be finite");

  PersonFitResult r;
  assign_checked(r.lz, nt, kNaN);
  assign_checked(r.lz_star, nt, kNaN);
  r.flagged.assign(n_persons, false);
  // Each item's terms are kept because the corrected variance needs c, which is known only after
  // all items of the dimension are summed.
  std::vector<double> wv, av, vv;
  // A person reads every item once per dimension and evaluates its own items.
  const unsigned period = interrupt_period(ni * (nd + ld + 4));
  unsigned tick = 0;
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, period);
    const auto xrow = xi.subspan(p * ld, ld);
    for (std::size_t d = 0; d < nd; ++d) {
      const double th = theta[p * nd + d];
      double num = 0.0, sww = 0.0, saa = 0.0, saw = 0.0;
      wv.clear();
      av.clear();
      vv.clear();
      for (std::size_t j = 0; j < ni; ++j) {
        if (bank.factor_id[j] != d || !observed[p * ni + j]) continue;
        const double a = item_slope(bank, j);
        // From the logit itself, with no probability clamp: the weight ln P - ln(1 - P) is the logit,
        // P (1 - P) = e / (1 + e)^2 with e = exp(-|eta|), and y - P is 1 - P = expit(-eta) or -P.
        const double w = bank_item_logit(bank, j, th, xrow);
        // For logit 2, e is about 0.135, near 0.881 and far 0.119: a right answer adds 2 * 0.119
        // to num, a wrong one takes off 2 * 0.881.
        const double e = std::exp(-std::fabs(w));
        const double v = e / ((1.0 + e) * (1.0 + e));
        const double near = 1.0 / (1.0 + e), far = e / (1.0 + e);  // the larger and the smaller of P, 1 - P
        const double resid = y[p * ni + j] == 1.0 ? (w >= 0.0 ? far : near) : -(w >= 0.0 ? near : far);
        // An infinite logit adds its limits: nothing from the expected response or to the variances.
        num += resid == 0.0 ? 0.0 : w * resid;
        // v underflows to zero at extreme logits; skipping it avoids infinity times zero, which
        // would turn the sums into NaN.
        if (v != 0.0) {
          sww += w * w * v;
          saa += a * a * v;
          saw += a * v * w;
        }
        wv.push_back(w);
        av.push_back(a);
        vv.push_back(v);
      }
      const std::size_t n = wv.size();
      // With one item, c would equal w / a and the corrected weight w - c * a would vanish, so at
      // least two are required.
      if (n < 2) continue;
      if (sww > 0.0) r.lz[p * nd + d] = num / std::sqrt(sww);
      // c is the variance-weighted regression of the logits on the slopes; subtracting c * a
      // removes the part of the statistic that estimating theta absorbs.
      const double c = saa > 0.0 ? saw / saa : 0.0;
      double t2 = 0.0;
      for (std::size_t k = 0; k < n; ++k)
        if (vv[k] != 0.0) t2 += vv[k] * (wv[k] - c * av[k]) * (wv[k] - c * av[k]);
      const double nn = static_cast<double>(n);
      t2 /= nn;
      const double mu = prior_mean.empty() ? 0.0 : prior_mean[p * nd + d];
      // Where theta solves sum of a * (y - P) = theta - mu, the numerator equals the sum of (w - c
      // * a) * (y - P), whose model variance is n * t2, the square of the denominator.
      if (t2 > 0.0) r.lz_star[p * nd + d] = (num - c * (th - mu)) / (std::sqrt(nn) * std::sqrt(t2));
    }
    // A person is flagged on the worst dimension. With no finite value the minimum is plus
    // infinity, so the person stays unflagged.
    r.flagged[p] = smallest_finite(std::span<const double>(r.lz_star).subspan(p * nd, nd)) < flag_threshold;
  }
  return r;
}

// Gives each person a Monte Carlo p-value for the smallest corrected statistic over the
// dimensions. Replicates are drawn at the given theta and xi, which are held fixed and not
// estimated again from the simulated responses.
Result<std::vector<double>> person_fit_resampling(const scoring::BankView& bank, std::span<const double> y,
                                                  std::span<const bool> observed, std::size_t n_persons,
                                                  std::span<const double> theta, std::span<const double> xi,
                                                  std::span<const double> prior_mean, std::size_t n_rep,
                                                  std::uint64_t seed) {
  constexpr std::size_t kMaxRep = 10000;
  constexpr std::size_t kMaxCells = 200000000;
  if (n_persons == 0) return fail("person-fit resampling requires at least one person");
  if (n_rep < 1 || n_rep > kMaxRep) return fail(format("n_replicates must be in 1..={}", kMaxRep));
  const std::size_t ni = bank.n_items();
  std::size_t cells = 0, work = 0;
  if (__builtin_mul_overflow(n_persons, ni, &cells) || __builtin_mul_overflow(cells, n_rep, &work))
    return fail("person-fit resampling work size overflows usize");
  // The limit is inclusive: 1000 persons, 50 items and 4000 replicates make exactly 200000000
  // cells and pass.
  if (work > kMaxCells) return fail(format("person-fit resampling exceeds the {}-cell work limit", kMaxCells));
  // This call also checks the array lengths that the subspans below depend on. The threshold
  // affects only the flags, which are not read here.
  OV_TRY(const PersonFitResult obs, person_fit(bank, y, observed, n_persons, theta, xi, -1.645, prior_mean));
  const std::size_t nd = bank.n_dims, ld = bank.latent_dim;
  std::vector<double> out = filled_checked(n_persons, kNaN);
  Lcg64 rng(seed);
  std::vector<double> row(ni);
  // A plain bool array, because std::vector<bool> packs its bits and cannot back a span of bool.
  std::unique_ptr<bool[]> mask(new bool[ni + 1]);
  for (std::size_t p = 0; p < n_persons; ++p) {
    const double m_obs = smallest_finite(std::span<const double>(obs.lz_star).subspan(p * nd, nd));
    // Skipped persons keep NaN and consume no random draws, so for a given seed a person's
    // replicates depend on the persons handled before.
    if (!std::isfinite(m_obs)) continue;
    const auto th = theta.subspan(p * nd, nd);
    const auto xr = xi.subspan(p * ld, ld);
    const auto pm = prior_mean.empty() ? std::span<const double>() : prior_mean.subspan(p * nd, nd);
    for (std::size_t j = 0; j < ni; ++j) mask[j] = observed[p * ni + j];
    std::size_t n_valid = 0, n_extreme = 0;
    for (std::size_t rep = 0; rep < n_rep; ++rep) {
      check_interrupt();
      for (std::size_t j = 0; j < ni; ++j) {
        row[j] = 0.0;
        // Unobserved items stay masked in each replicate, so simulated and observed statistics
        // rest on the same items.
        if (!mask[j]) continue;
        const double pr = 1.0 / (1.0 + std::exp(-bank_item_logit(bank, j, th[bank.factor_id[j]], xr)));
        row[j] = rng.uniform() < pr ? 1.0 : 0.0;
      }
      const auto rr = person_fit(bank, row, std::span<const bool>(mask.get(), ni), 1, th, xr, -1.645, pm);
      // A replicate that fails or has no finite statistic is left out of both counts instead of
      // counting as not extreme.
      if (!rr) continue;
      const double m_rep = smallest_finite(rr->lz_star);
      if (std::isfinite(m_rep)) {
        ++n_valid;
        // Ties count as extreme, which can only raise the p-value.
        if (m_rep <= m_obs) ++n_extreme;
      }
    }
    // The observed row counts as one more draw, so the p-value is never 0: 4 extreme among 99
    // valid replicates give 5 / 100 = 0.05.
    if (n_valid > 0) out[p] = (static_cast<double>(n_extreme) + 1.0) / (static_cast<double>(n_valid) + 1.0);
  }
  return out;
}

}  // namespace ortavel_core::fitstats
