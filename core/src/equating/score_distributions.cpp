// Score distributions, the equipercentile conversion and equivalent-groups equating.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <tuple>

#include "equating/equating.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::equating {

namespace {

// Turns raw scores into relative frequencies on 0..=k and equates two forms taken by equivalent
// groups. equate_eg runs the whole path: rel_freq validates and bins the scores, moments
// summarises them, and a shift, a line or equipercentile yields one Y equivalent per X score. The
// distribution helpers expect frequencies that sum to 1 and do not check this. A score i stands
// for the interval from i - 0.5 up to but excluding i + 0.5, a convention that binning and
// percentile ranks share.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// sqrt(max(var, 0)) with a NaN variance counting as 0.
double sd_from_var(double var) { return var > 0.0 ? std::sqrt(var) : 0.0; }

std::vector<double> score_points(std::size_t k) {
  std::vector<double> x(grid_cells(k));
  for (std::size_t i = 0; i <= k; ++i) x[i] = static_cast<double>(i);
  return x;
}

}  // namespace

std::size_t grid_cells(std::size_t k, std::size_t m) {
  constexpr std::size_t top = std::numeric_limits<std::size_t>::max();
  // The equality tests come first because k + 1 or m + 1 would wrap to 0, and the latter is a
  // divisor. The division then detects a product that would overflow. For k = 40 and m = 10 the
  // result is 41 * 11 = 451.
  if (k == top || m == top || (k + 1) > top / (m + 1)) throw std::bad_alloc();
  return (k + 1) * (m + 1);
}

std::string normalize_word(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only hyphens and underscores are dropped and only ASCII letters lowered, independent of
    // locale; spaces stay and so prevent a match.
    if (c == '-' || c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::optional<EquateMethod> EquateMethodParser::parse(std::string_view text) {
  const std::string w = normalize_word(text);
  if (w == "m" || w == "mean") return EquateMethod::Mean;
  if (w == "l" || w == "lin" || w == "linear") return EquateMethod::Linear;
  if (w == "ep" || w == "equip" || w == "equipercentile") return EquateMethod::Equipercentile;
  return std::nullopt;
}

Status check_score_ranges(std::size_t k_x, std::size_t k_y, std::size_t cap) {
  // Zero is refused as well as values above the cap, so every form has at least the two score
  // points 0 and 1.
  if (k_x == 0 || k_y == 0) return fail("k_x and k_y must be positive");
  OV_CHECK(check_cap(k_x, cap, "k_x"));
  return check_cap(k_y, cap, "k_y");
}

Result<std::vector<double>> rel_freq(std::span<const double> scores, std::size_t k) {
  if (scores.empty()) return fail("score vector must be non-empty");
  const double upper = static_cast<double>(k) + 0.5;
  unsigned tick = 0;
  for (const double s : scores) {  // values first: the table is sized by k, not by the scores
    check_interrupt_every(tick);
    if (!std::isfinite(s)) return fail("scores must be finite");
    // The accepted range is half open, matching the rounding below: for k = 10, -0.5 goes to 0 and
    // 2.5 to 3, while 10.5 is refused.
    if (s < -0.5 || s >= upper) return fail(format("score {} outside 0..={}", s, k));
  }
  std::vector<double> f(grid_cells(k), 0.0);
  for (const double s : scores) {
    check_interrupt_every(tick);
    const double point = std::floor(s + 0.5);
    // s + 0.5 can round up to k + 1 for s just below k + 0.5; such a score belongs to k.
    const std::size_t idx = point >= upper ? k : static_cast<std::size_t>(point);
    f[idx] += 1.0;
  }
  const double n = static_cast<double>(scores.size());
  for (double& v : f) v /= n;
  return f;
}

std::vector<double> cdf(std::span<const double> f) {
  std::vector<double> F(f.size());
  double run = 0.0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    run += f[i];
    F[i] = run;
  }
  // Rounding can leave the running sum just below 1. The exact 1 guarantees that a search for G >
  // p with p < 1 stops at a score whose G really exceeds p.
  if (!F.empty()) F.back() = 1.0;
  return F;
}

// Mean and SD of the scores 0, 1, 2, ... under f. The frequencies act as weights summing to 1, so
// this is the population SD with divisor n.
std::pair<double, double> moments(std::span<const double> f) {
  if (f.empty()) return {0.0, 0.0};
  double mean = 0.0;
  for (std::size_t i = 0; i < f.size(); ++i) mean += f[i] * static_cast<double>(i);
  double var = 0.0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const double d = static_cast<double>(i) - mean;
    var += f[i] * (d * d);
  }
  return {mean, sd_from_var(var)};
}

