/*
 * Estimates dichotomous Rasch item difficulties by conditional maximum likelihood, and tests
 * whether one set of difficulties holds across groups of persons. Responses are checked first,
 * then screened until no kept item is answered alike by all counted persons, then turned into an
 * item graph that must be strongly connected; only then does a finite maximum exist for the Newton
 * search. The search never sees the responses, only the item totals and raw-score counts from the
 * last screening pass. Both entry points share this path. The group test keeps one common item set
 * for the pooled fit and the group fits, so that their likelihoods can be compared.
 */
#include "rasch/rasch_cml.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "cfa/corr.hpp"
#include "distributions.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/column.hpp"
#include "lib/graph.hpp"
#include "lib/interrupt.hpp"
#include "poly_kernels.hpp"

namespace ortavel_core::rasch_cml {

namespace {

// cml_eval runs one recursion per pair of items, 4950 of them at 100 items, so the cost of an
// evaluation grows with the fourth power of this cap.
constexpr std::size_t kMaxItems = 100;
// Step lengths tried per Newton iteration, halving from 1, so the shortest is 2^-19.
constexpr std::size_t kTrials = 20;

// Elementary symmetric functions of the eps not skipped, orders 0 .. n_orders - 1 (unscaled).
void esf_into(std::span<const double> eps, std::size_t skip1, std::size_t skip2, std::span<double> g) {
  std::fill(g.begin(), g.end(), 0.0);
  g[0] = 1.0;
  // g.size() sets the highest order kept and must be at least 1. Callers pass shorter spans when
  // items are skipped, since n - 1 items have no order above n - 1.
  const std::size_t top = g.size() - 1;
  std::size_t t = 0;
  for (std::size_t i = 0; i < eps.size(); ++i) {
    if (i == skip1 || i == skip2) continue;
    ++t;
    // Orders run downwards so that g[r - 1] still excludes item i when it is read; upwards, an
    // item would be multiplied in twice. With eps {2, 3}, g goes {1, 0, 0}, {1, 2, 0}, {1, 5, 6}.
    // The bound t skips orders that are still zero.
    for (std::size_t r = std::min(t, top); r >= 1; --r) g[r] += eps[i] * g[r - 1];
  }
}

// Equals no item index, so esf_into skips nothing for it.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

constexpr const char* kNoInformative = "no persons with an informative raw score (all scored 0 or k)";

// Sized n_items + 1 so that a raw score indexes score_counts directly, the full score included.
CmlTotals empty_totals(std::size_t n_items) {
  CmlTotals t;
  t.item_totals.assign(n_items, 0.0);
  t.score_counts.assign(n_items + 1, 0.0);
  return t;
}

// Counts a person with raw score r, 0 < r < n_items.
void add_person(const std::uint8_t* row, std::size_t n_items, std::size_t r, CmlTotals& t) {
  t.score_counts[r] += 1.0;
  for (std::size_t j = 0; j < n_items; ++j) t.item_totals[j] += row[j];
  ++t.n_used;
}

std::size_t raw_score(const std::uint8_t* row, std::size_t n_items) {
  std::size_t r = 0;
  for (std::size_t j = 0; j < n_items; ++j) r += row[j];
  return r;
}

// The pooled statistics and, when labels are given, every group's with its head count, in one pass in
// person order: a group's sums are those of `reduce` on its rows alone.
struct Tallies {
  CmlTotals pooled;
  std::vector<CmlTotals> groups;
  // Every person of the group, those scoring 0 or full included, unlike n_used; this tells an
  // empty group from an uninformative one.
  std::vector<std::size_t> persons;
};

Tallies tally(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group, std::size_t n_groups,
              std::size_t n_persons, std::size_t n_items) {
  Tallies t;
  t.pooled = empty_totals(n_items);
  // Copies the still zeroed pooled totals, so this has to come before any person is counted. With
  // n_groups 0 there are no group entries and the labels are never read.
  t.groups.assign(n_groups, t.pooled);
  t.persons.assign(n_groups, 0);
  unsigned tick = 0;
  const unsigned period = interrupt_period(n_items);
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, period);
    const std::uint8_t* row = y.data() + p * n_items;
    const std::size_t r = raw_score(row, n_items);
    if (n_groups > 0) ++t.persons[group[p]];
    // Given a raw score of 0 or n_items the response pattern is certain, so the person adds
    // nothing to the conditional likelihood. The head count above is taken before this skip.
    if (r == 0 || r == n_items) continue;
    add_person(row, n_items, r, t.pooled);
    if (n_groups > 0) add_person(row, n_items, r, t.groups[group[p]]);
  }
  return t;
}

