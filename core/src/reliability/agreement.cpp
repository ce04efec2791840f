/*
 * Computes chance-corrected agreement between raters and checks automated scores against human
 * ones. Paired label vectors are range-checked and reduced to counts: sparse per-label counts for
 * Cohen's and Light's kappa, a dense k x k table for the quadratic weighted kappa. The multi-rater
 * routines take a subject x rater matrix and drop incomplete rows before counting. The scoring
 * validation sits on top, turning weighted kappa, correlation and mean difference into pass or
 * fail gates. No state is kept between calls; bad input and undefined overall coefficients come
 * back as failed results.
 */
#include "reliability/agreement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <numeric>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/column.hpp"
#include "lib/interrupt.hpp"
#include "lib/sort.hpp"
#include "reliability/common.hpp"

namespace ortavel_core::agreement {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;

// Both tails of the standard normal: erfc(|z| / sqrt 2) equals 2 * (1 - Phi(|z|)), so z = 1.96 or
// -1.96 gives about 0.05. Using erfc keeps digits for large |z| that subtracting from 1 would
// lose.
double two_sided_p(double z) { return fitstats::erfc(std::abs(z) / kSqrt2); }

std::vector<double> zero_table(std::size_t k) {
  // Dividing the limit by k tests k * k * sizeof(double) without forming the product, which could
  // wrap and yield a table too small for its indices. The k != 0 test guards the division.
  if (k != 0 && k > std::numeric_limits<std::size_t>::max() / sizeof(double) / k) throw std::bad_alloc();
  return std::vector<double>(k * k, 0.0);
}

Status check_labels(Labels a, Labels b, std::size_t k) {
  if (a.empty() || a.size() != b.size()) return fail("paired label vectors must be non-empty and equal-length");
  unsigned tick = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    check_interrupt_every(tick, 1u << 16);
    // Later code indexes by label without further tests, so this range check must come first. With
    // k = 3 the labels 0, 1 and 2 pass; k = 0 rejects every label.
    if (a[i] >= k || b[i] >= k) return fail(format("labels must be in 0..{}", k));
  }
  return {};
}

}  // namespace

Result<std::vector<double>> joint_counts(Labels a, Labels b, std::size_t k) {
  OV_CHECK(check_labels(a, b, k));  // values first: the table is sized by k, not by the labels
  std::vector<double> t = zero_table(k);
  unsigned tick = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    check_interrupt_every(tick, 1u << 16);
    // Row is a's label, column is b's: with k = 3 the pair (2, 1) lands in cell 2 * 3 + 1 = 7.
    t[a[i] * k + b[i]] += 1.0;
  }
  return t;
}

namespace {

// The agreement counts of two raters: the diagonal count and, per label that occurs (ascending), its
// row and column counts (the sums over the full k x k table, without it).
struct PairCounts {
  double diag = 0.0;
  // Size follows the labels that occur, not k, so a large k costs nothing here. The ascending
  // order also fixes the order in which the chance terms are summed.
  std::map<std::uint32_t, std::pair<double, double>> marginals;  // label -> (row count, column count)
};

PairCounts pair_counts(Labels a, Labels b) {
  PairCounts pc;
  unsigned tick = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    check_interrupt_every(tick, 1u << 12);  // two map look-ups a subject
    if (a[i] == b[i]) pc.diag += 1.0;
    // A label used by one rater only still gets an entry, with 0 on the other side, so its chance
    // product is 0.
    pc.marginals[a[i]].first += 1.0;
    pc.marginals[b[i]].second += 1.0;
  }
  return pc;
}

// Kappa is the observed agreement above chance over the room left above chance. For a = 0,0,1,1
// and b = 0,1,1,1 the diagonal count is 3, so p_o = 0.75; the marginals (2,1) and (2,3) give p_e =
// 0.5 * 0.25 + 0.5 * 0.75 = 0.5, and kappa = 0.25 / 0.5 = 0.5.
Result<double> kappa_of(const PairCounts& pc, double n) {
  const double p_o = pc.diag / n;
  double p_e = 0.0;
  for (const auto& [label, rc] : pc.marginals) p_e += (rc.first / n) * (rc.second / n);
  // Chance agreement reaches 1 when both raters give the same single label throughout; the
  // quotient would then be 0 / 0.
  if (std::abs(1.0 - p_e) < 1e-12) return fail("degenerate marginals: chance agreement is 1");
  return (p_o - p_e) / (1.0 - p_e);
}

}  // namespace

