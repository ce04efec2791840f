/*
 * Computes two dimensionality statistics from a row-major matrix of 0/1 responses, persons by
 * items. Both entry points check sizes and values, score the persons and order them with the same
 * counting sort, so that equal scores form contiguous runs. detect_analysis takes the covariance
 * of every item pair within such runs, once given the total score and once given the rest score,
 * and sums the averages with signs set by the clusters. dimtest keeps the larger runs of the
 * partitioning score and compares, for two item subsets, the variance of the subset score with the
 * variance the item proportions alone would give.
 */
#include "factor/detect.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::detect {

namespace {

// Smallest PT-score group that dimtest keeps; members of smaller groups only add to n_discarded.
constexpr std::size_t kMinGroup = 20;

// The passes over persons check once per this many persons (each costs a few steps per item).
unsigned person_period(std::size_t steps_per_person) { return interrupt_period(steps_per_person); }

// NaN differs from both constants, so missing values coded as NaN are rejected here. The callers
// rely on this when they cast responses to integers without loss.
bool binary(std::span<const double> x) {
  unsigned tick = 0;
  for (double v : x) {
    check_interrupt_every(tick, 1u << 16);
    if (v != 0.0 && v != 1.0) return false;
  }
  return true;
}

// The persons ordered by their scores (0..top), ties in index order: the permutation of a stable
// sort, made by counting in two checked passes. `start` is scratch of top + 2 entries.
void order_by(const std::vector<std::int64_t>& s, std::size_t top, std::vector<std::size_t>& order,
              std::vector<std::size_t>& start) {
  // Counts are stored one slot above their score, so after the running sum start[v] is the number
  // of persons scoring below v, which is the first position for score v. Scores {2, 0, 2} with top
  // 2 give start {0, 1, 1, 3} and the order {1, 0, 2}. A score outside 0..top would index past the
  // scratch.
  start.assign(top + 2, 0);
  unsigned tick = 0;
  for (std::int64_t v : s) {
    check_interrupt_every(tick, 1u << 16);
    ++start[static_cast<std::size_t>(v) + 1];
  }
  for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
  for (std::size_t i = 0; i < s.size(); ++i) {
    check_interrupt_every(tick, 1u << 16);
    order[start[static_cast<std::size_t>(s[i])]++] = i;
  }
}

// One group's contribution (sigma^2 - sigma_U^2) / S, or nothing when S = 0.
bool group_diag(const std::vector<std::size_t>& persons, std::span<const double> x, std::size_t n_items,
                std::span<const std::size_t> at, double& term) {
  const double jn = static_cast<double>(persons.size());
  // y[k] is the score of the group's k-th person on the subtest `at` alone, not on the items that
  // formed the group.
  std::vector<double> y(persons.size(), 0.0);
  const unsigned period = person_period(at.size());
  unsigned tick = 0;
  for (std::size_t k = 0; k < persons.size(); ++k) {
    check_interrupt_every(tick, period);
    for (std::size_t item : at) y[k] += x[persons[k] * n_items + item];
  }
  double ybar = 0.0;
  for (double v : y) ybar += v;
  ybar /= jn;
  double s2 = 0.0, m4 = 0.0;
  for (double v : y) {
    const double d = v - ybar;
    s2 += d * d;
    m4 += d * d * d * d;
  }
  // Both moments divide by the group size rather than size - 1, which matches the item proportions
  // below, also taken over jn.
  s2 /= jn;
  m4 /= jn;
  double s2u = 0.0, d4 = 0.0;
  const unsigned item_period = interrupt_period(persons.size());
  for (std::size_t item : at) {
    check_interrupt_every(tick, item_period);
    double correct = 0.0;
    for (std::size_t pr : persons) correct += x[pr * n_items + item];
    const double ph = correct / jn, q = ph * (1.0 - ph);
    // For independent items the score variance is the sum of ph * (1 - ph). With ph = 0.25, q is
    // 0.1875 and the item adds 0.1875 * 0.25 = 0.046875 to d4.
    s2u += q;
    d4 += q * (1.0 - 2.0 * ph) * (1.0 - 2.0 * ph);
  }
  // The fourth moment is never below the squared variance in exact arithmetic, so a negative g is
  // rounding and would make the square root below NaN.
  double g = m4 - s2 * s2;
  if (!(g > 0.0)) g = 0.0;
  // This is (sqrt(g) + sqrt(d4))^2 / jn written out.
  const double se2 = (g + d4 + 2.0 * std::sqrt(g * d4)) / jn;
  // Zero arises when g vanishes, as when all persons have the same subtest score, and every item
  // proportion is 0, 0.5 or 1.
  if (!(se2 > 0.0)) return false;
  term = (s2 - s2u) / std::sqrt(se2);
  return true;
}

Result<double> dimtest_stat(const std::vector<std::vector<std::size_t>>& groups, std::span<const double> x,
                            std::size_t n_items, std::span<const std::size_t> at) {
  // Adds the standardised group terms and divides by the root of their number: four terms of 1
  // give 4 / 2 = 2. One group without a usable standard error fails the whole statistic instead of
  // being skipped. The caller guarantees that groups is not empty.
  double sum = 0.0;
  for (const auto& grp : groups) {
    double term = 0.0;
    if (!group_diag(grp, x, n_items, at, term))
      return fail("dimtest: a retained group has zero standard error (S_k = 0)");
    sum += term;
  }
  return sum / std::sqrt(static_cast<double>(groups.size()));
}

}  // namespace

