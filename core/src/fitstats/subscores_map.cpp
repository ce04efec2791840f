/*
 * Holds two independent analyses of a person-by-item matrix. The subscore analysis sums items into
 * subscales and a total, estimates reliabilities with cronbach_alpha, and derives from the
 * covariances how well a subscore, the total, or both together predict the subscale's true score.
 * Those weights then produce three estimates per person. The interaction map keeps the complete
 * persons, centres observed minus expected, and factors the result through an eigendecomposition
 * into person and item coordinates, from which distances and reconstructions follow. Both refuse
 * input that would make a later division or decomposition meaningless.
 */
#include "fitstats/subscores_map.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "eigen.hpp"
#include "fitstats/passes.hpp"
#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::subscores {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string six(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

}  // namespace

// Needs at least two persons and two items, since it divides by n - 1 and k - 1. Constant data
// yields a non-finite value rather than an error, and subscores rejects that afterwards. Two items
// of variance 1 whose sum has variance 3 give 2 * (1 - 2/3), about 0.667.
double cronbach_alpha(const std::vector<std::span<const double>>& rows, std::span<const std::size_t> items) {
  const std::size_t n = rows.size();
  const double nd = static_cast<double>(n);
  unsigned tick = 0;
  // The total calls value with a loop over the items, so the interval between interrupt checks
  // shrinks as the item list grows.
  const unsigned period = fitstats::kPassBlock / (items.size() + 1);
  // Takes two passes over the persons and stores no column: value(p) is evaluated once for the
  // mean and twice for the squares.
  auto var = [&](auto value) {
    double s = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
      check_interrupt_every(tick, period);
      s += value(p);
    }
    const double m = s / nd;
    double ss = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
      check_interrupt_every(tick, period);
      ss += (value(p) - m) * (value(p) - m);
    }
    return ss / (nd - 1.0);
  };
  double item_var = 0.0;
  for (std::size_t j : items) item_var += var([&](std::size_t p) { return rows[p][j]; });
  const double total_var = var([&](std::size_t p) {
    double s = 0.0;
    for (std::size_t j : items) s += rows[p][j];
    return s;
  });
  const double k = static_cast<double>(items.size());
  return k / (k - 1.0) * (1.0 - item_var / total_var);
}