Result<double> cohen_kappa(Labels a, Labels b, std::size_t k) {
  OV_CHECK(check_labels(a, b, k));
  // No k x k table is built; k serves only as the range limit for the labels.
  return kappa_of(pair_counts(a, b), static_cast<double>(a.size()));
}

Result<LightKappaResult> light_kappa(std::span<const std::int64_t> ratings, std::size_t ns, std::size_t nr) {
  if (ns == 0) return fail("need at least one subject");
  if (nr <= 1) return fail("need at least 2 raters");
  // The caps come before ns * nr is formed, which keeps that product at 1e10 or less.
  if (ns > 1000000 || nr > 10000) return fail("size caps: ns <= 1e6, nr <= 1e4");
  if (ratings.size() != ns * nr) return fail(format("ratings length {} != ns*nr = {}", ratings.size(), ns * nr));
  constexpr std::int64_t kMaxCode = std::int64_t{1} << 32;
  unsigned tick = 0;
  for (std::int64_t v : ratings) {
    check_interrupt_every(tick, 1u << 16);
    // Negative codes pass this test, since they mark missing ratings and are handled by the row
    // filter.
    if (v > kMaxCode) return fail("category codes must be <= 2^32");
  }

  const unsigned row_period = interrupt_period(nr);
  std::vector<std::size_t> rows;
  for (std::size_t s = 0; s < ns; ++s) {
    check_interrupt_every(tick, row_period);
    const std::int64_t* row = ratings.data() + s * nr;
    // One missing rating removes the subject for all raters, so each pair's kappa rests on the
    // same n subjects.
    if (std::none_of(row, row + nr, [](std::int64_t v) { return v < 0; })) rows.push_back(s);
  }
  if (rows.empty()) return fail("all subject rows dropped for missing ratings");
  const std::size_t n = rows.size();

  std::vector<std::int64_t> codes;
  codes.reserve(n * nr);
  for (std::size_t s : rows) {
    check_interrupt_every(tick, row_period);
    codes.insert(codes.end(), ratings.begin() + s * nr, ratings.begin() + (s + 1) * nr);
  }
  // Sorting brings equal codes together for the duplicate removal and gives the order the binary
  // search below relies on.
  stable_sort_checked(codes, std::less<std::int64_t>());
  unique_checked(codes);
  if (codes.size() < 2) return fail("need at least 2 distinct observed categories");

  // Rater-major label vectors.
  const auto labels = std::make_unique_for_overwrite<std::uint32_t[]>(nr * n);  // filled by the checked pass
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, interrupt_period(16 * nr));
    for (std::size_t j = 0; j < nr; ++j) {
      const std::int64_t v = ratings[rows[i] * nr + j];
      // Codes become their rank among the observed ones: with 5, 9 and 40 observed, 9 becomes 1.
      // The search finds each v because the list was built from these same rows. The raw code
      // could not be stored directly, as 2^32 does not fit in 32 bits.
      labels[j * n + i] = static_cast<std::uint32_t>(std::lower_bound(codes.begin(), codes.end(), v) - codes.begin());
    }
  }

  LightKappaResult out;
  const std::size_t n_pairs = nr * (nr - 1) / 2;
  out.kappas.reserve(n_pairs);
  const double nd = static_cast<double>(n), n2 = nd * nd;
  double chance = 1.0;
  for (std::size_t j = 0; j + 1 < nr; ++j) {
    const Labels a(labels.get() + j * n, n);
    for (std::size_t l = j + 1; l < nr; ++l) {
      const Labels b(labels.get() + l * n, n);
      const PairCounts pc = pair_counts(a, b);
      auto kappa = kappa_of(pc, nd);
      // A single pair without a defined kappa fails the whole call, since the mean over pairs
      // would be undefined.
      if (!kappa) return fail(format("rater pair ({},{}): {}", j, l, kappa.error()));
      out.kappas.push_back(*kappa);
      // Sums of integer products: exact, so the labels that do not occur need no term.
      double agree = 0.0;
      for (const auto& [label, rc] : pc.marginals) agree += rc.first * rc.second;
      // Each pair multiplies in its 1 - p_e. With n = 4 and marginals (2,1) and (2,3), agree = 2 +
      // 6 = 8 and the factor is (16 - 8) / 16 = 0.5.
      chance *= (n2 - agree) / n2;
    }
  }
  double sum = 0.0;
  for (double v : out.kappas) sum += v;
  const double pairs = static_cast<double>(n_pairs);
  out.value = sum / pairs;
  // For two raters this reduces to the pair's own p_e. For three raters, factors of 0.5 give 1 - 3
  // * 0.125 = 0.625, while factors of 0.8 give 1 - 3 * 0.512 = -0.536, which takes the NaN branch.
  const double p_c = 1.0 - pairs * chance;
  // The chance product leaves (0, 1) with three or more raters on ordinary marginals, and with perfect
  // agreement: the test is then undefined, the coefficient is not.
  if (p_c > 0.0 && p_c < 1.0) {
    // With two raters, kappa 0.5, p_c = 0.5 and n = 4, the standard error is sqrt(0.5 / (0.5 * 4))
    // = 0.5 and z = 1.
    out.z = out.value / std::sqrt(p_c / ((1.0 - p_c) * nd));
    out.p_value = two_sided_p(out.z);
    if (!std::isfinite(out.z) || !std::isfinite(out.p_value)) return fail("non-finite test statistic");
  } else {
    out.z = std::numeric_limits<double>::quiet_NaN();
    out.p_value = std::numeric_limits<double>::quiet_NaN();
  }
  out.subjects_used = n;
  out.raters = nr;
  return out;
}

