// Exponential and log1p on the lanes of a double vector of any width (lanes.hpp). Only IEEE additions,
// multiplications, divisions and integer bit operations, so every lane of every width, under any
// instruction set, gives the same value: kernels that run at several widths keep their bits.
//
// exp: x = k ln 2 + r with |r| <= ln 2 / 2 (ln 2 in two parts), e^r by the polynomial of degree 11 that
// interpolates it at the Chebyshev points (relative error below 2e-17), evaluated as 1 + (r + r^2 q(r))
// by Estrin's scheme, and 2^k set in the exponent bits: within one unit in the last place. x < -708.39
// (-inf included), where e^x leaves the normal range, gives 0; x > 709 gives +inf; NaN stays NaN.
#pragma once

#include <cstddef>

#include "lanes.hpp"

namespace ortavel_core::lanes {

template <class V>
OV_FORCE_INLINE V select(Mask<V> mask, V yes, V no) {
  return (V)(((Mask<V>)yes & mask) | ((Mask<V>)no & ~mask));
}

template <class V>
OV_FORCE_INLINE V abs(V x) {
  return (V)((Mask<V>)x & 0x7FFFFFFFFFFFFFFFLL);
}

// e^x for x <= 0 (and up to 709): exp without the overflow test, for arguments that cannot exceed it.
template <class V>
OV_FORCE_INLINE V exp_nonpositive(V x) {
  using I = Mask<V>;
  constexpr double kShift = 0x1.8p52;  // adding it rounds x / ln 2 to an integer held in the low bits
  constexpr double kInvLn2 = 0x1.71547652b82fep0;
  constexpr double kLn2Hi = 6.93147180369123816490e-01;  // trailing zero bits: k * kLn2Hi is exact
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double C2 = 0x1.0000000000011p-1, C3 = 0x1.555555555555ap-3, C4 = 0x1.555555554f0bap-5,
                   C5 = 0x1.111111110f21ep-7, C6 = 0x1.6c16c1880029fp-10, C7 = 0x1.a01a01b1461c5p-13,
                   C8 = 0x1.a01991a10d9aep-16, C9 = 0x1.71ddf56d8deb5p-19, C10 = 0x1.28b4101c77212p-22,
                   C11 = 0x1.af632a0f7e2cep-26;
  const V shifted = x * kInvLn2 + kShift;
  const V shift = V{} + kShift;
  const V kd = shifted - kShift;
  const V r = (x - kd * kLn2Hi) - kd * kLn2Lo;
  const V r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const V q01 = C2 + r * C3, q23 = C4 + r * C5, q45 = C6 + r * C7, q67 = C8 + r * C9, q89 = C10 + r * C11;
  const V q = ((q01 + r2 * q23) + r4 * (q45 + r2 * q67)) + r8 * q89;
  const V y = 1.0 + (r + r2 * q);
  const I scale_bits = (((I)shifted - (I)shift) + 1023) << 52;
  const I tiny = x < -708.39;  // 2^k would leave the normal range
  return (V)((I)(y * (V)scale_bits) & ~tiny);
}

template <class V>
OV_FORCE_INLINE V exp(V x) {
  return select(x > 709.0, V{} + __builtin_inf(), exp_nonpositive(x));
}

// log1p(e) for e in [0, 1]: u = 1 + e, log u from u = 2^k m with m in [sqrt(2)/2, sqrt(2)) and the
// s = f / (2 + f) series of degree 14 (error below one unit in the last place), plus the rounding
// correction (e - (u - 1)) / u of 1 + e.
template <class V>
OV_FORCE_INLINE V log1p_unit(V e) {
  constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
  constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01, Lg3 = 2.857142874366239149e-01,
                   Lg4 = 2.222219843214978396e-01, Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                   Lg7 = 1.479819860511658591e-01;
  const V u = 1.0 + e;
  const V corr = (e - (u - 1.0)) / u;
  const Mask<V> upper = u > 1.41421356237309504880;  // sqrt(2)
  const V m = select(upper, u * 0.5, u);
  const V k = select(upper, V{} + 1.0, V{});
  const V f = m - 1.0;
  const V s = f / (2.0 + f);
  const V z = s * s;
  const V w = z * z;
  const V t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
  const V t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
  const V r = t2 + t1;
  const V hfsq = 0.5 * f * f;
  const V log_u = k * kLn2Hi - ((hfsq - (s * (hfsq + r) + k * kLn2Lo)) - f);
  return log_u + corr;
}

// v[i] = f(v[i]) for i < n, lane by lane, a short tail padded to a whole vector.
template <class V, class F>
OV_FORCE_INLINE void map_inplace(double* v, std::size_t n, F f) {
  constexpr std::size_t L = kWidth<V>;
  std::size_t i = 0;
  for (; i + L <= n; i += L) store<V>(v + i, f(load<V>(v + i)));
  if (i < n) {
    double tail[L] = {};
    __builtin_memcpy(tail, v + i, (n - i) * sizeof(double));
    store<V>(tail, f(load<V>(tail)));
    __builtin_memcpy(v + i, tail, (n - i) * sizeof(double));
  }
}

// v[i] = exp(v[i]) for i < n; exp_nonpositive_inplace for entries known to be <= 0.
template <class V = V4>
OV_FORCE_INLINE void exp_inplace(double* v, std::size_t n) {
  map_inplace<V>(v, n, [](V x) __attribute__((always_inline)) { return exp(x); });
}
template <class V = V4>
OV_FORCE_INLINE void exp_nonpositive_inplace(double* v, std::size_t n) {
  map_inplace<V>(
      v, n, [](V x) __attribute__((always_inline)) { return exp_nonpositive(x); });
}

// Out-of-line forms over arrays: v[i] = exp(v[i]); v[i] = log1p(v[i]) for v[i] in [0, 1].
void exp_array(double* v, std::size_t n);
void log1p_unit_array(double* v, std::size_t n);

}  // namespace ortavel_core::lanes
