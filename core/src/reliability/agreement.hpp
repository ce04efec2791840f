// Chance-corrected nominal agreement of several raters (Light's and Fleiss' kappa) and the
// validation gates for automated scoring against human scores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ortavel_core::agreement {

using Labels = std::span<const std::uint32_t>;

// k x k row-major table of the pairs (a_t, b_t).
Result<std::vector<double>> joint_counts(Labels a, Labels b, std::size_t k);

// Unweighted Cohen's kappa of two label vectors over k categories.
Result<double> cohen_kappa(Labels a, Labels b, std::size_t k);

struct LightKappaResult {
  std::vector<double> kappas;  // one per rater pair (0,1), (0,2), ..., (1,2), ...
  double value;
  std::size_t subjects_used;
  std::size_t raters;
  double z;
  double p_value;
};

struct FleissKappaResult {
  std::vector<double> category_kappa;  // empty in exact mode
  std::vector<double> category_z;
  std::vector<double> category_p;
  double kappa;
  std::size_t subjects_used;
  double z;        // NaN in exact mode
  double p_value;  // NaN in exact mode
};

// ns x nr row-major int64 codes; a negative code marks a missing rating and drops its row.
Result<LightKappaResult> light_kappa(std::span<const std::int64_t> ratings, std::size_t ns, std::size_t nr);
Result<FleissKappaResult> fleiss_kappa(std::span<const std::int64_t> ratings, std::size_t ns, std::size_t nr,
                                       std::size_t k, bool exact);

// The category count of the weighted k x k table: at least 2 and at most 2000 (checked before any
// pass over the labels).
Status check_kappa_categories(std::size_t k);
Result<double> quadratic_weighted_kappa(Labels a, Labels b, std::size_t k);

struct AgreementRates {
  double exact;
  double adjacent;
};
Result<AgreementRates> agreement_rates(Labels a, Labels b);

Result<double> pearson_r(std::span<const double> x, std::span<const double> y);

// (mean x - mean y) / population SD of y.
Result<double> smd(std::span<const double> x, std::span<const double> y);

struct ScoringThresholds {
  double qwk_min;
  double pearson_r_min;
  double degradation_max;
  double overall_smd_max;
  double subgroup_smd_max;
  std::size_t min_subgroup_n;
};

struct ScoringGate {
  const char* name;
  double value;
  double threshold;
  bool passed;
};

struct ScoringValidation {
  std::vector<ScoringGate> gates;
  double exact_agreement;
  double adjacent_agreement;
  bool all_passed;
};

Result<ScoringValidation> validate_scoring_with_thresholds(Labels automated, Labels human, std::size_t k,
                                                           std::optional<std::pair<Labels, Labels>> human_pair,
                                                           std::optional<Labels> subgroup,
                                                           const ScoringThresholds& thresholds);

}  // namespace ortavel_core::agreement