Result<FleissKappaResult> fleiss_kappa(std::span<const std::int64_t> ratings, std::size_t ns, std::size_t nr,
                                       std::size_t k, bool exact) {
  if (ns == 0) return fail("need at least one subject");
  if (nr <= 1) return fail("need at least 2 raters");
  if (k <= 1) return fail("need at least 2 categories");
  if (ns > 1000000 || nr > 10000 || k > 10000) return fail("size caps: ns <= 1e6, nr <= 1e4, k <= 1e4");
  if (ratings.size() != ns * nr) return fail(format("ratings length {} != ns*nr = {}", ratings.size(), ns * nr));
  // The comparison with v has to be signed: against an unsigned k, a missing mark of -1 would
  // convert to a huge value and be rejected as out of range.
  const auto kk = static_cast<std::int64_t>(k);
  unsigned tick = 0;
  for (std::int64_t v : ratings) {
    check_interrupt_every(tick, 1u << 16);
    if (v >= kk) return fail(format("category code {} out of range 0..{}", v, k));
  }

  // Per-subject counts n_ic live in one k-sized scratch row; every sum over subjects below is a sum of
  // integers small enough to be exact in any order.
  const double m = static_cast<double>(nr);
  std::vector<double> counts(k, 0.0), cat_total(k, 0.0), cat_sq(k, 0.0);
  std::vector<std::uint32_t> rater_counts;  // r_jc, exact mode only
  if (exact) rater_counts.assign(nr * k, 0);
  std::size_t n = 0;
  double p_sum = 0.0;
  const unsigned row_period = interrupt_period(3 * nr);
  for (std::size_t s = 0; s < ns; ++s) {
    check_interrupt_every(tick, row_period);
    const std::int64_t* row = ratings.data() + s * nr;
    // The skip comes before any counting, so the category totals, the rater counts and n all cover
    // the same complete rows.
    if (std::any_of(row, row + nr, [](std::int64_t v) { return v < 0; })) continue;
    ++n;
    for (std::size_t j = 0; j < nr; ++j) {
      const auto c = static_cast<std::size_t>(row[j]);
      counts[c] += 1.0;
      if (exact) ++rater_counts[j * k + c];
    }
    double sq = 0.0;
    // Walking the raters again instead of all k categories keeps a row's cost at nr, and zeroing
    // each visited count leaves the scratch row clean for the next subject.
    for (std::size_t j = 0; j < nr; ++j) {
      const auto c = static_cast<std::size_t>(row[j]);
      const double v = counts[c];
      if (v == 0.0) continue;  // category already folded in
      sq += v * v;
      cat_total[c] += v;
      cat_sq[c] += v * v;
      counts[c] = 0.0;
    }
    // Share of agreeing rater pairs for this subject. Ratings 2, 2, 0 give counts 2 and 1, sq = 5,
    // and (5 - 3) / (3 * 2) = 1/3: one pair of three agrees.
    p_sum += (sq - m) / (m * (m - 1.0));
  }
  if (n == 0) return fail("all subject rows dropped for missing ratings");
  const double nd = static_cast<double>(n);
  const double p_bar = p_sum / nd;
  std::vector<double> p(k);
  double p_e = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    p[c] = cat_total[c] / (nd * m);
    p_e += p[c] * p[c];
  }

  FleissKappaResult out;
  out.subjects_used = n;
  if (!exact) {
    if (std::abs(1.0 - p_e) < 1e-12) return fail("degenerate marginals: no chance-corrected agreement is defined");
    out.kappa = (p_bar - p_e) / (1.0 - p_e);
    double s = 0.0, t = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      const double pq = p[c] * (1.0 - p[c]);
      s += pq;
      t += pq * (1.0 - 2.0 * p[c]);
    }
    // Standard error under the hypothesis of no agreement beyond chance. With two equally frequent
    // categories s = 0.5 and t = 0, which leaves sqrt(2 / (n * m * (m - 1))), the same as cat_se
    // below.
    const double se = std::sqrt(2.0 * (s * s - t) / (s * s * nd * m * (m - 1.0)));
    out.z = out.kappa / se;
    out.p_value = two_sided_p(out.z);
    const double nm1 = nd * m * (m - 1.0);
    const double cat_se = std::sqrt(2.0 / nm1);
    out.category_kappa.resize(k);
    out.category_z.resize(k);
    out.category_p.resize(k);
    for (std::size_t c = 0; c < k; ++c) {
      // An unused category has p[c] = 0 and yields 0 / 0, so its three entries are NaN while the
      // overall kappa stays defined.
      const double ck = ((cat_sq[c] - nd * m * p[c]) / (nm1 * p[c]) - p[c]) / (1.0 - p[c]);
      const double cz = ck / cat_se;
      out.category_kappa[c] = ck;
      out.category_z[c] = cz;
      out.category_p[c] = std::isfinite(cz) ? two_sided_p(cz) : NAN;
    }
  } else {
    double var_sum = 0.0;
    std::vector<double> pi(nr);
    for (std::size_t c = 0; c < k; ++c) {
      check_interrupt_every(tick, interrupt_period(2 * nr));
      double mean = 0.0;
      for (std::size_t j = 0; j < nr; ++j) {
        pi[j] = static_cast<double>(rater_counts[j * k + c]) / nd;
        mean += pi[j];
      }
      mean /= m;
      double ss = 0.0;
      for (double v : pi) ss += (v - mean) * (v - mean);
      var_sum += ss / (m - 1.0);
    }
    // Pooled shares overstate chance agreement when raters use categories at different rates, so
    // the between-rater variance of the shares is taken off. For two raters with shares 0.5 and
    // 0.25 of one of two categories, p_e = 0.53125, var_sum = 0.0625 and the result is 0.5, the
    // chance term of Cohen's kappa.
    const double p_e_exact = p_e - var_sum / m;
    if (std::abs(1.0 - p_e_exact) < 1e-12)
      return fail("degenerate marginals: no chance-corrected agreement is defined");
    out.kappa = (p_bar - p_e_exact) / (1.0 - p_e_exact);
    out.z = NAN;
    out.p_value = NAN;
  }
  return out;
}

