/*
 * Estimates worths as the stationary distribution of a Markov chain whose rates lead from losers
 * to winners, for win matrices, full rankings and one-winner observations. Each estimator
 * validates its input, checks when alpha is zero that the comparisons link all objects, builds a
 * dense n x n chain and has statdist_params solve it. The one-shot estimators do this once; the
 * ilsr ones go through iterate, which feeds the worths of one pass into the rates of the next. The
 * pass functions index their input unchecked, so validation has to come first.
 */
#include "ranking/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::scaling {

namespace {

// At this size the chain holds 1e8 doubles, about 800 MB, and statdist_params builds a second
// matrix as large.
constexpr std::size_t kMaxItems = 10000;
// Larger than any valid group index, so a fresh marker entry matches no ranking or observation.
constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();

Status check_alpha(double alpha) {
  if (!std::isfinite(alpha) || alpha < 0.0) return fail("alpha must be finite and nonnegative");
  return {};
}

// Every row's diagonal becomes minus the sum of its off-diagonal entries (ascending columns).
void set_diagonal(std::vector<double>& chain, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt();  // a row costs O(n)
    double* row = chain.data() + i * n;
    double s = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      // The old diagonal is left out of the sum, so the alpha that the passes store there has no
      // effect. Off-diagonal rates 0.5 and 0.2 give a diagonal of -0.7.
      if (k != i) s += row[k];
    }
    row[i] = -s;
  }
}

// Diagonal, finiteness check with the kind's overflow message, stationary solve.
Result<StationaryWorths> finish_chain(std::vector<double> chain, std::size_t n, const char* overflow_msg) {
  // The diagonal comes before the finiteness scan because a row of finite rates can still overflow
  // when summed.
  set_diagonal(chain, n);
  unsigned tick = 0;
  for (double x : chain) {
    check_interrupt_every(tick);
    if (!std::isfinite(x)) return fail(overflow_msg);
  }
  return statdist_params(std::move(chain), n);
}

BradleyTerryResult one_shot(StationaryWorths s) {
  BradleyTerryResult r;
  r.params = std::move(s.params);
  r.weights = std::move(s.weights);
  r.iterations = 1;
  return r;
}

Status check_iteration(double tol, std::size_t max_iter) {
  if (!std::isfinite(tol) || !(tol > 0.0)) return fail("tol must be finite and positive");
  if (max_iter < 1) return fail("max_iter must be at least 1");
  return check_cap(max_iter, kMaxIterations, "max_iter");
}

// Passes with the worths of the current log-worths until two consecutive passes agree.
template <class Pass>
Result<BradleyTerryResult> iterate(std::size_t n, std::size_t max_iter, double tol, const char* name, Pass pass) {
  // The first pass sees equal worths. With previous still empty it cannot return, so convergence
  // takes at least two passes and max_iter = 1 ends in the failure below.
  std::vector<double> params(n, 0.0), previous;
  const double limit = tol * static_cast<double>(n);
  for (std::size_t k = 1; k <= max_iter; ++k) {
    check_interrupt();
    const std::vector<double> w = worths_from_params(params);
    OV_TRY(StationaryWorths s, pass(std::span<const double>(w)));
    // statdist_params centres its log-worths, so this distance measures a change in ratios, not a
    // common shift. The limit is tol per object, summed over n.
    if (!previous.empty() && l1_distance(s.params, previous) <= limit) {
      BradleyTerryResult r;
      r.params = std::move(s.params);
      r.weights = std::move(s.weights);
      r.iterations = k;
      return r;
    }
    // Copied before the move on the next line empties s.params.
    previous = s.params;
    params = std::move(s.params);
  }
  return fail(format("{} did not converge after {} iterations", name, max_iter));
}

// One-shot estimators report an unlinked graph with the first text, iterated ones with the second.
constexpr const char* kChainUnlinked = "the comparison chain has no positive stationary distribution";
constexpr const char* kNoMaximum = "the likelihood has no finite maximum";

