// Building blocks shared by the unidimensional polytomous EM fits, the EAP scorer and the adaptive-test
// simulation (internal to the poly family).
//
// Log-probability tables are item-major and category-major so that adding one response to a person's
// node vector is a contiguous pass: item j, category k, node q at (j * n_cat + k) * n_nodes + q.
// Expected counts use the same layout and are transposed to the node-major CountTable of the item
// M-step per item.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/em_check.hpp"
#include "lib/interrupt.hpp"
#include "lib/options.hpp"
#include "parallel.hpp"
#include "result.hpp"

namespace ortavel_core::poly::detail {

inline constexpr std::size_t kMaxCategories = 64;
inline constexpr std::size_t kMaxEmIter = 100000;
// The box of the fitted slopes of graded and partial-credit items, and of nominal scores per step of the
// category order: beyond it an item is a step function of the trait on the rule, and a slope that runs
// there while the likelihood still rises is a supremum (the likelihood's plateaus there can also hold an
// EM far below it), no maximum: the fit ends unconverged naming the item.
inline constexpr double kSlopeBound = 10.0;

// The shared front checks of the EM fits: "n_persons and n_items must be >= 1", "n_cat must be in
// 2..=64", "max_iter must be in 1..=100000", "tol must be finite and > 0".
Status check_em_sizes(std::size_t n_persons, std::size_t n_items, std::size_t n_cat, std::size_t max_iter,
                      double tol);

// The tables of groups x items x categories x nodes cells (log-probabilities, and for the fits the
// E-step's counts and block sums beside them) against the common table budget, before any pass over
// the data: "polytomous tables of [{} groups x ]{} items x {} categories x {} theta nodes exceed the
// 100000000-cell budget". Single-group fits and the scorers pass no group count.
Status check_table_budget(std::size_t n_items, std::size_t n_cat, std::size_t n_nodes,
                          std::optional<std::size_t> n_groups = std::nullopt);

// Start vector (1, p_1..p_{K-1}) of one item from its category counts (0.001-smoothed inside):
// graded thresholds ln(c / (1 - c)) of the upper cumulative proportions ("smoothed GRM cumulative
// probability must be in (0, 1)"), or partial-credit intercepts ln(p_k / p_0).
Result<std::vector<double>> start_item(PolyModel model, std::span<const double> raw_counts);

// Raw category counts of every item (n_items x n_cat), from the responses that count.
std::vector<double> category_counts(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                    std::size_t n_persons, std::size_t n_items, std::size_t n_cat);

// A flag per cell or per item, contiguous so that it can be passed as a mask.
struct CellMask {
  std::unique_ptr<bool[]> data;
  std::size_t size = 0;
  explicit CellMask(std::size_t n = 0) : data(std::make_unique<bool[]>(n)), size(n) {}
  std::span<const bool> span() const { return {data.get(), size}; }
};

// Items whose counted responses all fall in one category (from category_counts): the likelihood has
// no finite maximum for them, and at its supremum they add nothing to any person's likelihood, so the
// fits leave them out. `skip` (empty, or one flag per item) exempts items such as anchors.
struct ConstantItems {
  std::vector<std::size_t> items;     // ascending
  std::vector<std::size_t> category;  // the one category of each
  CellMask flag;                      // n_items, true where left out
};
ConstantItems constant_items(std::span<const double> raw_counts, std::size_t n_items, std::size_t n_cat,
                             std::span<const bool> skip = {});
// The refusals before an EM: an item (skip[j] false) with no counted response ("item {} has no observed
// responses"), and every item left out ("no response is left to fit after leaving out items 0, 1 (each
// answered in one category by everyone)").
Status check_items_observed(std::span<const double> raw_counts, std::size_t n_items, std::size_t n_cat,
                            std::span<const bool> skip = {});
Status check_items_left(const ConstantItems& constant, std::size_t n_items);
// A left-out item is reported at the supremum: slope NaN, thresholds or intercepts +-inf; `excluded`
// lists the items.
void report_constant_items(PolyModel model, const ConstantItems& constant, std::size_t n_cat,
                           std::vector<double>& slope, std::vector<std::vector<double>>& cat_params,
                           std::vector<std::size_t>& excluded);
// Every person's counted responses without the cells of the items left out (ResponseCells below).
struct ResponseCells;
ResponseCells counted_cells(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                            std::size_t n_persons, std::size_t n_items, const ConstantItems& constant);
// The supremum's category parameters of an item answered in category c by everyone: graded
// thresholds +inf up to c and -inf above it, partial-credit (and nominal) intercepts +inf at c and
// -inf elsewhere.
std::vector<double> constant_item_params(PolyModel model, std::size_t c, std::size_t n_cat);

// Fills the n_cat x n_nodes table block of one item (params = a, p_1..p_{K-1}; base a * theta_q).
class TableFiller {
 public:
  explicit TableFiller(std::size_t n_cat);
  void fill(PolyModel model, std::span<const double> params, std::span<const double> nodes, std::span<double> out);

