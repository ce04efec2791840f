// Consistency of paired comparisons: Kendall's coefficient of agreement among judges, and the
// circular (intransitive) triads of one judge with a test against random choice.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "result.hpp"

namespace ortavel_core::scaling {

struct KendallUResult {
  double sigma = 0.0;
  double u = 0.0;
  double min_u = 0.0;
  double chi2 = 0.0;
  double df = 0.0;
  double p_value = 0.0;
};

// mat[i*n + j]: judges who preferred i to j; whole numbers, equal totals m >= 3 for every pair.
Result<KendallUResult> kendall_u(std::span<const double> mat, std::size_t n, bool correct);

enum class Alternative { TwoSided, Less, Greater };

struct AlternativeParser {
  // "two.sided", "less", "greater", exactly.
  static std::optional<Alternative> parse(std::string_view s);
};

struct CircularTriadsResult {
  double t = 0.0;
  double t_max = 0.0;
  double t_exp = 0.0;
  double zeta = 0.0;
  double chi2 = 0.0;  // NaN for the exact test
  double df = 0.0;    // NaN for the exact test
  double p_value = 0.0;
  bool exact = false;
};

// mat: complete 0/1 tournament, mat[i*n + j] = 1 when i was preferred to j. Exact test up to 10
// objects, chi-square approximation above.
Result<CircularTriadsResult> circular_triads(std::span<const double> mat, std::size_t n, std::string_view alternative,
                                             bool correct);

}  // namespace ortavel_core::scaling
