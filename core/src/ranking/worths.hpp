// Worths of compared objects: the record shared by the Bradley-Terry and spectral fits, and the
// small helpers their validators and iterations share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/graph.hpp"
#include "result.hpp"

namespace ortavel_core::scaling {

struct BradleyTerryResult {
  std::vector<double> params;   // log-worths centred to mean zero
  std::vector<double> weights;  // positive worths summing to n
  std::uint64_t iterations = 0;
};

// "{what} must be a row-major {n}x{n} matrix ({n*n} entries), got {len}" unless len == n*n.
// The product is exact (never wraps), so an overflowing n matches no length.
Status check_square(std::string_view what, std::size_t n, std::size_t len);

// Exact decimal text of n*n.
std::string square_text(std::size_t n);

// Worths from log-worths: exp of the difference from the mean, rescaled to sum to n.
std::vector<double> worths_from_params(std::span<const double> params);

// Sum over i of |a_i - b_i|, in index order.
double l1_distance(std::span<const double> a, std::span<const double> b);

}  // namespace ortavel_core::scaling
