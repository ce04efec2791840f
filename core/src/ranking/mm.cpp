/*
 * Fits two paired-comparison models by repeated full sweeps over dense n x n count tables. Each
 * solver first validates its tables and settings, then uses graph::check_linked to refuse data
 * whose likelihood has no finite maximum, and then sweeps until the parameters stop moving.
 * bradley_terry_mm iterates on log-worths centred at mean zero and accepts a smoothing alpha,
 * while bratt_mm iterates on the worths themselves, pins one of them to a reference value and
 * carries a tie parameter along. Running out of sweeps is a failure in both, so a returned result
 * has met its tolerance.
 */
#include "ranking/mm.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/graph.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::scaling {

namespace {

// Entries in row-major order: finite, then non-negative, then zero on the diagonal.
Status check_counts(std::span<const double> m, std::size_t n, const char* finite_msg, const char* negative_msg,
                    const char* diagonal_msg) {
  unsigned tick = 0;
  for (std::size_t k = 0; k < m.size(); ++k) {
    check_interrupt_every(tick);
    const double x = m[k];
    if (!std::isfinite(x)) return fail(finite_msg);
    if (x < 0.0) return fail(negative_msg);
    // Row is k / n and column is k % n: with n = 3, k = 4 gives 1 and 1, a diagonal cell. Callers
    // reject n < 2 beforehand, so the division is defined.
    if (k / n == k % n && x != 0.0) return fail(diagonal_msg);
  }
  return {};
}

// The bratt graph: contestant i -> j when i beat j, i -> the tie parameter (vertex n) when i won at all, the
// tie parameter -> i when i has a tie. Moving a group never reached from outside upwards (with the tie
// parameter left behind) raises the likelihood without bound.
class BrattSuccessors final : public graph::Successors {
 public:
  BrattSuccessors(std::span<const double> wins, std::span<const double> won, std::span<const char> tied, std::size_t n)
      : wins_(wins), won_(won), tied_(tied), n_(n) {}
  std::size_t first(std::size_t) const override { return 0; }
  // The cursor moves past a candidate before it is tested, so a resumed call continues after the
  // last edge it returned. It runs up to n_ inclusive because the tie parameter is a vertex too.
  bool next(std::size_t v, std::size_t& cursor, std::size_t& target) const override {
    while (cursor <= n_) {
      const std::size_t j = cursor++;
      if (has_edge(v, j)) {
        target = j;
        return true;
      }
    }
    return false;
  }
  bool tests_edges() const override { return true; }
  bool has_edge(std::size_t u, std::size_t v) const override {
    // Vertex n_ has to be answered first: it has no row in wins_ and no entry in won_. The v < n_
    // test guards tied_ and also denies that vertex an edge to itself.
    if (u == n_) return v < n_ && tied_[v] != 0;
    return v == n_ ? won_[u] > 0.0 : u != v && wins_[u * n_ + v] > 0.0;
  }

 private:
  // Views, not copies: the tables must outlive this object.
  std::span<const double> wins_, won_;
  std::span<const char> tied_;
  std::size_t n_;
};

// Stops at the first row without a positive count. For n = 2 and wins {0, 2, 0, 0}, row 1 has none
// and the answer is false.
bool every_object_wins(std::span<const double> wins, std::size_t n) {
  unsigned tick = 0;
  const unsigned row_period = interrupt_period(n);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    const double* row = wins.data() + i * n;
    if (std::none_of(row, row + n, [](double c) { return c > 0.0; })) return false;
  }
  return true;
}

}  // namespace

