/*
 * Computes the M2 fit statistic of a Rasch model from item easiness values and binary responses,
 * using the persons with complete rows. Elementary symmetric functions give the probability that a
 * set of items is all 1 at each raw score, and the observed score proportions average these into
 * expected moments. The same probabilities supply the derivative matrix and the moment covariance.
 * Residuals, derivatives and covariance then go to the shared M2 kernels, so all three must use
 * the set order of univariate_bivariate_sets.
 */
#include "fitstats/cmle_rasch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "format.hpp"
#include "lib/finite.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::fitstats {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The early returns matter when both terms are minus infinity, where a - u would be NaN. Taking
// out the larger term keeps the exponentials at or below 1.
double logadd(double a, double b) {
  if (a == kNegInf) return b;
  if (b == kNegInf) return a;
  const double u = std::max(a, b);
  return u + std::log(std::exp(a - u) + std::exp(b - u));
}

}  // namespace

std::vector<double> log_elementary_symmetric(std::span<const double> x) {
  std::vector<double> l(x.size() + 1, kNegInf);
  l[0] = 0.0;
  // Adds one item at a time. r runs downwards so that l[r - 1] still excludes item k; running
  // upwards would use the item twice. For x = {0, 0} the result is {0, ln 2, 0}: one way to score
  // 0, two to score 1, one to score 2.
  for (std::size_t k = 1; k <= x.size(); ++k)
    for (std::size_t r = k; r >= 1; --r) l[r] = logadd(l[r], x[k - 1] + l[r - 1]);
  return l;
}

Result<std::vector<double>> rasch_conditional_set_probabilities(std::span<const double> eps,
                                                                const std::vector<std::vector<std::size_t>>& sets) {
  const std::size_t n = eps.size();
  if (n == 0) return fail("item_easiness must be non-empty");
  double sum = 0.0;
  for (double e : eps) sum += e;
  const double mean = sum / static_cast<double>(n);
  std::vector<double> x(n);
  // A common shift of the easiness values multiplies numerator and denominator at score r by the
  // same factor, so centring leaves the probabilities unchanged while keeping the sums moderate.
  for (std::size_t j = 0; j < n; ++j) x[j] = eps[j] - mean;
  const std::vector<double> la = log_elementary_symmetric(x);
  const std::size_t ns = sets.size();
  std::vector<double> out((n + 1) * ns, 0.0);
  std::vector<char> in_set(n);
  std::vector<double> rest;
  rest.reserve(n);
  // Each set costs an elementary symmetric recursion over the other items (n^2 steps).
  const unsigned period = interrupt_period(n * n);
  unsigned tick = 0;
  for (std::size_t s = 0; s < ns; ++s) {
    check_interrupt_every(tick, period);
    std::fill(in_set.begin(), in_set.end(), 0);
    for (std::size_t i : sets[s]) {
      if (i >= n) return fail("item set contains out-of-range item index");
      in_set[i] = 1;
    }
    rest.clear();
    double t = 0.0;
    // Each set must list distinct items: t and sz count each entry, while in_set marks an item
    // once.
    for (std::size_t i : sets[s]) t += x[i];
    for (std::size_t j = 0; j < n; ++j)
      if (!in_set[j]) rest.push_back(x[j]);
    const std::vector<double> lr = log_elementary_symmetric(rest);
    const std::size_t sz = sets[s].size();
    // Scores below the set size keep probability 0. Otherwise the set takes sz of the r points and
    // the other items share the rest. With two items of equal easiness, set {0} and r = 1, this is
    // exp(0 + 0 - ln 2) = 0.5.
    for (std::size_t r = sz; r <= n; ++r) {
      if (std::isfinite(la[r]) && r - sz < lr.size()) out[r * ns + s] = std::exp(t + lr[r - sz] - la[r]);
    }
  }
  return out;
}

