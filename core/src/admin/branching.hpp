// Fixed-branching administrations: two-stage, pyramidal and flexilevel tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ortavel_core::exposure {

struct TwoStageScore {
  double theta1;
  // Zero-based index into b_meas; in a returned score it equals the administered index.
  std::size_t assigned;
  double theta2;
  double composite;
};

struct PyramidalResult {
  // Zero-based indices into b, one per stage; positions holds the place within each stage.
  std::vector<std::uint64_t> path;
  std::vector<std::uint64_t> positions;
  double number_correct;
  double mean_b_attempted;
  // NaN when no answer was right.
  double mean_b_correct;
  double final_b;
  // Difficulty of the item the last answer would lead to, or NaN when b_next was not given.
  double final_difficulty;
  double all_item_score;
};

struct FlexilevelAdminResult {
  // Stored person by person: entry i of person r is at r * n_administered + i.
  std::vector<std::uint64_t> items;
  std::vector<std::uint32_t> number_right;
  // 1 when the person's last answer was wrong, which adds 0.5 to score.
  std::vector<std::uint8_t> is_red;
  std::vector<double> score;
  std::size_t n_administered;
};

struct FlexilevelDistribution {
  // Runs from 0.5 to half the vector's length in steps of 0.5, and probs matches it index by
  // index.
  std::vector<double> scores;
  std::vector<double> probs;
  double mean;
  double variance;
};

Result<double> two_stage_subtest_theta(std::string_view label, std::size_t x, std::size_t m, double a, double b,
                                       double c);
Result<std::pair<double, std::size_t>> two_stage_route(std::size_t x1, std::size_t m1, std::span<const double> b_meas,
                                                       double a1, double b1, double c);
Result<TwoStageScore> two_stage_score(std::size_t x1, std::size_t m1, std::size_t x2, std::size_t m2,
                                      std::size_t administered, std::span<const double> a_meas,
                                      std::span<const double> b_meas, double a1, double b1, double c);
Result<PyramidalResult> pyramidal_administer(std::span<const double> b, std::size_t n_stages,
                                             std::span<const std::uint8_t> u,
                                             std::optional<std::span<const double>> b_next);

Result<FlexilevelAdminResult> flexilevel_administer(std::span<const std::uint8_t> responses, std::size_t n_persons,
                                                    std::size_t n_items);
Result<FlexilevelDistribution> flexilevel_score_distribution(std::span<const double> p);

}  // namespace ortavel_core::exposure

namespace ortavel_core::exposure {

struct StradaptiveResult {
  std::optional<std::size_t> ceiling;
  std::optional<std::size_t> basal;
  // The stratum just below the ceiling or, without a ceiling, the highest one answered above
  // chance.
  std::optional<std::size_t> hnc;
  std::optional<std::size_t> next_item;
  std::vector<std::uint64_t> administered;
  std::vector<std::uint8_t> responses_taken;
  // Points to a string literal, so it needs no freeing: "criterion", "max_items" or
  // "pool_exhausted".
  const char* reason;
  // Entries whose basis is absent, such as a next item or a right answer, stay NaN.
  std::vector<double> scores;  // ten scores
  double consistency;
};

Result<StradaptiveResult> stradaptive_administer(std::span<const std::size_t> stratum,
                                                 std::span<const double> difficulty,
                                                 std::span<const std::uint8_t> responses, std::size_t entry_stratum,
                                                 std::size_t min_items, double chance, std::size_t max_items);

}  // namespace ortavel_core::exposure