// Without the prior, the wins must link every object to every other.
Status check_wins_linked(std::span<const double> wins, std::size_t n, double alpha, const char* consequence) {
  // A positive alpha gives each pair of objects a rate in both directions, which links the chain
  // whatever the wins are.
  if (alpha != 0.0) return {};
  return graph::check_linked(n, graph::DenseSuccessors(wins, n), "objects", "no object of {} beats one of {}",
                             consequence);
}

// The same for orderings given as groups: `edge(g, emit)` calls emit(winner, loser) for the edges of group g
// (enough of them to reach every object the group ranks below another).
template <class Edges>
Status check_groups_linked(std::size_t n, std::size_t n_groups, double alpha, const char* reason,
                           const char* consequence, Edges edge) {
  if (alpha != 0.0) return {};
  // Builds one flat target list in two passes: count the edges per winner, then place them. edge
  // must emit the same edges both times. For edges 0-1, 0-2 and 2-1 with n = 3, offsets becomes
  // {0, 2, 2, 3} and targets {1, 2, 1}.
  std::vector<std::size_t> offsets(n + 1, 0), targets, fill;
  unsigned tick = 0;
  for (std::size_t g = 0; g < n_groups; ++g) {
    check_interrupt_every(tick);
    // Counts go one slot late, so the running sum below turns offsets[v] into the start of v's
    // range.
    edge(g, [&](std::size_t w, std::size_t) { ++offsets[w + 1]; });
  }
  for (std::size_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
  targets.resize(offsets[n]);
  // Write positions per winner, kept apart from offsets because ListSuccessors still needs the
  // unchanged range starts.
  fill.assign(offsets.begin(), offsets.end() - 1);
  for (std::size_t g = 0; g < n_groups; ++g) {
    check_interrupt_every(tick);
    edge(g, [&](std::size_t w, std::size_t l) { targets[fill[w]++] = l; });
  }
  return graph::check_linked(n, graph::ListSuccessors(offsets, targets), "objects", reason, consequence);
}

Status check_rankings_linked(std::span<const std::size_t> rankings, std::span<const std::size_t> starts,
                             std::size_t n, double alpha, const char* consequence) {
  // The starts must already be validated: with an empty span, size() - 1 would wrap around.
  return check_groups_linked(n, starts.size() - 1, alpha, "no object of {} is ranked above one of {}", consequence,
                             [&](std::size_t r, auto emit) {
                               // Neighbours are enough, since reachability chains through them:
                               // the ranking 2, 0, 1 emits 2-0 and 0-1, and 1 is reached from 2
                               // through 0. A ranking of length m costs m - 1 edges instead of one
                               // per pair.
                               for (std::size_t p = starts[r]; p + 1 < starts[r + 1]; ++p)
                                 emit(rankings[p], rankings[p + 1]);
                             });
}

Status check_top1_linked(std::span<const std::size_t> winners, std::span<const std::size_t> losers,
                         std::span<const std::size_t> starts, std::size_t n, double alpha, const char* consequence) {
  return check_groups_linked(n, winners.size(), alpha, "no object of {} is chosen over one of {}", consequence,
                             [&](std::size_t o, auto emit) {
                               // The losers of one observation are not compared with each other,
                               // so edges leave only the winner.
                               for (std::size_t p = starts[o]; p < starts[o + 1]; ++p) emit(winners[o], losers[p]);
                             });
}

}  // namespace

