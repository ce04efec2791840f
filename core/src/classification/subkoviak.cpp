/*
 * Derives mastery indices from one set of test scores. subkoviak_agreement shrinks each person's
 * proportion correct towards the group mean, builds a binomial score distribution from it, and
 * sums that over the categories between cuts to get agreement, chance agreement and kappa.
 * livingston_k2 works from the mean and variance about a single cut and projects the coefficient
 * to other test lengths. The two functions share no state, and each validates its input before
 * computing.
 */
#include "classification/subkoviak.hpp"

#include <cmath>
#include <limits>

#include "distributions.hpp"
#include "lib/checked.hpp"
#include "lib/column.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::classification {

Result<SubkoviakResult> subkoviak_agreement(std::span<const double> scores, std::size_t n_items,
                                            std::span<const double> cuts, std::optional<double> alpha) {
  if (n_items < 2) return fail("n_items must be at least 2");
  // Each score's binomial table has n_items + 1 entries.
  OV_CHECK(check_cap(n_items, 100000, "n_items"));
  if (scores.size() < 2) return fail("at least 2 observed scores are required");
  const double n = static_cast<double>(n_items);
  unsigned tick = 0;
  for (double x : scores) {
    check_interrupt_every(tick, 1u << 16);
    // Whole scores within the test length keep x / n between 0 and 1, which the binomial step
    // relies on.
    if (!std::isfinite(x) || x < 0.0 || x != std::floor(x) || x > n) return fail("scores must be integers in [0, n_items]");
  }
  if (cuts.empty()) return fail("cuts must be nonempty");
  for (double c : cuts)
    if (!std::isfinite(c) || c < 1.0 || c > n || c != std::floor(c)) return fail("cuts must be integers in 1..=n_items");
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k)
    if (cuts[k] >= cuts[k + 1]) return fail("cuts must be strictly increasing");
  const double nd = static_cast<double>(scores.size());
  double sum = 0.0;
  for (double x : scores) {
    check_interrupt_every(tick, 1u << 16);
    sum += x;
  }
  const double mean = sum / nd;
  SubkoviakResult out;
  if (alpha) {
    if (!std::isfinite(*alpha) || *alpha < 0.0 || *alpha > 1.0) return fail("alpha must be finite and in [0, 1]");
    out.alpha = *alpha;
  } else {
    double ss = 0.0;
    for (double x : scores) {
      check_interrupt_every(tick, 1u << 16);
      ss += (x - mean) * (x - mean);
    }
    // KR-21 divides by the variance, so identical scores need an alpha from the caller.
    if (constant_column(scores.data(), scores.size(), 1, mean, ss))
      return fail("observed-score variance is zero; supply alpha explicitly");
    const double s2 = ss / nd;
    // KR-21 from the mean and variance alone: 10 items, mean 6 and variance 4 give 10/9 * (1 -
    // 24/40) = 0.444. It can fall below zero, hence the clamp that follows.
    const double kr21 = n / (n - 1.0) * (1.0 - mean * (n - mean) / (s2 * n));
    out.alpha = std::fmin(std::fmax(kr21, 0.0), 1.0);
  }
  const double a = out.alpha;
  // Half-open category limits, where a score equal to a cut belongs to the upper category. Ten
  // items with cuts 4 and 7 give 0, 4, 7, 11, so the categories are 0-3, 4-6 and 7-10.
  std::vector<std::size_t> bounds{0};
  for (double c : cuts) bounds.push_back(static_cast<std::size_t>(c));
  bounds.push_back(n_items + 1);
  const std::size_t n_cat = cuts.size() + 1;
  std::vector<double> lg(n_items + 1), b(n_items + 1), m(n_cat, 0.0), cat(n_cat);
  // Log factorials, computed once and reused for each person's binomial coefficients.
  for (std::size_t s = 0; s <= n_items; ++s) lg[s] = fitstats::ln_gamma(static_cast<double>(s) + 1.0);
  out.p_hat.reserve(scores.size());
  out.per_person.reserve(scores.size());
  double p0 = 0.0;
  const unsigned person_period = interrupt_period(16 * (n_items + 1));  // an exp per entry of the table
  for (double x : scores) {
    check_interrupt_every(tick, person_period);
    // With alpha 0.8, score 9 of 10 and group mean 6, the estimate is 0.72 + 0.12 = 0.84.
    const double p = a * (x / n) + (1.0 - a) * (mean / n);
    out.p_hat.push_back(p);
    // At 0 or 1 a logarithm would be infinite and 0 times it NaN, so all the mass is put on the
    // lowest or highest score directly.
    if (p <= 0.0 || p >= 1.0) {
      std::fill(b.begin(), b.end(), 0.0);
      b[p <= 0.0 ? 0 : n_items] = 1.0;
    } else {
      const double lp = std::log(p), lq = std::log(1.0 - p);
      for (std::size_t s = 0; s <= n_items; ++s) {
        const double sd = static_cast<double>(s);
        // Summing logs first keeps the large binomial coefficients of long tests from overflowing.
        b[s] = std::exp((n - sd) * lq + (sd * lp + (lg[n_items] - lg[s] - lg[n_items - s])));
      }
    }
    double same = 0.0;
    for (std::size_t j = 0; j < n_cat; ++j) {
      double pj = 0.0;
      for (std::size_t s = bounds[j]; s < bounds[j + 1]; ++s) pj += b[s];
      // Squaring gives the chance that two independent sittings both land in category j. Category
      // masses 0.3 and 0.7 add up to 0.58.
      same += pj * pj;
      m[j] += pj / nd;
    }
    out.per_person.push_back(same);
    p0 += same;
  }
  out.agreement = p0 / nd;
  double pc = 0.0;
  for (double v : m) pc += v * v;
  out.chance_agreement = pc;
  // Kappa divides by 1 - pc. Agreement 0.80 with chance 0.58 gives 0.22 / 0.42 = 0.524.
  if (1.0 - pc <= 1e-12) return fail("chance agreement is 1; kappa is undefined (all mass in one category)");
  out.kappa = (out.agreement - pc) / (1.0 - pc);
  return out;
}

