/*
 * Tests each item by fitting four nested logistic models to its responses and comparing their
 * log-likelihoods. The sweep validates the inputs, builds one base score per person, then per item
 * adjusts the score, screens out data that cannot be fitted, and runs the models from smallest to
 * largest, each starting from the previous solution. Design matrices are allocated once and
 * overwritten per item, so an item's fits must finish before the next item begins. The
 * Benjamini-Hochberg flags are set after the loop because they need the p-values of all items
 * together. The purified variant reruns the whole sweep with different anchor masks.
 */
#include "dif/logistic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dif/purify.hpp"
#include "distributions.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "special/lltm.hpp"

namespace ortavel_core::dif {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both branches exponentiate a number that is not positive, so exp cannot overflow. Using e / (1 +
// e) throughout would give inf / inf, hence NaN, at eta = 800.
double sigmoid(double eta) {
  if (eta >= 0.0) return 1.0 / (1.0 + std::exp(-eta));
  const double e = std::exp(eta);
  return e / (1.0 + e);
}

// Score range of the persons of one group who gave one response.
struct ScoreRange {
  // The starting lo and hi are placeholders that the first add replaces, so they mean nothing
  // while count is zero; group_separated tests the counts first for that reason.
  std::size_t count = 0, lo = std::numeric_limits<std::size_t>::max(), hi = 0;
  void add(std::size_t s) {
    ++count;
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
};

// True when a group's responses are separated by its own intercept and slope: all alike, or every
// wrong answer at a score no higher (or no lower) than every right one, ties at the boundary allowed.
// The interaction model gives each group an intercept and a slope of its own, so one such group leaves
// its coefficients without a finite maximum; the smaller models are nested in it, and a separation of
// theirs (by the score over everyone, or by group) separates both groups.
bool group_separated(const ScoreRange& wrong, const ScoreRange& right) {
  // Wrong answers at scores 2 to 5 and right ones at 5 to 9 count as separated, because 5 <= 5.
  // With wrong answers at 2 to 6 the ranges overlap and the group can be fitted.
  return wrong.count == 0 || right.count == 0 || wrong.hi <= right.lo || right.hi <= wrong.lo;
}

}  // namespace

// Sums log p or log(1 - p) per person without forming p. The branches keep the exponent at or
// below zero, so a right answer at eta = -800 contributes -800 instead of the log of an
// underflowed zero.
double logit_loglik(std::span<const double> x, std::span<const double> y, std::size_t n, std::size_t p,
                    std::span<const double> beta) {
  double ll = 0.0;
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    double eta = 0.0;
    for (std::size_t j = 0; j < p; ++j) eta += x[i * p + j] * beta[j];
    if (y[i] > 0.5) {
      ll += eta >= 0.0 ? -std::log1p(std::exp(-eta)) : eta - std::log1p(std::exp(eta));
    } else {
      ll += eta <= 0.0 ? -std::log1p(std::exp(eta)) : -eta - std::log1p(std::exp(-eta));
    }
  }
  return ll;
}

// Each iteration builds the gradient g and information h at beta, solves for the Newton step, and
// halves that step until the log-likelihood does not fall. The start vector must hold p values,
// and a start with a non-finite log-likelihood yields nothing.
std::optional<LogitFit> logit_fit(std::span<const double> x, std::span<const double> y, std::size_t n, std::size_t p,
                                  std::span<const double> start, std::size_t max_iter) {
  std::vector<double> beta(start.begin(), start.end());
  double ll = logit_loglik(x, y, n, p, beta);
  if (!std::isfinite(ll)) return std::nullopt;
  double ll_prev = -std::numeric_limits<double>::infinity();
  std::vector<double> g(p), cand(p);
  std::vector<std::vector<double>> h(p, std::vector<double>(p));
  unsigned tick = 0;
  for (std::size_t k = 1;; ++k) {
    check_interrupt();
    std::fill(g.begin(), g.end(), 0.0);
    for (auto& row : h) std::fill(row.begin(), row.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      check_interrupt_every(tick);
      const double* xi = x.data() + i * p;
      double eta = 0.0;
      for (std::size_t a = 0; a < p; ++a) eta += xi[a] * beta[a];
      const double mu = sigmoid(eta), r = y[i] - mu, w = mu * (1.0 - mu);
      for (std::size_t a = 0; a < p; ++a) {
        g[a] += r * xi[a];
        for (std::size_t b = 0; b < p; ++b) h[a][b] += w * xi[a] * xi[b];
      }
    }
    const std::optional<std::vector<double>> d = lltm::solve_small_checked(h, g);
    if (!d) return std::nullopt;
    double t = 1.0, ll_new = 0.0;
    bool accepted = false;
    // A candidate with a coefficient beyond 30 in size uses up one of the 40 trials just as a drop
    // in likelihood does. The 1e-12 slack lets a step through when rounding near the maximum makes
    // the new value look slightly lower.
    for (int trial = 0; trial < 40; ++trial, t *= 0.5) {
      bool bad = false;
      for (std::size_t a = 0; a < p; ++a) {
        cand[a] = beta[a] + t * (*d)[a];
        if (!std::isfinite(cand[a]) || std::fabs(cand[a]) > 30.0) bad = true;
      }
      if (bad) continue;
      ll_new = logit_loglik(x, y, n, p, cand);
      if (!std::isfinite(ll_new) || ll_new < ll - 1e-12) continue;
      accepted = true;
      break;
    }
    if (!accepted) return std::nullopt;
    beta = cand;
    // The tolerance is relative, about 1e-8 at a log-likelihood of -100. Since ll_prev starts at
    // minus infinity, the first iteration cannot pass, so convergence takes at least two.
    if (std::fabs(ll_new - ll_prev) <= (std::fabs(ll_new) + 0.1) * 1e-10) {
      // A solution pressed against the limit of 30 is the mark of a coefficient running off to
      // infinity, so it is rejected even though the likelihood has settled.
      for (const double b : beta)
        if (std::fabs(b) >= 29.7) return std::nullopt;
      return LogitFit{beta, ll_new};
    }
    ll_prev = ll = ll_new;
    if (k == max_iter) return std::nullopt;
  }
}

// Returns one row per item in item order. An item that cannot be fitted gets a NaN row and does
// not fail the sweep; errors come from the configuration and input checks. In the anchor mask,
// true means the item counts toward the base score.
Result<std::vector<LogisticDifRow>> logistic_sweep(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                                                   std::size_t n_persons, std::size_t n_items,
                                                   const LogisticDifConfig& config,
                                                   std::optional<std::span<const bool>> anchor) {
  // logit_fit compares max_iter with a counter that starts at 1, so a limit of zero would never be
  // matched.
  if (config.max_iter == 0) return fail("max_iter must be >= 1");
  OV_CHECK(validate_dif_inputs(y, group, n_persons, n_items, config.fdr_q));
  const std::vector<std::size_t> base = base_scores(y, n_persons, n_items, anchor);
  const std::size_t n = n_persons;
  // Per-person columns and designs (up to 2e8 persons): first touched in checked blocks.
  std::vector<double> gvec = filled_checked(n, 0.0), resp = filled_checked(n, 0.0), score = filled_checked(n, 0.0);
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    gvec[i] = group[i] == 0 ? 0.0 : 1.0;
  }
  // One design per model size (leading columns of [1, c, g, c g]), reused across items.
  std::vector<double> x1 = filled_checked(n, 0.0), x2 = filled_checked(2 * n, 0.0), x3 = filled_checked(3 * n, 0.0),
                      x4 = filled_checked(4 * n, 0.0);
  std::vector<LogisticDifRow> rows;
  rows.reserve(n_items);
  std::vector<double> p_total;
  p_total.reserve(n_items);
  for (std::size_t j = 0; j < n_items; ++j) {
    LogisticDifRow row;
    row.item = j;
    // An item outside the anchor is missing from the base score and is added back: base 6 and a
    // right answer give 7. If the studied item is also excluded, the subtraction below returns it
    // to 6. Otherwise the base already contains r, so subtracting it cannot wrap below zero.
    const bool add_self = anchor && !(*anchor)[j];
    std::size_t n_correct = 0;
    double mean = 0.0;
    ScoreRange cells[2][2];  // [group][response]
    for (std::size_t i = 0; i < n; ++i) {
      check_interrupt_every(tick);
      const std::size_t r = y[i * n_items + j];
      std::size_t s = base[i];
      if (add_self) s += r;
      if (config.exclude_studied_item) s -= r;
      resp[i] = static_cast<double>(r);
      score[i] = static_cast<double>(s);
      n_correct += r;
      mean += score[i];
      cells[group[i] == 0 ? 0 : 1][r].add(s);
    }
    mean /= static_cast<double>(n);
    const bool separated = group_separated(cells[0][0], cells[0][1]) || group_separated(cells[1][0], cells[1][1]);
    bool fitted = false;
    if (n >= 20 && n_correct != 0 && n_correct != n && !separated) {
      std::vector<std::vector<double>> gram(4, std::vector<double>(4, 0.0));
      for (std::size_t i = 0; i < n; ++i) {
        check_interrupt_every(tick);
        // Centring leaves the fitted likelihoods unchanged but makes the score and interaction
        // columns less collinear with the intercept and group. The mean is taken per item because
        // the score depends on the studied item.
        const double c = score[i] - mean;
        const double row4[4] = {1.0, c, gvec[i], c * gvec[i]};
        for (std::size_t a = 0; a < 4; ++a) {
          x4[i * 4 + a] = row4[a];
          if (a < 3) x3[i * 3 + a] = row4[a];
          if (a < 2) x2[i * 2 + a] = row4[a];
          for (std::size_t b = 0; b < 4; ++b) gram[a][b] += row4[a] * row4[b];
        }
        x1[i] = 1.0;
      }
      double scale = 0.0;
      for (const auto& r : gram)
        for (const double v : r)
          if (!std::isnan(v)) scale = std::max(scale, std::fabs(v));
      scale = std::max(scale, 1e-300);
      // The rank tolerance is scaled by the largest entry of the cross-product matrix, so the test
      // does not depend on the number of persons or the size of the scores.
      if (lltm::gram_full_rank(gram, 4, 1e-9 * scale)) {
        const double s0[1] = {0.0};
        const auto f00 = logit_fit(x1, resp, n, 1, s0, config.max_iter);
        std::optional<LogitFit> f0, f1, f2;
        if (f00) {
          // Padding the smaller model's solution with a zero reproduces its likelihood exactly, so
          // the larger fit starts level with it and can only climb, apart from the slack in
          // logit_fit. A failed fit leaves the later ones empty, so a filled f2 implies that the
          // other three exist.
          const double s[2] = {f00->beta[0], 0.0};
          f0 = logit_fit(x2, resp, n, 2, s, config.max_iter);
        }
        if (f0) {
          const double s[3] = {f0->beta[0], f0->beta[1], 0.0};
          f1 = logit_fit(x3, resp, n, 3, s, config.max_iter);
        }
        if (f1) {
          const double s[4] = {f1->beta[0], f1->beta[1], f1->beta[2], 0.0};
          f2 = logit_fit(x4, resp, n, 4, s, config.max_iter);
        }
        if (f2) {
          const double l00 = f00->loglik, l0 = f0->loglik, l1 = f1->loglik, l2 = f2->loglik;
          const double nn = static_cast<double>(n);
          // Clamping removes tiny negative statistics left by rounding. With l0 = -60, l1 = -57
          // and l2 = -56.5 the statistics are 6, 1 and 7, the last on two degrees of freedom.
          row.chi2_uniform = std::max(2.0 * (l1 - l0), 0.0);
          row.chi2_nonuniform = std::max(2.0 * (l2 - l1), 0.0);
          row.chi2_total = std::max(2.0 * (l2 - l0), 0.0);
          auto tail = [](double x, double df) { return std::isinf(x) ? kNaN : fitstats::chi2_sf(x, df); };
          row.p_uniform = tail(row.chi2_uniform, 1.0);
          row.p_nonuniform = tail(row.chi2_nonuniform, 1.0);
          row.p_total = tail(row.chi2_total, 2.0);
          // The denominator is the largest value the unscaled R2 can reach. With n = 100 and l00 =
          // -69.3 it is about 0.75, so a model at -59.3 scores (1 - exp(-0.2)) / 0.75, about 0.24.
          const double denom = 1.0 - std::exp(2.0 * l00 / nn);
          auto r2 = [&](double l) { return (1.0 - std::exp(2.0 * (l00 - l) / nn)) / denom; };
          row.delta_r2 = r2(l2) - r2(l0);
          row.delta_r2_uniform = r2(l1) - r2(l0);
          row.converged = true;
          fitted = true;
        }
      }
    }
    if (!fitted) {
      // NaN replaces the zero defaults, which would read as a measured absence of effect. The NaN
      // p-value is still appended below so that p_total and rows share the same index.
      row.chi2_uniform = row.p_uniform = row.chi2_nonuniform = row.p_nonuniform = kNaN;
      row.chi2_total = row.p_total = row.delta_r2 = row.delta_r2_uniform = kNaN;
      row.converged = false;
    }
    p_total.push_back(row.p_total);
    rows.push_back(row);
  }
  const std::vector<bool> flags = fitstats::benjamini_hochberg(p_total, config.fdr_q);
  for (std::size_t j = 0; j < n_items; ++j) rows[j].flagged_bh = flags[j];
  return rows;
}

Result<std::vector<LogisticDifRow>> logistic_dif(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                                                 std::size_t n_persons, std::size_t n_items,
                                                 const LogisticDifConfig& config) {
  return logistic_sweep(y, group, n_persons, n_items, config, std::nullopt);
}

Result<PurifiedDif<LogisticDifRow>> logistic_dif_purified(std::span<const std::uint8_t> y,
                                                          std::span<const std::uint8_t> group,
                                                          std::size_t n_persons, std::size_t n_items,
                                                          const LogisticDifConfig& config,
                                                          const PurifyConfig& purify) {
  // The first callback reruns the sweep for a given anchor, and the second decides which rows
  // count as DIF. That decision uses the flag on the total test, not an effect size, so fdr_q also
  // influences the purification.
  return purify_loop<LogisticDifRow>(
      n_items, purify,
      [&](std::optional<std::span<const bool>> anchor) {
        return logistic_sweep(y, group, n_persons, n_items, config, anchor);
      },
      [](const LogisticDifRow& r) { return r.flagged_bh; });
}

}  // namespace ortavel_core::dif
