/*
 * Computes model moments for sets of items from probability grids and quadrature weights, and
 * separately the cluster-robust covariance of per-person moment values. The single-population and
 * multilevel entry points share one validator and one loop over the sets; the multilevel one
 * repeats that loop per cluster node and sums with the cluster weights. The covariance routine is
 * independent of the grids: it totals residuals by cluster and forms scaled outer products of the
 * centred totals. Dimension products are checked for overflow before lengths are compared or
 * tables are sized.
 */
#include "fitstats/factorized.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "fitstats/m2.hpp"
#include "fitstats/passes.hpp"
#include "format.hpp"
#include "lib/sort.hpp"

namespace ortavel_core::fitstats {

namespace {

constexpr const char* kOverflow = "factorized moment dimensions overflow";

}  // namespace

// Cheap size checks come first, so the scans for finite values and index ranges run on spans whose
// lengths already agree. Weights are tested for length and finiteness, not for their sum. An empty
// set passes, as the index loop has nothing to reject. On success the value is the number of space
// nodes, sw.size().
Result<std::size_t> validate_factorized_moment_inputs(std::span<const double> probs, std::span<const double> tw,
                                                      std::span<const double> sw, std::size_t q_theta,
                                                      std::span<const std::size_t> factor_id, std::size_t n_dims,
                                                      const ItemSets& sets) {
  if (q_theta == 0 || tw.size() != q_theta) return fail("trait weights must have positive length q_theta");
  if (sw.empty()) return fail("space weights must be non-empty");
  const std::size_t ns = sw.size();
  if (factor_id.empty() || n_dims == 0) return fail("factor dimensions and item ids must be non-empty");
  std::size_t nn = 0, total = 0;
  if (__builtin_mul_overflow(q_theta, ns, &nn) || __builtin_mul_overflow(factor_id.size(), nn, &total))
    return fail(kOverflow);
  if (probs.size() != total) return fail("probability grid length does not match item and node dimensions");
  if (!all_finite(tw) || !all_finite(sw) || !all_finite(probs)) return fail("factorized moment inputs must be finite");
  if (!all_of_checked(factor_id, [n_dims](std::size_t f) { return f < n_dims; }))
    return fail("factor_id values must be in 0..n_dims-1");
  unsigned tick = 0;
  for (const auto& s : sets) {
    check_interrupt_every(tick, interrupt_period(s.size()));
    for (std::size_t i : s)
      if (i >= factor_id.size()) return fail("item-set indices must be within the item bank");
  }
  return ns;
}

namespace {

// One moment per set; `scale` weighs them into `out` (added) when given, else they are stored.
void add_set_moments(std::span<const double> probs, std::span<const double> tw, std::span<const double> sw,
                     std::span<const std::size_t> factor_id, std::size_t n_dims, const ItemSets& sets,
                     std::vector<double>& out, const double* scale) {
  unsigned tick = 0;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    check_interrupt_every(tick, interrupt_period(tw.size() * sw.size() * (sets[s].size() + 1)));
    const double v = factorized_set_moment(probs, tw, sw, factor_id, n_dims, sets[s]);
    if (scale != nullptr)
      out[s] += *scale * v;
    else
      out[s] = v;
  }
}

}  // namespace

Result<std::vector<double>> factorized_trait_moments(std::span<const double> probs, std::span<const double> tw,
                                                     std::span<const double> sw, std::size_t q_theta,
                                                     std::span<const std::size_t> factor_id, std::size_t n_dims,
                                                     const ItemSets& sets) {
  OV_CHECK(validate_factorized_moment_inputs(probs, tw, sw, q_theta, factor_id, n_dims, sets));
  std::vector<double> out(sets.size());
  add_set_moments(probs, tw, sw, factor_id, n_dims, sets, out, nullptr);
  return out;
}

// Computes the sum over u of cw[u] times the moment at cluster node u. The grid is q_u consecutive
// blocks, each a full single-population grid: 4 items, 3 trait nodes and 2 space nodes give blocks
// of 24, so node 1 starts at index 24.
Result<std::vector<double>> factorized_multilevel_moments(std::span<const double> probs,
                                                          std::span<const double> cw, std::span<const double> tw,
                                                          std::span<const double> sw, std::size_t q_u,
                                                          std::size_t q_theta,
                                                          std::span<const std::size_t> factor_id,
                                                          std::size_t n_dims, const ItemSets& sets) {
  if (q_u == 0 || cw.size() != q_u) return fail("cluster weights must have positive length q_u");
  if (!all_finite(cw)) return fail("cluster weights must be finite");
  if (sw.empty()) return fail("space weights must be non-empty");
  std::size_t nn = 0, block = 0, total = 0;
  if (__builtin_mul_overflow(q_theta, sw.size(), &nn) || __builtin_mul_overflow(factor_id.size(), nn, &block) ||
      __builtin_mul_overflow(q_u, block, &total))
    return fail(kOverflow);
  if (probs.size() != total) return fail("multilevel probability grid length does not match node dimensions");
  // The first block is enough to check the weights, factor ids and sets, which are the same for
  // each node. It exists because q_u is positive and the total length has been matched.
  OV_CHECK(validate_factorized_moment_inputs(probs.subspan(0, block), tw, sw, q_theta, factor_id, n_dims, sets));
  std::vector<double> out(sets.size(), 0.0);
  // A weight is applied to the finished moment, not to the probabilities: a set's product over
  // items has to be formed within one node before nodes are mixed.
  for (std::size_t u = 0; u < q_u; ++u)
    add_set_moments(probs.subspan(u * block, block), tw, sw, factor_id, n_dims, sets, out, &cw[u]);
  // Catches overflow in the weighted sum, and a non-finite value from a later block that has
  // reached a moment.
  if (!all_finite(out)) return fail("multilevel moments must be finite");
  return out;
}