Result<LivingstonK2Result> livingston_k2(std::span<const double> scores, double cut, double reliability,
                                         std::span<const double> n_lengths) {
  if (scores.size() < 2) return fail("at least 2 observed scores are required");
  unsigned tick = 0;
  for (double x : scores) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isfinite(x)) return fail("scores must be finite");
  }
  if (!std::isfinite(cut)) return fail("cut must be finite");
  if (!std::isfinite(reliability) || reliability < 0.0 || reliability > 1.0)
    return fail("reliability must be finite and in [0, 1]");
  if (n_lengths.empty()) return fail("n_lengths must be nonempty");
  for (double f : n_lengths) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isfinite(f) || !(f > 0.0)) return fail("n_lengths must be finite and positive");
  }
  const double nd = static_cast<double>(scores.size());
  double sum = 0.0;
  bool all_on_cut = true;
  for (double x : scores) {
    check_interrupt_every(tick, 1u << 16);
    sum += x;
    all_on_cut = all_on_cut && x == cut;
  }
  LivingstonK2Result out;
  out.mean = sum / nd;
  double ss = 0.0;
  for (double x : scores) {
    check_interrupt_every(tick, 1u << 16);
    ss += (x - out.mean) * (x - out.mean);
  }
  out.var = ss / nd;
  const double d2 = (out.mean - cut) * (out.mean - cut);
  // Mean squared distance from the cut, split into the squared offset of the mean and the
  // variance.
  out.msd = d2 + out.var;
  double k2;
  // With no spread about the cut the ratio is 0/0, so it is reported as NaN. all_on_cut is tracked
  // separately because a rounded mean can miss the cut slightly. An infinite offset with finite
  // variance takes the limit 1 instead of inf/inf.
  if (all_on_cut || (out.mean == cut && out.var == 0.0))
    k2 = std::numeric_limits<double>::quiet_NaN();
  else if (std::isinf(d2) && std::isfinite(out.var))
    k2 = 1.0;
  else
    k2 = (d2 + reliability * out.var) / out.msd;
  for (double f : n_lengths) {
    check_interrupt_every(tick, 1u << 16);
    // Spearman-Brown step for a test f times as long: k2 = 0.75 becomes 1.5 / 1.75 = 0.857 at f =
    // 2. A NaN k2 stays NaN at each length.
    out.k2.push_back(f * k2 / ((f - 1.0) * k2 + 1.0));
  }
  return out;
}

}  // namespace ortavel_core::classification
