/*
 * Tests whether two raters use the categories of a square count table alike. The two marginal
 * tests drop some categories, take the differences d between row and column totals, leave out one
 * category, and evaluate d' M^-1 d with a shared elimination routine; they differ in which
 * categories they drop and in the matrix M. The rater bias test only compares the counts above and
 * below the diagonal. All three validate the table first and take their p-value from the
 * chi-square upper tail.
 */
#include "reliability/homogeneity.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::reliability {

namespace {

// `tag` is the prefix that names the calling test in the message. The limit on c comes before c *
// c is formed, so that product cannot wrap.
Status validate_table(std::span<const double> t, std::size_t c, const std::string& tag) {
  if (c < 2) return fail(tag + "need at least a 2x2 table");
  if (c > 1000) return fail(tag + "more than 1000 categories");
  if (t.size() != c * c) return fail(tag + format("table length {} != {}x{}", t.size(), c, c));
  // A row total plus a column total adds 2c cells, so this bound keeps the sum within 2^53, where
  // doubles hold integers exactly. For c = 2 the largest count allowed is 2^51.
  const double bound = std::floor(9007199254740992.0 / (2.0 * static_cast<double>(c)));
  for (double v : t) {
    if (!std::isfinite(v)) return fail(tag + "counts must be finite");
    if (v < 0.0) return fail(tag + "counts must be nonnegative");
    if (v != std::floor(v)) return fail(tag + "counts must be integers");
    if (v > bound) return fail(tag + "count too large for exact arithmetic");
  }
  return {};
}

// Exact for a validated table: c * c cells of at most 2^53 / (2c) sum to at most c * 2^52, which
// fits in 64 bits for c up to 1000.
std::uint64_t count_total(std::span<const double> t) {
  std::uint64_t n = 0;
  for (double v : t) n += static_cast<std::uint64_t>(v);
  return n;
}

// Row and column totals of the k x k table.
void totals(std::span<const double> t, std::size_t k, std::vector<double>& row, std::vector<double>& col) {
  // assign resizes as well as clears, so callers can reuse the vectors for a smaller table.
  row.assign(k, 0.0);
  col.assign(k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < k; ++j) s += t[i * k + j];
    row[i] = s;
  }
  for (std::size_t j = 0; j < k; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < k; ++i) s += t[i * k + j];
    col[j] = s;
  }
}

// The Stuart-Maxwell matrix S over the first m categories of the k x k table.
std::vector<std::vector<double>> s_matrix(std::span<const double> t, std::size_t k, std::size_t m,
                                          const std::vector<double>& row, const std::vector<double>& col) {
  // m is one less than k because a row of the full matrix sums to zero, which would make it
  // singular. The diagonal counts the disagreements that involve category i; the other entries are
  // minus the disagreements between i and j.
  std::vector<std::vector<double>> s(m, std::vector<double>(m));
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j)
      s[i][j] = i == j ? row[i] + col[i] - 2.0 * t[i * k + i] : -(t[i * k + j] + t[j * k + i]);
  return s;
}

// d' M^-1 d by Gauss-Jordan elimination with partial pivoting (ties to the last row).
Result<double> quadratic_form(std::vector<std::vector<double>> a, const std::vector<double>& d,
                              const std::string& singular) {
  // `a` is a private copy reduced in place, while d stays intact for the final product. For the
  // table (20, 10; 4, 30), d = 6 and S = 30 + 24 - 40 = 14, so the result is 36 / 14 = 2.571.
  const std::size_t m = d.size();
  std::vector<double> rhs = d;
  double big = 1.0;
  for (const auto& row : a)
    for (double v : row) big = std::max(big, std::abs(v));
  // The pivot threshold scales with the largest entry but never drops below 1e-12, since `big`
  // starts at 1.
  const double tol = 1e-12 * big;
  const unsigned row_period = interrupt_period(m);  // one row of the elimination
  unsigned tick = 0;
  for (std::size_t j = 0; j < m; ++j) {
    std::size_t p = j;
    double best = -1.0;
    for (std::size_t r = j; r < m; ++r) {
      const double v = std::abs(a[r][j]);
      if (v >= best) {
        best = v;
        p = r;
      }
    }
    if (best < tol) return fail(singular);
    // Matrix row and right-hand side must be swapped together, or the solution would belong to
    // other equations.
    std::swap(a[j], a[p]);
    std::swap(rhs[j], rhs[p]);
    const double pv = a[j][j];
    for (std::size_t c = j; c < m; ++c) a[j][c] /= pv;
    rhs[j] /= pv;
    const std::vector<double>& pivot_row = a[j];
    // Clears column j above the pivot as well as below it, so no back substitution is needed and
    // rhs ends up as M^-1 d.
    for (std::size_t r = 0; r < m; ++r) {
      check_interrupt_every(tick, row_period);
      if (r == j) continue;
      const double f = a[r][j];
      if (f == 0.0) continue;
      for (std::size_t c = j; c < m; ++c) a[r][c] -= f * pivot_row[c];
      rhs[r] -= f * rhs[j];
    }
  }
  double stat = 0.0;
  for (std::size_t i = 0; i < m; ++i) stat += d[i] * rhs[i];
  return stat;
}