// Row r of z holds one value per moment, and mm is subtracted from it before totalling by cluster.
// For one moment with z = {1, 1, 0}, mm = 0.5, cluster ids {0, 0, 2} and g = 3, the totals are 1,
// 0 and -0.5.
Result<std::vector<double>> cluster_moment_covariance(std::span<const double> z, std::span<const double> mm,
                                                      std::span<const std::size_t> cid, std::size_t n_rows,
                                                      std::size_t n_moments, std::size_t g) {
  constexpr const char* kDims = "cluster covariance dimensions overflow";
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_rows, n_moments, &cells)) return fail(kDims);
  if (n_rows == 0 || n_moments == 0 || z.size() != cells)
    return fail("cluster covariance row dimensions are inconsistent");
  if (cid.size() != n_rows || mm.size() != n_moments) return fail("cluster covariance inputs have inconsistent lengths");
  // As n_moments is at least 1, this also guarantees two or more clusters, so the divisor gd - 1
  // below is positive.
  if (g <= n_moments) return fail(format("cluster-robust M2 needs more clusters than moments ({} <= {})", g, n_moments));
  if (!all_finite(z) || !all_finite(mm)) return fail("cluster covariance inputs must be finite");
  if (!all_of_checked(cid, [g](std::size_t c) { return c < g; }))
    return fail("cluster ids must be within the compact cluster range");
  std::size_t gm = 0, m2 = 0;
  if (__builtin_mul_overflow(g, n_moments, &gm) || __builtin_mul_overflow(n_moments, n_moments, &m2)) return fail(kDims);
  // Totals only for the clusters that have rows (at most n_rows of them, ascending): a cluster without
  // rows has a zero total and adds Tbar Tbar' to the sum, so G never sizes a table.
  std::vector<std::size_t> present(cid.begin(), cid.end());
  stable_sort_checked(present, std::less<std::size_t>());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  const std::size_t gp = present.size();
  std::vector<double> t(gp * n_moments, 0.0);
  const unsigned row_period = interrupt_period(n_moments + 64);
  unsigned tick = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    check_interrupt_every(tick, row_period);
    // Every id is in present, so the search finds an exact match and returns its dense row: ids 0
    // and 2 map to rows 0 and 1.
    const std::size_t c = static_cast<std::size_t>(std::lower_bound(present.begin(), present.end(), cid[r]) -
                                                   present.begin());
    double* tc = t.data() + c * n_moments;
    const double* zr = z.data() + r * n_moments;
    for (std::size_t m = 0; m < n_moments; ++m) tc[m] += zr[m] - mm[m];
  }
  std::vector<double> tbar(n_moments, 0.0);
  for (std::size_t c = 0; c < gp; ++c) {
    check_interrupt_every(tick, row_period);
    for (std::size_t m = 0; m < n_moments; ++m) tbar[m] += t[c * n_moments + m];
  }
  const double gd = static_cast<double>(g);
  // The mean is over all g clusters, including those without rows; dividing by gp would centre the
  // totals wrongly. In the example above it is 0.5 / 3 = 1/6.
  for (double& v : tbar) v /= gd;
  std::vector<double> cov(m2, 0.0);
  std::vector<double> dev(n_moments);
  // One check per row of the outer products (n_moments values each).
  for (std::size_t c = 0; c < gp; ++c) {
    for (std::size_t m = 0; m < n_moments; ++m) dev[m] = t[c * n_moments + m] - tbar[m];
    for (std::size_t k = 0; k < n_moments; ++k) {
      check_interrupt_every(tick, row_period);
      for (std::size_t l = 0; l < n_moments; ++l) cov[k * n_moments + l] += dev[k] * dev[l];
    }
  }
  // A cluster without rows deviates by -tbar, and the sign cancels in the product, so one term
  // times their number covers them all. In the example the present clusters give 25/36 + 16/36 and
  // the empty one adds 1/36, in total 7/6.
  if (const double empty = static_cast<double>(g - gp); empty > 0.0)
    for (std::size_t k = 0; k < n_moments; ++k) {
      check_interrupt_every(tick, row_period);
      for (std::size_t l = 0; l < n_moments; ++l) cov[k * n_moments + l] += empty * (tbar[k] * tbar[l]);
    }
  // Combines the g / (g - 1) small-sample factor with division by the number of rows. The example
  // has 3 / (3 * 2) = 0.5, so the covariance is 7/12.
  const double scale = gd / (static_cast<double>(n_rows) * (gd - 1.0));
  for (std::size_t k = 0; k < n_moments; ++k) {
    check_interrupt_every(tick, row_period);
    for (std::size_t l = 0; l < n_moments; ++l) cov[k * n_moments + l] *= scale;
  }
  return cov;
}

}  // namespace ortavel_core::fitstats
