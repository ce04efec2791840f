/*
 * Administers and scores branching tests from answers that are already recorded: each answer moves
 * the test taker to another item or subtest by a fixed rule. The two-stage functions stack, with
 * the score calling the route, which calls the subtest estimate, and the score then calling that
 * estimate again for the second stage. The pyramidal, flexilevel and stradaptive walks stand alone
 * and turn a running position into an item index. The flexilevel distribution follows the same
 * walk with probabilities in place of answers, so the two step rules must change together. Bad
 * input comes back as a failed Result, and no state outlives a call.
 */
#include "admin/branching.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format.hpp"
#include "lib/interrupt.hpp"
#include "nodes.hpp"

namespace ortavel_core::exposure {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// ---- Two-stage testing ----

Result<double> two_stage_subtest_theta(std::string_view label, std::size_t x, std::size_t m, double a, double b,
                                       double c) {
  // The estimate inverts the guessing-adjusted proportion correct through the normal quantile,
  // then rescales by a and shifts by b. The checks run first because m, a and 1 - c all become
  // divisors below.
  if (m == 0) return fail(format("two_stage: {} length m must be >= 1", label));
  if (x > m) return fail(format("two_stage: {} number correct {} exceeds its length {}", label, x, m));
  if (!(std::isfinite(a) && a > 0.0))
    return fail(format("two_stage: {} mean discrimination must be finite and > 0 (got {})", label, a));
  if (!std::isfinite(b)) return fail(format("two_stage: {} mean difficulty must be finite", label));
  const double mr = static_cast<double>(m);
  // Scores at the two extremes are pulled in to c*m + 0.5 and m - 0.5. These meet when m*(1-c) is
  // 1, as with m = 1 and c = 0 where both are 0.5, so such a test could not tell them apart.
  if ((1.0 - c) * mr <= 1.0)
    return fail(format("two_stage: {} needs m*(1-c) > 1 for distinct truncation endpoints (got m = {}, c = {})", label,
                       m, c));
  double xt;
  // A perfect score or one at or below the chance level would give a proportion of 1 or at most 0,
  // which has no finite quantile. With m = 10 and c = 0.2, x = 10 becomes 9.5 and p = 0.9375,
  // while x = 2 becomes 2.5 and p = 0.0625.
  if (x == m)
    xt = mr - 0.5;
  else if (c * mr >= static_cast<double>(x))
    xt = c * mr + 0.5;
  else
    xt = static_cast<double>(x);
  const double p = (xt / mr - c) / (1.0 - c);
  // For a huge m the half-point shift is lost in rounding and p lands on 0 or 1. The negated form
  // also catches a NaN p, which is how a NaN c is stopped when this function is called directly.
  if (!(p > 0.0 && p < 1.0))
    return fail(format(
        "two_stage: {} truncated proportion correct is numerically degenerate (p = {}); m = {} is too large for f64 "
        "truncation",
        label, p, m));
  return b + nodes::inv_normal_cdf(p) / a;
}

// Returns the routing estimate together with the 0-based index of the measurement test whose
// difficulty lies nearest to it. It also settles the range of c, which the subtest estimate does
// not check in full by itself.
Result<std::pair<double, std::size_t>> two_stage_route(std::size_t x1, std::size_t m1, std::span<const double> b_meas,
                                                       double a1, double b1, double c) {
  if (!(std::isfinite(c) && c >= 0.0 && c < 1.0))
    return fail(format("two_stage: c must be finite and in [0, 1) (got {})", c));
  if (b_meas.empty()) return fail("two_stage: at least one measurement test is required");
  unsigned tick = 0;
  // The search below relies on finite difficulties: a NaN distance compares false with everything,
  // so a NaN in slot 0 would win against all later tests.
  for (std::size_t j = 0; j < b_meas.size(); ++j) {
    check_interrupt_every(tick, interrupt_period(1));
    if (!std::isfinite(b_meas[j])) return fail(format("two_stage: b_meas[{}] must be finite", j));
  }
  OV_TRY(const double theta1, two_stage_subtest_theta("routing test", x1, m1, a1, b1, c));
  std::size_t best = 0;
  double best_d = std::fabs(b_meas[0] - theta1);
  for (std::size_t j = 1; j < b_meas.size(); ++j) {
    check_interrupt_every(tick, interrupt_period(1));
    const double d = std::fabs(b_meas[j] - theta1);
    // The strict comparison keeps the lowest index on a tie: with theta1 = 0 and difficulties -0.5
    // and 0.5, test 0 is chosen.
    if (d < best_d) {
      best = j;
      best_d = d;
    }
  }
  return std::pair<double, std::size_t>{theta1, best};
}

// Recomputes the route from the first-stage score instead of relying on the caller's index, then
// estimates the second stage with the parameters of the administered test.
Result<TwoStageScore> two_stage_score(std::size_t x1, std::size_t m1, std::size_t x2, std::size_t m2,
                                      std::size_t administered, std::span<const double> a_meas,
                                      std::span<const double> b_meas, double a1, double b1, double c) {
  if (a_meas.size() != b_meas.size())
    return fail(format("two_stage: a_meas has {} entries but b_meas has {}", a_meas.size(), b_meas.size()));
  // Routing comes before the index is used because it also rejects an empty b_meas and an invalid
  // c, on which the second estimate depends.
  OV_TRY(const auto route, two_stage_route(x1, m1, b_meas, a1, b1, c));
  // This bound must hold before a_meas and b_meas are indexed. Just the administered entry of
  // a_meas is checked for being finite and positive, inside the subtest estimate.
  if (administered >= b_meas.size())
    return fail(format("two_stage: administered index {} out of range for {} measurement tests", administered,
                       b_meas.size()));
  if (administered != route.second)
    return fail(format(
        "two_stage: routing assigns measurement test {} but test {} was administered; scoring x2 against the wrong "
        "test's parameters is refused",
        route.second, administered));
  OV_TRY(const double theta2,
         two_stage_subtest_theta("measurement test", x2, m2, a_meas[administered], b_meas[administered], c));
  const double w1 = static_cast<double>(m1), w2 = static_cast<double>(m2);
  // The composite weights each estimate by its number of items: 0.4 from 10 items and 0.8 from 30
  // give (4 + 24) / 40 = 0.7.
  return TwoStageScore{route.first, route.second, theta2, (route.first * w1 + theta2 * w2) / (w1 + w2)};
}

// ---- Pyramidal testing ----

Result<PyramidalResult> pyramidal_administer(std::span<const double> b, std::size_t n,
                                             std::span<const std::uint8_t> u,
                                             std::optional<std::span<const double>> b_next) {
  if (n == 0) return fail("pyramidal_administer: n_stages must be >= 1");
  // The first test keeps n + 1 from wrapping to zero and becoming a divisor; the second keeps n *
  // (n + 1) representable. The all-item score peaks at that same product, so it fits as well.
  if (n == std::numeric_limits<std::size_t>::max() || n > std::numeric_limits<std::size_t>::max() / (n + 1))
    return fail(format("pyramidal_administer: n_stages {} overflows the n(n+1)/2 item count", n));
  const std::size_t total = n * (n + 1) / 2;
  if (b.size() != total)
    return fail(format("pyramidal_administer: b has {} items but an {}-stage pyramid needs n(n+1)/2 = {}", b.size(), n,
                       total));
  if (u.size() != n) return fail(format("pyramidal_administer: u has {} responses but n_stages is {}", u.size(), n));
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, interrupt_period(1));
    if (u[i] > 1) return fail(format("pyramidal_administer: u[{}] must be 0 or 1 (got {})", i, unsigned{u[i]}));
  }
  for (std::size_t j = 0; j < total; ++j) {
    check_interrupt_every(tick, interrupt_period(1));
    if (!std::isfinite(b[j])) return fail(format("pyramidal_administer: b[{}] must be finite", j));
  }
  if (b_next) {
    if (b_next->size() != n + 1)
      return fail(format("pyramidal_administer: b_next has {} items but must have n_stages + 1 = {}", b_next->size(),
                         n + 1));
    for (std::size_t j = 0; j < b_next->size(); ++j)
      if (!std::isfinite((*b_next)[j])) return fail(format("pyramidal_administer: b_next[{}] must be finite", j));
  }
  PyramidalResult out;
  out.path.resize(n);
  out.positions.resize(n);
  // k counts the right answers before the current stage and so is the position within it. Stage s
  // holds s items and starts at offset s*(s-1)/2, which keeps k at or below s - 1 and the index
  // inside b.
  std::size_t k = 0, correct = 0;
  std::uint64_t all_item = 0;
  double attempted = 0.0, correct_sum = 0.0;
  for (std::size_t s = 1; s <= n; ++s) {
    check_interrupt_every(tick, interrupt_period(8));
    out.positions[s - 1] = k;
    out.path[s - 1] = s * (s - 1) / 2 + k;
    const std::uint8_t r = u[s - 1];
    const double d = b[out.path[s - 1]];
    attempted += d;
    // With answers 1, 0, 1 the walk visits items 0, 2 and 4. The all-item score then adds 2 for
    // the right answer at k = 0, 1 for the wrong one at k = 1, and 5 for the last, giving 8. A
    // wrong answer at k = 0 adds nothing, which also avoids an unsigned 2 * k - 1 below zero.
    if (r == 1) {
      ++correct;
      correct_sum += d;
      all_item += 2 * k + 2 + (k < s - 1 ? 1 : 0);
    } else if (k > 0) {
      all_item += 2 * k - 1;
    }
    // The last answer does not move k, so k still names the final item's position after the loop.
    // The lookup in b_next adds u[n - 1] itself; moving k here too would count that answer twice.
    if (s < n && r == 1) ++k;
  }
  out.number_correct = static_cast<double>(correct);
  out.mean_b_attempted = attempted / static_cast<double>(n);
  // Without a right answer there is no mean to take, so NaN is returned instead of 0, which would
  // read as a real difficulty.
  out.mean_b_correct = correct == 0 ? kNaN : correct_sum / static_cast<double>(correct);
  out.final_b = b[out.path[n - 1]];
  out.final_difficulty = b_next ? (*b_next)[k + u[n - 1]] : kNaN;
  out.all_item_score = static_cast<double>(all_item);
  return out;
}

