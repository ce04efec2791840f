// Four-lane exp and log1p for the bifactor kernels (GCC vector extensions). Only IEEE additions,
// multiplications, divisions and integer bit operations, so every lane gives the same value under
// any instruction set the kernels are compiled for.
//
// exp: exp(x) = 2^k exp(r), |r| <= ln2 / 2, ln 2 in two parts, and the Taylor polynomial of exp(r) of
// degree 13 (error about one unit in the last place). Results below 2^-1022 are returned as 0;
// arguments above 709 give +inf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The four-lane helpers are always inlined, so their vector arguments never cross a call boundary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace ortavel_core::bifactor_simd {

using V4 = double __attribute__((vector_size(32)));
using V4i = std::int64_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline V4 load4(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store4(double* p, V4 v) { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline V4 exp4(V4 x) {
  constexpr double kShift = 0x1.8p52;  // adding it rounds x / ln2 to an integer held in the low bits
  constexpr double kInvLn2 = 1.44269504088896338700e+00;
  constexpr double kLn2Hi = 6.93147180369123816490e-01;  // trailing zero bits: k * kLn2Hi is exact
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  // 1/n! for n = 2 .. 13
  constexpr double C2 = 1.0 / 2, C3 = 1.0 / 6, C4 = 1.0 / 24, C5 = 1.0 / 120, C6 = 1.0 / 720, C7 = 1.0 / 5040,
                   C8 = 1.0 / 40320, C9 = 1.0 / 362880, C10 = 1.0 / 3628800, C11 = 1.0 / 39916800,
                   C12 = 1.0 / 479001600, C13 = 1.0 / 6227020800;
  const V4 shifted = x * kInvLn2 + kShift;
  const V4 shift = V4{} + kShift;
  const V4i k = (V4i)shifted - (V4i)shift;
  const V4 kd = shifted - kShift;
  const V4 r = (x - kd * kLn2Hi) - kd * kLn2Lo;
  // exp(r) = 1 + (r + r^2 q(r)), q of degree 11 by Estrin's scheme; truncation below 2^-58
  const V4 r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const V4 q01 = C2 + r * C3, q23 = C4 + r * C5, q45 = C6 + r * C7, q67 = C8 + r * C9, q89 = C10 + r * C11,
           q1011 = C12 + r * C13;
  const V4 q03 = q01 + r2 * q23, q47 = q45 + r2 * q67, q811 = q89 + r2 * q1011;
  const V4 q = (q03 + r4 * q47) + r8 * q811;
  const V4 y = 1.0 + (r + r2 * q);
  const V4i scale_bits = (k + 1023) << 52;
  V4 out = y * (V4)scale_bits;
  const V4i tiny = x < -708.0;  // 2^k would leave the normal range
  const V4i huge = x > 709.0;
  out = (V4)((V4i)out & ~tiny);
  const V4 inf = V4{} + __builtin_inf();
  out = (V4)(((V4i)out & ~huge) | ((V4i)inf & huge));
  return out;
}

[[gnu::always_inline]] inline V4 select4(V4i mask, V4 yes, V4 no) {
  return (V4)(((V4i)yes & mask) | ((V4i)no & ~mask));
}

[[gnu::always_inline]] inline V4 abs4(V4 x) { return (V4)((V4i)x & 0x7FFFFFFFFFFFFFFFLL); }

// log1p(e) for e in [0, 1]: u = 1 + e, log u from u = 2^k m with m in [sqrt(2)/2, sqrt(2)) and the
// s = f / (2 + f) series of degree 14 (error below one unit in the last place), plus the rounding
// correction (e - (u - 1)) / u of 1 + e.
[[gnu::always_inline]] inline V4 log1p4_unit(V4 e) {
  constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
  constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01, Lg3 = 2.857142874366239149e-01,
                   Lg4 = 2.222219843214978396e-01, Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                   Lg7 = 1.479819860511658591e-01;
  const V4 u = 1.0 + e;
  const V4 corr = (e - (u - 1.0)) / u;
  const V4i upper = u > 1.41421356237309504880;  // sqrt(2)
  const V4 m = select4(upper, u * 0.5, u);
  const V4 k = select4(upper, V4{} + 1.0, V4{});
  const V4 f = m - 1.0;
  const V4 s = f / (2.0 + f);
  const V4 z = s * s;
  const V4 w = z * z;
  const V4 t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
  const V4 t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
  const V4 r = t2 + t1;
  const V4 hfsq = 0.5 * f * f;
  const V4 log_u = k * kLn2Hi - ((hfsq - (s * (hfsq + r) + k * kLn2Lo)) - f);
  return log_u + corr;
}

// v[i] = exp(v[i]) for i < n.
[[gnu::always_inline]] inline void exp_inplace(double* v, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) store4(v + i, exp4(load4(v + i)));
  if (i < n) {
    double tail[4] = {0.0, 0.0, 0.0, 0.0};
    std::memcpy(tail, v + i, (n - i) * sizeof(double));
    store4(tail, exp4(load4(tail)));
    std::memcpy(v + i, tail, (n - i) * sizeof(double));
  }
}

// Out-of-line forms over arrays (v[i] = exp(v[i]); v[i] = log1p(v[i]) for v[i] in [0, 1]).
void exp_array(double* v, std::size_t n);
void log1p_unit_array(double* v, std::size_t n);

}  // namespace ortavel_core::bifactor_simd

#pragma GCC diagnostic pop
