// Common-item nonequivalent-groups (NEAT) equating: chained equipercentile and frequency
// estimation, Tucker and Levine linear equating, and nominal weights mean equating.
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "equating/equating.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/column.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::equating {

namespace {

// Equates form X totals to the form Y scale for two groups that share only an anchor score.
// equate_neat turns scores into relative frequencies and converts each X score by percentile rank,
// either through the anchor (chained) or after reweighting bivariate tables to one synthetic
// population (frequency_estimation). equate_neat_linear and nominal_weights_mean_equate instead
// reduce each group to GroupMoments, which synthetic combines with the slopes gamma into the means
// and variances that fix a line. These three routines validate before calling helpers such as
// chained and synthetic, which index and compute without checks, and finish with fill_common.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Inverse of a uniformly continuized cumulative distribution G over 0..=k at 0 < p < 1: the
// smallest score u with G(u) > p, interpolated within [u - 0.5, u + 0.5).
double inverse_rank(std::span<const double> G, std::size_t k, double p) {
  // Zero-frequency scores leave G flat and the strict comparison steps past them, so the score
  // found satisfies below <= p < G[u] and the division below cannot be by zero. This relies on
  // G[k] being 1, as cdf sets it.
  std::size_t u = 0;
  while (u < k && !(G[u] > p)) ++u;
  const double below = u == 0 ? 0.0 : G[u - 1];
  // With G = {0.2, 0.6, 1.0} and p = 0.5, u is 1 and below is 0.2, giving 0.5 + 0.3 / 0.4 = 1.25.
  return static_cast<double>(u) - 0.5 + (p - below) / (G[u] - below);
}

void fill_common(EquateResult& r, std::size_t k_x, std::size_t n_x, std::size_t n_y) {
  r.x_scores.resize(grid_cells(k_x));
  for (std::size_t x = 0; x <= k_x; ++x) r.x_scores[x] = static_cast<double>(x);
  r.n_x = n_x;
  r.n_y = n_y;
  // No routine here computes h_x or h_y, so both are marked as absent with NaN rather than left at
  // a plausible number.
  r.h_x = kNaN;
  r.h_y = kNaN;
}

Status check_pairs(std::span<const double> x_total, std::span<const double> x_anchor,
                   std::span<const double> y_total, std::span<const double> y_anchor) {
  // Totals and anchors are paired by index, element i of both belonging to one examinee. The X and
  // Y groups themselves may differ in size.
  if (x_total.size() != x_anchor.size() || y_total.size() != y_anchor.size())
    return fail("total and anchor vectors must have equal length within each group");
  return {};
}

// Steps shared by the linear routines after their k check: lengths, non-empty, w1, finiteness.
Status check_linear_inputs(std::span<const double> x_total, std::span<const double> x_anchor,
                           std::span<const double> y_total, std::span<const double> y_anchor, double w1) {
  OV_CHECK(check_pairs(x_total, x_anchor, y_total, y_anchor));
  if (x_total.empty() || y_total.empty()) return fail("score vectors must be non-empty");
  // The negated form also rejects a NaN weight, for which both comparisons are false.
  if (!(w1 >= 0.0 && w1 <= 1.0)) return fail("w1 must be in [0, 1]");
  unsigned tick = 0;
  for (const auto v : {x_total, x_anchor, y_total, y_anchor})
    for (const double s : v) {
      check_interrupt_every(tick);
      // Only finiteness is required, not a range: the linear routines use scores through their
      // moments and never as table indices.
      if (!std::isfinite(s)) return fail("scores must be finite");
    }
  return {};
}

// Population moments (divisor n) of one group's total and anchor scores, sums in input order.
struct GroupMoments {
  // The suffix t marks the total score and v the anchor; cov is the covariance between the two
  // within the group.
  double mu_t = 0.0, mu_v = 0.0, var_t = 0.0, var_v = 0.0, cov = 0.0;
  // What the anchor mean mu_v, held to the rounding of its magnitude, leaves of the exact mean: the
  // difference of two groups' anchor means is formed from both parts.
  double mu_v_rest = 0.0;
  bool anchor_constant = false;  // every anchor score equal, or spread within rounding of their mean
};

GroupMoments group_moments(std::span<const double> total, std::span<const double> anchor) {
  GroupMoments g;
  const double n = static_cast<double>(total.size());
  g.mu_t = centred_mean(total.data(), total.size());
  g.mu_v = centred_mean(anchor.data(), anchor.size());
  double tt = 0.0, vv = 0.0, tv = 0.0, st = 0.0, sv = 0.0;
  unsigned tick = 0;
  for (std::size_t i = 0; i < total.size(); ++i) {
    check_interrupt_every(tick);
    const double dt = total[i] - g.mu_t, dv = anchor[i] - g.mu_v;
    // With exact means st and sv would be zero. What they hold is the rounding error of the means,
    // which corrected_sum receives below along with the raw sums of squares and products.
    st += dt;
    sv += dv;
    tt += dt * dt;
    vv += dv * dv;
    tv += dt * dv;
  }
  const std::size_t n_rows = total.size();
  g.mu_v_rest = sv / n;
  tt = corrected_sum(tt, st, st, n_rows);
  vv = corrected_sum(vv, sv, sv, n_rows);
  tv = corrected_sum(tv, st, sv, n_rows);
  // Constant totals (0.1 or 1/3 as much as 20.0) have no variance and no covariance with the anchor,
  // not the rounding residue of their mean.
  if (!total.empty() && constant_column(total.data(), total.size(), 1, g.mu_t, tt)) tt = tv = 0.0;
  g.var_t = tt / n;
  g.var_v = vv / n;
  g.cov = tv / n;
  // Kept as a flag because only some callers divide by var_v: equate_neat_linear refuses a
  // constant anchor, while nominal weights never needs the anchor variance as a divisor.
  g.anchor_constant = !anchor.empty() && constant_column(anchor.data(), anchor.size(), 1, g.mu_v, vv);
  return g;
}

// Mean and variance of X and Y totals in the synthetic population, which weights group 1 by w1 and
// group 2 by 1 - w1.
struct Synthetic {
  double mu_x, mu_y, var_x, var_y;
};

// Each form was taken by one group only, so its moments are shifted by the anchor difference
// between groups, scaled by gamma and by the weight of the group that did not take it. With w1 =
// 0.5, gamma1 = gamma2 = 2 and anchor means 6 and 5, mu_x drops by 1 and mu_y rises by 1.
Synthetic synthetic(const GroupMoments& g1, const GroupMoments& g2, double w1, double gamma1, double gamma2) {
  const double w2 = 1.0 - w1;
  // The rounded means are subtracted first and their small remainders added afterwards; adding a
  // remainder to its own mean would round it away again.
  const double dmu = (g1.mu_v - g2.mu_v) + (g1.mu_v_rest - g2.mu_v_rest);
  const double dvar = g1.var_v - g2.var_v;
  Synthetic s;
  s.mu_x = g1.mu_t - w2 * gamma1 * dmu;
  s.mu_y = g2.mu_t + w1 * gamma2 * dmu;
  // The dvar term can be negative and outweigh the rest: var_t = 4, w2 = 0.5, gamma1 = 1, dvar =
  // 10 and dmu = 0 give -1. Callers therefore test the variances before taking roots.
  s.var_x = g1.var_t - w2 * gamma1 * gamma1 * dvar + w1 * w2 * gamma1 * gamma1 * dmu * dmu;
  s.var_y = g2.var_t + w1 * gamma2 * gamma2 * dvar + w1 * w2 * gamma2 * gamma2 * dmu * dmu;
  return s;
}

// Links X to V with the group 1 distributions f1 and h1, then V to Y with the group 2
// distributions h2 and g2. No synthetic population is formed, so mu_x and mu_y describe the groups
// as observed.
EquateResult chained(std::span<const double> f1, std::span<const double> g2, std::span<const double> h1,
                     std::span<const double> h2, std::size_t k_x, std::size_t k_y, std::size_t k_v) {
  EquateResult r;
  std::tie(r.mu_x, r.sigma_x) = moments(f1);
  std::tie(r.mu_y, r.sigma_y) = moments(g2);
  const std::vector<double> F1 = cdf(f1), H1 = cdf(h1), H2 = cdf(h2), G2 = cdf(g2);
  const double top_v = static_cast<double>(k_v) + 0.5;
  const double top_y = static_cast<double>(k_y) + 0.5;
  r.y_equivalents.resize(k_x + 1);
  unsigned tick = 0;
  const unsigned period = interrupt_period(k_v + k_y);  // the two searches of a score
  for (std::size_t x = 0; x <= k_x; ++x) {
    check_interrupt_every(tick, period);
    // X to V in population 1.
    const double P1 = 100.0 * ((x == 0 ? 0.0 : F1[x - 1]) + 0.5 * f1[x]);
    // Ranks of 0 and 100 are handled apart because inverse_rank requires 0 < p < 1; they map to
    // the outer edges of the score scale, -0.5 and k_v + 0.5.
    double v;
    if (P1 <= 0.0)
      v = -0.5;
    else if (P1 >= 100.0)
      v = top_v;
    else
      v = inverse_rank(H1, k_v, P1 / 100.0);
    // V to Y in population 2.
    double e;
    if (v >= top_v) {
      e = top_y;
    } else {
      const double vs = std::floor(v + 0.5);
      const std::size_t vi = std::min(static_cast<std::size_t>(vs), k_v);
      // v is usually fractional, so the rank takes the matching share of the interval around vi.
      // For v = 2.25, vs is 2 and the share is 2.25 - 1.5 = 0.75, giving H2[1] + 0.75 * h2[2].
      const double P2 = 100.0 * ((vi == 0 ? 0.0 : H2[vi - 1]) + (v - (vs - 0.5)) * h2[vi]);
      if (P2 <= 0.0)
        e = -0.5;
      else if (P2 >= 100.0)
        e = top_y;
      else
        e = inverse_rank(G2, k_y, P2 / 100.0);
    }
    r.y_equivalents[x] = e;
  }
  std::tie(r.mu_eq, r.sigma_eq) = weighted_moments(r.y_equivalents, f1);
  return r;
}

Result<EquateResult> frequency_estimation(std::span<const double> x_total, std::span<const double> x_anchor,
                                          std::span<const double> y_total, std::span<const double> y_anchor,
                                          double w1, std::size_t k_x, std::size_t k_y, std::size_t k_v) {
  if (!(w1 >= 0.0 && w1 <= 1.0)) return fail("w1 must be in [0, 1]");
  OV_TRY(const std::vector<double> P1, bivariate(x_total, x_anchor, k_x, k_v));
  OV_TRY(const std::vector<double> P2, bivariate(y_total, y_anchor, k_y, k_v));
  const std::size_t nv = k_v + 1;
  unsigned tick = 0;
  const unsigned period = interrupt_period(nv);  // a row of the score table
  // f1 and h1 are the total and anchor margins of P1, g2 and h2 those of P2. Both tables are
  // stored row by row with the total as row, hence the index x * nv + v.
  std::vector<double> f1(k_x + 1, 0.0), g2(k_y + 1, 0.0), h1(nv, 0.0), h2(nv, 0.0);
  for (std::size_t x = 0; x <= k_x; ++x) {
    check_interrupt_every(tick, period);
    for (std::size_t v = 0; v < nv; ++v) {
      f1[x] += P1[x * nv + v];
      h1[v] += P1[x * nv + v];
    }
  }
  for (std::size_t y = 0; y <= k_y; ++y) {
    check_interrupt_every(tick, period);
    for (std::size_t v = 0; v < nv; ++v) {
      g2[y] += P2[y * nv + v];
      h2[v] += P2[y * nv + v];
    }
  }

  std::vector<double> fs(k_x + 1), gs(k_y + 1);
  for (std::size_t x = 0; x <= k_x; ++x) {
    check_interrupt_every(tick, period);
    // Distribution of X expected in group 2: group 1's conditional frequency of x given v,
    // averaged over group 2's anchor distribution. A cell of 0.1 with h1[v] = 0.4 and h2[v] = 0.2
    // adds 0.25 * 0.2 = 0.05. Anchor scores unseen in group 1 have no conditional distribution and
    // are skipped.
    double s = 0.0;
    for (std::size_t v = 0; v < nv; ++v)
      if (h1[v] > 0.0) s += (P1[x * nv + v] / h1[v]) * h2[v];
    fs[x] = (1.0 - w1) * s + w1 * f1[x];
  }
  for (std::size_t y = 0; y <= k_y; ++y) {
    check_interrupt_every(tick, period);
    // The mirror image for Y, which group 2 took: its conditionals are averaged over group 1's
    // anchor distribution, so here w1 weights the estimated part and 1 - w1 the observed one.
    double t = 0.0;
    for (std::size_t v = 0; v < nv; ++v)
      if (h2[v] > 0.0) t += (P2[y * nv + v] / h2[v]) * h1[v];
    gs[y] = w1 * t + (1.0 - w1) * g2[y];
  }
  // Without a shared anchor score both s and t are zero throughout, and the synthetic
  // distributions would contain nothing estimated across groups.
  bool overlap = false;
  for (std::size_t v = 0; v < nv; ++v) overlap = overlap || (h1[v] > 0.0 && h2[v] > 0.0);
  if (!overlap) return fail("frequency estimation needs overlapping anchor support between the two groups");
  // Skipped anchor scores leave mass missing. If group 2 has 0.1 of its anchor mass where group 1
  // has none, s sums to 0.9 and, at w1 = 0.5, fs sums to 0.95. moments and equipercentile expect a
  // total of 1.
  for (auto* dist : {&fs, &gs}) {
    double sum = 0.0;
    for (const double v : *dist) sum += v;
    if (sum > 0.0)
      for (double& v : *dist) v /= sum;
  }

  EquateResult r;
  r.y_equivalents = equipercentile(fs, gs, k_x, k_y);
  std::tie(r.mu_x, r.sigma_x) = moments(fs);
  std::tie(r.mu_y, r.sigma_y) = moments(gs);
  std::tie(r.mu_eq, r.sigma_eq) = weighted_moments(r.y_equivalents, fs);
  return r;
}

}  // namespace