// +1 when every counted person answers item c right, -1 when every one answers it wrong, else 0 (also
// when no one is counted).
int extreme_side(const CmlTotals& t, std::size_t c) {
  // Without this test an empty group would have totals of 0 and every item would pass for all
  // wrong.
  if (t.n_used == 0) return 0;
  if (t.item_totals[c] == 0.0) return -1;
  // Exact comparison is sound here, as both sides are whole-number counts held in doubles.
  if (t.item_totals[c] == static_cast<double>(t.n_used)) return 1;
  return 0;
}

// What remains once the items every counted person answers alike (in the whole sample or, with labels,
// in any group) are left out. Leaving an item out changes raw scores, so the screen repeats until no
// item is extreme.
struct Screened {
  Tallies tallies;                    // of the kept items
  std::vector<std::size_t> kept;      // original indices, ascending
  std::vector<std::size_t> excluded;  // ascending
  std::vector<double> limit;          // n_items: -inf (all right) or +inf (all wrong) where excluded
  std::vector<std::uint8_t> reduced;  // the kept items' responses, row-major, once any item is left out

  // Switches from the caller's data to the reduced copy once an item has been left out; the row
  // width is then kept.size().
  std::span<const std::uint8_t> responses(std::span<const std::uint8_t> y) const {
    return excluded.empty() ? y : std::span<const std::uint8_t>(reduced);
  }
};

Result<Screened> screen(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group, std::size_t n_groups,
                        std::size_t n_persons, std::size_t n_items, std::string_view too_few) {
  Screened s;
  for (std::size_t j = 0; j < n_items; ++j) s.kept.push_back(j);
  s.limit.assign(n_items, 0.0);
  // Each pass either breaks or drops at least one item, so the loop ends. Repeating matters: a
  // person scoring 2 of 3 with the dropped item wrong has a full score on the other two, is no
  // longer counted, and may leave another item extreme.
  for (;;) {
    const std::size_t m = s.kept.size();
    const std::span<const std::uint8_t> cur = s.responses(y);
    s.tallies = tally(cur, group, n_groups, n_persons, m);
    if (s.tallies.pooled.n_used == 0) return fail(kNoInformative);
    std::vector<std::size_t> keep;
    for (std::size_t c = 0; c < m; ++c) {
      int side = extreme_side(s.tallies.pooled, c);
      // The whole sample is looked at first, then the groups in order; the first extreme side
      // found settles the sign of the limit.
      for (std::size_t g = 0; g < n_groups && side == 0; ++g) side = extreme_side(s.tallies.groups[g], c);
      if (side == 0) {
        keep.push_back(c);
      } else {
        s.excluded.push_back(s.kept[c]);
        s.limit[s.kept[c]] = side > 0 ? -std::numeric_limits<double>::infinity()
                                      : std::numeric_limits<double>::infinity();
      }
    }
    // Leaving here means the tallies were just computed on exactly the kept items, so callers can
    // use them without recounting.
    if (keep.size() == m) break;
    if (keep.size() < 2) {
      std::vector<std::size_t> out = s.excluded;
      std::sort(out.begin(), out.end());
      return fail(format(too_few, keep.size(), n_items) + "; left out: " + graph::index_set(out));
    }
    // Built apart from s.reduced because from the second pass on cur is a view of that very
    // buffer; it is replaced only after the copy is finished.
    std::vector<std::uint8_t> next(n_persons * keep.size());
    unsigned tick = 0;
    const unsigned period = interrupt_period(keep.size());
    for (std::size_t p = 0; p < n_persons; ++p) {
      check_interrupt_every(tick, period);
      for (std::size_t k = 0; k < keep.size(); ++k) next[p * keep.size() + k] = cur[p * m + keep[k]];
    }
    s.reduced = std::move(next);
    // keep holds columns of the current, already reduced matrix. This turns them back into
    // original item numbers, and must follow the copy above, which needs the column positions.
    for (std::size_t k = 0; k < keep.size(); ++k) keep[k] = s.kept[keep[k]];
    s.kept = std::move(keep);
  }
  std::sort(s.excluded.begin(), s.excluded.end());
  return s;
}