std::pair<double, double> weighted_moments(std::span<const double> values, std::span<const double> weights) {
  // Surplus elements of the longer span are ignored. The weights are used as given, without
  // dividing by their sum.
  const std::size_t n = std::min(values.size(), weights.size());
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean += weights[i] * values[i];
  double var = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = values[i] - mean;
    var += weights[i] * (d * d);
  }
  return {mean, sd_from_var(var)};
}

// Gives each x the Y score with the same percentile rank. For f_x = {0.25, 0.5, 0.25} and f_y =
// {0.5, 0.5}, x = 0 has p = 0.125 and maps to -0.5 + 0.125 / 0.5 = -0.25; x = 1 has p = 0.5 and
// maps to 0.5.
std::vector<double> equipercentile(std::span<const double> f_x, std::span<const double> f_y, std::size_t k_x,
                                   std::size_t k_y) {
  const std::vector<double> F = cdf(f_x);
  const std::vector<double> G = cdf(f_y);
  std::vector<double> eq(k_x + 1);
  unsigned tick = 0;
  const unsigned period = interrupt_period(k_y);  // a search costs up to k_y steps
  for (std::size_t x = 0; x <= k_x; ++x) {
    check_interrupt_every(tick, period);
    const double below = x == 0 ? 0.0 : F[x - 1];
    const double P = 100.0 * (below + 0.5 * f_x[x]);
    // Occurs for scores at the bottom that nobody obtained. They go to the lower edge of the Y
    // scale, as unobtained top scores with rank 100 go to its upper edge.
    if (P <= 0.0) {
      eq[x] = -0.5;
      continue;
    }
    if (P >= 100.0) {
      eq[x] = static_cast<double>(k_y) + 0.5;
      continue;
    }
    const double p = P / 100.0;
    std::size_t yu = 0;
    while (yu < k_y && !(G[yu] > p)) ++yu;  // G[k_y] = 1 > p ends the search
    const double g_below = yu == 0 ? 0.0 : G[yu - 1];
    // The search ended with g_below <= p < G[yu], so the divisor is positive and the result lies
    // in the interval around yu.
    eq[x] = static_cast<double>(yu) - 0.5 + (p - g_below) / (G[yu] - g_below);
  }
  return eq;
}

Result<EquateResult> equate_eg(std::span<const double> x_scores, std::span<const double> y_scores,
                               std::size_t k_x, std::size_t k_y, EquateMethod method) {
  OV_CHECK(check_score_ranges(k_x, k_y));
  OV_TRY(const std::vector<double> f_x, rel_freq(x_scores, k_x));
  OV_TRY(const std::vector<double> f_y, rel_freq(y_scores, k_y));

  EquateResult r;
  std::tie(r.mu_x, r.sigma_x) = moments(f_x);
  std::tie(r.mu_y, r.sigma_y) = moments(f_y);
  r.y_equivalents.resize(k_x + 1);
  switch (method) {
    case EquateMethod::Mean: {
      r.slope = 1.0;
      r.intercept = r.mu_y - r.mu_x;
      for (std::size_t x = 0; x <= k_x; ++x) r.y_equivalents[x] = static_cast<double>(x) + (r.mu_y - r.mu_x);
      break;
    }
    case EquateMethod::Linear: {
      // Only X needs spread, as its SD is the divisor; a constant Y form gives slope 0 and maps
      // every score to mu_y.
      if (!(r.sigma_x > 0.0)) return fail("linear equating needs a positive SD on form X");
      r.slope = r.sigma_y / r.sigma_x;
      // Means 10 and 12 with SDs 4 and 5 give slope 1.25 and intercept -0.5, so x = 10 maps to 12.
      r.intercept = r.mu_y - r.mu_x * r.slope;
      for (std::size_t x = 0; x <= k_x; ++x) r.y_equivalents[x] = r.slope * static_cast<double>(x) + r.intercept;
      break;
    }
    case EquateMethod::Equipercentile: {
      r.y_equivalents = equipercentile(f_x, f_y, k_x, k_y);
      // The conversion is not a line, so there is no slope or intercept to report.
      r.slope = kNaN;
      r.intercept = kNaN;
      break;
    }
  }
  // Computed from the equivalents for all three methods, weighted by the X frequencies, so
  // comparison with mu_y and sigma_y shows how closely the conversion reproduces form Y.
  std::tie(r.mu_eq, r.sigma_eq) = weighted_moments(r.y_equivalents, f_x);
  r.x_scores = score_points(k_x);
  r.n_x = x_scores.size();
  r.n_y = y_scores.size();
  r.h_x = kNaN;
  r.h_y = kNaN;
  return r;
}

}  // namespace ortavel_core::equating
