/*
 * Checks matrix lengths with exact 128-bit products and converts or compares worth vectors for the
 * iterative fits.
 */
#include "ranking/worths.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "format.hpp"

namespace ortavel_core::scaling {

std::string square_text(std::size_t n) {
  unsigned __int128 v = static_cast<unsigned __int128>(n) * n;
  // The digit loop would leave zero as an empty string.
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

Status check_square(std::string_view what, std::size_t n, std::size_t len) {
  if (static_cast<unsigned __int128>(n) * n == len) return {};
  return fail(format("{} must be a row-major {}x{} matrix ({} entries), got {}", what, n, n, square_text(n), len));
}

std::vector<double> worths_from_params(std::span<const double> params) {
  const std::size_t n = params.size();
  double sum = 0.0;
  for (double p : params) sum += p;
  const double mean = sum / static_cast<double>(n);
  std::vector<double> w(n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Centring first keeps exp in range when all params share a large offset: 1000 and 1000 both
    // give exp(0) = 1. Empty input returns an empty vector.
    w[i] = std::exp(params[i] - mean);
    total += w[i];
  }
  const double scale = static_cast<double>(n) / total;
  for (double& x : w) x *= scale;
  return w;
}

// The length comes from a, so b must be at least as long.
double l1_distance(std::span<const double> a, std::span<const double> b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d += std::fabs(a[i] - b[i]);
  return d;
}

}  // namespace ortavel_core::scaling