std::optional<NeatMethod> NeatMethodParser::parse(std::string_view text) {
  // Case, hyphens and underscores are ignored, but spaces are not: "Chained-Equipercentile"
  // matches and "frequency estimation" does not.
  const std::string w = normalize_word(text);
  if (w == "chained" || w == "chainedequipercentile" || w == "ce") return NeatMethod::Chained;
  if (w == "frequencyestimation" || w == "poststratification" || w == "fe") return NeatMethod::FrequencyEstimation;
  return std::nullopt;
}

std::optional<NeatLinearMethod> NeatLinearMethodParser::parse(std::string_view text) {
  const std::string w = normalize_word(text);
  if (w == "tucker" || w == "t") return NeatLinearMethod::Tucker;
  if (w == "levine" || w == "levineobserved" || w == "l") return NeatLinearMethod::Levine;
  return std::nullopt;
}

std::optional<AnchorKind> AnchorKindParser::parse(std::string_view text) {
  const std::string w = normalize_word(text);
  if (w == "internal" || w == "int") return AnchorKind::Internal;
  if (w == "external" || w == "ext") return AnchorKind::External;
  return std::nullopt;
}

// Joint relative frequencies of total and anchor, (k_total + 1) rows by (k_v + 1) columns. The
// spans must be of equal length and non-empty; equate_neat has established both before this runs.
Result<std::vector<double>> bivariate(std::span<const double> total, std::span<const double> anchor,
                                      std::size_t k_total, std::size_t k_v) {
  const std::size_t nv = k_v + 1;
  std::vector<double> table(grid_cells(k_total, k_v), 0.0);
  const double top_t = static_cast<double>(k_total) + 0.5, top_v = static_cast<double>(k_v) + 0.5;
  // floor(s + 0.5) can round up to k + 1 just below k + 0.5; such a score belongs to k.
  const auto point = [](double s, std::size_t k) {
    const std::size_t i = static_cast<std::size_t>(std::floor(s + 0.5));
    return i > k ? k : i;
  };
  unsigned tick = 0;
  for (std::size_t i = 0; i < total.size(); ++i) {
    check_interrupt_every(tick);
    const double t = total[i], a = anchor[i];
    // Must precede the range test and the conversion to an index: NaN passes every comparison in
    // the range test, and casting it to an integer is undefined.
    if (!std::isfinite(t) || !std::isfinite(a)) return fail("scores must be finite");
    if (t < -0.5 || t >= top_t || a < -0.5 || a >= top_v) return fail("bivariate score out of range");
    table[point(t, k_total) * nv + point(a, k_v)] += 1.0;
  }
  const double n = static_cast<double>(total.size());
  for (double& c : table) c /= n;
  return table;
}