 private:
  std::size_t k_;
  std::vector<double> logp_, intercepts_, scores_;
};

// Log-probability tables (n_items x n_cat x n_nodes) of a bank given as slopes and flat item-major
// category parameters (n_cat - 1 per item).
std::vector<double> bank_tables(PolyModel model, std::span<const double> slope, std::span<const double> cat_params,
                                std::size_t n_items, std::size_t n_cat, std::span<const double> nodes);

// One person's counted responses as (item, category) pairs, item ascending.
struct PersonCells {
  std::span<const std::size_t> item, cat;
};

// Every person's counted responses, built once per fit (compressed rows).
struct ResponseCells {
  std::vector<std::size_t> offsets, item, cat;
  // `skip_item` (n_items flags, or empty): items whose cells are not counted.
  static ResponseCells build(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                             std::size_t n_persons, std::size_t n_items, std::span<const bool> skip_item = {});
  PersonCells person(std::size_t p) const {
    const std::size_t b = offsets[p], e = offsets[p + 1];
    return {std::span<const std::size_t>(item).subspan(b, e - b), std::span<const std::size_t>(cat).subspan(b, e - b)};
  }
};

// The E-step of the EM fits, over worker threads. Persons are cut into blocks whose size depends
// only on the problem size; each block sums its persons' expected counts, posterior node masses and
// log-likelihood terms from zero, and the block sums are added in block order, so every result is the
// same for any number of threads. Per person: l_q = ln w_q + the table rows of its responses,
// M = max l_q (NaN ignored), S = sum exp(l_q - M), the log-likelihood gains M + ln S and the posterior
// exp(l_q - M) / S is added to the counts of every response and to the node mass of the person's group.
class EStepEngine {
 public:
  // `groups`: one label (< n_groups) per person, or empty for a single group.
  EStepEngine(const ResponseCells& cells, std::span<const std::size_t> groups, std::size_t n_groups,
              std::size_t n_items, std::size_t n_cat, std::size_t n_nodes);
  // tables: n_groups x n_items x n_cat x n_nodes log-probabilities (layout of bank_tables per group).
  // Returns the observed-data log-likelihood; the counts and node masses are those of this run.
  double run(std::span<const double> tables, std::span<const double> log_w);
  // Expected counts of item j in group g: n_cat rows of n_nodes.
  const double* counts(std::size_t g, std::size_t j) const {
    return counts_.data() + (g * n_items_ + j) * n_cat_ * n_nodes_;
  }
  // Posterior mass of group g at each node.
  std::span<const double> node_mass(std::size_t g) const { return {mass_.data() + g * n_nodes_, n_nodes_}; }