Status lsr_validate(std::span<const double> wins, std::size_t n, double alpha) {
  if (n < 2) return fail("lsr_pairwise needs at least 2 objects");
  OV_CHECK(check_square("wins", n, wins.size()));
  // Tracks whether a nonzero count was seen. With alpha > 0 an all-zero table would otherwise
  // yield a uniform chain and equal worths.
  bool any = false;
  unsigned tick = 0;
  for (std::size_t k = 0; k < wins.size(); ++k) {
    check_interrupt_every(tick);
    const double x = wins[k];
    if (!std::isfinite(x)) return fail("win counts must be finite");
    if (x < 0.0) return fail("win counts must be nonnegative");
    if (k / n == k % n && x != 0.0) return fail("diagonal of the wins matrix must be zero");
    if (x != 0.0) any = true;
  }
  if (!any) return fail("wins matrix has no comparisons");
  return check_alpha(alpha);
}

// Solves x * chain = 0 with sum x = n by Gaussian elimination with partial pivoting, in O(n^3)
// time, and verifies the solution before taking logs. Row i must hold the rates out of object i,
// with a diagonal that makes the row sum to zero; the callers set it beforehand.
Result<StationaryWorths> statdist_params(std::vector<double> chain, std::size_t n) {
  // Every pass below walks the n x n chain: one check per row of it.
  unsigned tick = 0;
  const unsigned row_period = interrupt_period(n);
  // Dividing all rates by one factor leaves the stationary distribution unchanged and brings the
  // largest magnitude to 1, so the fixed tolerances below mean the same for small and huge counts.
  double scale = 0.0;
  for (double x : chain) {
    check_interrupt_every(tick);
    if (!std::isnan(x)) scale = std::max(scale, std::fabs(x));
  }
  // An all-zero chain skips the division, which would be 0 / 0, and fails later for want of a
  // pivot.
  if (scale > 0.0) {
    for (double& x : chain) {
      check_interrupt_every(tick);
      x /= scale;
    }
  }

  // Balance equations of objects 0..n-2 (columns of the chain) and the normalisation sum x = n.
  std::vector<double> a(n * n, 0.0), b(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    check_interrupt_every(tick, row_period);
    const double* row = chain.data() + k * n;
    // The copy is transposed: equation i sums x[k] * chain[k][i] over k. The chain's rows sum to
    // zero, so one balance equation follows from the others and the last can give way to the
    // normalisation.
    for (std::size_t i = 0; i + 1 < n; ++i) a[i * n + k] = row[i];
  }
  // For two objects with 3 wins against 1 and worths of 1, the scaled equations are -x0 / 3 + x1 =
  // 0 and x0 + x1 = 2, so x is 1.5 and 0.5.
  std::fill(a.begin() + static_cast<std::ptrdiff_t>((n - 1) * n), a.end(), 1.0);
  b[n - 1] = static_cast<double>(n);
  double largest = 0.0;
  for (double x : a) {
    check_interrupt_every(tick);
    largest = std::max(largest, std::fabs(x));
  }
  // Relative to the largest entry, which is at least 1 because of the row of ones.
  const double thr = 1e-12 * largest;

  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt();  // an elimination step costs O(n^2)
    std::size_t pivot = i;
    double best = std::fabs(a[i * n + i]);
    for (std::size_t r = i + 1; r < n; ++r) {
      const double v = std::fabs(a[r * n + i]);
      if (v > best) {
        best = v;
        pivot = r;
      }
    }
    // Written as a negated comparison so that a NaN pivot fails too. A pivot this small means the
    // equations do not determine a single distribution.
    if (!(best > thr))
      return fail(
          "stationary distribution could not be computed (comparison graph may be disconnected; consider alpha > 0)");
    // The right-hand side has to move with its row. Columns stay in place, so x needs no
    // reordering afterwards.
    if (pivot != i) {
      std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(i * n),
                       a.begin() + static_cast<std::ptrdiff_t>((i + 1) * n),
                       a.begin() + static_cast<std::ptrdiff_t>(pivot * n));
      std::swap(b[i], b[pivot]);
    }
    const double* prow = a.data() + i * n;
    for (std::size_t r = i + 1; r < n; ++r) {
      double* row = a.data() + r * n;
      const double f = row[i] / prow[i];
      // The entry is already zero, so the O(n) row update can be skipped.
      if (f == 0.0) continue;
      for (std::size_t c = i; c < n; ++c) row[c] -= f * prow[c];
      b[r] -= f * b[i];
    }
  }
  std::vector<double> x(n);
  // Back substitution from the last unknown. The decrement inside the condition lets the unsigned
  // index reach 0 without wrapping.
  for (std::size_t i = n; i-- > 0;) {
    check_interrupt_every(tick, row_period);
    const double* row = a.data() + i * n;
    double s = 0.0;
    for (std::size_t k = i + 1; k < n; ++k) s += row[k] * x[k];
    x[i] = (b[i] - s) / row[i];
  }
  for (double v : x) {
    // An object with zero or negative mass has no finite log-worth, so the logs below depend on
    // this test.
    if (!std::isfinite(v) || !(v > 0.0))
      return fail(
          "stationary distribution could not be computed (non-positive or non-finite stationary mass; comparison "
          "graph may be disconnected)");
  }
  double sum = 0.0;
  for (double v : x) sum += v;
  const double nf = static_cast<double>(n);
  // The sum was imposed as an equation, so a deviation measures rounding error; for n = 100 the
  // allowance is 1e-6.
  if (std::fabs(sum - nf) > nf * 1e-8) return fail("stationary distribution failed the sum constraint");

  // Residual of every balance equation, column by column, on the scaled chain.
  std::vector<double> resid(n, 0.0), absolute(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    check_interrupt_every(tick, row_period);
    const double* row = chain.data() + k * n;
    for (std::size_t j = 0; j < n; ++j) {
      const double term = x[k] * row[j];
      resid[j] += term;
      absolute[j] += std::fabs(term);
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    // The tolerance follows the size of the terms that should cancel, and the added 1 keeps it
    // from vanishing when those are tiny.
    if (std::fabs(resid[j]) > (absolute[j] + 1.0) * 1e-8)
      return fail("stationary distribution failed the residual check");
  }

  StationaryWorths out;
  out.params.resize(n);
  double log_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    out.params[i] = std::log(x[i]);
    log_sum += out.params[i];
  }
  const double mean = log_sum / nf;
  // Params are centred while weights keep the sum n, so exp(params) is proportional to weights but
  // in general not equal to them.
  for (double& p : out.params) p -= mean;
  out.weights = std::move(x);
  return out;
}