Status check_kappa_categories(std::size_t k) {
  if (k <= 1) return fail("kappa needs at least 2 categories");
  return check_cap(k, 2000, "k");  // the weighted k x k table
}

Result<double> quadratic_weighted_kappa(Labels a, Labels b, std::size_t k) {
  // Checked before the table is allocated, which bounds it at 4 million cells; k >= 2 also keeps
  // km1 from being zero in the weights.
  OV_CHECK(check_kappa_categories(k));
  OV_TRY(const std::vector<double> t, joint_counts(a, b, k));
  const double n = static_cast<double>(a.size());
  std::vector<double> row(k, 0.0), col(k, 0.0);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) {
      row[i] += t[i * k + j];
      col[j] += t[i * k + j];
    }
  const double km1 = static_cast<double>(k - 1);
  double d_o = 0.0, d_e = 0.0;
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) {
      const double diff = static_cast<double>(i) - static_cast<double>(j);
      // Weights grow with the squared distance between labels, which are thus treated as evenly
      // spaced and ordered. With k = 4, labels one apart weigh 1/9 and labels three apart weigh 1.
      const double w = diff * diff / (km1 * km1);
      d_o += w * t[i * k + j] / n;
      d_e += w * (row[i] / n) * (col[j] / n);
    }
  // Zero expected disagreement means both vectors hold one and the same label throughout, leaving
  // nothing to divide by.
  if (d_e <= 0.0) return fail("degenerate marginals: expected weighted disagreement is zero");
  return 1.0 - d_o / d_e;
}