// w1 matters to frequency estimation only; the chained method neither uses nor checks it.
Result<EquateResult> equate_neat(std::span<const double> x_total, std::span<const double> x_anchor,
                                 std::span<const double> y_total, std::span<const double> y_anchor, double w1,
                                 std::size_t k_x, std::size_t k_y, std::size_t k_v, NeatMethod method) {
  if (k_x == 0 || k_y == 0 || k_v == 0) return fail("k_x, k_y, k_v must be positive");
  OV_CHECK(check_cap(k_x, kMaxScore, "k_x"));
  OV_CHECK(check_cap(k_y, kMaxScore, "k_y"));
  OV_CHECK(check_cap(k_v, kMaxScore, "k_v"));
  OV_CHECK(check_pairs(x_total, x_anchor, y_total, y_anchor));
  // The table size is bounded before any table is allocated. Only frequency estimation builds
  // bivariate tables, so the chained method is not subject to this cap.
  if (method == NeatMethod::FrequencyEstimation)
    if (const std::size_t cells = grid_cells(std::max(k_x, k_y), k_v); cells > kMaxScoreTableCells)
      return fail(format("(max(k_x, k_y) + 1) * (k_v + 1) = {} score-table cells exceeds the cap {}", cells,
                         kMaxScoreTableCells));
  // Run for both methods, since rel_freq also rejects empty, non-finite and out-of-range totals.
  // The frequencies themselves serve the chained method; frequency_estimation derives its own
  // margins.
  OV_TRY(const std::vector<double> f1, rel_freq(x_total, k_x));
  OV_TRY(const std::vector<double> g2, rel_freq(y_total, k_y));

  EquateResult r;
  if (method == NeatMethod::Chained) {
    OV_TRY(const std::vector<double> h1, rel_freq(x_anchor, k_v));
    OV_TRY(const std::vector<double> h2, rel_freq(y_anchor, k_v));
    r = chained(f1, g2, h1, h2, k_x, k_y, k_v);
  } else {
    OV_TRY(EquateResult fe, frequency_estimation(x_total, x_anchor, y_total, y_anchor, w1, k_x, k_y, k_v));
    r = std::move(fe);
  }
  r.slope = kNaN;
  r.intercept = kNaN;
  // Comes after the branches because each assigns r as a whole and would overwrite the fields set
  // here.
  fill_common(r, k_x, x_total.size(), y_total.size());
  return r;
}