// groups[j] is the zero-based subscale of item j. The statistics use k + 1 columns, the k
// subscores followed by the total at index k, and the per-person outputs are stored person-major.
Result<SubscoreResult> subscores(const std::vector<std::span<const double>>& rows, std::span<const std::size_t> groups) {
  if (rows.size() < 3) return fail("subscores requires at least 3 persons");
  const std::size_t ni = rows[0].size();
  if (groups.size() != ni || groups.empty()) return fail("groups must assign every item to a subscale");
  const unsigned row_period = interrupt_period(ni);
  unsigned tick = 0;
  for (const auto& row : rows) {
    check_interrupt_every(tick, row_period);
    if (row.size() != ni) return fail("ragged response matrix");
    for (double v : row)
      if (!std::isfinite(v)) return fail("responses must be complete and finite");
  }
  // A label of SIZE_MAX wraps k to 0, which the next test rejects.
  const std::size_t k = *std::max_element(groups.begin(), groups.end()) + 1;
  if (k < 2) return fail("at least 2 subscales are required");
  // Two items per subscale imply k <= ni / 2. Testing this before lists is allocated stops a
  // single large label from requesting a huge vector.
  if (k > ni / 2) return fail("subscale indices must be dense: 0..K with K <= n_items / 2");
  std::vector<std::vector<std::size_t>> lists(k);
  for (std::size_t j = 0; j < ni; ++j) lists[groups[j]].push_back(j);
  // Catches gaps in the labels too, since an unused index leaves an empty list.
  for (const auto& l : lists)
    if (l.size() < 2) return fail("every subscale needs at least 2 items");
  const std::size_t n = rows.size();
  const double nd = static_cast<double>(n);
  const std::size_t nc = k + 1;
  std::vector<double> cols(nc * n, 0.0);  // column-major: column c, person p at c * n + p
  for (std::size_t p = 0; p < n; ++p) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < ni; ++j) {
      cols[groups[j] * n + p] += rows[p][j];
      cols[k * n + p] += rows[p][j];
    }
  }
  SubscoreResult r;
  std::vector<std::size_t> all(ni);
  for (std::size_t j = 0; j < ni; ++j) all[j] = j;
  std::vector<double> alphas(nc);
  for (std::size_t c = 0; c < k; ++c) alphas[c] = cronbach_alpha(rows, lists[c]);
  alphas[k] = cronbach_alpha(rows, all);
  // The reliabilities are later divisors and go under square roots, so zero, negative and NaN
  // values must stop here.
  for (std::size_t c = 0; c < nc; ++c)
    if (!(std::isfinite(alphas[c]) && alphas[c] > 0.0 && alphas[c] <= 1.0))
      return fail(format("Cronbach alpha of {} is {}, outside (0, 1]; the Haberman analysis is undefined (zero variance "
                         "or negatively correlated items)",
                         c < k ? "a subscale" : "the total test", six(alphas[c])));
  std::vector<double> mean(nc, 0.0), cov(nc * nc, 0.0);
  const unsigned column_period = interrupt_period(n);
  for (std::size_t c = 0; c < nc; ++c) {
    check_interrupt_every(tick, column_period);
    for (std::size_t p = 0; p < n; ++p) mean[c] += cols[c * n + p];
    mean[c] /= nd;
  }
  // Sample covariances with divisor n - 1, the same as in cronbach_alpha, so that alpha times a
  // variance is a consistent true-score variance.
  for (std::size_t a = 0; a < nc; ++a)
    for (std::size_t b = 0; b < nc; ++b) {
      check_interrupt_every(tick, column_period);
      double s = 0.0;
      for (std::size_t p = 0; p < n; ++p) s += (cols[a * n + p] - mean[a]) * (cols[b * n + p] - mean[b]);
      cov[a * nc + b] = s / (nd - 1.0);
    }
  for (std::size_t c = 0; c < nc; ++c)
    if (!(std::isfinite(cov[c * nc + c]) && cov[c * nc + c] > 0.0)) return fail("zero-variance subscore or total score");
  // The tables below are nc x nc: one check per row.
  const unsigned table_period = interrupt_period(nc);
  r.corr.resize(nc * nc);
  for (std::size_t a = 0; a < nc; ++a) {
    check_interrupt_every(tick, table_period);
    for (std::size_t b = 0; b < nc; ++b)
      r.corr[a * nc + b] = cov[a * nc + b] / std::sqrt(cov[a * nc + a] * cov[b * nc + b]);
  }
  // Keeps 1 - rr * rr, the divisor of tau, away from zero. The negated comparison also rejects
  // NaN.
  for (std::size_t c = 0; c < k; ++c)
    if (!(std::fabs(r.corr[c * nc + k]) < 0.999999999999))
      return fail("a subscore is (numerically) collinear with the total score; the augmented regression is undefined");
  const double vx = cov[k * nc + k], ax = alphas[k], tvx = ax * vx;
  // The small margin above 1 lets rounding through. A value clearly outside the range ends the
  // whole analysis, not just that subscale.
  auto check = [](const char* name, double v) -> Status {
    if (!(std::isfinite(v) && v >= 0.0 && v <= 1.000000001))
      return fail(format("computed {} = {} outside [0, 1]; the sample moments are inconsistent with the CTT assumptions",
                         name, six(v)));
    return {};
  };
  std::vector<double> rhos(k);  // signed true-score correlation of each subscore with the total
  for (std::size_t c = 0; c < k; ++c) {
    check_interrupt_every(tick, table_period);
    const double ak = alphas[c], vk = cov[c * nc + c], tvk = ak * vk;
    // Covariance of the subscale's true score with the total's true score. Errors are taken as
    // uncorrelated between subscales, so the observed covariances with the other subscores enter
    // unchanged, while the subscale's own variance is cut to its true part.
    double tck = tvk;
    for (std::size_t j = 0; j < k; ++j)
      if (j != c) tck += cov[c * nc + j];
    const double rr = r.corr[c * nc + k];
    const double ps = ak;
    OV_CHECK(check("PRMSE_s", ps));
    // Squared true-score correlation. With alpha 0.8 and variance 10, tvk is 8; a covariance of 7
    // with the only other subscale makes tck 15. With total alpha 0.9 and variance 34, tvx is
    // 30.6, so rho2 is about 0.919 and px about 0.827.
    const double rho2 = tck * tck / (tvk * tvx);
    const double px = ax * rho2;
    OV_CHECK(check("PRMSE_x", px));
    // The true-score correlation keeps its sign: a subscale whose true score falls as the total's
    // rises needs a negative weight on the total, not the weight of the mirrored case.
    const double rho = std::copysign(std::sqrt(rho2), tck);
    rhos[c] = rho;
    // Weight of the total once the subscore is accounted for, on standardized scales. Continuing
    // the example, rr is about 0.922 and tau about 0.566, which lifts psx to about 0.848.
    const double tau = (std::sqrt(ax) * rho - rr * std::sqrt(ak)) / (1.0 - rr * rr);
    const double psx = ak + (1.0 - rr * rr) * tau * tau;
    OV_CHECK(check("PRMSE_sx", psx));
    r.prmse_s.push_back(ps);
    r.prmse_x.push_back(px);
    r.prmse_sx.push_back(psx);
    r.tau.push_back(tau);
    r.beta.push_back(std::sqrt(ak) * (std::sqrt(ak) - rr * tau));
    r.gamma.push_back(tau * std::sqrt(ak) * std::sqrt(vk) / std::sqrt(vx));
    // In the example 0.8 is below 0.827, so the subscore adds nothing beyond the total. The
    // combined estimate must beat the better single predictor by more than 0.01, and 0.848 does.
    r.added_value_s.push_back(ps > px);
    r.added_value_sx.push_back(psx > std::max(ps, px) + 0.01);
  }
  // Divides out the unreliability of both subscores. The results are not clipped, so an entry may
  // exceed 1 in size, and the diagonal is NaN because a subscore paired with itself has no
  // meaningful value here.
  r.disattenuated_corr.resize(k * k);
  for (std::size_t a = 0; a < k; ++a) {
    check_interrupt_every(tick, table_period);
    for (std::size_t b = 0; b < k; ++b)
      r.disattenuated_corr[a * k + b] = a == b ? kNaN : r.corr[a * nc + b] / std::sqrt(alphas[a] * alphas[b]);
  }
  r.observed.resize(n * k);
  r.total.resize(n);
  r.subscore_s.resize(n * k);
  r.subscore_x.resize(n * k);
  r.subscore_sx.resize(n * k);
  const unsigned person_period = interrupt_period(8 * k);
  for (std::size_t p = 0; p < n; ++p) {
    check_interrupt_every(tick, person_period);
    const double x = cols[k * n + p];
    r.total[p] = x;
    for (std::size_t c = 0; c < k; ++c) {
      const double s = cols[c * n + p], mk = mean[c];
      const double tvk = alphas[c] * cov[c * nc + c];
      r.observed[p * k + c] = s;
      // Shrinks the observed subscore towards the group mean by its reliability: mean 12, score 17
      // and alpha 0.8 give 16.
      r.subscore_s[p * k + c] = mk + alphas[c] * (s - mk);
      // prmse_x is a squared correlation and has lost its sign, so the sign is taken back from
      // rhos. Without it a negatively related subscale would be predicted in the wrong direction.
      r.subscore_x[p * k + c] =
          mk + (x - mean[k]) * std::copysign(std::sqrt(r.prmse_x[c]), rhos[c]) * std::sqrt(tvk) / std::sqrt(vx);
      r.subscore_sx[p * k + c] = mk + r.beta[c] * (s - mk) + r.gamma[c] * (x - mean[k]);
    }
  }
  r.alpha.assign(alphas.begin(), alphas.begin() + static_cast<std::ptrdiff_t>(k));
  r.alpha_total = ax;
  return r;
}

}  // namespace ortavel_core::subscores

