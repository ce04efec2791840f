/*
 * Tests items scored in several categories for group differences among persons with equal total
 * scores. Both entry points first call prepare, which refuses bad input and maps persons to
 * strata, one per distinct total; a stratum counts only when it holds both groups. One sweep
 * treats the categories as unordered and passes a difference vector and its covariance matrix to
 * quadratic_form; the other uses the scores as numbers and needs only six sums per stratum. Bad
 * input fails the whole call, whereas a statistic that cannot be computed stays NaN in its item's
 * row.
 */
#include "dif/polytomous.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "lib/sort.hpp"

namespace ortavel_core::dif {

namespace {

// Marks an undefined statistic, so the row is still returned and the row index stays equal to the
// item index.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kCellCap = 200000000;
// k categories need a (k-1) by (k-1) matrix per item, and elimination costs about the cube of
// that. The error text in gmh_dif spells the number out, so the two change together.
constexpr std::size_t kGmhCategoryCap = 64;

// The distinct values of v in ascending order, as sort and unique give them, checking for Ctrl-C.
std::vector<std::int64_t> sorted_distinct(std::span<const std::int64_t> values) {
  // Sorting happens on a copy because prepare still looks up its totals by person afterwards.
  std::vector<std::int64_t> v = copied_checked(values);
  stable_sort_checked(v, std::less<std::int64_t>());
  unique_checked(v);
  return v;
}

// Strata are numbered by ascending total score: totals 3, 5, 3, 9 give count 3 and of_person 0, 1,
// 0, 2. The total includes the studied item, so one set of strata serves the whole sweep.
struct Strata {
  std::vector<std::size_t> of_person;  // stratum index per person
  std::vector<bool> used;               // holds both groups
  std::size_t count = 0;
  std::size_t n_used = 0;
};

Result<Strata> prepare(std::span<const std::int64_t> y, std::span<const std::uint8_t> group, std::size_t n_persons,
                       std::size_t n_items) {
  if (n_persons < 2 || n_items == 0) return fail("need n_persons >= 2 and n_items >= 1");
  // Dividing the maximum tests the product without forming it; the check above has already ruled
  // out n_persons = 0.
  if (n_items > std::numeric_limits<std::size_t>::max() / n_persons) return fail("n_persons * n_items overflow");
  const std::size_t cells = n_persons * n_items;
  if (cells > kCellCap) return fail(format("n_persons * n_items = {} exceeds the cap {}", cells, kCellCap));
  if (y.size() != cells) return fail(format("y has {} entries; expected {}", y.size(), cells));
  if (group.size() != n_persons) return fail(format("group has {} entries; expected {}", group.size(), n_persons));
  unsigned tick = 0;
  for (const std::int64_t v : y) {
    check_interrupt_every(tick);
    if (v < 0) return fail("item scores must be non-negative integers (no missing-data support)");
  }
  bool has_ref = false, has_foc = false;
  for (const std::uint8_t g : group) {
    check_interrupt_every(tick);
    if (g > 1) return fail("group labels must be 0 (reference) or 1 (focal)");
    (g == 0 ? has_ref : has_foc) = true;
  }
  if (!has_ref || !has_foc) return fail("both a reference (0) and a focal (1) group must be present");
  // The per-person tables are reserved and appended to along the checked passes (no zero fill).
  std::vector<std::int64_t> total;
  total.reserve(n_persons);
  // One step of the next loop reads a whole row, so the check period is derived from the row
  // length.
  const unsigned row_period = interrupt_period(n_items);
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, row_period);
    std::int64_t s = 0;
    // Scores may be any non-negative 64-bit value, and overflow of a signed sum would be undefined
    // behaviour, so the addition itself reports it.
    for (std::size_t i = 0; i < n_items; ++i)
      if (__builtin_add_overflow(s, y[p * n_items + i], &s)) return fail("total score overflow");
    total.push_back(s);
  }
  const std::vector<std::int64_t> levels = sorted_distinct(total);
  Strata st;
  st.count = levels.size();
  st.of_person.reserve(n_persons);
  std::vector<bool> ref(st.count, false), foc(st.count, false);
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick);
    // The search finds an exact match, since levels was built from these same totals.
    const std::size_t k =
        static_cast<std::size_t>(std::lower_bound(levels.begin(), levels.end(), total[p]) - levels.begin());
    st.of_person.push_back(k);
    (group[p] == 0 ? ref : foc)[k] = true;
  }
  st.used.resize(st.count);
  for (std::size_t k = 0; k < st.count; ++k) {
    st.used[k] = ref[k] && foc[k];
    st.n_used += st.used[k] ? 1 : 0;
  }
  return st;
}

