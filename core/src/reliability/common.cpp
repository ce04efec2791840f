#include "reliability/common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "lib/column.hpp"

namespace ortavel_core::reliability::detail {

std::string product_text(std::initializer_list<std::uint64_t> factors) {
  std::vector<unsigned> digits{1};  // little-endian decimal digits
  for (std::uint64_t f : factors) {
    unsigned __int128 carry = 0;
    for (unsigned& d : digits) {
      const unsigned __int128 t = static_cast<unsigned __int128>(d) * f + carry;
      d = static_cast<unsigned>(t % 10);
      carry = t / 10;
    }
    while (carry != 0) {
      digits.push_back(static_cast<unsigned>(carry % 10));
      carry /= 10;
    }
    while (digits.size() > 1 && digits.back() == 0) digits.pop_back();
  }
  std::string out;
  out.reserve(digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(static_cast<char>('0' + *it));
  return out;
}

double checked_sum(std::span<const double> v) {
  unsigned tick = 0;
  double sum = 0.0;
  for (double x : v) {
    check_interrupt_every(tick, 1u << 16);
    sum += x;
  }
  return sum;
}

double sample_var(std::span<const double> v, double offset) {
  const CentredMoments m = centred_moments(v.data(), v.size());
  // Constant values (0.1 as much as 2.0) have no variance, not the rounding residue of their mean.
  if (v.size() >= 2 && constant_column(v.data(), v.size(), 1, m.mean + offset, m.ss)) return 0.0;
  return m.ss / (static_cast<double>(v.size()) - 1.0);
}

TableCentre table_centre(std::span<const double> x) {
  TableCentre t;
  if (x.empty()) return t;
  // Centred only where every value lies within a factor 2 of the centre, so that each difference is
  // exact: a table whose spread reaches its magnitude (ratings 1..5 beside a row at 1e15) would lose
  // the digits of its small values, and gains nothing. Ordinary ratings near zero stay as given, after
  // one pass. A table whose spread is within rounding of its centre lies in that range too.
  double s = 0.0, lo = x[0], hi = x[0];
  unsigned tick = 0;
  for (const double v : x) {
    check_interrupt_every(tick, 1u << 16);
    s += v;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  const double m0 = s / static_cast<double>(x.size());
  if (!std::isfinite(m0) || (m0 == 0.0 && lo != hi)) return t;  // overflow: the callers' own messages
  if (!(lo >= std::fmin(m0 / 2.0, m0 * 2.0) && hi <= std::fmax(m0 / 2.0, m0 * 2.0))) return t;
  const CentredMoments m = centred_moments(x.data(), x.size());
  if (!std::isfinite(m.ss)) return t;
  t.centre = m.mean;
  t.flat = spread_within_rounding(m.ss, x.size(), m.mean);
  t.apply = true;
  return t;
}

void apply_centre(std::span<double> x, const TableCentre& t) {
  if (!t.apply) return;
  unsigned tick = 0;
  for (double& v : x) {
    check_interrupt_every(tick, 1u << 16);
    v = t.flat ? 0.0 : v - t.centre;
  }
}

double centre_table(std::span<double> x) {
  const TableCentre t = table_centre(x);
  apply_centre(x, t);
  return t.centre;
}

double residual_mean_square(double v_all, double ms_rows, double ms_cols, std::span<const double> x,
                            const TableMoments& m) {
  const std::size_t nn = m.row_mean.size(), kk = m.col_mean.size();
  const double n = static_cast<double>(nn), k = static_cast<double>(kk);
  const double ss_all = v_all * (n * k - 1.0);
  const double ss_res = ss_all - ms_rows * (n - 1.0) - ms_cols * (k - 1.0);
  const double df = (n - 1.0) * (k - 1.0);
  if (!(std::isfinite(ss_res) && std::isfinite(ss_all) &&
        std::fabs(ss_res) <= 8.0 * std::numeric_limits<double>::epsilon() * n * k * ss_all))
    return ss_res / df;
  double g = 0.0;
  for (double r : m.row_mean) g += r;
  g /= n;
  double direct = 0.0;
  unsigned tick = 0;
  const unsigned period = interrupt_period(kk);
  for (std::size_t i = 0; i < nn; ++i) {
    check_interrupt_every(tick, period);
    for (std::size_t j = 0; j < kk; ++j) {
      const double e = (x[i * kk + j] - m.row_mean[i]) - (m.col_mean[j] - g);
      direct += e * e;
    }
  }
  if (spread_within_rounding(direct, nn * kk, g + m.offset)) return 0.0;
  return direct / df;
}

std::vector<std::size_t> complete_rows(std::span<const double> x, std::size_t ns, std::size_t nr) {
  std::vector<std::size_t> rows;
  rows.reserve(ns);
  const unsigned period = interrupt_period(nr);
  unsigned tick = 0;
  for (std::size_t s = 0; s < ns; ++s) {
    check_interrupt_every(tick, period);
    const double* row = x.data() + s * nr;
    if (std::none_of(row, row + nr, [](double v) { return std::isnan(v); })) rows.push_back(s);
  }
  return rows;
}

std::vector<double> gather_rows(std::span<const double> x, std::size_t nr, std::span<const std::size_t> rows) {
  std::vector<double> out;
  out.reserve(rows.size() * nr);  // its pages are first touched by the checked copies
  const unsigned period = interrupt_period(nr);
  unsigned tick = 0;
  for (std::size_t r : rows) {
    check_interrupt_every(tick, period);
    out.insert(out.end(), x.data() + r * nr, x.data() + (r + 1) * nr);
  }
  return out;
}

TableMoments table_moments(std::span<const double> x, std::size_t n, std::size_t k, double offset) {
  TableMoments m;
  m.offset = offset;
  m.row_mean.resize(n);
  m.col_mean.assign(k, 0.0);
  const double kd = static_cast<double>(k), nd = static_cast<double>(n);
  const unsigned period = interrupt_period(3 * k);
  unsigned tick = 0;
  // A row whose spread is within rounding at its own magnitude is constant (0.1 as much as 2.0): its
  // rounding residue is not within-row variance. Judged row by row, so a constant row far from zero
  // never hides the spread of the rows that vary.
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, period);
    const double* row = x.data() + i * k;
    double s = 0.0;
    for (std::size_t j = 0; j < k; ++j) s += row[j];
    const double mean = s / kd;
    double ss = 0.0;
    for (std::size_t j = 0; j < k; ++j) ss += (row[j] - mean) * (row[j] - mean);
    m.row_mean[i] = mean;
    if (k >= 2 && spread_within_rounding(ss, k, mean + offset)) ss = 0.0;
    m.within += ss / (kd - 1.0);
  }
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, period);
    for (std::size_t j = 0; j < k; ++j) m.col_mean[j] += x[i * k + j];
  }
  for (double& c : m.col_mean) c /= nd;
  return m;
}

}  // namespace ortavel_core::reliability::detail
