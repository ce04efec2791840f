// Velicer's minimum average partial test for the number of components.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::factor {

struct VelicerMapResult {
  std::vector<double> f2;  // max_m + 1 average squared partial correlations (NaN = invalid row)
  std::vector<double> f4;  // the same with fourth powers
  std::size_t retained_f2 = 0;
  std::size_t retained_f4 = 0;
};

Result<VelicerMapResult> velicer_map_corr(std::span<const double> r, std::size_t p, std::size_t max_m);
Result<VelicerMapResult> velicer_map_data(std::span<const double> data, std::size_t n, std::size_t p,
                                          std::size_t max_m);

}  // namespace ortavel_core::factor