// chi2 = d' V^-1 d by elimination with partial pivoting (last of equal candidates); NaN when V is
// zero, non-finite or has a pivot below 1e-12 of its largest entry.
double quadratic_form(std::vector<double> v, std::vector<double> d, std::size_t l) {
  // The largest absolute entry sets the scale for the pivot test, so multiplying V by a constant
  // does not change which matrices count as singular.
  double g = 0.0;
  for (const double e : v) {
    if (!std::isfinite(e)) return kNaN;
    g = std::max(g, std::fabs(e));
  }
  if (!(g > 0.0)) return kNaN;
  // Elimination overwrites d, but the closing product needs the original vector. For V = [2 1; 1
  // 2] and d = (1, 0), the solution is x = (2/3, -1/3) and chi2 = 2/3.
  const std::vector<double> rhs = d;
  for (std::size_t c = 0; c < l; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c; r < l; ++r)
      if (std::fabs(v[r * l + c]) >= std::fabs(v[piv * l + c])) piv = r;
    // With g = 50, a pivot below 5e-11 ends the solve, before anything is divided by it.
    if (std::fabs(v[piv * l + c]) < 1e-12 * g) return kNaN;
    if (piv != c) {
      for (std::size_t k = 0; k < l; ++k) std::swap(v[c * l + k], v[piv * l + k]);
      std::swap(d[c], d[piv]);
    }
    for (std::size_t r = c + 1; r < l; ++r) {
      const double f = v[r * l + c] / v[c * l + c];
      if (f == 0.0) continue;
      for (std::size_t k = c; k < l; ++k) v[r * l + k] -= f * v[c * l + k];
      d[r] -= f * d[c];
    }
  }
  std::vector<double> x(l);
  // The test reads c before lowering it, so the body runs from l - 1 down to 0 without wrapping
  // the unsigned index.
  for (std::size_t c = l; c-- > 0;) {
    double s = d[c];
    for (std::size_t k = c + 1; k < l; ++k) s -= v[c * l + k] * x[k];
    x[c] = s / v[c * l + c];
  }
  double chi2 = 0.0;
  for (std::size_t j = 0; j < l; ++j) chi2 += rhs[j] * x[j];
  return std::isfinite(chi2) ? chi2 : kNaN;
}

}  // namespace

Result<std::vector<GmhDifRow>> gmh_dif(std::span<const std::int64_t> y, std::span<const std::uint8_t> group,
                                       std::size_t n_persons, std::size_t n_items) {
  OV_TRY(const Strata st, prepare(y, group, n_persons, n_items));
  std::vector<GmhDifRow> rows;
  rows.reserve(n_items);
  std::vector<std::int64_t> seen;
  seen.reserve(n_persons);
  // Per stratum: counts by category (all, reference) and group sizes.
  std::vector<double> m, a, n_r(st.count), n_f(st.count);
  unsigned tick = 0;
  // Group sizes do not depend on the item, so they are counted once, before the item loop.
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick);
    (group[p] == 0 ? n_r : n_f)[st.of_person[p]] += 1.0;
  }
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt();
    seen.clear();
    // Categories are collected from used strata only. One seen solely elsewhere would have zero
    // counts in the sums below and make V singular, turning the result into NaN.
    for (std::size_t p = 0; p < n_persons; ++p) {
      check_interrupt_every(tick);
      if (st.used[st.of_person[p]]) seen.push_back(y[p * n_items + i]);
    }
    const std::vector<std::int64_t> cats = sorted_distinct(seen);
    const std::size_t k = cats.size();
    if (k > kGmhCategoryCap)
      return fail(format("item {} has {} categories in used strata; the GMH cap is 64", i, k));
    // k is 0 when no stratum holds both groups; the test keeps k - 1 from wrapping. With one
    // category df is 0 and the statistics stay NaN.
    GmhDifRow row{i, kNaN, kNaN, k == 0 ? 0 : k - 1, st.n_used};
    if (k >= 2) {
      // The last category is left out because its counts follow from the others and the stratum
      // size; with it V would be singular.
      const std::size_t l = k - 1;
      m.assign(st.count * k, 0.0);
      a.assign(st.count * k, 0.0);
      for (std::size_t p = 0; p < n_persons; ++p) {
        check_interrupt_every(tick);
        const std::size_t s = st.of_person[p];
        if (!st.used[s]) continue;
        const std::size_t c = static_cast<std::size_t>(
            std::lower_bound(cats.begin(), cats.end(), y[p * n_items + i]) - cats.begin());
        m[s * k + c] += 1.0;
        if (group[p] == 0) a[s * k + c] += 1.0;
      }
      std::vector<double> d(l, 0.0), v(l * l, 0.0);
      const unsigned stratum_period = interrupt_period(l * l);
      for (std::size_t s = 0; s < st.count; ++s) {
        check_interrupt_every(tick, stratum_period);
        if (!st.used[s]) continue;
        // A used stratum has at least one person from each group, so t >= 2 and the t - 1 below is
        // not zero.
        const double t = n_r[s] + n_f[s];
        const double w = n_r[s] * n_f[s] / (t * t * (t - 1.0));
        const double* ms = m.data() + s * k;
        for (std::size_t j = 0; j < l; ++j) {
          // Observed minus expected reference count. With 4 reference and 6 focal persons, 5 of
          // them in category j, the expectation is 4 / 10 * 5 = 2; w is 24 / 900 and the diagonal
          // term adds 24 / 900 * (50 - 25) = 0.667.
          d[j] += a[s * k + j] - n_r[s] / t * ms[j];
          for (std::size_t q = 0; q < l; ++q)
            v[j * l + q] += w * (j == q ? t * ms[j] - ms[j] * ms[j] : -ms[j] * ms[q]);
        }
      }
      row.chi2 = quadratic_form(std::move(v), std::move(d), l);
      row.p_value = std::isfinite(row.chi2) ? fitstats::chi2_sf(row.chi2, static_cast<double>(l)) : kNaN;
    }
    rows.push_back(row);
  }
  return rows;
}