Result<BradleyTerryResult> rank_centrality(std::span<const double> wins, std::size_t n, double alpha) {
  OV_CHECK(lsr_validate(wins, n, alpha));
  OV_CHECK(check_wins_linked(wins, n, alpha, kChainUnlinked));
  // Rate from i towards k: the alpha-smoothed share of the i-k comparisons that k won.
  std::vector<double> ratios(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt();  // a row costs O(n)
    for (std::size_t k = 0; k < n; ++k) {
      if (k == i) continue;
      // With 3 wins for k, 1 for i and alpha = 0, the rate from i to k is 0.75 and the one back is
      // 0.25. An alpha of 1 pulls them to 4/6 and 2/6.
      const double won_by_k = alpha + wins[k * n + i];
      const double won_by_i = alpha + wins[i * n + k];
      if (!std::isfinite(won_by_k) || !std::isfinite(won_by_k + won_by_i))
        return fail("rank_centrality counts overflow (alpha + count or ratio denominator is not finite)");
      // A pair that never met has a zero denominator when alpha is 0; the test leaves its rate at
      // 0 instead of computing 0 / 0.
      if (won_by_k > 0.0) ratios[i * n + k] = won_by_k / (won_by_k + won_by_i);
    }
  }
  // Each share is at most 1, so the row sums cannot overflow and the finiteness scan of
  // finish_chain is not needed.
  set_diagonal(ratios, n);
  OV_TRY(StationaryWorths s, statdist_params(std::move(ratios), n));
  return one_shot(std::move(s));
}

