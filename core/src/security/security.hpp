// Answer-copying indices for one suspected copier and source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ortavel_core::security {

struct KIndexResult {
  std::size_t wc, ws, m;
  std::vector<std::size_t> subgroup;
  std::vector<std::size_t> emp_agg;
  double p;
  double k_index;
};

// omega is the observed matches less the expected ones, over the square root of the variance: 30
// observed against 20 expected with variance 25 gives 2.
struct OmegaResult {
  std::size_t observed_matches;
  double expected_matches;
  double variance;
  double omega;
  double p_value;
};

// Items can match with unequal probabilities, so the number of matches is not plain binomial and
// its distribution is kept whole: two items at 0.5 and 0.2 give 0.4, 0.5 and 0.1 for 0, 1 and 2
// matches, so two observed matches have a p_value of 0.1.
struct GbtResult {
  std::size_t observed_matches;
  std::vector<double> match_dist;
  double p_value;
};

struct KVariantsResult {
  std::size_t wc, ws, m, mm;
  std::vector<double> pr, pj;
  double p1, p2, s1, s2;
  double k1, k2, s1_index, s2_index;
};

// P(Bin(n, p) >= k).
double binom_sf_ge(std::size_t n, std::size_t k, double p);

// The flat responses get their shape from n_persons and n_items. copier and source share a type,
// so swapping them still compiles although the index is directional.
Result<KIndexResult> k_index(std::span<const double> responses, std::size_t n_persons, std::size_t n_items,
                             std::size_t copier, std::size_t source);
Result<OmegaResult> wollack_omega(std::span<const std::uint64_t> copier, std::span<const std::uint64_t> source,
                                  std::span<const double> probs, std::size_t n_options);
Result<GbtResult> gbt(std::span<const double> matches, std::span<const double> match_probs);

}  // namespace ortavel_core::security

namespace ortavel_core::security {

Result<std::vector<double>> ols_qr(const std::vector<std::vector<double>>& columns, std::span<const double> y);
Result<std::pair<double, double>> poisson_glm2(std::span<const double> x, std::span<const double> y);
double pois_window(std::size_t a, std::size_t b, double lambda);
Result<KVariantsResult> k_variants(std::span<const double> responses, std::size_t n_persons, std::size_t n_items,
                                   std::size_t copier, std::size_t source);

}  // namespace ortavel_core::security