// ---- Flexilevel testing ----

Result<FlexilevelAdminResult> flexilevel_administer(std::span<const std::uint8_t> y, std::size_t n_persons,
                                                    std::size_t N) {
  if (n_persons == 0 || N == 0) return fail("flexilevel_administer: n_persons and n_items must be positive");
  // An odd count gives a single middle item, h, from which the walk starts with h items on either
  // side. Each person answers n = h + 1 items.
  if (N < 3 || N % 2 == 0) return fail(format("flexilevel_administer: n_items must be odd and >= 3 (got {})", N));
  if (n_persons > std::numeric_limits<std::size_t>::max() / N)
    return fail("flexilevel_administer: n_persons * n_items overflows");
  const std::size_t cells = n_persons * N;
  if (y.size() != cells)
    return fail(format("flexilevel_administer: responses has {} entries, expected {} ({} x {})", y.size(), cells,
                       n_persons, N));
  const std::size_t h = (N - 1) / 2;
  const std::size_t n = h + 1;
  FlexilevelAdminResult out;
  out.n_administered = n;
  out.items.reserve(n_persons * n);
  out.number_right.reserve(n_persons);
  out.is_red.reserve(n_persons);
  out.score.reserve(n_persons);
  unsigned tick = 0;
  const unsigned period = interrupt_period(4 * n);
  for (std::size_t r = 0; r < n_persons; ++r) {
    check_interrupt_every(tick, period);
    // After a right answer s equals the number right so far; after a wrong one it is minus the
    // number wrong. Before step i its size is at most i - 1, so h + s stays within 0..N-1 and
    // moves to the nearest unused item on one side.
    std::int64_t s = 0;
    for (std::size_t i = 1; i <= n; ++i) {
      const std::size_t t = static_cast<std::size_t>(static_cast<std::int64_t>(h) + s);
      const std::uint8_t v = y[r * N + t];
      // Validation happens as cells are visited, so an invalid value in an item the person never
      // reaches is not reported.
      if (v > 1)
        return fail(format("flexilevel_administer: responses[{}][{}] must be 0 or 1 (got {})", r, t, unsigned{v}));
      out.items.push_back(t);
      const auto ii = static_cast<std::int64_t>(i);
      // Crossing sides uses the step number, since right and wrong answers add up to i. With N = 5
      // and answers right, wrong, right, s goes 1, then 1 - 2 = -1, then -1 + 3 = 2, over items 2,
      // 3 and 1.
      if (v == 1)
        s = s >= 0 ? s + 1 : s + ii;
      else
        s = s >= 0 ? s - ii : s - 1;
    }
    // A negative s means the last answer was wrong; adding n turns minus the number wrong back
    // into the number right. Such a person gets an extra half point, so one right out of three
    // scores 1.5.
    const bool red = s < 0;
    const std::int64_t right = red ? s + static_cast<std::int64_t>(n) : s;
    out.number_right.push_back(static_cast<std::uint32_t>(right));
    out.is_red.push_back(red ? 1 : 0);
    out.score.push_back(static_cast<double>(right) + (red ? 0.5 : 0.0));
  }
  return out;
}