Status rankings_validate(std::span<const std::size_t> rankings, std::span<const std::size_t> starts, std::size_t n,
                         double alpha) {
  // Rankings lie end to end, best item first: starts {0, 3, 5} over {2, 0, 1, 1, 2} means 2 above
  // 0 above 1, then 1 above 2.
  if (n < 2) return fail("lsr_rankings needs at least 2 items");
  if (n > kMaxItems) return fail(format("n = {} exceeds the 10000-item cap for the dense O(n^2) chain", n));
  if (starts.size() < 2) return fail("rankings data is empty (need at least one ranking)");
  if (starts[0] != 0) return fail("starts[0] must be 0");
  if (starts.back() != rankings.size()) return fail("starts must end at rankings.len()");
  std::vector<std::size_t> marker(n, kNoGroup);
  unsigned tick = 0;
  for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
    check_interrupt_every(tick);
    const std::size_t s = starts[r], e = starts[r + 1];
    if (e < s) return fail("starts must be nondecreasing");
    if (e - s <= 1)
      return fail(
          "each ranking needs at least 2 items (choix silently no-ops shorter rankings; rejected here as a "
          "documented divergence)");
    // Has to precede the reads below. With five entries and starts {0, 9, 5} the last start is
    // right, but the first range runs past the data, and the decrease would show only one ranking
    // later.
    if (e > rankings.size()) return fail("starts must be nondecreasing");
    for (std::size_t p = s; p < e; ++p) {
      check_interrupt_every(tick);
      const std::size_t x = rankings[p];
      if (x >= n) return fail(format("item index {} out of range for n = {}", x, n));
      // marker holds the last ranking in which an item was seen, so nothing needs clearing between
      // rankings and the whole check is linear in the entries.
      if (marker[x] == r)
        return fail(
            "duplicate item within a ranking (choix accepts duplicates when the chain stays connected; rejected "
            "here as a documented divergence)");
      marker[x] = r;
    }
  }
  return check_alpha(alpha);
}

Status top1_validate(std::span<const std::size_t> winners, std::span<const std::size_t> losers,
                     std::span<const std::size_t> starts, std::size_t n, double alpha) {
  if (n < 2) return fail("lsr_top1 needs at least 2 items");
  if (n > kMaxItems) return fail(format("n = {} exceeds the 10000-item cap for the dense O(n^2) chain", n));
  if (starts.size() < 2) return fail("top-1 data is empty (need at least one observation)");
  // Observation o has winners[o] and the losers from starts[o] up to starts[o + 1], so starts
  // needs one entry more than winners.
  if (starts.size() != winners.size() + 1) return fail("winners.len() must equal starts.len() - 1");
  if (starts[0] != 0) return fail("starts[0] must be 0");
  if (starts.back() != losers.size()) return fail("starts must end at losers.len()");
  std::vector<std::size_t> marker(n, kNoGroup);
  unsigned tick = 0;
  for (std::size_t o = 0; o < winners.size(); ++o) {
    check_interrupt_every(tick);
    const std::size_t s = starts[o], e = starts[o + 1], v = winners[o];
    if (e < s) return fail("starts must be nondecreasing");
    if (e == s)
      return fail(
          "empty loser set (choix silently no-ops the observation; rejected here as a documented divergence)");
    if (v >= n) return fail(format("winner index {} out of range for n = {}", v, n));
    // Only the last start was compared with the data size, so a middle one may still point past
    // the end; this stops it before losers is read.
    if (e > losers.size()) return fail("starts must be nondecreasing");
    for (std::size_t p = s; p < e; ++p) {
      check_interrupt_every(tick);
      const std::size_t x = losers[p];
      if (x >= n) return fail(format("loser index {} out of range for n = {}", x, n));
      // The pass would count such a winner twice in the total and put a rate on its own diagonal.
      if (x == v)
        return fail(
            "winner appears in its own loser set (choix accepts this, silently inflating the denominator; rejected "
            "here as a documented divergence)");
      if (marker[x] == o)
        return fail(
            "duplicate loser within an observation (choix accepts duplicates, inflating the denominator and "
            "double-counting the edge; rejected here as a documented divergence)");
      marker[x] = o;
    }
  }
  return check_alpha(alpha);
}

