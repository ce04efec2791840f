// Multi-start factor rotation: checks, Kaiser normalisation, threaded starts, best-start choice,
// canonical column order and sign, and the landscape of minima. Also criterion and mode parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "rotation/criteria.hpp"
#include "rotation/optimizer.hpp"

namespace ortavel_core::rotation {

// The text trimmed of Unicode white space (UTF-8) with ASCII letters lower-cased.
std::string normalize_word(std::string_view s);

std::optional<RotationMode> parse_mode(std::string_view text);
const char* mode_name(RotationMode mode);

struct RotationOptions {
  std::size_t n_starts = 1;
  std::uint64_t seed = 0;
  std::size_t max_iter = 500;
  double tolerance = 1e-6;
  std::size_t function_window = 10;
  std::size_t max_line_search = 30;
  double basin_tolerance = 1e-6;
  std::size_t max_threads = 0;
  RotationMode mode = RotationMode::Orthogonal;
  bool normalize = false;
};

struct RotationSolution {
  Matrix pattern_matrix;
  Matrix structure_matrix;
  Matrix factor_correlation;
  Matrix transform_matrix;
  std::size_t n_rows = 0;
  std::size_t n_factors = 0;
  const char* criterion = "";
  RotationMode mode = RotationMode::Orthogonal;
  double criterion_value = 0.0;
  double gradient_norm = 0.0;
  std::size_t iterations = 0;
  bool converged = false;
  const char* termination_reason = "";
  std::size_t best_start_index = 0;
  std::size_t n_starts = 0;
  std::size_t converged_starts = 0;
  std::size_t basin_support = 0;
  std::size_t distinct_minima = 0;
  std::vector<double> start_values;
  std::vector<bool> start_converged;
  double max_factor_correlation = 0.0;
  bool normalized = false;
  std::size_t worker_count = 0;
  const char* backend = "";
};

inline constexpr const char* kRotationBackend = "cpu_multithreaded";

// The checks of the shape and options alone (counts, caps, tolerances), made before the loadings
// are read.
Status check_rotation_options(std::size_t p, std::size_t m, const RotationOptions& options);

Result<RotationSolution> rotate_factor_loadings(const std::vector<double>& a, std::size_t p, std::size_t m,
                                                const RotationCriterion& criterion, const RotationOptions& options);

Result<RotationCriterion> rotation_criterion_from_name(std::string_view name, std::size_t p, std::size_t m,
                                                       std::optional<double> kappa, std::optional<double> gamma,
                                                       std::optional<double> delta,
                                                       std::optional<std::size_t> simplimax_zeros,
                                                       std::optional<std::vector<double>> target,
                                                       std::optional<std::vector<double>> weights);

// Number of distinct values: groups measured from each group's first (smallest) value.
std::size_t count_distinct_minima(std::vector<double> values, double tolerance);

}  // namespace ortavel_core::rotation