Result<BradleyTerryResult> bradley_terry_mm(std::span<const double> wins, std::size_t n, double alpha,
                                            std::size_t max_iter, double tol) {
  if (n < 2) return fail("bradley_terry_mm needs at least 2 objects");
  OV_CHECK(check_square("wins", n, wins.size()));
  OV_CHECK(check_counts(wins, n, "win counts must be finite", "win counts must be nonnegative",
                        "diagonal of the wins matrix must be zero"));
  // Without this test an all-zero table with alpha > 0 would give log(alpha / alpha) = 0 for every
  // object and converge to equal worths backed by no data.
  if (std::all_of(wins.begin(), wins.end(), [](double x) { return x == 0.0; }))
    return fail("wins matrix has no comparisons");
  if (!std::isfinite(alpha) || alpha < 0.0) return fail("alpha must be finite and nonnegative");
  if (!std::isfinite(tol) || !(tol > 0.0)) return fail("tol must be finite and positive");
  if (max_iter < 1) return fail("max_iter must be at least 1");
  OV_CHECK(check_cap(max_iter, kMaxIterations, "max_iter"));
  // Without the prior the wins must link every object to every other; an object without wins is left to
  // the first update, which says so.
  if (alpha == 0.0 && every_object_wins(wins, n))
    OV_CHECK(graph::check_linked(n, graph::DenseSuccessors(wins, n), "objects", "no object of {} beats one of {}",
                          "the likelihood has no finite maximum"));

  // Zero log-worths start all objects level. previous stays empty until the first sweep ends, so
  // the earliest possible return is at k = 2 and max_iter = 1 ends in the failure below.
  std::vector<double> params(n, 0.0), previous, next(n), won(n), denom(n);
  // The L1 change sums over n objects, so the limit grows with n: tol = 1e-8 and n = 50 allow 5e-7
  // in total.
  const double limit = tol * static_cast<double>(n);
  unsigned tick = 0;
  const unsigned row_period = interrupt_period(n);
  for (std::size_t k = 1; k <= max_iter; ++k) {
    check_interrupt();
    // The worths are frozen for the whole sweep; updates go to next, so the order of the objects
    // does not affect the result.
    const std::vector<double> w = worths_from_params(params);
    std::fill(won.begin(), won.end(), 0.0);
    std::fill(denom.begin(), denom.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      check_interrupt_every(tick, row_period);
      const double* row = wins.data() + i * n;
      for (std::size_t j = 0; j < n; ++j) {
        const double c = row[j];
        if (!(c > 0.0)) continue;
        won[i] += c;
        // Both sides took part in these c comparisons, so both denominators get the term; wins the
        // other way are added from row j. With 3 wins against 1 and both worths at 1, each
        // denominator becomes 1.5 + 0.5 = 2.
        const double v = c / (w[i] + w[j]);
        denom[i] += v;
        denom[j] += v;
      }
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // For 3 wins against 1, alpha = 0 and denominators of 2, this gives log 1.5 and log 0.5, a
      // worth ratio of 3 to 1. With alpha = 0, an object without wins gives log 0, or 0 / 0 if it
      // has no comparisons at all; the finite test catches both.
      next[i] = std::log((won[i] + alpha) / (alpha + denom[i]));
      if (!std::isfinite(next[i]))
        return fail(
            "MM update produced non-finite parameters (an item with zero wins has no finite log-worth when "
            "alpha = 0)");
      sum += next[i];
    }
    // A common shift of the log-worths leaves their ratios alone. Fixing the mean at zero makes
    // two sweeps comparable entry by entry.
    const double mean = sum / static_cast<double>(n);
    for (double& p : next) p -= mean;
    if (!previous.empty() && l1_distance(next, previous) <= limit) {
      BradleyTerryResult r;
      // The weights are derived first, because the next statement moves next away.
      r.weights = worths_from_params(next);
      r.params = std::move(next);
      r.iterations = k;
      return r;
    }
    previous = next;
    params = next;
  }
  return fail(format(
      "bradley_terry_mm did not converge after {} iterations (the comparison graph may violate the "
      "strong-connectivity condition)",
      max_iter));
}

