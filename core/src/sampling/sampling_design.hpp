// Finite-population sampling designs for a proportion, the achieved-proportion interval and the
// SHA-256 fingerprints that seal both.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ortavel_core::sampling_design {

// These strings are hashed into the record digests, so changing one character changes the digests;
// kSourceIdentity enters both the design and the achieved ones.
inline constexpr const char* kDesignSchema = "vozo-ortavel.sampling-design.v1";
inline constexpr const char* kAchievedSchema = "vozo-ortavel.achieved-proportion.v1";
inline constexpr const char* kSourceIdentity = "vozo-ortavel.ortavel-core.sampling-design";
inline constexpr const char* kDesignVersion = "1.1.0";
inline constexpr const char* kAchievedVersion = "1.0.0";
inline constexpr const char* kIntervalMethod = "wang_konijn_equal_tailed";

struct SamplingStratum {
  std::uint64_t population_size;
  double expected_proportion;
};

// Proportional weights a stratum by its size, Neyman by size * sqrt(p * (1 - p)), which favours
// strata with proportions near 0.5.
enum class AllocationRule : std::uint8_t { Proportional, Neyman };
const char* allocation_name(AllocationRule rule);

// strata, stratum_sample_sizes and inclusion_ratios run parallel: entry h of each describes the
// same stratum.
struct SamplingDesignRecord {
  std::string schema_version;
  std::string source_identity;
  std::string source_sha256;
  std::string algorithm_version;
  std::uint64_t population_size;
  double expected_proportion;
  double confidence_level;
  double critical_value;
  double margin_of_error;
  double uncorrected_sample_size;
  std::uint64_t sample_size;
  // 0 for a census, otherwise sqrt((N - n) / (N - 1)).
  double finite_population_correction;
  AllocationRule allocation;
  std::vector<SamplingStratum> strata;
  std::vector<std::uint64_t> stratum_sample_sizes;
  // (sampled units, stratum population), left unreduced.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> inclusion_ratios;
  std::string input_sha256;
  std::string output_sha256;
  std::string artifact_sha256;
};

struct AchievedEstimateRecord {
  std::string schema_version;
  std::string source_identity;
  std::string source_sha256;
  std::string algorithm_version;
  std::string design_artifact_sha256;
  std::uint64_t population_size;
  std::uint64_t sample_size;
  std::uint64_t success_count;
  double estimated_proportion;
  double design_variance;
  double confidence_level;
  std::string interval_method;
  // Counts in the whole population, not in the sample; the two proportions below are these divided
  // by population_size.
  std::uint64_t lower_success_count;
  std::uint64_t upper_success_count;
  double lower_proportion;
  double upper_proportion;
  std::string input_sha256;
  std::string output_sha256;
  std::string artifact_sha256;
};

// Encoding primitives (big-endian, length-prefixed texts).
void put_u64(std::vector<std::uint8_t>& buf, std::uint64_t v);
void put_real(std::vector<std::uint8_t>& buf, double v);
void put_text(std::vector<std::uint8_t>& buf, std::string_view s);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// SHA-256 of this module's embedded source text.
std::string source_sha256();

// Leaves validation of the strata to the caller: sizes must be positive and proportions strictly
// between 0 and 1, as finite_population_proportion_design checks first. Fails when a stratum would
// get no unit or when n exceeds the combined population.
Result<std::vector<std::uint64_t>> allocate_strata(std::uint64_t n, std::span<const SamplingStratum> strata,
                                                   AllocationRule rule);

// Validation steps 1-4 of the design (population size, confidence, margin, the number of strata): the
// entry makes them before it converts the strata.
Status check_design_settings(std::uint64_t population_size, double confidence_level, double margin_of_error,
                             std::size_t n_strata);

// Fails without a partial record; the stratum sizes must add up to population_size exactly.
Result<SamplingDesignRecord> finite_population_proportion_design(std::uint64_t population_size,
                                                                 double confidence_level, double margin_of_error,
                                                                 std::span<const SamplingStratum> strata,
                                                                 AllocationRule rule);

// Needs k <= n <= N and t strictly between 0 and 1, where t is the probability of one tail; the
// caller must ensure both. k = 0 returns 0.
std::uint64_t wang_konijn_lower_bound(std::uint64_t N, std::uint64_t n, std::uint64_t k, double t);

// For n = N both count limits equal x and design_variance is 0; a smaller sample needs at least
// two units.
Result<AchievedEstimateRecord> finite_population_achieved_proportion(std::string_view design_artifact_sha256,
                                                                     std::uint64_t N, std::uint64_t n,
                                                                     std::uint64_t x, double confidence_level);

}  // namespace ortavel_core::sampling_design