// The item graph of each group (or of the whole sample when there are no labels): i -> j when some person
// answers i right and j wrong. Rows of `words` 64-bit words per item, one block of n_items rows per graph.
struct ItemGraphs {
  std::size_t words = 0;
  std::vector<std::uint64_t> bits;
};

ItemGraphs item_graphs(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group, std::size_t n_graphs,
                       std::size_t n_persons, std::size_t n_items) {
  ItemGraphs g;
  g.words = (n_items + 63) / 64;
  g.bits.assign(n_graphs * n_items * g.words, 0);
  std::vector<std::uint64_t> wrong(g.words);
  // Ordinary data fill every graph after a few hundred persons: the scan stops once all are complete.
  const auto complete = [&] {
    for (std::size_t r = 0; r < n_graphs * n_items; ++r) {
      const std::size_t i = r % n_items;
      for (std::size_t w = 0; w < g.words; ++w) {
        const std::size_t lo = w * 64, hi = std::min(n_items, lo + 64);
        // A shift by 64 is undefined, hence the separate case for a full word. With 70 items the
        // second word covers 6 of them and its mask is 63.
        std::uint64_t full = hi - lo == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (hi - lo)) - 1;
        // The item's own bit is not required, since no person answers one item both right and
        // wrong and it can never be set.
        if (i >= lo && i < hi) full &= ~(std::uint64_t{1} << (i - lo));
        if ((g.bits[r * g.words + w] & full) != full) return false;
      }
    }
    return true;
  };
  constexpr std::size_t kCompleteEvery = 256;
  unsigned tick = 0;
  const unsigned period = interrupt_period(n_items * (g.words + 1));
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, period);
    // Bits are only ever added, so once every graph is complete the remaining persons cannot
    // change it.
    if (p % kCompleteEvery == kCompleteEvery - 1 && complete()) break;
    const std::uint8_t* row = y.data() + p * n_items;
    std::fill(wrong.begin(), wrong.end(), 0);
    for (std::size_t j = 0; j < n_items; ++j)
      if (row[j] == 0) wrong[j / 64] |= std::uint64_t{1} << (j % 64);
    // Persons scoring 0 or full need no skipping here: the first have no item right and the others
    // no item wrong, so neither adds an edge.
    std::uint64_t* block = g.bits.data() + (group.empty() ? 0 : group[p]) * n_items * g.words;
    for (std::size_t i = 0; i < n_items; ++i) {
      if (row[i] == 0) continue;
      std::uint64_t* out = block + i * g.words;
      for (std::size_t w = 0; w < g.words; ++w) out[w] |= wrong[w];
    }
  }
  return g;
}

// A refusal naming the groups of items when the graph (n_items rows of `bits`) is not strongly connected:
// the conditional likelihood then rises without bound as one group's difficulties move apart from the rest.
Status check_linked(std::span<const std::uint64_t> bits, std::size_t words, std::span<const std::size_t> kept,
                    std::string_view prefix) {
  const std::size_t n = kept.size();
  // Successor lists laid end to end: those of item i are targets[offsets[i]] up to, not including,
  // targets[offsets[i + 1]].
  std::vector<std::size_t> offsets(n + 1, 0), targets;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j)
      if (bits[i * words + j / 64] >> (j % 64) & 1) targets.push_back(j);
    offsets[i + 1] = targets.size();
  }
  return graph::check_linked(n, graph::ListSuccessors(offsets, targets), "items",
                             "no person with an informative raw score answers an item of {} right and an item of {} "
                             "wrong",
                             "the conditional likelihood has no finite maximum", kept, prefix);
}

}  // namespace

// A max_iter of 0 passes here and is refused by validate.
Status check_limits(std::size_t n_persons, std::size_t n_items, std::size_t max_iter) {
  if (n_persons == 0 || n_items < 2) return fail("need n_persons >= 1 and n_items >= 2");
  OV_CHECK(check_cap(n_items, kMaxItems, "n_items"));
  return check_cap(max_iter, kMaxIterations, "max_iter");
}