Result<BrattResult> bratt_mm(std::span<const double> wins, std::span<const double> ties, std::size_t n,
                             std::size_t ref_index, double ref_value, std::size_t max_iter, double tol) {
  if (n < 2) return fail("bratt_mm needs at least 2 contestants");
  if (n > 10000) return fail(format("n = {} exceeds the bratt_mm cap of 10000", n));
  OV_CHECK(check_square("wins", n, wins.size()));
  OV_CHECK(check_square("ties", n, ties.size()));
  OV_CHECK(check_counts(wins, n, "win counts must be finite", "win counts must be nonnegative",
                        "diagonal of the wins matrix must be zero"));
  OV_CHECK(check_counts(ties, n, "tie counts must be finite", "tie counts must be nonnegative",
                        "diagonal of the ties matrix must be zero"));
  // The passes below walk the n x n tables: one check per row of them.
  unsigned tick = 0;
  const unsigned row_period = interrupt_period(n);
  // Later passes read ties only above the diagonal. This exact comparison is what lets that half
  // stand for both; ties entered only below the diagonal would otherwise be dropped.
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = i + 1; j < n; ++j) {
      if (ties[i * n + j] != ties[j * n + i])
        return fail(format("ties matrix must be symmetric (ties[{}][{}] != ties[{}][{}])", i, j, j, i));
    }
  }
  if (ref_index >= n) return fail(format("ref_index = {} out of range for n = {}", ref_index, n));
  if (!std::isfinite(ref_value) || !(ref_value > 0.0)) return fail("ref_value must be finite and positive");
  if (!std::isfinite(tol) || !(tol > 0.0)) return fail("tol must be finite and positive");
  if (max_iter < 1) return fail("max_iter must be at least 1");
  OV_CHECK(check_cap(max_iter, kMaxIterations, "max_iter"));

  // Wins per contestant, tied comparisons, and the comparisons of a pair (formed on the fly).
  std::vector<double> won(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < n; ++j) {
      if (j != i) won[i] += wins[i * n + j];
    }
  }
  double tied = 0.0;
  std::vector<char> has_tie(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = i + 1; j < n; ++j) {
      // Each tied pair is counted once: ties of 2 in both mirrored cells add 2 to the total, not
      // 4.
      const double t = ties[i * n + j];
      tied += t;
      if (t > 0.0) has_tie[i] = has_tie[j] = 1;
    }
  }
  // With 3 wins, 1 loss and 2 ties a pair has 6 comparisons. The tie count enters once because
  // both mirrored cells hold the same ties.
  const auto pair_total = [&](std::size_t i, std::size_t j) {
    return (wins[i * n + j] + wins[j * n + i]) + ties[i * n + j];
  };
  for (std::size_t i = 0; i < n; ++i) {
    // A zero numerator would drive the worth to 0 and fail the positivity test in the first sweep;
    // here the contestant can be named.
    if (won[i] == 0.0)
      return fail(format(
          "contestant {} has no wins: its ML worth is 0, outside the positive parameter space of bratt_mm", i));
  }
  if (tied == 0.0)
    return fail("ties matrix has no ties: alpha0 has no positive MLE; use bradley_terry_mm for tie-free data");
  // Single counts are finite by now, but their sums can still overflow to infinity. Clearing
  // finite also ends the outer loop.
  bool finite = std::isfinite(tied) && std::all_of(won.begin(), won.end(), [](double x) { return std::isfinite(x); });
  for (std::size_t i = 0; finite && i < n; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!std::isfinite(pair_total(i, j))) {
        finite = false;
        break;
      }
    }
  }
  if (!finite) return fail("aggregate win/tie counts overflow f64; counts are too large for bratt_mm");
  {
    // Vertices 0..n-1 keep their contestant index; vertex n is the tie parameter and has no such
    // index, so it gets the marker.
    std::vector<std::size_t> names(n + 1);
    for (std::size_t i = 0; i < n; ++i) names[i] = i;
    names[n] = graph::kUnnamed;
    OV_CHECK(graph::check_linked(n + 1, BrattSuccessors(wins, won, has_tie, n), "contestants",
                                 "no contestant of {} beats one of {} and no contestant of {} has a tie",
                                 "the likelihood has no finite maximum", names));
  }

  std::vector<double> a(n, 1.0), next(n), denom(n);
  double a0 = 1.0;
  for (std::size_t k = 1; k <= max_iter; ++k) {
    check_interrupt();
    std::fill(denom.begin(), denom.end(), 0.0);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      check_interrupt_every(tick, row_period);
      for (std::size_t j = i + 1; j < n; ++j) {
        const double m = pair_total(i, j);
        if (!(m > 0.0)) continue;
        // The tie parameter takes part in every comparison, so s collects the term once per pair
        // while each contestant collects only its own pairs.
        const double v = m / (a0 + (a[i] + a[j]));
        denom[i] += v;
        denom[j] += v;
        s += v;
      }
    }
    for (std::size_t i = 0; i < n; ++i) next[i] = won[i] / denom[i];
    // Multiplying all worths and the tie parameter by one factor changes no probability. With
    // updates 2 and 6, reference 0 and ref_value = 1, c is 0.5 and the worths become 1 and 3;
    // next0 must take the same c.
    const double c = ref_value / next[ref_index];
    for (double& x : next) x *= c;
    const double next0 = (tied / s) * c;
    const auto usable = [](double x) { return std::isfinite(x) && x > 0.0; };
    if (!usable(next0) || !std::all_of(next.begin(), next.end(), usable))
      return fail("MM update produced non-finite or non-positive parameters");
    // The largest single change decides, tie parameter included. It is absolute on the scale set
    // by ref_value, so a larger ref_value makes the same tol stricter.
    double d = std::fabs(next0 - a0);
    for (std::size_t i = 0; i < n; ++i) d = std::max(d, std::fabs(next[i] - a[i]));
    a.swap(next);
    a0 = next0;
    if (d <= tol) {
      // Evaluated at the accepted parameters: a win adds the log of the winner's worth, a tie adds
      // log a0, and each comparison subtracts the log of its denominator.
      double ll = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        check_interrupt_every(tick, row_period);
        const double la = std::log(a[i]);
        for (std::size_t j = 0; j < n; ++j) {
          const double x = wins[i * n + j];
          if (j != i && x > 0.0) ll += x * la;
        }
      }
      const double l0 = std::log(a0);
      for (std::size_t i = 0; i < n; ++i) {
        check_interrupt_every(tick, row_period);
        for (std::size_t j = i + 1; j < n; ++j) {
          const double t = ties[i * n + j];
          if (t > 0.0) ll += t * l0;
          const double m = pair_total(i, j);
          if (m > 0.0) ll -= m * std::log(a0 + (a[i] + a[j]));
        }
      }
      if (!std::isfinite(ll)) return fail("bratt_mm log-likelihood is not finite");
      BrattResult r;
      r.alpha = std::move(a);
      r.alpha0 = a0;
      r.iterations = k;
      r.log_likelihood = ll;
      return r;
    }
  }
  return fail(format("bratt_mm did not converge within max_iter = {} updates", max_iter));
}

}  // namespace ortavel_core::scaling