Result<StationaryWorths> lsr_pass(std::span<const double> wins, std::size_t n, std::span<const double> worths,
                                  double alpha) {
  // alpha becomes a base rate between each pair of objects; the copy on the diagonal is replaced
  // in finish_chain.
  std::vector<double> chain(n * n, alpha);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt();  // a row costs O(n)
    for (std::size_t k = 0; k < n; ++k) {
      const double c = wins[i * n + k];
      // The rate runs from the loser k to the winner i, hence the swapped indices. With worths of
      // 1, 3 wins against 1 give rates of 1.5 and 0.5. The worths must be positive for the
      // division to hold.
      if (c > 0.0) chain[k * n + i] += c / (worths[i] + worths[k]);
    }
  }
  return finish_chain(std::move(chain), n, "LSR Markov chain has non-finite transition rates (overflow)");
}

Result<StationaryWorths> lsr_rankings_pass(std::span<const std::size_t> rankings, std::span<const std::size_t> starts,
                                           std::size_t n, std::span<const double> worths, double alpha) {
  std::vector<double> chain(n * n, alpha);
  unsigned tick = 0;
  for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
    check_interrupt_every(tick);
    const std::size_t s = starts[r], e = starts[r + 1];
    // A ranking is treated as successive choices, and total is the worth of the items still
    // available. Under equal worths of 1, the ranking 2, 0, 1 adds 1/3 from 0 and from 1 to 2,
    // then 1/2 from 1 to 0.
    double total = 0.0;
    for (std::size_t p = s; p < e; ++p) total += worths[rankings[p]];
    // The last item has nobody below it, so it makes no choice and adds no rate.
    for (std::size_t p = s; p + 1 < e; ++p) {
      check_interrupt_every(tick, interrupt_period(e - p));  // the rest of the ranking
      const std::size_t winner = rankings[p];
      const double rate = 1.0 / total;
      for (std::size_t q = p + 1; q < e; ++q) chain[rankings[q] * n + winner] += rate;
      // Removed only after its own stage, because the winner belongs to the set it was chosen
      // from. Subtracting avoids summing the rest again at each position.
      total -= worths[winner];
    }
  }
  return finish_chain(std::move(chain), n, "rankings Markov chain has non-finite transition rates (overflow)");
}

Result<StationaryWorths> lsr_top1_pass(std::span<const std::size_t> winners, std::span<const std::size_t> losers,
                                       std::span<const std::size_t> starts, std::size_t n, double alpha,
                                       std::span<const double> worths) {
  std::vector<double> chain(n * n, alpha);
  unsigned tick = 0;
  for (std::size_t o = 0; o < winners.size(); ++o) {
    check_interrupt_every(tick, interrupt_period(starts[o + 1] - starts[o]));
    const std::size_t s = starts[o], e = starts[o + 1], winner = winners[o];
    double total = 0.0;
    for (std::size_t p = s; p < e; ++p) total += worths[losers[p]];
    // The winner was one of the options, so its worth belongs in the denominator: three losers and
    // a winner, each of worth 1, give a rate of 1/4 from each loser.
    total += worths[winner];
    const double rate = 1.0 / total;
    for (std::size_t p = s; p < e; ++p) chain[losers[p] * n + winner] += rate;
  }
  return finish_chain(std::move(chain), n, "top-1 Markov chain has non-finite transition rates (overflow)");
}

