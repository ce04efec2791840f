// Building blocks shared by the unidimensional polytomous EM fits, the EAP scorer and the adaptive-test
// simulation (internal to the poly family).
//
// Log-probability tables are item-major and category-major so that adding one response to a person's
// node vector is a contiguous pass: item j, category k, node q at (j * n_cat + k) * n_nodes + q.
// Expected counts use the same layout and are transposed to the node-major CountTable of the item
// M-step per item.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::poly::detail {

inline constexpr std::size_t kMaxCategories = 64;
inline constexpr std::size_t kMaxEmIter = 100000;
inline constexpr double kMonotoneGuard = 0x1.0p-47;  // relative decrease guard of the EM loops

// The shared front checks of the EM fits: "n_persons and n_items must be >= 1", "n_cat must be in
// 2..=64", "max_iter must be in 1..=100000", "tol must be finite and > 0".
Status check_em_sizes(std::size_t n_persons, std::size_t n_items, std::size_t n_cat, std::size_t max_iter,
                      double tol);

// Start vector (1, p_1..p_{K-1}) of one item from its category counts (0.001-smoothed inside):
// graded thresholds ln(c / (1 - c)) of the upper cumulative proportions ("smoothed GRM cumulative
// probability must be in (0, 1)"), or partial-credit intercepts ln(p_k / p_0).
Result<std::vector<double>> start_item(PolyModel model, std::span<const double> raw_counts);

// Raw category counts of every item (n_items x n_cat), from the responses that count.
std::vector<double> category_counts(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                    std::size_t n_persons, std::size_t n_items, std::size_t n_cat);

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
  static ResponseCells build(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                             std::size_t n_persons, std::size_t n_items);
  PersonCells person(std::size_t p) const {
    const std::size_t b = offsets[p], e = offsets[p + 1];
    return {std::span<const std::size_t>(item).subspan(b, e - b), std::span<const std::size_t>(cat).subspan(b, e - b)};
  }
};

// work = log_w + the table rows of the person's responses; returns M + ln S (M the largest entry,
// NaN entries ignored) and leaves the posterior weights exp(l_q - M) / S in work.
double person_posterior(std::span<const double> log_w, const double* tables, std::size_t n_cat,
                        const PersonCells& cells, std::span<double> work);

// Adds the posterior to the counts of every response of the person (same layout as the tables).
void add_counts(std::span<const double> post, double* counts, std::size_t n_cat, const PersonCells& cells);

// Node-major copy of item j's counts into out (n_nodes x n_cat).
void transpose_counts(const double* counts_item, std::size_t n_cat, std::size_t n_nodes, std::span<double> out);

// Posterior mean and standard deviation sqrt(max(E[x^2] - mean^2, 0)) (0 for a NaN variance).
std::pair<double, double> posterior_mean_sd(std::span<const double> post, std::span<const double> nodes);

// ln of the Gauss-Hermite weights.
std::vector<double> log_weights(std::span<const double> weights);

}  // namespace ortavel_core::poly::detail