// Computes the exact score distribution by carrying probability over the walk's states, treating
// answers as independent with p[i] the chance of a right answer to item i.
Result<FlexilevelDistribution> flexilevel_score_distribution(std::span<const double> p) {
  const std::size_t N = p.size();
  if (N < 3 || N % 2 == 0)
    return fail(format("flexilevel_score_distribution: p must have odd length >= 3 (got {})", N));
  for (std::size_t i = 0; i < N; ++i)
    if (!(std::isfinite(p[i]) && p[i] >= 0.0 && p[i] <= 1.0))
      return fail(format("flexilevel_score_distribution: p[{}] must be finite and in [0, 1]", i));
  const std::size_t h = (N - 1) / 2;
  const std::size_t n = h + 1;
  // Index k stands for the walk state s = k - n, so 2n + 1 slots cover -n..n and the start sits at
  // n. State s uses item h + s, which is item k - 1.
  std::vector<double> cur(2 * n + 1, 0.0), next(2 * n + 1);
  cur[n] = 1.0;
  unsigned tick = 0;
  const unsigned period = interrupt_period(4 * n);
  for (std::size_t j = 1; j <= n; ++j) {
    check_interrupt_every(tick, period);
    std::fill(next.begin(), next.end(), 0.0);
    for (std::size_t k = 0; k <= 2 * n; ++k) {
      const double w = cur[k];
      // Skipping empty states is needed for more than speed: at k = 0 the lookup p[k - 1] would be
      // out of range. That state, n wrong answers, can first hold weight after the last step.
      if (w == 0.0) continue;
      const double q = p[k - 1];
      std::size_t right, wrong;
      // k > h is s >= 0. For N = 3 the first step sends weight from index 2 to 3 or 1; the second
      // sends 3 to 4 or 1, and 1 to 3 or 0.
      if (k > h) {
        right = k + 1;
        wrong = k - j;
      } else {
        right = k + j;
        wrong = k - 1;
      }
      next[right] += w * q;
      next[wrong] += w * (1.0 - q);
    }
    cur.swap(next);
  }
  FlexilevelDistribution out;
  out.scores.resize(2 * n);
  out.probs.resize(2 * n);
  for (std::size_t k = 1; k <= 2 * n; ++k) {
    out.scores[k - 1] = static_cast<double>(k) / 2.0;
    // Whole scores come from states that ended on a right answer, half scores from those that
    // ended on a wrong one. For N = 3 the scores 0.5, 1, 1.5 and 2 read indices 0, 3, 1 and 4.
    out.probs[k - 1] = k % 2 == 0 ? cur[n + k / 2] : cur[(k - 1) / 2];
  }
  out.mean = 0.0;
  for (std::size_t i = 0; i < 2 * n; ++i) out.mean += out.scores[i] * out.probs[i];
  out.variance = 0.0;
  for (std::size_t i = 0; i < 2 * n; ++i)
    out.variance += out.probs[i] * (out.scores[i] - out.mean) * (out.scores[i] - out.mean);
  return out;
}

}  // namespace ortavel_core::exposure

