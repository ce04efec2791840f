/*
 * Wraps the header's in-place loops in types with a templated run, so that dispatch takes a kernel
 * as a type argument and the vector type V stays open until then.
 */
#include "lanes_math.hpp"

namespace ortavel_core::lanes {

namespace {

struct ExpArray {
  template <class V>
  static OV_FORCE_INLINE void run(double* v, std::size_t n) {
    exp_inplace<V>(v, n);
  }
};

struct Log1pUnitArray {
  template <class V>
  static OV_FORCE_INLINE void run(double* v, std::size_t n) {
    map_inplace<V>(v, n, [](V x) __attribute__((always_inline)) { return log1p_unit(x); });
  }
};

}  // namespace

void exp_array(double* v, std::size_t n) { dispatch<ExpArray>(v, n); }

void log1p_unit_array(double* v, std::size_t n) { dispatch<Log1pUnitArray>(v, n); }

}  // namespace ortavel_core::lanes
