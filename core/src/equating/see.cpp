// Standard errors of equivalent-groups equating: delta-method errors under normality for the mean
// and linear methods, and a seeded nonparametric bootstrap for all three methods.
#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "equating/equating.hpp"
#include "lib/checked.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "nodes.hpp"
#include "rng.hpp"

namespace ortavel_core::equating {

namespace {

constexpr std::size_t kMaxBootstrapCells = 100000000;

Status check_ci_level(double ci_level) {
  if (!(ci_level > 0.0 && ci_level < 1.0)) return fail("ci_level must be in (0, 1)");
  return {};
}

// Value at fractional position q of the sample in ascending order, by linear interpolation, as the
// sorted sample would give it. The sample is permuted: v[first, end) must hold the values of ranks
// first and above (all of v at first = 0); on return v[j + 1, end) holds the ranks above j = floor(q),
// so a later call for a larger position may start at j + 1. Selection instead of a sort keeps every
// step linear in the sample size.
double interpolated(std::span<double> v, std::size_t first, double q) {
  const std::size_t B = v.size();
  const double jf = std::floor(q);
  const std::size_t j = std::min(static_cast<std::size_t>(jf), B - 1);
  const double f = q - jf;
  if (j >= first) std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(first),
                                    v.begin() + static_cast<std::ptrdiff_t>(j), v.end());
  check_interrupt();
  if (j + 1 >= B) return v[j];
  const double next = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(j + 1), v.end());
  return v[j] + f * (next - v[j]);
}

void draw(Lcg64& rng, std::span<const double> from, std::vector<double>& into) {
  const std::size_t n = from.size();
  const double nd = static_cast<double>(n);
  unsigned tick = 0;
  for (std::size_t k = 0; k < n; ++k) {
    check_interrupt_every(tick);
    std::size_t i = static_cast<std::size_t>(rng.uniform() * nd);
    if (i > n - 1) i = n - 1;
    into[k] = from[i];
  }
}

}  // namespace

Result<SeeResult> analytic_see(std::span<const double> x_scores, std::span<const double> y_scores,
                               std::size_t k_x, std::size_t k_y, EquateMethod method, double ci_level) {
  OV_CHECK(check_ci_level(ci_level));
  // A level within half an ulp of 1 rounds the tail probability to 1, whose quantile is infinite.
  const double z = nodes::inv_normal_cdf((1.0 - ci_level) * -0.5 + 1.0);
  if (!std::isfinite(z)) return fail("ci_level is too close to 1: its normal quantile is not finite");
  if (method == EquateMethod::Equipercentile)
    return fail("analytic_see supports only Mean and Linear; use bootstrap_see for equipercentile");
  OV_TRY(EquateResult point, equate_eg(x_scores, y_scores, k_x, k_y, method));
  if (!(point.sigma_x > 0.0)) return fail("analytic SEE needs a positive SD on form X");

  const double n_x = static_cast<double>(point.n_x), n_y = static_cast<double>(point.n_y);
  const double sx = point.sigma_x, sy = point.sigma_y;
  SeeResult r;
  r.se.resize(k_x + 1);
  r.ci_lo.resize(k_x + 1);
  r.ci_hi.resize(k_x + 1);
  for (std::size_t x = 0; x <= k_x; ++x) {
    double se;
    if (method == EquateMethod::Mean) {
      se = std::sqrt(sx * sx / n_x + sy * sy / n_y);
    } else {
      const double d = (static_cast<double>(x) - point.mu_x) / sx;
      se = std::sqrt((1.0 / n_x + 1.0 / n_y) * (sy * sy * (d * d * 0.5 + 1.0)));
    }
    const double e = point.y_equivalents[x];
    r.se[x] = se;
    r.ci_lo[x] = e - z * se;
    r.ci_hi[x] = e + z * se;
  }
  r.x_scores = std::move(point.x_scores);
  r.y_equivalents = std::move(point.y_equivalents);
  r.n_boot = 0;
  r.ci_level = ci_level;
  return r;
}

Result<SeeResult> bootstrap_see(std::span<const double> x_scores, std::span<const double> y_scores,
                                std::size_t k_x, std::size_t k_y, EquateMethod method, std::size_t n_boot,
                                double ci_level, std::uint64_t seed) {
  OV_CHECK(check_ci_level(ci_level));
  if (n_boot < 2) return fail("n_boot must be >= 2");
  OV_CHECK(check_score_ranges(k_x, k_y));

  static const char* kBufferMessage = "n_boot * (k_x + 1) exceeds the bootstrap buffer size";
  OV_TRY(const std::size_t cols, checked_add_usize(k_x, 1, kBufferMessage));
  OV_TRY(const std::size_t cells, checked_mul_usize(n_boot, cols, kBufferMessage));
  // The replicates are kept whole for the percentiles; a fixed budget (not the allocator) says how many.
  if (cells > kMaxBootstrapCells) return fail(kBufferMessage);
  std::vector<double> buffer;
  try {
    assign_checked(buffer, cells, 0.0);  // up to 1e8 values: first touched in checked blocks
  } catch (const std::bad_alloc&) {
    return fail(kBufferMessage);
  }
  OV_TRY(EquateResult point, equate_eg(x_scores, y_scores, k_x, k_y, method));

  Lcg64 rng(std::max<std::uint64_t>(seed, 1));
  std::vector<double> xs(x_scores.size()), ys(y_scores.size());
  for (std::size_t b = 0; b < n_boot; ++b) {
    check_interrupt();
    draw(rng, x_scores, xs);
    draw(rng, y_scores, ys);
    OV_TRY(const EquateResult rep, equate_eg(xs, ys, k_x, k_y, method));
    std::copy(rep.y_equivalents.begin(), rep.y_equivalents.end(),
              buffer.begin() + static_cast<std::ptrdiff_t>(b * cols));
  }

  SeeResult r;
  r.se.resize(cols);
  r.ci_lo.resize(cols);
  r.ci_hi.resize(cols);
  const double B = static_cast<double>(n_boot);
  const double alpha = (1.0 - ci_level) * 0.5;
  std::vector<double> column = filled_checked(n_boot, 0.0);
  unsigned tick = 0;
  for (std::size_t x = 0; x < cols; ++x) {
    check_interrupt();
    for (std::size_t b = 0; b < n_boot; ++b) {
      check_interrupt_every(tick);
      column[b] = buffer[b * cols + x];
    }
    double sum = 0.0;
    for (const double v : column) sum += v;
    const double mean = sum / B;
    double ss = 0.0;
    for (const double v : column) ss += (v - mean) * (v - mean);
    r.se[x] = std::sqrt(ss / (B - 1.0));
    check_interrupt();
    const double q_lo = (B - 1.0) * alpha, q_hi = (B - 1.0) * (1.0 - alpha);
    r.ci_lo[x] = interpolated(column, 0, q_lo);
    r.ci_hi[x] = interpolated(column, static_cast<std::size_t>(std::floor(q_lo)) + 1, q_hi);
  }
  r.x_scores = std::move(point.x_scores);
  r.y_equivalents = std::move(point.y_equivalents);
  r.n_boot = n_boot;
  r.ci_level = ci_level;
  return r;
}

}  // namespace ortavel_core::equating
