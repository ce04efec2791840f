/*
 * Finds where the cumulative percentage of scores meets the diagonal of a box of acceptable cuts
 * and fail rates. After validation the scores are binned into a curve over 0 to 100, each unit
 * segment is tested against the diagonal in ascending order, and the first crossing is returned.
 * Without a crossing the result is marked failed and takes a cut from one edge of the box.
 */
#include "classification/hofstee.hpp"

#include <algorithm>
#include <cmath>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::standard_setting {

Result<HofsteeResult> hofstee(std::span<const double> scores, double min_cut, double max_cut, double min_fail,
                              double max_fail) {
  if (scores.empty()) return fail("scores must be non-empty");
  unsigned tick = 0;
  for (double s : scores) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isfinite(s)) return fail("scores must be finite");
    if (s < 0.0 || s > 100.0) return fail("scores must lie in [0, 100]");
  }
  const std::pair<const char*, double> bounds[] = {
      {"min_cut", min_cut}, {"max_cut", max_cut}, {"min_fail", min_fail}, {"max_fail", max_fail}};
  for (const auto& [name, v] : bounds)
    if (!std::isfinite(v) || v < 0.0 || v > 100.0) return fail(format("{} must be finite and in [0, 100]", name));
  if (min_cut > max_cut) return fail("min_cut must not exceed max_cut");
  if (min_fail > max_fail) return fail("min_fail must not exceed max_fail");
  if (min_cut == max_cut && min_fail == max_fail)
    return fail("zero-length Hofstee diagonal (min_cut == max_cut and min_fail == max_fail) is unsupported");
  const double n = static_cast<double>(scores.size());
  std::vector<double> bins(101, 0.0);
  for (double s : scores) {
    check_interrupt_every(tick, 1u << 16);
    // Rounding up makes the running sum at i the count of scores no greater than i: 70.2 goes to
    // bin 71. The earlier range check keeps the index within 0 to 100.
    bins[s <= 0.0 ? 0 : static_cast<std::size_t>(std::ceil(s))] += 1.0;
  }
  HofsteeResult out;
  out.cum_freq_percent.resize(101);
  double run = 0.0;
  for (std::size_t i = 0; i <= 100; ++i) {
    run += bins[i];
    out.cum_freq_percent[i] = run / n * 100.0;
  }
  const auto& cum = out.cum_freq_percent;
  // The diagonal runs from (min_cut, max_fail) to (max_cut, min_fail), so dyd is zero or negative.
  const double dx = max_cut - min_cut, dyd = min_fail - max_fail;
  for (std::size_t i = 0; i < 100; ++i) {
    const double x0 = static_cast<double>(i);
    const double dy = cum[i + 1] - cum[i];
    const double a = min_cut - x0, b = max_fail - cum[i];
    const double d = dyd - dx * dy;
    // Zero here means parallel lines. They overlap only if they also have equal height and share a
    // stretch of scores; otherwise this segment cannot cross.
    if (d == 0.0) {
      if (a * dy - b == 0.0 && std::max(min_cut, x0) <= std::min(max_cut, x0 + 1.0))
        return fail("collinear overlap between score ogive and Hofstee diagonal is unsupported");
      continue;
    }
    // u is the position along the curve segment and t along the diagonal; both must lie in [0, 1].
    // For cuts 60 to 70, fail rates 10 to 30, and a curve rising from 20 at 64 to 24 at 65, u =
    // 1/3 and t = 0.433, so the cut is 64.33 and the fail rate 21.33.
    const double u = (dyd * a - dx * b) / d, t = (a * dy - b) / d;
    if (u >= 0.0 && u <= 1.0 && t >= 0.0 && t <= 1.0) {
      out.cut_score = x0 + u;
      out.fail_rate = cum[i] + dy * u;
      out.failed = false;
      return out;
    }
  }
  double below_min = 0.0, below_max = 0.0;
  for (double s : scores) {
    check_interrupt_every(tick, 1u << 16);
    below_min += s < min_cut ? 1.0 : 0.0;
    below_max += s < max_cut ? 1.0 : 0.0;
  }
  const double f_low = 100.0 * below_min / n;
  out.failed = true;
  // The fallback counts raw scores strictly below each cut instead of reading the curve. Too many
  // failures even at min_cut selects that edge, rounded up to two decimals; otherwise max_cut is
  // used, rounded down.
  if (f_low > max_fail) {
    out.cut_score = min_cut;
    out.fail_rate = std::ceil(100.0 * f_low) / 100.0;
  } else {
    out.cut_score = max_cut;
    out.fail_rate = std::floor(100.0 * (100.0 * below_max / n)) / 100.0;
  }
  return out;
}

}  // namespace ortavel_core::standard_setting
