/*
 * Scores each predictor column against the actual outcomes with three measures: mean log loss,
 * root mean squared error and mean absolute error, all times 100. Rows where either value is NaN
 * are left out per column, so columns may rest on different rows. With `scale`, each measure is
 * divided by that of a constant 0.5 forecast, so 100 means no better than that forecast.
 */
#include "rating/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::scaling {

Result<std::vector<double>> metrics_rating(std::span<const double> act, std::span<const double> pred, std::size_t nr,
                                           std::size_t np, double cap_lo, double cap_hi, bool scale) {
  if (nr == 0 || nr > 10000000) return fail(format("metrics_rating: nr = {} must be in 1..=10000000", nr));
  if (np == 0 || np > 10000) return fail(format("metrics_rating: np = {} must be in 1..=10000", np));
  if (act.size() != nr) return fail(format("metrics_rating: act has length {} but nr = {}", act.size(), nr));
  if (pred.size() != nr * np) {
    return fail(format("metrics_rating: pred has length {} but nr * np = {}", pred.size(), nr * np));
  }
  // Bounds strictly inside 0 and 1 keep both logarithms finite. The negated form also rejects NaN
  // bounds, for which the comparisons are false.
  if (!(0.0 < cap_lo && cap_lo <= cap_hi && cap_hi < 1.0)) {
    return fail(format("metrics_rating: cap ({}, {}) must satisfy 0 < lo <= hi < 1", cap_lo, cap_hi));
  }
  unsigned tick = 0;
  for (std::size_t i = 0; i < nr; ++i) {
    check_interrupt_every(tick);
    if (std::isinf(act[i])) return fail(format("metrics_rating: act[{}] is infinite (NaN marks missing)", i));
  }
  for (std::size_t i = 0; i < pred.size(); ++i) {
    check_interrupt_every(tick);
    if (std::isinf(pred[i])) return fail(format("metrics_rating: pred[{}] is infinite (NaN marks missing)", i));
  }
  // Baseline: the constant forecast 0.5 over every observed outcome.
  double base_mse = 1.0, base_mae = 1.0;
  if (scale) {
    std::size_t k = 0;
    double s2 = 0.0, s1 = 0.0;
    for (double a : act) {
      if (std::isnan(a)) continue;
      ++k;
      s2 += (0.5 - a) * (0.5 - a);
      s1 += std::abs(0.5 - a);
    }
    if (k == 0) return fail("metrics_rating: scale requires at least one non-NaN act value");
    // Both values are used as divisors below.
    if (s2 == 0.0 || s1 == 0.0) return fail("metrics_rating: scale baseline is zero (all non-NaN act values are 0.5)");
    base_mse = std::sqrt(s2 / static_cast<double>(k));
    base_mae = s1 / static_cast<double>(k);
  }
  std::vector<double> out(3 * np);
  for (std::size_t j = 0; j < np; ++j) {
    double dev = 0.0, sq = 0.0, ab = 0.0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < nr; ++i) {
      check_interrupt_every(tick);
      const double a = act[i], p = pred[i * np + j];
      if (std::isnan(a) || std::isnan(p)) continue;
      // Only the log loss sees the capped value; the two error measures use p as given.
      const double c = std::min(std::max(p, cap_lo), cap_hi);
      dev += a * std::log(c) + (1.0 - a) * std::log(1.0 - c);
      sq += (p - a) * (p - a);
      ab += std::abs(p - a);
      ++used;
    }
    if (used == 0) {
      // One column without usable rows fails the whole call, which also prevents a division by
      // zero.
      return fail(format("metrics_rating: predictor column {} has no rows where both act and pred are non-NaN", j));
    }
    const double len = static_cast<double>(used);
    double bdev = -dev / len, mse = std::sqrt(sq / len), mae = ab / len;
    if (scale) {
      // A forecast of 0.5 has a log loss of ln 2 whatever the outcome, so this baseline needs no
      // pass over the data.
      bdev /= std::numbers::ln2;
      mse /= base_mse;
      mae /= base_mae;
    }
    // Each column fills three neighbouring slots. Outcomes 1, 0 with forecasts 0.8, 0.4 inside the
    // caps give about 36.7, 31.6 and 30, or with `scale` about 52.9, 63.2 and 60.
    out[3 * j] = 100.0 * bdev;
    out[3 * j + 1] = 100.0 * mse;
    out[3 * j + 2] = 100.0 * mae;
  }
  return out;
}

}  // namespace ortavel_core::scaling
