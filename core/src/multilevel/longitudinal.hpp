// Per-respondent longitudinal state fits: an OLS line in elapsed days or a stationary AR(1) predictor
// over discrete occasion gaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace ortavel_core::longitudinal {

// The multithreaded CPU engine label reported by the longitudinal fits.
inline constexpr const char* kEngineLabel = "cpu_multithreaded";
// Divisor that turns int64 millisecond offsets into days, 24 * 3600 * 1000. Being a double, it
// keeps fractions of a day: 43200000 ms gives 0.5.
inline constexpr double kMsPerDay = 86400000.0;
// Largest offset, in days on either side of zero, that the CT-AR fit accepts; the bound itself is
// allowed. It equals 8.64e14 ms, a range in which a double still holds each whole millisecond
// exactly.
inline constexpr double kMaxAbsDays = 1e7;

struct RespondentFit {
  std::vector<double> predicted;
  double intercept = 0.0;
  double slope = 0.0;
  double residual_sum = 0.0;
  std::size_t observed_count = 0;
  std::size_t transition_count = 0;
};

// Owns its vectors, so a result stays valid after the spans passed to the fit are gone.
struct LongitudinalStateFit {
  std::vector<double> state;
  std::vector<double> intercepts;
  std::vector<double> slopes;
  double ar_coefficient = 0.0;
  double rmse = 0.0;
  std::size_t observed_count = 0;
  std::size_t transition_count = 0;
};

Result<RespondentFit> fit_intercept_slope(std::span<const std::int64_t> time_offsets, std::span<const double> values);
Result<RespondentFit> fit_ar(std::span<const std::size_t> sequence_indices, std::span<const double> values,
                             double coefficient);

// The result comes wrapped in Result, so test for failure before reading any field.
Result<LongitudinalStateFit> fit_longitudinal_state(std::span<const std::size_t> row_offsets,
                                                    std::span<const std::size_t> sequence_indices,
                                                    std::span<const std::int64_t> time_offsets_milliseconds,
                                                    std::span<const double> values, const std::string& state_kind,
                                                    std::optional<double> ar_coefficient, std::size_t worker_count);

}  // namespace ortavel_core::longitudinal
