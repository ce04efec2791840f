#include "bifactor/vexp.hpp"

// Vector arguments of the always-inlined four-lane helpers never cross a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace ortavel_core::bifactor_simd {

__attribute__((target_clones("avx2", "default"))) void exp_array(double* v, std::size_t n) { exp_inplace(v, n); }

__attribute__((target_clones("avx2", "default"))) void log1p_unit_array(double* v, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) store4(v + i, log1p4_unit(load4(v + i)));
  for (; i < n; ++i) {
    double tail[4] = {v[i], 0.0, 0.0, 0.0};
    store4(tail, log1p4_unit(load4(tail)));
    v[i] = tail[0];
  }
}

}  // namespace ortavel_core::bifactor_simd