// Score spacing matters here: 0, 1, 5 and 0, 1, 2 give different results, while gmh_dif sees three
// categories in both.
Result<std::vector<MantelSmdRow>> mantel_smd_dif(std::span<const std::int64_t> y, std::span<const std::uint8_t> group,
                                                 std::size_t n_persons, std::size_t n_items) {
  OV_TRY(const Strata st, prepare(y, group, n_persons, n_items));
  std::vector<MantelSmdRow> rows;
  rows.reserve(n_items);
  // Per stratum: n_R, n_F, S1, S2, F, R.
  std::vector<double> acc(6 * st.count);
  unsigned tick = 0;
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt();
    std::fill(acc.begin(), acc.end(), 0.0);
    for (std::size_t p = 0; p < n_persons; ++p) {
      check_interrupt_every(tick);
      double* s = acc.data() + 6 * st.of_person[p];
      const double x = static_cast<double>(y[p * n_items + i]);
      s[2] += x;
      s[3] += x * x;
      if (group[p] == 0) {
        s[0] += 1.0;
        s[5] += x;
      } else {
        s[1] += 1.0;
        s[4] += x;
      }
    }
    double num = 0.0, var = 0.0, focal_total = 0.0;
    bool any = false;
    for (std::size_t k = 0; k < st.count; ++k) {
      check_interrupt_every(tick);
      const double* s = acc.data() + 6 * k;
      // Same rule as st.used, read from the tallies; it also keeps n - 1 and the group means below
      // from dividing by zero.
      if (s[0] == 0.0 || s[1] == 0.0) continue;
      const double n = s[0] + s[1];
      // Focal score sum minus its expectation: with 2 focal persons among 5 and a stratum sum of
      // 10, 4 is expected.
      num += s[4] - s[1] * s[2] / n;
      var += s[0] * s[1] * (n * s[3] - s[2] * s[2]) / (n * n * (n - 1.0));
      focal_total += s[1];
      any = true;
    }
    MantelSmdRow row{i, kNaN, kNaN, kNaN, st.n_used};
    // The variance is zero when scores do not vary within any used stratum. The test then stays
    // NaN, but smd is still computed.
    if (any && var > 0.0 && std::isfinite(num)) {
      row.chi2 = num * num / var;
      row.p_value = fitstats::chi2_sf(row.chi2, 1.0);
    }
    if (any && focal_total > 0.0) {
      double smd = 0.0;
      // A second pass is needed because the weights divide by focal_total, known only after the
      // first. Strata with 2 and 6 focal persons weigh 0.25 and 0.75, so mean differences of 0.4
      // and 0.8 give 0.7. Positive values mean higher focal scores.
      for (std::size_t k = 0; k < st.count; ++k) {
        check_interrupt_every(tick);
        const double* s = acc.data() + 6 * k;
        if (s[0] == 0.0 || s[1] == 0.0) continue;
        smd += s[1] / focal_total * (s[4] / s[1] - s[5] / s[0]);
      }
      row.smd = smd;
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace ortavel_core::dif