Result<BradleyTerryResult> lsr_pairwise(std::span<const double> wins, std::size_t n, double alpha) {
  OV_CHECK(lsr_validate(wins, n, alpha));
  OV_CHECK(check_wins_linked(wins, n, alpha, kChainUnlinked));
  // Equal worths stand in for an earlier estimate, so the single chain depends only on the counts
  // and alpha.
  const std::vector<double> ones(n, 1.0);
  OV_TRY(StationaryWorths s, lsr_pass(wins, n, ones, alpha));
  return one_shot(std::move(s));
}

Result<BradleyTerryResult> lsr_rankings(std::span<const std::size_t> rankings, std::span<const std::size_t> starts,
                                        std::size_t n, double alpha) {
  // Must run before the link check and the pass, which use the items and starts as indices without
  // testing them.
  OV_CHECK(rankings_validate(rankings, starts, n, alpha));
  OV_CHECK(check_rankings_linked(rankings, starts, n, alpha, kChainUnlinked));
  const std::vector<double> ones(n, 1.0);
  OV_TRY(StationaryWorths s, lsr_rankings_pass(rankings, starts, n, ones, alpha));
  return one_shot(std::move(s));
}

Result<BradleyTerryResult> lsr_top1(std::span<const std::size_t> winners, std::span<const std::size_t> losers,
                                    std::span<const std::size_t> starts, std::size_t n, double alpha) {
  OV_CHECK(top1_validate(winners, losers, starts, n, alpha));
  OV_CHECK(check_top1_linked(winners, losers, starts, n, alpha, kChainUnlinked));
  const std::vector<double> ones(n, 1.0);
  OV_TRY(StationaryWorths s, lsr_top1_pass(winners, losers, starts, n, alpha, ones));
  return one_shot(std::move(s));
}

Result<BradleyTerryResult> ilsr_pairwise(std::span<const double> wins, std::size_t n, double alpha,
                                         std::size_t max_iter, double tol) {
  OV_CHECK(lsr_validate(wins, n, alpha));
  OV_CHECK(check_iteration(tol, max_iter));
  OV_CHECK(check_wins_linked(wins, n, alpha, kNoMaximum));
  // The pass reads the counts afresh each time; only the worths w change between passes, so alpha
  // applies equally to each chain.
  return iterate(n, max_iter, tol, "ilsr_pairwise",
                 [&](std::span<const double> w) { return lsr_pass(wins, n, w, alpha); });
}

Result<BradleyTerryResult> ilsr_rankings(std::span<const std::size_t> rankings, std::span<const std::size_t> starts,
                                         std::size_t n, double alpha, std::size_t max_iter, double tol) {
  OV_CHECK(rankings_validate(rankings, starts, n, alpha));
  OV_CHECK(check_iteration(tol, max_iter));
  // The link check runs once, ahead of the loop, because the set of compared pairs does not depend
  // on the worths.
  OV_CHECK(check_rankings_linked(rankings, starts, n, alpha, kNoMaximum));
  return iterate(n, max_iter, tol, "ilsr_rankings",
                 [&](std::span<const double> w) { return lsr_rankings_pass(rankings, starts, n, w, alpha); });
}

Result<BradleyTerryResult> ilsr_top1(std::span<const std::size_t> winners, std::span<const std::size_t> losers,
                                     std::span<const std::size_t> starts, std::size_t n, double alpha,
                                     std::size_t max_iter, double tol) {
  OV_CHECK(top1_validate(winners, losers, starts, n, alpha));
  OV_CHECK(check_iteration(tol, max_iter));
  OV_CHECK(check_top1_linked(winners, losers, starts, n, alpha, kNoMaximum));
  // The lambda holds references to the arguments, which is sound because iterate finishes with it
  // before this function returns.
  return iterate(n, max_iter, tol, "ilsr_top1",
                 [&](std::span<const double> w) { return lsr_top1_pass(winners, losers, starts, n, alpha, w); });
}

}  // namespace ortavel_core::scaling