namespace ortavel_core::interaction_map {

namespace {
constexpr std::size_t kCellLimit = 20000000;
}

// Bounds the coordinate tables and the items x items workspace before they are allocated. The sum
// persons + items is tested for wrap as well, because the multiplication alone would accept a
// wrapped sum.
Status validate_factorization_workspace(std::size_t persons, std::size_t items, std::size_t axes) {
  std::size_t coords = 0, jj = 0, bytes = 0;
  if (__builtin_mul_overflow(persons + items, axes, &coords) || persons + items < persons)
    return fail("residual interaction map coordinate request overflows");
  if (coords > kCellLimit) return fail(format("residual interaction map coordinate request exceeds {} cells", kCellLimit));
  // Charges 24 bytes per cell of the square item matrix. Under the limit of 134217728 bytes, 2364
  // items pass and 2365 fail.
  if (__builtin_mul_overflow(items, items, &jj) || __builtin_mul_overflow(jj, std::size_t{24}, &bytes))
    return fail("residual interaction map eigen workspace overflows");
  if (bytes > 134217728) return fail(format("residual interaction map eigen workspace exceeds {} MiB", 128));
  return {};
}

// NaN in obs marks a missing cell, while expd must be finite throughout. The returned matrices
// cover just the retained persons and items, and person_indices and item_indices map their rows
// and columns back to the input.
Result<InteractionMap> residual_interaction_map(std::span<const double> obs, std::span<const double> expd,
                                                std::size_t rows, std::size_t cols, std::size_t axes) {
  if (axes == 0) return fail("axis_count must be positive");
  // Needed this early because the return for an empty selection already allocates axes entries,
  // before the workspace check has run.
  if (axes > kCellLimit) return fail(format("residual interaction map coordinate request exceeds {} cells", kCellLimit));
  std::size_t cells = 0;
  if (__builtin_mul_overflow(rows, cols, &cells)) return fail("residual interaction map shape overflows");
  if (cells > kCellLimit) return fail(format("residual interaction map logical-cell count exceeds {}", kCellLimit));
  if (obs.size() != cells || expd.size() != cells)
    return fail("observed and expected lengths must match the declared shape");
  if (!fitstats::all_of_checked(obs, [](double v) { return !std::isinf(v); }))
    return fail("observed values must not be infinite");
  if (!fitstats::all_finite(expd)) return fail("expected values must be finite");
  InteractionMap m;
  m.axis_count = axes;
  // The scans below read up to every cell once per pass: one check per row or column, weighed by
  // its length.
  unsigned tick = 0;
  const unsigned row_period = interrupt_period(cols), col_period = interrupt_period(rows);
  // sp and si collect the persons and items with at least one observed cell, so a wholly empty row
  // or column does not count as missing data for the others.
  std::vector<std::size_t> sp, si;
  for (std::size_t a = 0; a < rows; ++a) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < cols; ++j)
      if (!std::isnan(obs[a * cols + j])) {
        sp.push_back(a);
        break;
      }
  }
  for (std::size_t j = 0; j < cols; ++j) {
    check_interrupt_every(tick, col_period);
    for (std::size_t a = 0; a < rows; ++a)
      if (!std::isnan(obs[a * cols + j])) {
        si.push_back(j);
        break;
      }
  }
  m.scored_person_count = sp.size();
  m.scored_item_count = si.size();
  // Keeps the persons who answered each item in si. If item 2 is empty for everyone and person 1
  // lacks item 0, then si is {0, 1} and, of three persons, 0 and 2 remain.
  for (std::size_t a : sp) {
    check_interrupt_every(tick, row_period);
    if (std::all_of(si.begin(), si.end(), [&](std::size_t j) { return !std::isnan(obs[a * cols + j]); }))
      m.person_indices.push_back(a);
  }
  for (std::size_t j : si) {
    check_interrupt_every(tick, col_period);
    if (std::all_of(m.person_indices.begin(), m.person_indices.end(),
                    [&](std::size_t a) { return !std::isnan(obs[a * cols + j]); }))
      m.item_indices.push_back(j);
  }
  // Without a complete person, the all_of test above holds vacuously and would leave items listed,
  // so both lists are cleared to report an empty map.
  if (m.person_indices.empty() || m.item_indices.empty()) {
    m.person_indices.clear();
    m.item_indices.clear();
    m.axis_shares.assign(axes, 0.0);
    return m;
  }
  const std::size_t p = m.person_indices.size(), nj = m.item_indices.size();
  OV_CHECK(validate_factorization_workspace(p, nj, axes));
  m.residual.resize(p * nj);
  double sum = 0.0;
  const unsigned person_period = interrupt_period(nj);
  for (std::size_t a = 0; a < p; ++a) {
    check_interrupt_every(tick, person_period);
    for (std::size_t j = 0; j < nj; ++j) {
      const std::size_t c = m.person_indices[a] * cols + m.item_indices[j];
      m.residual[a * nj + j] = obs[c] - expd[c];
      sum += m.residual[a * nj + j];
    }
  }
  // Only the grand mean is removed, not row or column means. The centred copy cm goes into the
  // decomposition, and m.residual keeps the uncentred values.
  const double mean = sum / (static_cast<double>(p) * static_cast<double>(nj));
  std::vector<double> cm(p * nj);
  for (std::size_t c = 0; c < p * nj; ++c) cm[c] = m.residual[c] - mean;
  // Cross-product of the centred columns, nj x nj. Its eigenvalues are the squared singular values
  // of cm, so the persons x persons matrix is never formed.
  std::vector<double> s(nj * nj, 0.0);
  for (std::size_t a = 0; a < p; ++a) {
    const double* row = cm.data() + a * nj;
    for (std::size_t i = 0; i < nj; ++i) {
      check_interrupt_every(tick, person_period);
      for (std::size_t k = 0; k < nj; ++k) s[i * nj + k] += row[i] * row[k];
    }
  }
  // Finite inputs can still overflow when subtracted or squared, and the eigensolver should not
  // receive inf or NaN.
  if (!fitstats::all_finite(s)) return fail("residual interaction map residuals are too large to decompose");
  OV_TRY(const factor::SymmetricEigen eig, factor::symmetric_eigen_desc(s, nj));
  double total = 0.0;
  for (double l : eig.eigenvalues) {
    // The eigenvalues come in descending order, so the first one at or below the cutoff ends the
    // scan. Dropping these keeps sq, a divisor below, above zero.
    if (!(l > 1e-24)) break;
    m.singular_values.push_back(std::sqrt(l));
    total += l;
  }
  const std::size_t r = m.singular_values.size();
  m.person_coordinates.assign(p * axes, 0.0);
  m.item_coordinates.assign(nj * axes, 0.0);
  // Each singular value is split evenly between the two sides. For a singular value of 4, sq is 2:
  // the item side is 2v, and cm * v = 4u divided by 2 gives 2u, so their product restores 4uv.
  // Axes beyond the numerical rank keep zero coordinates.
  for (std::size_t k = 0; k < std::min(r, axes); ++k) {
    const double sq = std::sqrt(m.singular_values[k]);
    for (std::size_t j = 0; j < nj; ++j) m.item_coordinates[j * axes + k] = sq * eig.eigenvectors[j * nj + k];
    for (std::size_t a = 0; a < p; ++a) {
      check_interrupt_every(tick, person_period);
      double v = 0.0;
      for (std::size_t j = 0; j < nj; ++j) v += cm[a * nj + j] * eig.eigenvectors[j * nj + k];
      m.person_coordinates[a * axes + k] = v / sq;
    }
  }
  m.axis_shares.assign(axes, 0.0);
  // total sums all retained eigenvalues, including those past the requested axes, so the shares
  // add up to less than 1 when axes is below r. With r = 0 the loop does not run and nothing is
  // divided by zero.
  for (std::size_t k = 0; k < std::min(r, axes); ++k)
    m.axis_shares[k] = m.singular_values[k] * m.singular_values[k] / total;
  m.distance.resize(p * nj);
  m.reconstruction.resize(p * nj);
  m.unexplained.resize(p * nj);
  m.cross_share.resize(p * nj);
  const unsigned cell_period = interrupt_period(3 * axes + 8);
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t j = 0; j < nj; ++j) {
      check_interrupt_every(tick, cell_period);
      const double* pc = m.person_coordinates.data() + a * axes;
      const double* qc = m.item_coordinates.data() + j * axes;
      double d2 = 0.0, x = 0.0;
      for (std::size_t k = 0; k < axes; ++k) {
        // Distance and inner product are built from the same coordinates across all requested
        // axes.
        d2 += (pc[k] - qc[k]) * (pc[k] - qc[k]);
        x += pc[k] * qc[k];
      }
      const std::size_t c = a * nj + j;
      const double y = m.residual[c];
      m.distance[c] = std::sqrt(d2);
      m.reconstruction[c] = x;
      m.unexplained[c] = y - x;
      // Since y = x + (y - x), squaring leaves a cross term 2x(y - x), stored as a share of y
      // squared. For y = 2 and x = 1.5 it is 0.375, and the two squared parts contribute 0.5625
      // and 0.0625.
      if (std::fabs(y) > 1e-12) {
        const double cs = 2.0 * x * (y - x) / (y * y);
        // A share that is not finite is not stored, and the entry keeps the value that resize gave
        // it. The same holds when y is near zero but x is not.
        if (std::isfinite(cs)) m.cross_share[c] = cs;
      } else if (std::fabs(x) <= 1e-12 && std::fabs(y - x) <= 1e-12) {
        m.cross_share[c] = 0.0;
      }
    }
  return m;
}

}  // namespace ortavel_core::interaction_map