Result<AgreementRates> agreement_rates(Labels a, Labels b) {
  if (a.empty() || a.size() != b.size()) return fail("paired label vectors must be non-empty and equal-length");
  std::size_t exact = 0, adjacent = 0;
  unsigned tick = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    check_interrupt_every(tick, 1u << 16);
    // The larger label comes first because unsigned subtraction wraps: 1 - 2 would give
    // 4294967295, not a distance of 1.
    const std::uint32_t d = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    exact += d == 0;
    // Exact matches count here too, so the adjacent rate is at least the exact rate.
    adjacent += d <= 1;
  }
  const double n = static_cast<double>(a.size());
  return AgreementRates{static_cast<double>(exact) / n, static_cast<double>(adjacent) / n};
}

namespace {
double mean_of(std::span<const double> v) {
  return reliability::detail::checked_sum(v) / static_cast<double>(v.size());
}

// The labels as doubles, copied in checked blocks.
std::vector<double> as_doubles(Labels v) {
  std::vector<double> out;
  out.reserve(v.size());
  unsigned tick = 0;
  for (std::uint32_t x : v) {
    check_interrupt_every(tick, 1u << 16);
    // Every 32-bit label is exactly representable as a double.
    out.push_back(x);
  }
  return out;
}
constexpr const char* kPairedScores = "paired score vectors must be equal-length with n >= 2";
}  // namespace

Result<double> pearson_r(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size() || x.size() < 2) return fail(kPairedScores);
  const double mx = mean_of(x), my = mean_of(y);
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  unsigned tick = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    check_interrupt_every(tick, 1u << 16);
    const double dx = x[i] - mx, dy = y[i] - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  // Constancy is not tested as sxx == 0, because rounding in the mean can leave a tiny residue for
  // a constant vector, and dividing by it would return a meaningless correlation.
  if (constant_column(x.data(), x.size(), 1, mx, sxx) || constant_column(y.data(), y.size(), 1, my, syy))
    return fail("zero variance in one of the score vectors");
  // Taking the roots separately avoids overflow or underflow in sxx * syy.
  return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

// Only the spread of y scales the result, so swapping the arguments changes more than the sign,
// and a constant x is allowed. For x = 2,3,3,4 and y = 1,2,2,3 the means differ by 1, the variance
// of y is 2 / 4 = 0.5, and the result is about 1.41.
Result<double> smd(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size() || x.size() < 2) return fail(kPairedScores);
  const double mx = mean_of(x), my = mean_of(y);
  double ss = 0.0;
  unsigned tick = 0;
  for (double v : y) {
    check_interrupt_every(tick, 1u << 16);
    ss += (v - my) * (v - my);
  }
  if (constant_column(y.data(), y.size(), 1, my, ss)) return fail("human scores have zero variance");
  const double var = ss / static_cast<double>(y.size());
  return (mx - my) / std::sqrt(var);
}

