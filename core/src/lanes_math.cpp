#include "lanes_math.hpp"

namespace ortavel_core::lanes {

__attribute__((target_clones("avx2", "default"))) void exp_array(double* v, std::size_t n) { exp_inplace(v, n); }

__attribute__((target_clones("avx2", "default"))) void log1p_unit_array(double* v, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) store<V4>(v + i, log1p_unit(load<V4>(v + i)));
  for (; i < n; ++i) {
    double tail[4] = {v[i], 0.0, 0.0, 0.0};
    store<V4>(tail, log1p_unit(load<V4>(tail)));
    v[i] = tail[0];
  }
}

}  // namespace ortavel_core::lanes