Status validate(std::span<const std::uint8_t> y, std::size_t n_persons, std::size_t n_items, std::size_t max_iter,
                double tol) {
  OV_CHECK(check_limits(n_persons, n_items, max_iter));
  // The product is checked for overflow before it is compared with y.size(), as a wrapped product
  // could match a wrong length.
  OV_TRY(const std::size_t cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflow"));
  if (y.size() != cells) return fail(format("y has {} entries; expected {}", y.size(), cells));
  if (max_iter == 0) return fail("max_iter must be >= 1");
  if (!std::isfinite(tol) || !(tol > 0.0)) return fail("tol must be finite and positive");
  unsigned tick = 0;
  for (std::uint8_t v : y) {
    check_interrupt_every(tick, interrupt_period(1));
    if (v > 1) return fail("responses must be 0 or 1");
  }
  return {};
}

// Pooled counts of the data as given, with no screening for extreme items.
CmlTotals reduce(std::span<const std::uint8_t> y, std::size_t n_persons, std::size_t n_items) {
  return tally(y, {}, 0, n_persons, n_items).pooled;
}

std::vector<double> esf_omit(std::span<const double> eps, std::size_t omit) {
  std::vector<double> g(eps.size());
  esf_into(eps, omit, kNone, g);
  return g;
}

// Log-likelihood -sum T_j beta_j - sum n_r ln gamma_r with its gradient and Hessian in beta. For
// two items at beta 0 with totals 7 and 3 from 10 persons, gamma is {1, 2, 1}, each item has
// probability 0.5 at score 1, the gradient is (-2, 2) and the Hessian has -2.5 on the diagonal and
// 2.5 off it.
CmlEval cml_eval(std::span<const double> beta, std::span<const double> item_totals,
                 std::span<const double> score_counts) {
  const std::size_t n = beta.size();
  std::vector<double> eps(n);
  for (std::size_t j = 0; j < n; ++j) eps[j] = std::exp(-beta[j]);
  std::vector<double> gamma(n + 1);
  esf_into(eps, kNone, kNone, gamma);
  std::vector<double> omit(n * n);  // row j: orders 0 .. n-1 without item j
  for (std::size_t j = 0; j < n; ++j) {
    check_interrupt();  // one function costs n^2
    esf_into(eps, j, kNone, {omit.data() + j * n, n});
  }
  std::vector<double> cond(n * (n + 1), 0.0);  // P_j|r at j * (n + 1) + r
  CmlEval ev;
  ev.grad.assign(n, 0.0);
  ev.hess.assign(n * n, 0.0);
  double ll = 0.0;
  for (std::size_t j = 0; j < n; ++j) ll -= item_totals[j] * beta[j];
  // Scores 0 and n are left out, so those two entries of score_counts are never read.
  for (std::size_t r = 1; r < n; ++r) {
    const double nr = score_counts[r];
    if (nr == 0.0) continue;
    ll -= nr * std::log(gamma[r]);
    for (std::size_t j = 0; j < n; ++j) {
      // Chance that item j is among the r right answers: its eps times the order r - 1 function of
      // the other items, over gamma[r].
      const double p = eps[j] * omit[j * n + r - 1] / gamma[r];
      cond[j * (n + 1) + r] = p;
      ev.grad[j] += nr * p;
      ev.hess[j * n + j] += nr * (p * p - p);
    }
  }
  ev.loglik = ll;
  for (std::size_t j = 0; j < n; ++j) ev.grad[j] -= item_totals[j];
  std::vector<double> two(n > 1 ? n - 1 : 1);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      check_interrupt();
      esf_into(eps, i, j, two);
      double h = 0.0;
      for (std::size_t r = 1; r < n; ++r) {
        const double nr = score_counts[r];
        if (nr == 0.0) continue;
        // Chance that both items are right given score r. At r = 1 it is 0, and the test also
        // keeps r - 2 from wrapping below zero.
        const double pij = r >= 2 ? eps[i] * eps[j] * two[r - 2] / gamma[r] : 0.0;
        h += nr * (cond[i * (n + 1) + r] * cond[j * (n + 1) + r] - pij);
      }
      ev.hess[i * n + j] = h;
      ev.hess[j * n + i] = h;
    }
  return ev;
}