// A statistic that misses its threshold is recorded as a failed gate and the run goes on; one that
// cannot be computed ends the call with an error. The last two gates appear only when their
// optional input is given.
Result<ScoringValidation> validate_scoring_with_thresholds(Labels automated, Labels human, std::size_t k,
                                                           std::optional<std::pair<Labels, Labels>> human_pair,
                                                           std::optional<Labels> subgroup,
                                                           const ScoringThresholds& th) {
  OV_CHECK(check_kappa_categories(k));
  const std::vector<double> x = as_doubles(automated);
  const std::vector<double> y = as_doubles(human);
  ScoringValidation out;
  OV_TRY(const double qwk, quadratic_weighted_kappa(automated, human, k));
  out.gates.push_back({"qwk", qwk, th.qwk_min, qwk >= th.qwk_min});
  OV_TRY(const double r, pearson_r(x, y));
  out.gates.push_back({"pearson_r", r, th.pearson_r_min, r >= th.pearson_r_min});
  OV_TRY(const double d, smd(x, y));
  // The gate keeps the signed difference, positive when automated scores run higher, but judges
  // its size in both directions.
  out.gates.push_back({"smd", d, th.overall_smd_max, std::abs(d) <= th.overall_smd_max});
  if (human_pair) {
    OV_TRY(const double hh, quadratic_weighted_kappa(human_pair->first, human_pair->second, k));
    // How far automated-human agreement falls below human-human agreement: 0.80 against 0.72 gives
    // 0.08. A negative value means the automated scores agree better. The human pair may differ in
    // length from the main vectors.
    const double degradation = hh - qwk;
    out.gates.push_back({"degradation", degradation, th.degradation_max, degradation <= th.degradation_max});
  }
  if (subgroup) {
    const Labels g = *subgroup;
    if (g.size() != automated.size()) return fail("subgroup labels must match the paired vectors");
    unsigned tick = 0;
    // Positions grouped by label (ascending), input order within a group.
    std::vector<std::size_t> order;
    order.reserve(g.size());
    for (std::size_t i = 0; i < g.size(); ++i) {
      check_interrupt_every(tick, 1u << 16);
      order.push_back(i);
    }
    stable_sort_checked(order, [&](std::size_t a, std::size_t b) { return g[a] < g[b]; });
    // Widened to 64 bits before adding 1, so that the largest 32-bit label does not wrap the count
    // to 0.
    const std::uint64_t n_groups = g.empty() ? 0 : std::uint64_t{g[order.back()]} + 1;
    std::vector<double> gx, gy;
    double worst = 0.0;
    std::size_t pos = 0;
    // Visits each number from 0 to the highest label, so labels must be consecutive: with only 0
    // and 2 present, group 1 is empty and the call fails. pos carries over between groups, making
    // this one pass over the sorted positions.
    for (std::uint64_t label = 0; label < n_groups; ++label) {
      gx.clear();
      gy.clear();
      while (pos < order.size() && g[order[pos]] == label) {
        check_interrupt_every(tick, 1u << 16);
        gx.push_back(x[order[pos]]);
        gy.push_back(y[order[pos]]);
        ++pos;
      }
      if (gx.size() < th.min_subgroup_n) return fail("subgroup evidence is insufficient");
      auto s = smd(gx, gy);
      // smd needs two values and a varying human score, so a group can fail here even when
      // min_subgroup_n is 0 or 1.
      if (!s) return fail("subgroup evidence is insufficient");
      // Keeps the sign of the most extreme group: -0.3 replaces 0.2, and a later tie in size does
      // not replace the earlier group.
      if (std::abs(*s) > std::abs(worst)) worst = *s;
    }
    out.gates.push_back({"subgroup_smd", worst, th.subgroup_smd_max, std::abs(worst) <= th.subgroup_smd_max});
  }
  // These rates are reported only; they add no gate and do not affect all_passed.
  OV_TRY(const AgreementRates rates, agreement_rates(automated, human));
  out.exact_agreement = rates.exact;
  out.adjacent_agreement = rates.adjacent;
  out.all_passed = std::all_of(out.gates.begin(), out.gates.end(), [](const ScoringGate& s) { return s.passed; });
  return out;
}

}  // namespace ortavel_core::agreement