 private:
  const ResponseCells& cells_;
  std::span<const std::size_t> groups_;
  std::size_t n_groups_, n_items_, n_cat_, n_nodes_, stride_;
  std::vector<std::size_t> rows_;  // per counted response: item * n_cat + category
  std::vector<double> flat_, partial_, counts_, mass_;
};

// Posterior moments (sum of weights, of weight * theta, of weight * theta^2) from node masses.
struct NodeMoments {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0;
};
NodeMoments node_moments(std::span<const double> mass, std::span<const double> theta);

// Runs fn(state, j) for every j in [0, n) over the scoped workers (inline for small work), with one
// state = make() per worker; workers claim the next unclaimed j as they go. Each j must write only its
// own results and must not depend on what the state held before, so the split never shows. Ctrl-C
// is checked every few units (about 2^16 steps of work_per_unit).
template <class Make, class Fn>
void for_each_unit(std::size_t n, std::size_t work_per_unit, Make&& make, Fn&& fn) {
  constexpr std::size_t kMinWork = 1 << 14;
  const std::size_t by_work = work_per_unit == 0 ? 1 : std::max<std::size_t>(1, n * work_per_unit / kMinWork);
  const std::size_t workers = std::min(worker_count(n), by_work);
  const unsigned period = interrupt_period(work_per_unit);
  if (workers <= 1) {
    auto state = make();
    unsigned tick = 0;
    for (std::size_t j = 0; j < n; ++j) {
      check_interrupt_every(tick, period);
      fn(state, j);
    }
    return;
  }
  std::atomic<std::size_t> next{0};
  for_chunks(
      workers, workers,
      [&](std::size_t, std::size_t) {
        auto state = make();
        unsigned tick = 0;
        for (std::size_t j = next.fetch_add(1); j < n; j = next.fetch_add(1)) {
          check_interrupt_every(tick, period);
          fn(state, j);
        }
      },
      "polytomous EM worker panicked");
}

// Step search of a population update (mean and sd of a normal trait): fraction t = 1 is the full
// update, t = 0 the previous values, and evaluate(t) moves the population to fraction t (mean
// linearly, sd in its logarithm; see toward / toward_log) and returns the E-step log-likelihood there.
// The full update and then t = 2^-1, ..., 2^-19 are tried (20 points) and the first whose value is not
// below `prev` is kept; when none is, the previous values are evaluated and kept. Returns the kept
// point's value, so the E-step that follows a kept update never lowers the log-likelihood.
inline constexpr int kPopulationTrials = 20;
template <class Evaluate>
double population_step(double prev, Evaluate&& evaluate) {
  for (int trial = 0; trial < kPopulationTrials; ++trial) {
    const double value = evaluate(std::ldexp(1.0, -trial));
    if (value >= prev) return value;
  }
  return evaluate(0.0);
}
inline double toward(double from, double to, double t) {
  return t == 1.0 ? to : t == 0.0 ? from : from + t * (to - from);
}
inline double toward_log(double from, double to, double t) {
  return t == 1.0 ? to : t == 0.0 ? from : std::exp(std::log(from) + t * (std::log(to) - std::log(from)));
}

// The fallback when the moment update of a population cannot raise the likelihood: a safeguarded
// Newton direction in (mu, ln sigma). `expected(mu, ln_sigma)` is the expected complete-data
// log-likelihood of the population's items at the nodes mu + sigma x_q under the posterior of the
// E-step at the current point (see ExpectedLoglik); at that point its gradient is the gradient of the
// marginal likelihood itself, and its curvature (that of the complete data) makes the step no longer
// than an EM step. Both come from central differences (step 1e-4). The direction is the Newton step
// where the curvature is negative definite, else the gradient over the largest curvature; it is cut to
// largest component 1. `found` is false when the gradient is not finite or below 1e-9.
struct PopulationDirection {
  double d_mu = 0.0, d_log_sigma = 0.0;
  bool found = false;
};
template <class Expected>
PopulationDirection population_newton_direction(Expected&& expected, double mu, double log_sigma) {
  constexpr double h = 1e-4;
  double f[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) f[i][j] = expected(mu + (i - 1) * h, log_sigma + (j - 1) * h);
  const double g_mu = (f[2][1] - f[0][1]) / (2.0 * h), g_ls = (f[1][2] - f[1][0]) / (2.0 * h);
  const double h_mm = (f[2][1] - 2.0 * f[1][1] + f[0][1]) / (h * h);
  const double h_ll = (f[1][2] - 2.0 * f[1][1] + f[1][0]) / (h * h);
  const double h_ml = (f[2][2] - f[2][0] - f[0][2] + f[0][0]) / (4.0 * h * h);
  PopulationDirection out;
  if (!std::isfinite(g_mu) || !std::isfinite(g_ls) || std::hypot(g_mu, g_ls) < 1e-9) return out;
  const double det = h_mm * h_ll - h_ml * h_ml;
  if (h_mm < 0.0 && det > 0.0 && std::isfinite(det)) {
    out.d_mu = -(h_ll * g_mu - h_ml * g_ls) / det;
    out.d_log_sigma = -(h_mm * g_ls - h_ml * g_mu) / det;
  } else {
    const double scale = std::max({std::fabs(h_mm), std::fabs(h_ll), 1.0});
    out.d_mu = std::isfinite(scale) ? g_mu / scale : 0.0;
    out.d_log_sigma = std::isfinite(scale) ? g_ls / scale : 0.0;
  }
  const double largest = std::max(std::fabs(out.d_mu), std::fabs(out.d_log_sigma));
  if (!std::isfinite(largest) || largest == 0.0) return out;
  if (largest > 1.0) {
    out.d_mu /= largest;
    out.d_log_sigma /= largest;
  }
  out.found = true;
  return out;
}

// Where an M-step moves a normal population N(mu, sigma^2) whose rule moves with it (nodes mu + sigma x_q):
// the moment update (mean, sd) of the posterior node masses is the trait's EM step on nodes that stay
// put, whose fixed point lies away from the maximum (beside steep or far anchors, for a shifted group,
// and by the error of the rule alone), while the Newton step on the expected complete-data
// log-likelihood `expected(mu, ln sigma)` from the current (mu0, sigma0) has the maximum for its fixed
// point (at the current point that expectation's gradient is the likelihood's). Of the two, the target is
// the one that raises the expectation more, its SD within [sd_min, sd_max].
struct PopulationTarget {
  double mu = 0.0, sigma = 1.0;
};
template <class Expected>
PopulationTarget population_target(Expected&& expected, double mu0, double sigma0, double mean, double sd,
                                   double sd_min = 0.0, double sd_max = std::numeric_limits<double>::infinity()) {
  PopulationTarget to{mean, sd};
  const PopulationDirection step = population_newton_direction(expected, mu0, std::log(sigma0));
  if (!step.found) return to;
  const double newton_mu = mu0 + step.d_mu;
  double log_sigma = std::log(sigma0) + step.d_log_sigma, newton_sigma = std::exp(log_sigma);
  if (!(newton_sigma >= sd_min && newton_sigma <= sd_max)) {
    newton_sigma = std::clamp(newton_sigma, sd_min, sd_max);
    log_sigma = std::log(newton_sigma);
  }
  if (expected(newton_mu, log_sigma) > expected(mean, std::log(sd))) to = {newton_mu, newton_sigma};
  return to;
}

// sum over items j, categories k and nodes q of r_jkq ln P_jk(theta_q) for the counts r of the last
// E-step (the engine's layout; zero counts skipped, so an empty category costs nothing). Holds its own
// table buffer; `params(j)` and `counts(j)` give item j's vector and count block.
class ExpectedLoglik {
 public:
  ExpectedLoglik(std::size_t n_cat, std::size_t n_nodes) : filler_(n_cat), table_(n_cat * n_nodes) {}
  template <class Params, class Counts>
  double operator()(PolyModel model, std::size_t n_items, Params&& params, Counts&& counts,
                    std::span<const double> theta) {
    double total = 0.0;
    unsigned tick = 0;
    const unsigned period = interrupt_period(8 * table_.size());
    for (std::size_t j = 0; j < n_items; ++j) {
      check_interrupt_every(tick, period);
      filler_.fill(model, params(j), theta, table_);
      const double* r = counts(j);
      for (std::size_t c = 0; c < table_.size(); ++c)
        if (r[c] != 0.0) total += r[c] * table_[c];
    }
    return total;
  }

