// Agreement indices for rating scales: Maxwell's RE, Robinson's A and Finn's coefficient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "result.hpp"

namespace ortavel_core::reliability {

struct AgreementIndex {
  double value;
  std::size_t subjects;  // complete rows used
  std::size_t raters;
};

struct FinnCoefficient {
  double value;
  double statistic;
  double df2;
  double p_value;
  std::size_t subjects;
  std::size_t raters;
};

// ns x nr row-major ratings, NaN = missing (listwise deletion).
Result<AgreementIndex> maxwell_re(std::span<const double> ratings, std::size_t ns, std::size_t nr);
Result<AgreementIndex> robinson_a(std::span<const double> ratings, std::size_t ns, std::size_t nr);
// model "oneway" or "twoway"; s_levels scale points.
Result<FinnCoefficient> finn_coefficient(std::span<const double> ratings, std::size_t ns, std::size_t nr,
                                         std::uint32_t s_levels, std::string_view model);

}  // namespace ortavel_core::reliability