// Requires `order` to place equal scores next to each other, because a group is found as a run; an
// unsorted order would split groups without any error. The persons visited come from `order`,
// while n only sets the weights.
double ccov_sum_score_presorted(std::span<const std::int64_t> s, std::span<const double> x, std::size_t n_items,
                                std::size_t a, std::size_t b, const std::vector<std::size_t>& order,
                                std::size_t n) {
  double total = 0.0;
  std::size_t start = 0;
  unsigned tick = 0;
  while (start < order.size()) {
    check_interrupt_every(tick, 1u << 14);  // per group and per person of a group
    std::size_t end = start + 1;
    while (end < order.size() && s[order[end]] == s[order[start]]) ++end;
    const std::size_t g = end - start;
    // A single person has no covariance and adds nothing, yet still counts in n and so pulls the
    // result towards zero.
    if (g >= 2) {
      double ma = 0.0, mb = 0.0;
      for (std::size_t k = start; k < end; ++k) {
        check_interrupt_every(tick, 1u << 14);
        ma += x[order[k] * n_items + a];
        mb += x[order[k] * n_items + b];
      }
      const double gd = static_cast<double>(g);
      ma /= gd;
      mb /= gd;
      double c = 0.0;
      for (std::size_t k = start; k < end; ++k)
        c += (x[order[k] * n_items + a] - ma) * (x[order[k] * n_items + b] - mb);
      // Group covariance (divisor g) weighted by the group's share of persons. Two persons
      // answering (1,1) and (0,0) among n = 4 have c = 0.5 and add 2/4 * 0.25 = 0.125.
      total += (gd / static_cast<double>(n)) * (c / gd);
    }
    start = end;
  }
  return total;
}

Result<DetectResult> detect_analysis(std::span<const double> x, std::size_t np, std::size_t ni,
                                     std::span<const std::int64_t> cluster) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (np < 2) return fail("detect: need at least 2 persons");
  if (ni < 2) return fail("detect: need at least 2 items");
  // Must precede the length comparison, whose product could otherwise wrap around; np is already
  // known to be non-zero.
  if (ni > kMax / np) return fail("detect: n_persons * n_items overflows");
  if (x.size() != np * ni) return fail(format("detect: responses length {} != n_persons {} x n_items {}", x.size(), np, ni));
  if (cluster.size() != ni) return fail(format("detect: cluster length {} != n_items {}", cluster.size(), ni));
  if (ni - 1 > kMax / ni) return fail("detect: pair count overflows");
  // One result row per item pair: two persons may bring as many items as they like.
  OV_CHECK(check_cell_budget(kTableCellBudget, "detect: pair tables of {} item pairs", ni * (ni - 1) / 2));
  if (!binary(x)) return fail("detect: responses must be exactly 0 or 1 (missing data not supported)");
  std::vector<std::int64_t> total(np, 0), rest(np);
  unsigned tick = 0;
  const unsigned row_period = person_period(ni);
  for (std::size_t p = 0; p < np; ++p) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < ni; ++j) total[p] += static_cast<std::int64_t>(x[p * ni + j]);
  }
  std::vector<std::size_t> by_total(np), by_rest(np), start;
  // The total score does not depend on the pair, so this order is built once; the rest-score order
  // has to be rebuilt for every pair.
  order_by(total, ni, by_total, start);
  DetectResult out;
  const std::size_t pairs = ni * (ni - 1) / 2;
  out.pair_i.reserve(pairs);
  out.pair_j.reserve(pairs);
  out.ccov.reserve(pairs);
  double a = 0.0, b = 0.0, u = 0.0, m = 0.0;
  const unsigned pair_period = interrupt_period(16 * np);
  for (std::size_t i = 0; i + 1 < ni; ++i)
    for (std::size_t j = i + 1; j < ni; ++j) {
      check_interrupt_every(tick, pair_period);  // each pair orders the persons anew
      const double ct = ccov_sum_score_presorted(total, x, ni, i, j, by_total, np);
      for (std::size_t p = 0; p < np; ++p) {
        check_interrupt_every(tick, 1u << 14);
        // Removing the pair's own two responses leaves a score in 0..ni - 2, which still fits the
        // scratch sized for ni.
        rest[p] = total[p] - static_cast<std::int64_t>(x[p * ni + i]) - static_cast<std::int64_t>(x[p * ni + j]);
      }
      order_by(rest, ni, by_rest, start);
      const double cr = ccov_sum_score_presorted(rest, x, ni, i, j, by_rest, np);
      const double cc = (ct + cr) / 2.0;
      out.pair_i.push_back(i);
      out.pair_j.push_back(j);
      out.ccov.push_back(cc);
      // Pairs inside one cluster count positively and pairs across clusters negatively, so a and b
      // grow when the signs of the covariances agree with the clusters.
      const double delta = cluster[i] == cluster[j] ? 1.0 : -1.0;
      const double sg = cc > 0.0 ? 1.0 : cc < 0.0 ? -1.0 : 0.0;
      a += delta * cc;
      b += delta * sg;
      u += std::fabs(cc);
      m += cc;
    }
  // u is the divisor of the ratio and is zero only when every pair's averaged covariance is zero.
  if (u == 0.0) return fail("detect: all conditional covariances are zero; RATIO is undefined (0/0)");
  const double pd = static_cast<double>(pairs);
  // Three pairs with covariances 0.02 (same cluster), -0.01 and 0.01 (different clusters) give a =
  // 0.02, b = 1 and u = 0.04, hence detect 0.667, assi 0.333 and ratio 0.5.
  out.detect = 100.0 * a / pd;
  out.assi = b / pd;
  out.ratio = a / u;
  out.madcov100 = 100.0 * u / pd;
  out.mcov100 = 100.0 * m / pd;
  out.n_pairs = pairs;
  return out;
}