 private:
  TableFiller filler_;
  std::vector<double> table_;
};

// work = log_w + the table rows of the person's responses; returns M + ln S (M the largest entry,
// NaN entries ignored) and leaves the posterior weights exp(l_q - M) / S in work.
double person_posterior(std::span<const double> log_w, const double* tables, std::size_t n_cat,
                        const PersonCells& cells, std::span<double> work);

// Node-major copy of item j's counts into out (n_nodes x n_cat).
void transpose_counts(const double* counts_item, std::size_t n_cat, std::size_t n_nodes, std::span<double> out);

// Posterior mean and standard deviation sqrt(max(E[x^2] - mean^2, 0)) (0 for a NaN variance).
std::pair<double, double> posterior_mean_sd(std::span<const double> post, std::span<const double> nodes);

// ln of the Gauss-Hermite weights.
std::vector<double> log_weights(std::span<const double> weights);

// The parameters of an EM (spans over the fit's storage) where its last two M-steps started, to name the
// one still moving where a run ends at max_iter: the last step is the move from the last of them that
// differs from the parameters left (a run can end on the point its last M-step started from).
class LastMove {
 public:
  explicit LastMove(std::vector<em::ParamBlock> blocks) : blocks_(std::move(blocks)) {}
  // At the start of every M-step.
  void at_m_step();
  // The parameter that changed most in the last step: (block, index within it, |change|); none where
  // nothing moved.
  struct Move {
    std::size_t block = 0, index = 0;
    double change = 0.0;
  };
  std::optional<Move> largest() const;

 private:
  void take(std::vector<double>& out) const;
  std::vector<em::ParamBlock> blocks_;
  std::vector<double> before_, earlier_, now_;
};

}  // namespace ortavel_core::poly::detail
