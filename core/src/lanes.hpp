// Four-lane double vectors (GCC vector extensions) for hot kernels. The operations are elementwise IEEE
// ones, so the values are those of the scalar loops whatever instruction set a kernel is compiled for
// (a kernel may carry target_clones("avx2", "default")). Kernels built on them are forced inline, so a
// vector never crosses a call; the vector-ABI note GCC gives at every use is therefore silenced for the
// files that include this header.
#pragma once

#define OV_FORCE_INLINE inline __attribute__((always_inline))

#pragma GCC diagnostic ignored "-Wpsabi"

namespace ortavel_core::lanes {

using V4 = double __attribute__((vector_size(32)));

OV_FORCE_INLINE V4 ld4(const double* p) {
  V4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
OV_FORCE_INLINE void st4(double* p, V4 v) { __builtin_memcpy(p, &v, sizeof v); }

}  // namespace ortavel_core::lanes