Result<DimtestResult> dimtest(std::span<const double> x, std::size_t np, std::size_t ni,
                              std::span<const std::size_t> at1, std::span<const std::size_t> at2) {
  if (np < 1) return fail("dimtest: need at least 1 person");
  if (ni != 0 && np > std::numeric_limits<std::size_t>::max() / ni) return fail("dimtest: n_persons * n_items overflows");
  if (x.size() != np * ni)
    return fail(format("dimtest: responses length {} != n_persons {} x n_items {}", x.size(), np, ni));
  if (at1.size() < 4 || at2.size() != at1.size()) return fail("dimtest: AT1 and AT2 must have equal length >= 4 items");
  std::vector<char> in1(ni, 0), in2(ni, 0);
  for (std::size_t k : at1) {
    if (k >= ni) return fail(format("dimtest: AT1 index {} out of range", k));
    if (in1[k]) return fail(format("dimtest: duplicate AT1 index {}", k));
    in1[k] = 1;
  }
  for (std::size_t k : at2) {
    if (k >= ni) return fail(format("dimtest: AT2 index {} out of range", k));
    // Together with the first loop this keeps AT1 and AT2 disjoint and free of repeats, so the
    // items left unmarked are exactly PT.
    if (in1[k] || in2[k]) return fail(format("dimtest: AT2 index {} duplicates AT1/AT2", k));
    in2[k] = 1;
  }
  std::vector<std::size_t> pt;
  for (std::size_t k = 0; k < ni; ++k)
    if (!in1[k] && !in2[k]) pt.push_back(k);
  if (pt.empty()) return fail("dimtest: partitioning subtest PT is empty");
  if (!binary(x)) return fail("dimtest: responses must be exactly 0 or 1 (missing data not supported)");
  std::vector<std::int64_t> score(np, 0);
  const unsigned row_period = person_period(pt.size());
  unsigned tick = 0;
  for (std::size_t p = 0; p < np; ++p) {
    check_interrupt_every(tick, row_period);
    for (std::size_t k : pt) score[p] += static_cast<std::int64_t>(x[p * ni + k]);
  }
  std::vector<std::size_t> order(np), start;
  order_by(score, pt.size(), order, start);
  DimtestResult out;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t start = 0; start < np;) {
    check_interrupt_every(tick, 1u << 12);
    std::size_t end = start + 1;
    while (end < np && score[order[end]] == score[order[start]]) ++end;
    // With 25, 12 and 30 persons at scores 3, 4 and 5, the groups for 3 and 5 are kept and
    // n_discarded becomes 12. Retained scores come out ascending because `order` is.
    if (end - start >= kMinGroup) {
      groups.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(start),
                          order.begin() + static_cast<std::ptrdiff_t>(end));
      out.retained_pt_scores.push_back(score[order[start]]);
    } else {
      out.n_discarded += end - start;
    }
    start = end;
  }
  if (groups.size() < 2)
    return fail(format("dimtest: only {} PT-score group(s) with >= {} examinees; need at least 2", groups.size(),
                       kMinGroup));
  OV_TRY(double tl, dimtest_stat(groups, x, ni, at1));
  OV_TRY(double tb, dimtest_stat(groups, x, ni, at2));
  // The same groups serve both subtests, so the AT2 statistic is subtracted from the AT1 statistic
  // on equal terms before scaling by sqrt(2).
  out.t = (tl - tb) / std::sqrt(2.0);
  // Upper tail of the standard normal: t = 0 gives 0.5, and only large positive t gives a small
  // p-value.
  out.p_value = fitstats::erfc(out.t / std::sqrt(2.0)) / 2.0;
  out.t_l = tl;
  out.t_b = tb;
  out.groups_used = groups.size();
  return out;
}

}  // namespace ortavel_core::detect