Result<M2Result> m2_cmle_rasch(std::span<const double> y, std::span<const bool> observed, std::size_t n_persons,
                               std::span<const double> eps) {
  const std::size_t ni = eps.size();
  if (ni < 5) return fail("CMLE M2 needs at least 5 items for positive degrees of freedom");
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_persons, ni, &cells) || y.size() != observed.size() || y.size() != cells)
    return fail("y and observed must both have length n_persons * n_items");
  OV_CHECK(check_finite_units(format("item_easiness must be a finite vector of length {}", ni), ni,
                              {{eps, "easiness"}}));
  // The moment and parameter counts, hence the workspace, follow from the item count alone.
  OV_TRY(const std::size_t nm, pair_moment_count(ni, 1));
  // There are ni - 1 free easiness values, since a common shift has no effect, plus ni free score
  // proportions, since the ni + 1 proportions sum to 1.
  const std::size_t np = 2 * ni - 1;
  OV_CHECK(check_projected_m2_budget(nm, np));

  std::vector<std::size_t> complete;
  const unsigned row_period = interrupt_period(ni);
  unsigned tick = 0;
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, row_period);
    const bool* mrow = observed.data() + p * ni;
    // Persons with a missing response are left out altogether; their y values are not tested for
    // being binary.
    if (!std::all_of(mrow, mrow + ni, [](bool b) { return b; })) continue;
    const double* row = y.data() + p * ni;
    for (std::size_t j = 0; j < ni; ++j)
      if (!(row[j] == 0.0 || row[j] == 1.0)) return fail("CMLE M2 needs complete binary response rows");
    complete.push_back(p);
  }
  if (complete.empty()) return fail("CMLE M2 needs complete binary response rows");
  std::vector<std::size_t> counts(ni + 1, 0);
  std::vector<double> item_ones(ni, 0.0);
  for (std::size_t p : complete) {
    check_interrupt_every(tick, row_period);
    std::size_t r = 0;
    for (std::size_t j = 0; j < ni; ++j)
      if (y[p * ni + j] == 1.0) {
        ++r;
        item_ones[j] += 1.0;
      }
    ++counts[r];
  }
  // A constant item also leaves score 0 or n_items empty: name the item first.
  OV_CHECK(check_no_constant_items(item_ones, 1, static_cast<double>(complete.size())));
  std::vector<std::size_t> missing;
  for (std::size_t r = 0; r <= ni; ++r)
    if (counts[r] == 0) missing.push_back(r);
  if (!missing.empty())
    return fail(format("CMLE M2 needs every raw-score category represented; missing scores {}",
                       "[" + index_list(missing) + "]"));

  const auto sets = univariate_bivariate_sets(ni);
  const std::size_t nc = complete.size();
  const double n = static_cast<double>(nc);
  std::vector<double> obs(nm, 0.0);
  const unsigned moment_period = interrupt_period(nm);
  for (std::size_t p : complete) {
    check_interrupt_every(tick, moment_period);
    const double* row = y.data() + p * ni;
    // Item means fill the first ni slots, then pairs follow as (0,1), (0,2) and so on, 15 slots
    // for five items. This must match the order of sets, because observed and expected moments are
    // subtracted slot by slot.
    std::size_t idx = ni;
    for (std::size_t i = 0; i < ni; ++i) {
      obs[i] += row[i];
      for (std::size_t j = i + 1; j < ni; ++j, ++idx) obs[idx] += row[i] * row[j];
    }
  }
  for (double& v : obs) v /= n;
  if (np >= nm || nc < np + 2)
    return fail(format("CMLE M2 needs more moments/cases than parameters ({}, {}, {})", nm, nc, np));

  std::vector<double> pis(ni + 1);
  for (std::size_t r = 0; r <= ni; ++r) pis[r] = static_cast<double>(counts[r]) / n;
  // Weights column col of a score-major table by the observed score proportions, which removes the
  // condition on the raw score.
  auto expected = [&](const std::vector<double>& table, std::size_t ncols, std::size_t col) {
    double e = 0.0;
    for (std::size_t r = 0; r <= ni; ++r) e += pis[r] * table[r * ncols + col];
    return e;
  };
  OV_TRY(const auto c_tab, rasch_conditional_set_probabilities(eps, sets));
  std::vector<double> em(nm);
  for (std::size_t m = 0; m < nm; ++m) em[m] = expected(c_tab, nm, m);

  std::vector<double> delta(nm * np, 0.0);
  std::vector<double> ep(eps.begin(), eps.end()), emi(eps.begin(), eps.end());
  const std::size_t last = ni - 1;
  for (std::size_t c = 0; c + 1 < ni; ++c) {
    check_interrupt();
    // The step grows with the size of the two values it moves: for 0.5 and -0.5 it is 2 * 1e-4.
    // The last item moves the opposite way, so the sum stays fixed and each column is a central
    // difference along one free contrast.
    const double h = (std::fabs(eps[c]) + 1.0 + std::fabs(eps[last])) * 1e-4;
    std::copy(eps.begin(), eps.end(), ep.begin());
    std::copy(eps.begin(), eps.end(), emi.begin());
    ep[c] += h;
    ep[last] -= h;
    emi[c] -= h;
    emi[last] += h;
    OV_TRY(const auto cp, rasch_conditional_set_probabilities(ep, sets));
    OV_TRY(const auto cm, rasch_conditional_set_probabilities(emi, sets));
    for (std::size_t m = 0; m < nm; ++m) delta[m * np + c] = (0.5 / h) * (expected(cp, nm, m) - expected(cm, nm, m));
  }
  // The proportion of the top score is 1 minus the others, so raising that of score r lowers the
  // top one. The derivative is therefore the row of r minus the row of ni.
  for (std::size_t r = 0; r < ni; ++r)
    for (std::size_t m = 0; m < nm; ++m) delta[m * np + (ni - 1 + r)] = c_tab[r * nm + m] - c_tab[ni * nm + m];

  std::map<std::vector<std::size_t>, double> joint;
  std::vector<double> xi(nm * nm, 0.0);
  std::vector<std::size_t> uni;
  const unsigned union_period = interrupt_period(ni * ni);  // a new union costs one recursion
  for (std::size_t a = 0; a < nm; ++a) {
    for (std::size_t b = a; b < nm; ++b) {
      check_interrupt_every(tick, union_period);
      // Two products of binary items multiply to the product over their union, so the joint moment
      // needs each item once. Sorting gives one key per union: {0,1} with {1,2} and {1} with {0,2}
      // both look up {0,1,2}, and the recursion runs once for it.
      uni.assign(sets[a].begin(), sets[a].end());
      uni.insert(uni.end(), sets[b].begin(), sets[b].end());
      std::sort(uni.begin(), uni.end());
      uni.erase(std::unique(uni.begin(), uni.end()), uni.end());
      auto it = joint.find(uni);
      if (it == joint.end()) {
        OV_TRY(const auto tab, rasch_conditional_set_probabilities(eps, {uni}));
        it = joint.emplace(uni, expected(tab, 1, 0)).first;
      }
      const double v = it->second - em[a] * em[b];
      xi[a * nm + b] = v;
      xi[b * nm + a] = v;
    }
  }
  std::vector<double> resid(nm);
  for (std::size_t m = 0; m < nm; ++m) resid[m] = obs[m] - em[m];
  // xi is moved into the kernel here and must not be read afterwards.
  OV_TRY(const double m2, projected_m2(resid, delta, std::move(xi), nm, np, n));
  OV_TRY(const double null_m2, null_model_m2(sets, ni, obs, n));
  const auto pairs = item_pair_terms(ni);
  return m2_summary(m2, nm, np, nc, obs, em, pairs, null_m2, static_cast<double>(nm) - static_cast<double>(ni));
}

}  // namespace ortavel_core::fitstats
