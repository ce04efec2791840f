// The library's seeded generators.
#pragma once

#include <cmath>
#include <cstdint>

namespace ortavel_core {

// 64-bit linear congruential generator: uniform = (state >> 11) * 2^-53 after each step.
struct Lcg64 {
  std::uint64_t state;
  explicit Lcg64(std::uint64_t seed) : state(seed) {}
  std::uint64_t next_u64() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
  }
  double uniform() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }
  // Box-Muller, cosine branch, first uniform floored at 1e-12 (two steps per deviate).
  double normal() {
    double u1 = uniform();
    const double u2 = uniform();
    if (u1 < 1e-12) u1 = 1e-12;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }
};

// SplitMix64, for deriving independent seeds (multi-start runs).
struct SplitMix64 {
  std::uint64_t state;
  explicit SplitMix64(std::uint64_t seed) : state(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

}  // namespace ortavel_core
