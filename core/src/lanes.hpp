// Double vectors of two, four and eight lanes (GCC vector extensions) for hot kernels, and the one
// run-time choice of instruction set: dispatch<K> runs a kernel's body compiled for AVX-512, AVX2 or
// the baseline, the best the processor offers up to the kernel's widest vector, and hands it the vector
// of that width. The operations are elementwise IEEE ones, so every build and every width give the
// values of the scalar loops, bit for bit. Kernels are forced inline, so a vector never crosses a
// call; the vector-ABI note GCC gives at every use is therefore silenced for the files that include
// this header.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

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

// Doubles per vector the processor offers: 8 (AVX-512), 4 (AVX2) or 2.
inline std::size_t offered() {
  static const std::size_t lanes = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return std::size_t{8};
    if (__builtin_cpu_supports("avx2")) return std::size_t{4};
    return std::size_t{2};
  }();
  return lanes;
}

// A cap on the lanes dispatch uses (8 = none), so that tests can compare the widths.
inline std::atomic<std::size_t> lane_cap{8};
inline void cap_lanes(std::size_t lanes) { lane_cap.store(lanes, std::memory_order_relaxed); }

// Doubles per vector of the build dispatch picks for a kernel whose widest vector has kMax lanes.
template <std::size_t kMax = 4>
inline std::size_t lanes_in_use() {
  const std::size_t n = offered(), cap = lane_cap.load(std::memory_order_relaxed);
  const std::size_t m = n < cap ? n : cap;
  return m < kMax ? m : kMax;
}

template <class K, class... A>
__attribute__((target("avx512f"))) auto run_avx512(A&&... args) {
  return K::template run<V8>(std::forward<A>(args)...);
}
template <class K, class... A>
__attribute__((target("avx2"))) auto run_avx2(A&&... args) {
  return K::template run<V4>(std::forward<A>(args)...);
}

// K::template run<V>(args...) compiled for the widest build the processor offers, V the vector of
// that build up to kMax lanes (4: AVX2 with V4, else the baseline with V2; 8 adds AVX-512 with V8).
// A kernel that ignores V gets its loops compiled for that build all the same. K::run must be forced
// inline so that each build compiles its own copy.
template <class K, std::size_t kMax = 4, class... A>
OV_FORCE_INLINE auto dispatch(A&&... args) {
  static_assert(kMax == 4 || kMax == 8);
  const std::size_t lanes = lanes_in_use<kMax>();
  if constexpr (kMax == 8) {
    if (lanes == 8) return run_avx512<K>(std::forward<A>(args)...);
  }
  if (lanes >= 4) return run_avx2<K>(std::forward<A>(args)...);
  return K::template run<V2>(std::forward<A>(args)...);
}

}  // namespace ortavel_core::lanes
