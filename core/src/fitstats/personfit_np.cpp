/*
 * Measures how far each person's 0/1 row departs from the pattern in which the items solved are
 * the easiest ones. One pass over the rows checks them and a second gives the item proportions,
 * from which the log-odds weights, the item order and the largest and smallest attainable sums per
 * total score are built once. The loop over persons then reads these shared tables, so every index
 * is relative to the same sample.
 */
#include "fitstats/personfit_np.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "format.hpp"
#include "lib/interrupt.hpp"
#include "lib/sort.hpp"

namespace ortavel_core::personfit_np {

std::vector<std::size_t> order_desc_stable(std::span<const double> p) {
  std::vector<std::size_t> idx(p.size());
  std::iota(idx.begin(), idx.end(), 0);
  stable_sort_checked(idx, [&](std::size_t a, std::size_t b) { return p[a] > p[b]; });
  return idx;
}

Result<PersonFitNp> person_fit_np(const std::vector<std::span<const double>>& rows) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (rows.empty()) return fail("person_fit_np: need at least 1 person");
  const std::size_t n = rows[0].size();
  if (n < 2) return fail("person_fit_np: need at least 2 items");
  // Every pass over the persons checks once per about 2^16 responses.
  const unsigned period = interrupt_period(n);
  constexpr unsigned kGatherPeriod = 1u << 16;
  unsigned tick = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    check_interrupt_every(tick, period);
    if (rows[r].size() != n) return fail(format("person_fit_np: row {} has {} items, expected {}", r, rows[r].size(), n));
    for (std::size_t c = 0; c < n; ++c) {
      const double v = rows[r][c];
      // The negated test also refuses NaN, which equals neither value.
      if (!(v == 0.0 || v == 1.0))
        return fail(format("person_fit_np: entry ({}, {}) is {}; responses must be exactly 0 or 1 (missing data is out "
                           "of scope)",
                           r, c, v));
    }
  }
  const std::size_t np = rows.size();
  const double nd = static_cast<double>(n);
  std::vector<double> p(n, 0.0), w(n);
  for (const auto& row : rows) {
    check_interrupt_every(tick, period);
    for (std::size_t j = 0; j < n; ++j) p[j] += row[j];
  }
  for (double& v : p) v /= static_cast<double>(np);
  for (std::size_t j = 0; j < n; ++j) {
    const double lw = std::log(p[j] / (1.0 - p[j]));
    // An item that nobody or everybody solved has infinite log odds; weight 0 takes it out of the
    // weighted sums.
    w[j] = std::isfinite(lw) ? lw : 0.0;
  }
  const std::vector<std::size_t> ord = order_desc_stable(p);
  // Entry k sums the k + 1 largest or smallest values: weights 2, -1, 0.5 give 2, 2.5, 1.5 in
  // descending order. The argument is a copy because it gets sorted.
  auto prefix = [&](std::vector<double> v, bool desc) {
    if (desc)
      stable_sort_checked(v, std::greater<double>());
    else
      stable_sort_checked(v, std::less<double>());
    std::vector<double> out(n);
    double run = 0.0;
    for (std::size_t k = 0; k < n; ++k) out[k] = run += v[k];
    return out;
  };
  const auto max_w = prefix(w, true), min_w = prefix(w, false), max_p = prefix(p, true), min_p = prefix(p, false);
  double a = 0, s = 0, pp = 0, v = 0, ww = 0;
  for (std::size_t j = 0; j < n; ++j) {
    a += p[j] * w[j];
    s += w[j] * p[j] * (1.0 - p[j]);
    pp += p[j];
    v += p[j] * (1.0 - p[j]);
    ww += w[j] * w[j] * p[j] * (1.0 - p[j]);
  }
  // Variance of the weighted score that remains once its linear dependence on the total score is
  // removed.
  const double z = ww - s * s / v;
  double pmean = 0.0;
  for (double x : p) pmean += x;
  pmean /= nd;
  PersonFitNp out;
  for (auto* vec : {&out.g, &out.gnormed, &out.nci, &out.u3, &out.zu3, &out.c_sato, &out.cstar}) vec->assign(np, kNaN);
  std::vector<double> xo(n), po(n);
  for (std::size_t k = 0; k < n; ++k) po[k] = p[ord[k]];
  auto keep = [](double x) { return std::isfinite(x) ? x : std::numeric_limits<double>::quiet_NaN(); };
  for (std::size_t i = 0; i < np; ++i) {
    check_interrupt_every(tick, period);
    const auto& row = rows[i];
    double r = 0.0;
    for (double x : row) r += x;
    for (std::size_t k = 0; k < n; ++k) {
      check_interrupt_every(tick, kGatherPeriod);  // a gather in item order, costly on long rows
      xo[k] = row[ord[k]];
    }
    double g = 0.0, ones_after = 0.0;
    // Going from the hardest item to the easiest, each 0 adds the 1s already met on harder items:
    // an ordered row 0, 1, 1 gives 2 errors, the maximum r (n - r) for a total of 2.
    for (std::size_t k = n; k-- > 0;) {
      if (xo[k] == 1.0)
        ones_after += 1.0;
      else
        g += ones_after;
    }
    out.g[i] = g;
    const double d = r * (nd - r);
    if (d > 0) {
      out.gnormed[i] = g / d;
      out.nci[i] = 1.0 - 2.0 * (g / d);
    } else {
      out.gnormed[i] = 0.0;
      out.nci[i] = 0.0;
    }
    // All-zero and all-one rows keep NaN in the remaining indices; a total of 0 would also wrap q
    // below zero.
    if (r == 0.0 || r == nd) continue;
    const auto q = static_cast<std::size_t>(r) - 1;
    double wsum = 0.0, psum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      wsum += row[j] * w[j];
      psum += p[j] * row[j];
    }
    const double range = max_w[q] - min_w[q];
    const double u3 = (max_w[q] - wsum) / range;
    out.u3[i] = keep(u3);
    // Weighted score expected at total r, from the linear regression of the weighted score on the
    // total.
    const double e = a + s * (r - pp) / v;
    out.zu3[i] = keep((u3 - (max_w[q] - e) / range) / std::sqrt(z / (range * range)));
    double c0 = 0.0, c1 = 0.0, xmean = r / nd;
    for (std::size_t k = 0; k < n; ++k) {
      // The Guttman pattern has its 1s on the r easiest items; a row equal to it gets c1 = c0 and
      // so a caution index of 0.
      const double gk = static_cast<double>(k) < r ? 1.0 : 0.0;
      c0 += (gk - r / nd) * (po[k] - pmean);
      c1 += (xo[k] - xmean) * (po[k] - pmean);
    }
    c0 /= nd - 1.0;
    c1 /= nd - 1.0;
    out.c_sato[i] = c0 == 0.0 ? kNaN : keep(1.0 - c1 / c0);
    out.cstar[i] = keep((max_p[q] - psum) / (max_p[q] - min_p[q]));
  }
  return out;
}

}  // namespace ortavel_core::personfit_np
