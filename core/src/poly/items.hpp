// Unidimensional polytomous item banks: one slope per item and n_cat - 1 category parameters per item
// (flat, item-major), read as graded thresholds in intercept form (strictly decreasing) or as
// partial-credit category intercepts (c_0 = 0 implied). Linear predictor: base = slope * theta.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::poly {

// Failure messages, first failure wins: "n_items * (n_cat - 1) exceeds the category-parameter buffer
// size", "slope/cat_params must match n_items and n_cat", "slope/cat_params must be finite" (naming the
// first item with a non-finite entry: " (item 1: slope nan)", " (item 2: threshold 0 inf)"),
// "GRM thresholds must be strictly decreasing within each item" (graded model only).
// n_cat < 2 fails with "n_cat must be >= 2" (callers check it first).
// The name of category parameter k of an item in messages: "threshold {}" (graded), "intercept {}".
std::string_view category_parameter_name(PolyModel model);

Status validate_poly_item_parameters(std::span<const double> slope, std::span<const double> cat_params,
                                     std::size_t n_items, std::size_t n_cat, PolyModel model);

// Every response that counts (all without a mask, mask-true cells otherwise) must be < n_cat:
// "observed response categories must be < n_cat". A given mask has y's length (callers check it).
Status validate_observed_categories(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                    std::size_t n_cat);

// Orients the trait so that the slope of largest absolute value (last one on ties) is positive:
// when it is negative, every slope and every value of `flip` is negated and true is returned.
bool canonicalize_slope_reflection(std::span<double> slope, std::span<double> flip);

// Item parameter vectors (slope, then the category parameters) split into a fit's slopes and
// category-parameter lists, item by item with Ctrl-C checks.
void split_items(const std::vector<std::vector<double>>& items, std::vector<double>& slope,
                 std::vector<std::vector<double>>& cat_params);

// The K = params.size() + 1 category log-probabilities of one item at base = slope * theta, into
// out (K values). Partial credit needs `intercepts` scratch of K values (entry 0 is set to 0) and
// `scores` holding 0, 1, ..., K-1; both may be empty for the graded model.
void item_logprobs_into(PolyModel model, std::span<const double> params, double base, std::span<double> out,
                        std::span<double> intercepts, std::span<const double> scores);

}  // namespace ortavel_core::poly