CmlFit fit_from_stats(std::span<const double> item_totals, std::span<const double> score_counts, std::size_t n_used,
                      std::size_t max_iter, double tol) {
  const std::size_t n = item_totals.size();
  // Adding a constant to all difficulties leaves the likelihood unchanged, so the full Hessian is
  // singular. The last item is held fixed while solving for the other m, and the mean is removed
  // afterwards.
  const std::size_t m = n - 1;
  CmlFit fit;
  fit.n_used = n_used;
  std::vector<double> beta(n, 0.0), trial(n);
  CmlEval cur = cml_eval(beta, item_totals, score_counts);
  for (std::size_t k = 1; k <= max_iter; ++k) {
    check_interrupt();
    ++fit.n_iter;
    std::vector<double> a(m * m), rhs(m);
    for (std::size_t r = 0; r < m; ++r) {
      for (std::size_t c = 0; c < m; ++c) a[r * m + c] = cur.hess[r * n + c];
      // The Hessian is negative definite at best, so the small ridge is subtracted to move it
      // further from singular.
      a[r * m + r] -= 1e-10;
      rhs[r] = cur.grad[r];
    }
    poly::solve_small_inplace(a, rhs);
    bool accepted = false;
    double step = 1.0;
    for (std::size_t t = 0; t < kTrials; ++t, step *= 0.5) {
      // rhs now holds the solved Newton direction. In the two-item example it is -2 / -2.5 = 0.8,
      // so the full step gives (-0.8, 0), which centres to (-0.4, 0.4).
      for (std::size_t j = 0; j < m; ++j) trial[j] = beta[j] - step * rhs[j];
      trial[m] = beta[m];
      double mean = 0.0;
      for (double v : trial) mean += v;
      mean /= static_cast<double>(n);
      for (double& v : trial) v -= mean;
      CmlEval ev = cml_eval(trial, item_totals, score_counts);
      // The slack accepts steps near the maximum whose change in likelihood is only rounding. A
      // trial with a non-finite likelihood is rejected and the step halved.
      if (std::isfinite(ev.loglik) && ev.loglik >= cur.loglik - 1e-12) {
        beta = trial;
        cur = std::move(ev);
        accepted = true;
        break;
      }
    }
    // No step length held: beta and cur stay at the last accepted point and converged stays false,
    // though this attempt is counted in n_iter.
    if (!accepted) break;
    double biggest = 0.0;
    // Convergence is judged on all n gradient entries at the new point, the fixed item's included,
    // and only after an accepted step.
    for (double g : cur.grad) biggest = std::max(biggest, std::fabs(g));
    if (biggest < tol) {
      fit.converged = true;
      break;
    }
  }
  const double inv_n = 1.0 / static_cast<double>(n);
  std::vector<double> bm(n * n);
  // The information matrix -H is singular along the constant vector. Adding 1/n to every cell
  // gives that direction eigenvalue 1 and makes the matrix invertible; taking 1/n off the
  // inverse's diagonal below leaves the sum-zero variances. With -H = {2.5, -2.5; -2.5, 2.5} the
  // inverse has 0.6 on its diagonal, so the variance is 0.1.
  for (std::size_t e = 0; e < n * n; ++e) bm[e] = inv_n - cur.hess[e];
  // An entry stays NaN when the inversion yields nothing or its variance is not positive.
  fit.se.assign(n, std::numeric_limits<double>::quiet_NaN());
  if (const auto inv = twopl::sym_inv_logdet(bm, n)) {
    for (std::size_t j = 0; j < n; ++j) {
      const double v = inv->inverse[j * n + j] - inv_n;
      if (v > 0.0) fit.se[j] = std::sqrt(v);
    }
  }
  fit.beta = std::move(beta);
  fit.loglik = cur.loglik;
  return fit;
}

Result<CmlFit> fit_rasch_cml(std::span<const std::uint8_t> y, std::size_t n_persons, std::size_t n_items,
                             std::size_t max_iter, double tol) {
  OV_CHECK(validate(y, n_persons, n_items, max_iter, tol));
  OV_TRY(const Screened s, screen(y, {}, 0, n_persons, n_items,
                                  "too few items to estimate: {} of {} left after leaving out the items that every "
                                  "person with an informative raw score answers the same way (at least 2 are "
                                  "needed)"));
  {
    // Needs the screened responses: an item everyone answers right has no edge leading into it, so
    // it would break the linkage by itself.
    const ItemGraphs g = item_graphs(s.responses(y), {}, 1, n_persons, s.kept.size());
    OV_CHECK(check_linked(g.bits, g.words, s.kept, ""));
  }
  const CmlTotals& t = s.tallies.pooled;
  CmlFit fit = fit_from_stats(t.item_totals, t.score_counts, t.n_used, max_iter, tol);
  if (s.excluded.empty()) return fit;
  // Puts the left-out items back at their original positions, so beta and se have n_items entries
  // again.
  fit.beta = with_columns(fit.beta, n_items, s.excluded, [&](std::size_t j) { return s.limit[j]; });
  fit.se = with_columns(fit.se, n_items, s.excluded,
                        [](std::size_t) { return std::numeric_limits<double>::quiet_NaN(); });
  fit.excluded_items = s.excluded;
  return fit;
}