// The clamp keeps rounding in the tail function from giving a p-value outside [0, 1].
double upper_tail(double x, std::size_t df) {
  return std::clamp(fitstats::chi2_sf(x, static_cast<double>(df)), 0.0, 1.0);
}

// The k x k table over the categories `kept` of the c x c table.
std::vector<double> sub_table(std::span<const double> table, std::size_t c, const std::vector<std::size_t>& kept) {
  const std::size_t k = kept.size();
  std::vector<double> t(k * k);
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b) t[a * k + b] = table[kept[a] * c + kept[b]];
  return t;
}

}  // namespace

Result<BhapkarResult> bhapkar_mh(std::span<const double> table, std::size_t c) {
  OV_CHECK(validate_table(table, c, "bhapkar: "));
  const std::uint64_t n = count_total(table);
  if (n == 0) return fail("bhapkar: empty table");
  std::vector<double> row, col;
  totals(table, c, row, col);
  // A category neither rater used adds a zero row and column to W: the test is that of the others.
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < c; ++i)
    if (row[i] != 0.0 || col[i] != 0.0) kept.push_back(i);
  const std::size_t k = kept.size();
  if (k < 2) return fail("bhapkar: fewer than 2 categories are used, cannot compute");
  const std::vector<double> t = k == c ? std::vector<double>(table.begin(), table.end()) : sub_table(table, c, kept);
  // The dropped categories hold no counts, so the totals only move to new positions and n still
  // holds for the smaller table.
  if (k != c) totals(t, k, row, col);
  const std::size_t m = k - 1;
  std::vector<double> d(m);
  for (std::size_t i = 0; i < m; ++i) d[i] = row[i] - col[i];
  auto w = s_matrix(t, k, m, row, col);
  const double nd = static_cast<double>(n);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) w[i][j] -= (d[i] * d[j]) / nd;
  OV_TRY(const double value, quadratic_form(std::move(w), d, "bhapkar: singular W matrix"));
  if (!std::isfinite(value)) return fail("bhapkar: non-finite statistic");
  return BhapkarResult{value, m, upper_tail(value, m), n, k};
}

// Drops the categories whose row and column totals agree. One category cannot differ alone,
// because both sets of totals have the same sum, so k < 2 means that all margins are equal.
Result<StuartMaxwellResult> stuart_maxwell_mh(std::span<const double> table, std::size_t c) {
  OV_CHECK(validate_table(table, c, "stuart_maxwell: "));
  std::vector<double> row, col;
  totals(table, c, row, col);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < c; ++i)
    if (row[i] != col[i]) kept.push_back(i);
  const std::size_t k = kept.size();
  if (k < 2) return fail("stuart_maxwell: too many equal marginals, cannot compute");
  const std::vector<double> t = sub_table(table, c, kept);
  // The dropped categories may hold counts, so subjects, totals and differences are all taken
  // again from the smaller table; subjects can be less than the full count.
  const std::uint64_t subjects = count_total(t);
  totals(t, k, row, col);
  const std::size_t m = k - 1;
  std::vector<double> d(m);
  for (std::size_t i = 0; i < m; ++i) d[i] = row[i] - col[i];
  OV_TRY(const double value,
         quadratic_form(s_matrix(t, k, m, row, col), d, "stuart_maxwell: singular S matrix"));
  if (!std::isfinite(value)) return fail("stuart_maxwell: non-finite statistic");
  return StuartMaxwellResult{value, m, upper_tail(value, m), c - k, subjects, k};
}

// Tests whether disagreements fall equally on both sides of the diagonal. With 10 above and 4
// below, value = 10 / 14 = 0.714 and the statistic is 6 * 6 / 14 = 2.571. Agreements enter only
// `subjects`.
Result<RaterBiasResult> rater_bias(std::span<const double> table, std::size_t c) {
  OV_CHECK(validate_table(table, c, "rater_bias: "));
  std::uint64_t above = 0, below = 0, total = 0;
  for (std::size_t i = 0; i < c; ++i)
    for (std::size_t j = 0; j < c; ++j) {
      const auto v = static_cast<std::uint64_t>(table[i * c + j]);
      total += v;
      if (i < j) above += v;
      if (i > j) below += v;
    }
  const std::uint64_t off = above + below;
  if (off == 0) return fail("rater_bias: no off-diagonal disagreements");
  // Signed because below may exceed above, and 128 bits wide so that the square of a large
  // difference does not overflow.
  const __int128 diff = static_cast<__int128>(above) - static_cast<__int128>(below);
  const double statistic = static_cast<double>(diff * diff) / static_cast<double>(off);
  RaterBiasResult out;
  out.value = static_cast<double>(above) / static_cast<double>(off);
  out.statistic = statistic;
  out.df = 1;
  out.p_value = upper_tail(statistic, 1);
  out.subjects = total;
  return out;
}

}  // namespace ortavel_core::reliability
