// Two- and four-lane double vectors (GCC vector extensions) for hot kernels, and the dispatch that runs
// a kernel's four-lane form in an AVX2 build when the processor has AVX2 and its two-lane form
// otherwise. The operations are elementwise IEEE ones, so both forms give the values of the scalar
// loops, bit for bit. Kernels are forced inline, so a vector never crosses a call; the vector-ABI note
// GCC gives at every use is therefore silenced for the files that include this header.
#pragma once

#include <cstddef>

#define OV_FORCE_INLINE inline __attribute__((always_inline))

#pragma GCC diagnostic ignored "-Wpsabi"

namespace ortavel_core::lanes {

using V2 = double __attribute__((vector_size(16)));
using V4 = double __attribute__((vector_size(32)));
using V8 = double __attribute__((vector_size(64)));

// The 64-bit integer vector of V's width: what a comparison of two V gives (all ones where true).
template <class V>
using Mask = decltype(V{} < V{});

template <class V>
inline constexpr std::size_t kWidth = sizeof(V) / sizeof(double);

template <class V>
OV_FORCE_INLINE V load(const double* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
OV_FORCE_INLINE void store(double* p, V v) {
  __builtin_memcpy(p, &v, sizeof v);
}

inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

template <class K, class... A>
__attribute__((target("avx2"))) auto run_avx2(A&... args) {
  return K::template run<V4>(args...);
}

// K::template run<V>(args...) with V4 in the AVX2 build, else with V2. K::run must be forced inline so
// that each build compiles its own copy.
template <class K, class... A>
OV_FORCE_INLINE auto dispatch(A&... args) {
  return has_avx2() ? run_avx2<K>(args...) : K::template run<V2>(args...);
}

}  // namespace ortavel_core::lanes