Result<AndersenLrResult> andersen_lr_test(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                                          std::size_t n_groups, std::size_t n_persons, std::size_t n_items,
                                          std::size_t max_iter, double tol) {
  OV_CHECK(validate(y, n_persons, n_items, max_iter, tol));
  // Label count and range are checked before screening, because tally and item_graphs index by
  // label without a check.
  if (group.size() != n_persons) return fail(format("group has {} entries; expected {}", group.size(), n_persons));
  if (n_groups < 2) return fail("the Andersen LR test needs at least 2 groups");
  for (std::uint8_t g : group)
    if (g >= n_groups) return fail("group labels must be in 0..n_groups");
  OV_TRY(const Screened s, screen(y, group, n_groups, n_persons, n_items,
                                  "too few items for the test: {} of {} left after leaving out the items that "
                                  "every person with an informative raw score answers the same way, in the whole "
                                  "sample or in a group (at least 2 are needed)"));
  const std::size_t m = s.kept.size();
  // The pooled graph is the union of the groups'; a group's fit needs its own graph linked too.
  const ItemGraphs graphs = item_graphs(s.responses(y), group, n_groups, n_persons, m);
  const std::size_t block = m * graphs.words;
  std::vector<std::uint64_t> pooled_bits(block, 0);
  for (std::size_t g = 0; g < n_groups; ++g)
    for (std::size_t e = 0; e < block; ++e) pooled_bits[e] |= graphs.bits[g * block + e];
  // These checks come before the linkage checks, since a group without counted persons has no
  // edges and would otherwise be reported as unlinked.
  for (std::size_t g = 0; g < n_groups; ++g) {
    if (s.tallies.persons[g] == 0) return fail(format("group {} has no persons", g));
    if (s.tallies.groups[g].n_used == 0)
      return fail(format("group {} has no informative persons (all scored 0 or {})", g, m));
  }
  // The pooled graph goes first: if it is not linked no group's is, and the message then speaks of
  // the whole sample.
  OV_CHECK(check_linked(pooled_bits, graphs.words, s.kept, ""));
  for (std::size_t g = 0; g < n_groups; ++g) {
    OV_CHECK(check_linked(std::span<const std::uint64_t>(graphs.bits).subspan(g * block, block), graphs.words,
                          s.kept, format("in group {}, ", g)));
  }
  const CmlTotals& all = s.tallies.pooled;
  const CmlFit pooled = fit_from_stats(all.item_totals, all.score_counts, all.n_used, max_iter, tol);
  AndersenLrResult res;
  res.n_used.assign(n_groups, 0);
  bool converged = pooled.converged;
  double sum_l = 0.0, sum_p = 0.0;
  for (std::size_t g = 0; g < n_groups; ++g) {
    const CmlTotals& t = s.tallies.groups[g];
    res.n_used[g] = t.n_used;
    const CmlFit gf = fit_from_stats(t.item_totals, t.score_counts, t.n_used, max_iter, tol);
    converged = converged && gf.converged;
    sum_l += gf.loglik;
    // The group's likelihood at the pooled difficulties. Both terms use the same kept items and
    // the same persons, so the difference reflects only the freedom of group-specific
    // difficulties.
    sum_p += cml_eval(pooled.beta, t.item_totals, t.score_counts).loglik;
  }
  double lr = 2.0 * (sum_l - sum_p);
  // A group's own maximum cannot lie below its value at the pooled difficulties, so a negative
  // statistic comes from rounding or an unfinished fit and is set to 0.
  if (!(lr >= 0.0)) lr = 0.0;
  res.lr = lr;
  // Each fit has m - 1 free difficulties, m being the kept items. With 3 groups and 5 kept items,
  // df is 2 * 4 = 8.
  res.df = (n_groups - 1) * (m - 1);
  res.p_value = fitstats::chi2_sf(lr, static_cast<double>(res.df));
  // True only when the pooled fit and every group's fit converged.
  res.converged = converged;
  res.excluded_items = s.excluded;
  return res;
}

}  // namespace ortavel_core::rasch_cml