Result<EquateResult> equate_neat_linear(std::span<const double> x_total, std::span<const double> x_anchor,
                                        std::span<const double> y_total, std::span<const double> y_anchor,
                                        double w1, std::size_t k_x, std::size_t k_y, NeatLinearMethod method,
                                        AnchorKind anchor_kind) {
  OV_CHECK(check_score_ranges(k_x, k_y));
  OV_CHECK(check_linear_inputs(x_total, x_anchor, y_total, y_anchor, w1));
  const GroupMoments g1 = group_moments(x_total, x_anchor);
  const GroupMoments g2 = group_moments(y_total, y_anchor);
  // Has to come before the slopes, as the Tucker ones divide by var_v.
  if (g1.anchor_constant || g2.anchor_constant) return fail("anchor variance must be positive in both groups");

  double gamma1, gamma2;
  if (method == NeatLinearMethod::Tucker) {
    // Tucker takes the regression slope of total on anchor. With var_t = 25, var_v = 4 and cov = 8
    // it is 2; the Levine slopes below give 25 / 8 = 3.125 for an internal anchor and 33 / 12 =
    // 2.75 for an external one.
    gamma1 = g1.cov / g1.var_v;
    gamma2 = g2.cov / g2.var_v;
  } else {
    // A positive covariance keeps both Levine denominators above zero and the slopes from turning
    // negative.
    if (g1.cov <= 0.0 || g2.cov <= 0.0)
      return fail("Levine equating needs a positive total-anchor covariance in both groups");
    if (anchor_kind == AnchorKind::Internal) {
      gamma1 = g1.var_t / g1.cov;
      gamma2 = g2.var_t / g2.cov;
    } else {
      gamma1 = (g1.var_t + g1.cov) / (g1.var_v + g1.cov);
      gamma2 = (g2.var_t + g2.cov) / (g2.var_v + g2.cov);
    }
  }
  const Synthetic s = synthetic(g1, g2, w1, gamma1, gamma2);
  if (s.var_y <= 0.0 || s.var_x <= 0.0) return fail("synthetic variance is non-positive (degenerate equating)");
  const double sd_x = std::sqrt(s.var_x), sd_y = std::sqrt(s.var_y);

  EquateResult r;
  r.slope = sd_y / sd_x;
  // Chosen so that the line carries mu_x to mu_y. Equivalents are not clipped and may fall below 0
  // or above k_y.
  r.intercept = s.mu_y - r.slope * s.mu_x;
  r.y_equivalents.resize(grid_cells(k_x));
  for (std::size_t x = 0; x <= k_x; ++x) r.y_equivalents[x] = r.slope * static_cast<double>(x) + r.intercept;
  r.mu_x = s.mu_x;
  r.sigma_x = sd_x;
  r.mu_y = s.mu_y;
  r.sigma_y = sd_y;
  // No summation is needed: a linear map with this slope and intercept gives X exactly the
  // synthetic mean and SD of Y.
  r.mu_eq = s.mu_y;
  r.sigma_eq = sd_y;
  fill_common(r, k_x, x_total.size(), y_total.size());
  return r;
}

