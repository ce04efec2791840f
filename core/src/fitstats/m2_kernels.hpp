// Shared pieces of the M2 family: the bank grid at quadrature nodes, the projected quadratic form
// with its ridge-escalating Cholesky, the noncentral chi-square inversion for the RMSEA2 interval,
// CFI/TLI, the independence model and the summary every M2 engine reports.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"
#include "scoring/frame.hpp"

namespace ortavel_core::fitstats {

// The bank evaluated on the product of a Gauss-Hermite trait rule and the latent node set.
// Node g = l * n_xi + k for theta node l and latent node k.
struct IccNodeGrid {
  std::vector<double> probs;    // n_items x n_nodes, item-major (left empty with `with_logs`)
  std::vector<double> weights;  // n_nodes
  std::vector<double> theta;    // n_dims x n_nodes, dimension-major
  std::size_t n_nodes = 0;
  // With `with_logs`: ln P(1) and ln P(0) of the unclamped logits, laid out as probs.
  std::vector<double> log_p1, log_p0;
};

Result<IccNodeGrid> icc_nodes(const scoring::BankView& bank, const scoring::PriorSpec& prior, std::size_t q_theta,
                              const XiRule& rule, bool with_logs = false);

inline constexpr std::size_t kProjectedM2Budget = 4'000'000;

Result<std::size_t> projected_m2_workspace_elements(std::size_t n_moments, std::size_t n_parameters);
// Checks the workspace count against the element budget.
Status check_projected_m2_budget(std::size_t n_moments, std::size_t n_parameters);

// The number of univariate and pairwise moments of n_items items with `per_item` indicators each,
// n_items c + C(n_items, 2) c^2, known before any set is built (fails when it overflows).
Result<std::size_t> pair_moment_count(std::size_t n_items, std::size_t per_item);

// Refuses the first item whose counted responses all take one value: its moments carry no information
// (a fit matches them at a bound, its independence-model margin is 0 or 1) and would only add df.
// `univariate_counts` holds per_item counts per item (item i at i * per_item ..): how many of the n
// counted persons meet each of the item's indicators; the item is constant when each count is 0 or n.
Status check_no_constant_items(std::span<const double> univariate_counts, std::size_t per_item, double n);

// n (e' Xi^-1 e - e' Xi^-1 D (D' Xi^-1 D)^-1 D' Xi^-1 e), at least 0. Xi is factorized in place.
Result<double> projected_m2(std::span<const double> residual, std::span<const double> delta, std::vector<double> xi,
                            std::size_t n_moments, std::size_t n_parameters, double n);

Status cholesky_lower(std::span<double> a, std::size_t n);
std::vector<double> chol_solve(std::span<const double> l, std::size_t n, std::span<const double> b);

double ncchi2_cdf(double x, double df, double lambda);
double nc_lambda_for(double x, double df, double p);
std::pair<double, double> comparative_fit_metrics(double m2, double df, double null_m2, double null_df);

struct M2Result {
  double m2 = 0.0;
  double df = 0.0;
  double p_value = 0.0;
  double rmsea2 = 0.0;
  double rmsea2_ci_lower = 0.0;
  double rmsea2_ci_upper = 0.0;
  double srmsr = 0.0;
  double null_m2 = 0.0;
  double null_df = 0.0;
  double cfi = 0.0;
  double tli = 0.0;
  std::size_t n_moments = 0;
  std::size_t n_parameters = 0;
  std::size_t n_complete = 0;
};

// Independence model over moments given as indicator sets; indicator u is univariate moment u and its
// observed share p[u] is the parameter. The joint moment of two sets holds each indicator once; with
// `item_of` (indicator -> item, indicators of one item ascending in category), an item present in both
// keeps only its largest indicator. Returns null_m2.
Result<double> null_model_m2(const std::vector<std::vector<std::size_t>>& sets, std::size_t n_null,
                             std::span<const double> observed, double n,
                             std::span<const std::size_t> item_of = {});

// The joint indicator list of two moments under the rule above, into `out` (sorted).
void moment_union(std::span<const std::size_t> a, std::span<const std::size_t> b,
                  std::span<const std::size_t> item_of, std::vector<std::size_t>& out);

// One SRMSR term: the univariate moments of the two indicators and their bivariate moment.
struct SrmsrPair {
  std::size_t u;
  std::size_t v;
  std::size_t uv;
};

M2Result m2_summary(double m2, std::size_t n_moments, std::size_t n_parameters, std::size_t n,
                    std::span<const double> observed, std::span<const double> model,
                    std::span<const SrmsrPair> pairs, double null_m2, double null_df);

// Univariate then pairwise item sets of n_items items, and the matching SRMSR pairs.
std::vector<std::vector<std::size_t>> univariate_bivariate_sets(std::size_t n_items);
std::vector<SrmsrPair> item_pair_terms(std::size_t n_items);

}  // namespace ortavel_core::fitstats