namespace ortavel_core::exposure {

// ---- Stradaptive testing ----

Result<StradaptiveResult> stradaptive_administer(std::span<const std::size_t> stratum,
                                                 std::span<const double> difficulty,
                                                 std::span<const std::uint8_t> responses, std::size_t entry_stratum,
                                                 std::size_t min_items, double chance, std::size_t max_items) {
  const std::size_t n = stratum.size();
  if (n == 0) return fail("stradaptive_administer: item pool is empty");
  if (difficulty.size() != n || responses.size() != n)
    return fail(format("stradaptive_administer: length mismatch (stratum: {}, difficulty: {}, responses: {})", n,
                       difficulty.size(), responses.size()));
  std::size_t top = 0;
  unsigned tick = 0;
  for (std::size_t s : stratum) {
    check_interrupt_every(tick, interrupt_period(1));
    top = std::max(top, s);
  }
  // Non-empty strata numbered from 0 cannot outnumber the items. Checking this before S is formed
  // bounds the per-stratum tables by the pool size.
  if (top >= n)
    return fail(format(
        "stradaptive_administer: stratum {} exceeds the item count {} (strata must cover 0..S-1 with every stratum "
        "non-empty)",
        top, n));
  if (top == 0) return fail("stradaptive_administer: at least 2 strata are required");
  const std::size_t S = top + 1;
  std::vector<std::vector<std::size_t>> items(S);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, interrupt_period(8));
    // Items keep their pool order within a stratum, and that is the order in which they are given.
    items[stratum[i]].push_back(i);
  }
  for (std::size_t k = 0; k < S; ++k)
    if (items[k].empty())
      return fail(format("stradaptive_administer: stratum {} has no items (strata must cover 0..{})", k, top));
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(difficulty[i])) return fail(format("stradaptive_administer: difficulty[{}] must be finite", i));
  for (std::size_t i = 0; i < n; ++i)
    if (responses[i] > 1)
      return fail(
          format("stradaptive_administer: responses[{}] must be 0 or 1 (got {})", i, unsigned{responses[i]}));
  if (entry_stratum > top)
    return fail(format("stradaptive_administer: entry_stratum {} out of range (pool has {} strata)", entry_stratum, S));
  if (!(std::isfinite(chance) && chance > 0.0 && chance < 1.0))
    return fail(
        "stradaptive_administer: chance must be finite and strictly inside (0, 1) (multiple-choice only; "
        "free-response chance = 0 is out of scope)");
  if (min_items == 0) return fail("stradaptive_administer: min_items must be >= 1");
  if (max_items == 0) return fail("stradaptive_administer: max_items must be >= 1");

  std::vector<double> D(S, 0.0);
  for (std::size_t k = 0; k < S; ++k) {
    double sum = 0.0;
    for (std::size_t i : items[k]) sum += difficulty[i];
    D[k] = sum / static_cast<double>(items[k].size());
  }
  // g is the average gap between neighbouring stratum means. It stands in for the missing
  // neighbour when a score is interpolated at the lowest or highest stratum.
  const double g = (D[S - 1] - D[0]) / static_cast<double>(S - 1);
  std::vector<std::size_t> ptr(S, 0), adm(S, 0), right(S, 0);
  // Clamps the wanted stratum to the pool, then falls back to the stratum just used when the
  // wanted one is exhausted. An empty result means both are used up, even if other strata still
  // have items.
  auto choose = [&](std::int64_t t, std::size_t c) -> std::optional<std::size_t> {
    const std::size_t tc = static_cast<std::size_t>(std::clamp<std::int64_t>(t, 0, static_cast<std::int64_t>(top)));
    if (ptr[tc] < items[tc].size()) return tc;
    if (ptr[c] < items[c].size()) return c;
    return std::nullopt;
  };
  const unsigned strata_period = interrupt_period(S);
  auto ceiling_test = [&]() -> std::optional<std::size_t> {
    check_interrupt_every(tick, strata_period);  // a test scans every stratum
    for (std::size_t k = 0; k < S; ++k) {
      // The scan runs upward, so the lowest stratum at or below chance becomes the ceiling. The
      // min_items test comes first and, being at least 1, also prevents a division by zero.
      if (adm[k] >= min_items && static_cast<double>(right[k]) / static_cast<double>(adm[k]) <= chance) return k;
    }
    return std::nullopt;
  };
  StradaptiveResult out;
  out.reason = "pool_exhausted";
  std::int64_t t = static_cast<std::int64_t>(entry_stratum);
  std::size_t c = entry_stratum;
  for (;;) {
    const auto k = choose(t, c);
    if (!k) break;
    const std::size_t j = items[*k][ptr[*k]++];
    const std::uint8_t r = responses[j];
    out.administered.push_back(j);
    out.responses_taken.push_back(r);
    ++adm[*k];
    right[*k] += r;
    // The target may be -1 or S here, so it is signed and left for choose to clamp.
    t = r == 1 ? static_cast<std::int64_t>(*k) + 1 : static_cast<std::int64_t>(*k) - 1;
    c = *k;
    // The ceiling is tested before the length limit, so an item that meets both is reported as
    // "criterion".
    if (ceiling_test()) {
      out.reason = "criterion";
      break;
    }
    if (out.administered.size() >= max_items) {
      out.reason = "max_items";
      break;
    }
  }
  out.ceiling = ceiling_test();
  if (out.ceiling) {
    // A ceiling at stratum 0 leaves nothing beneath it, so hnc stays empty. Otherwise it is the
    // stratum just below, which may have had no items administered.
    if (*out.ceiling > 0) out.hnc = *out.ceiling - 1;
  } else {
    for (std::size_t k = S; k-- > 0;)
      if (adm[k] > 0 && static_cast<double>(right[k]) / static_cast<double>(adm[k]) > chance) {
        out.hnc = k;
        break;
      }
  }
  const std::size_t K = out.ceiling ? *out.ceiling : S;
  // The basal is the highest stratum below the ceiling with every administered item right; a
  // stratum without administered items does not qualify.
  for (std::size_t k = K; k-- > 0;)
    if (adm[k] > 0 && right[k] == adm[k]) {
      out.basal = k;
      break;
    }
  // This looks up the item that would have come next without advancing ptr, so it is not counted
  // as administered.
  if (const auto nk = choose(t, c)) out.next_item = items[*nk][ptr[*nk]];

  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  out.scores.assign(10, nan);
  double max_right = nan, max_right_below = nan, sum_right = 0.0, sum_h = 0.0;
  std::size_t n_right = 0, n_h = 0;
  std::optional<std::size_t> top_right;
  std::vector<double> window;
  // The window holds right answers strictly between basal and ceiling, or from stratum 0 when
  // there is no basal.
  const std::size_t from = out.basal ? *out.basal + 1 : 0;
  for (std::size_t p = 0; p < out.administered.size(); ++p) {
    if (out.responses_taken[p] != 1) continue;
    const std::size_t i = out.administered[p];
    const double d = difficulty[i];
    const std::size_t k = stratum[i];
    if (std::isnan(max_right) || d > max_right) max_right = d;
    if (k < K && (std::isnan(max_right_below) || d > max_right_below)) max_right_below = d;
    if (!top_right || k > *top_right) top_right = k;
    sum_right += d;
    ++n_right;
    if (k >= from && k < K) window.push_back(d);
    if (out.hnc && k == *out.hnc) {
      sum_h += d;
      ++n_h;
    }
  }
  out.scores[0] = max_right;
  if (out.next_item) {
    out.scores[1] = difficulty[*out.next_item];
    out.scores[4] = D[stratum[*out.next_item]];
  }
  out.scores[2] = max_right_below;
  if (top_right) out.scores[3] = D[*top_right];
  if (out.hnc) {
    const std::size_t h = *out.hnc;
    out.scores[5] = D[h];
    // The stratum mean is shifted towards a neighbour by how far the proportion right lies from
    // one half. With p = 0.75, D[h] = 1 and the next mean 2, the score is 1.25; with p = 0.4 and
    // the previous mean 0, it is 0.9.
    if (adm[h] > 0) {
      const double p = static_cast<double>(right[h]) / static_cast<double>(adm[h]);
      if (p == 0.5) {
        out.scores[6] = D[h];
      } else if (p > 0.5) {
        const double U = h == top ? D[S - 1] + g : D[h + 1];
        out.scores[6] = D[h] + (p - 0.5) * (U - D[h]);
      } else {
        const double L = h == 0 ? D[0] - g : D[h - 1];
        out.scores[6] = D[h] + (p - 0.5) * (D[h] - L);
      }
    }
    if (n_h > 0) out.scores[9] = sum_h / static_cast<double>(n_h);
  }
  if (n_right > 0) out.scores[7] = sum_right / static_cast<double>(n_right);
  out.consistency = nan;
  if (!window.empty()) {
    double m = 0.0;
    for (double d : window) m += d;
    m /= static_cast<double>(window.size());
    out.scores[8] = m;
    double v = 0.0;
    for (double d : window) v += (d - m) * (d - m);
    // The divisor is the window size itself, so a single right answer gives a consistency of 0,
    // while an empty window leaves NaN.
    out.consistency = v / static_cast<double>(window.size());
  }
  return out;
}

}  // namespace ortavel_core::exposure