Result<EquateResult> nominal_weights_mean_equate(std::span<const double> x_total, std::span<const double> x_anchor,
                                                 std::span<const double> y_total, std::span<const double> y_anchor,
                                                 double w1, std::size_t k_x, std::size_t k_y, std::size_t k_v) {
  if (k_x == 0 || k_y == 0 || k_v == 0) return fail("k_x, k_y and k_v must be positive");
  OV_CHECK(check_cap(k_x, kMaxScore, "k_x"));
  OV_CHECK(check_cap(k_y, kMaxScore, "k_y"));
  OV_CHECK(check_cap(k_v, kMaxScore, "k_v"));
  OV_CHECK(check_linear_inputs(x_total, x_anchor, y_total, y_anchor, w1));
  const GroupMoments g1 = group_moments(x_total, x_anchor);
  const GroupMoments g2 = group_moments(y_total, y_anchor);
  // The slope is the ratio of maximum scores instead of an estimate from the data: k_x = 40 and
  // k_v = 10 give 4. With w1 = 0.5 and an anchor difference of 0.5, mu_x then moves by 0.5 * 4 *
  // 0.5 = 1.
  const double gamma1 = static_cast<double>(k_x) / static_cast<double>(k_v);
  const double gamma2 = static_cast<double>(k_y) / static_cast<double>(k_v);
  const Synthetic s = synthetic(g1, g2, w1, gamma1, gamma2);
  if (s.var_x <= 0.0 || s.var_y <= 0.0) return fail("synthetic variance is non-positive (degenerate equating)");
  const double sd_x = std::sqrt(s.var_x), sd_y = std::sqrt(s.var_y);

  EquateResult r;
  r.slope = 1.0;
  r.intercept = s.mu_y - s.mu_x;
  r.y_equivalents.resize(grid_cells(k_x));
  for (std::size_t x = 0; x <= k_x; ++x) r.y_equivalents[x] = static_cast<double>(x) + r.intercept;
  r.mu_x = s.mu_x;
  r.sigma_x = sd_x;
  r.mu_y = s.mu_y;
  r.sigma_y = sd_y;
  r.mu_eq = s.mu_y;
  // A slope of 1 only shifts the scores, so the equivalents keep the SD of X, unlike in
  // equate_neat_linear.
  r.sigma_eq = sd_x;
  fill_common(r, k_x, x_total.size(), y_total.size());
  return r;
}

}  // namespace ortavel_core::equating
