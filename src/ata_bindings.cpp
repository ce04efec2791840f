// _ata_core: the target-information arithmetic of test assembly. This entry checks the kinds and
// layouts of its arrays itself and reports every problem as ValueError.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "frame/args.hpp"
#include "frame/build.hpp"
#include "lib/interrupt.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;

namespace {

// PyArray_Check comes first because the cast and the macros after it are valid on a real array
// alone. ISNOTSWAPPED refuses arrays in foreign byte order, whose raw elements would read as wrong
// numbers. Nothing is converted: a float32 matrix fails the type test instead of being widened.
bool is_array_of(PyObject* o, int type_num, int ndim) {
  if (!PyArray_Check(o)) return false;
  auto* arr = reinterpret_cast<PyArrayObject*>(o);
  return PyArray_TYPE(arr) == type_num && PyArray_ISNOTSWAPPED(arr) && PyArray_NDIM(arr) == ndim;
}

// Casts without checking, so call it after is_array_of has accepted the object. Both properties
// are needed before PyArray_DATA may be indexed as a plain C array; a transposed or strided view
// usually fails the first one.
bool is_c_aligned(PyObject* o) {
  auto* arr = reinterpret_cast<PyArrayObject*>(o);
  return PyArray_IS_C_CONTIGUOUS(arr) && PyArray_ISALIGNED(arr);
}

}  // namespace

// Gain of each candidate: sum over points of min(I[k, j], max(T[k] - A[k], 0)).
ortavel_core::Result<std::vector<double>> target_information_gains_core(const double* matrix, std::size_t K,
                                                                        std::size_t n, std::size_t n_values,
                                                                        std::span<const std::int64_t> candidates,
                                                                        std::span<const double> T,
                                                                        std::span<const double> A) {
  using ortavel_core::fail;
  // Dividing the maximum by n tests the product without computing it, since an overflowing K * n
  // would wrap and could match n_values by chance. The n != 0 test guards the division.
  if (n != 0 && K > std::numeric_limits<std::size_t>::max() / n)
    return fail("information matrix shape exceeds addressable memory");
  if (n_values != K * n) return fail("information matrix storage does not match its shape");
  // This limits the length of the list, not its content: a repeated index is accepted and gets its
  // own gain each time.
  if (candidates.size() > n) return fail("candidate count cannot exceed the information matrix item count");
  if (T.size() != K || A.size() != K) return fail("target_info and accumulated must match the matrix row count");
  unsigned tick = 0;
  for (std::size_t i = 0; i < K * n; ++i) {
    ortavel_core::check_interrupt_every(tick, ortavel_core::interrupt_period(1));
    // The finiteness test rejects NaN and infinity, so the min and max below work on ordinary
    // numbers and each gain stays non-negative.
    if (!(std::isfinite(matrix[i]) && matrix[i] >= 0.0))
      return fail("information matrix values must be finite and non-negative");
  }
  for (double v : T)
    if (!(std::isfinite(v) && v >= 0.0)) return fail("target_info values must be finite and non-negative");
  for (double v : A)
    if (!(std::isfinite(v) && v >= 0.0)) return fail("accumulated information must be finite and non-negative");
  std::vector<double> gains;
  // Turns an allocation failure into an error result. Once the reserve succeeds, the loop pushes
  // at most one gain per candidate, so the vector does not grow again.
  try {
    gains.reserve(candidates.size());
  } catch (const std::bad_alloc&) {
    return fail("candidate output allocation exceeds available memory");
  }
  // A candidate reads a column of the row-major matrix: K entries n apart.
  const unsigned period = ortavel_core::interrupt_period(16 * K);
  for (std::int64_t cand : candidates) {
    ortavel_core::check_interrupt_every(tick, period);
    // The sign is tested before the cast, so the unsigned comparison sees a true index. One bad
    // index fails the whole call and no partial gains are returned.
    if (cand < 0 || static_cast<std::uint64_t>(cand) >= n) return fail("candidate item index is out of range");
    const std::size_t j = static_cast<std::size_t>(cand);
    double g = 0.0;
    // Example for one point: target 5, accumulated 3 and information 4 leave a shortfall of 2, so
    // the point adds 2, not 4. With accumulated 6 the shortfall is clamped to 0 and the point adds
    // nothing, so overshoot at one point does not cancel gain at another.
    for (std::size_t k = 0; k < K; ++k) g += std::min(matrix[k * n + j], std::max(T[k] - A[k], 0.0));
    gains.push_back(g);
  }
  return gains;
}

// The order of the checks decides which message a caller sees when several inputs are wrong: kinds
// and shapes come first, then the candidates' layout and signs, then the layout of the other
// arrays, and the values last, in the core.
static PyObject* py_target_information_gains(const Args& a) {
  PyObject* im = a.object("information_matrix");
  PyObject* co = a.object("candidates");
  PyObject* to = a.object("target_info");
  PyObject* ao = a.object("accumulated");
  if (!is_array_of(im, NPY_DOUBLE, 2)) throw_value_error("information_matrix must be a 2-D float64 NumPy array");
  auto* mat = reinterpret_cast<PyArrayObject*>(im);
  const auto K = static_cast<std::size_t>(PyArray_DIM(mat, 0));
  const auto n = static_cast<std::size_t>(PyArray_DIM(mat, 1));
  // Must stay ahead of the next check, which divides by n.
  if (K == 0 || n == 0) throw_value_error("information matrix must be non-empty");
  if (K > std::numeric_limits<std::size_t>::max() / n)
    throw_value_error("information matrix shape exceeds addressable memory");
  const auto n_values = static_cast<std::size_t>(PyArray_SIZE(mat));
  if (n_values != K * n) throw_value_error("information matrix storage does not match its shape");
  if (!is_array_of(co, NPY_INT64, 1)) throw_value_error("candidates must be a 1-D int64 NumPy array");
  auto* cand = reinterpret_cast<PyArrayObject*>(co);
  const auto n_cand = static_cast<std::size_t>(PyArray_DIM(cand, 0));
  if (n_cand > n) throw_value_error("candidate count cannot exceed the information matrix item count");
  if (!is_array_of(to, NPY_DOUBLE, 1)) throw_value_error("target_info must be a 1-D float64 NumPy array");
  if (!is_array_of(ao, NPY_DOUBLE, 1)) throw_value_error("accumulated must be a 1-D float64 NumPy array");
  auto* tar = reinterpret_cast<PyArrayObject*>(to);
  auto* acc = reinterpret_cast<PyArrayObject*>(ao);
  if (static_cast<std::size_t>(PyArray_DIM(tar, 0)) != K || static_cast<std::size_t>(PyArray_DIM(acc, 0)) != K)
    throw_value_error("target_info and accumulated must match the matrix row count");
  // The loop below reads cdata[i] directly, so the layout has to be confirmed before it.
  if (!is_c_aligned(co)) throw_value_error("candidates must be a C-contiguous int64 NumPy array");
  std::vector<std::int64_t> candidates;
  try {
    candidates.reserve(n_cand);
  } catch (const std::bad_alloc&) {
    throw_value_error("candidate count exceeds available memory");
  }
  const auto* cdata = static_cast<const std::int64_t*>(PyArray_DATA(cand));
  unsigned tick = 0;
  for (std::size_t i = 0; i < n_cand; ++i) {
    ortavel_core::check_interrupt_every(tick, ortavel_core::interrupt_period(1));
    // The upper bound is left to the core. With 10 items, -1 is refused here and 10 is refused
    // there.
    if (cdata[i] < 0) throw_value_error("candidate item indices must be non-negative");
    candidates.push_back(cdata[i]);
  }
  // The core finds entry (k, j) at k * n + j, which holds for a row-major, gap-free matrix.
  if (!is_c_aligned(im)) throw_value_error("information_matrix must be a C-contiguous float64 NumPy array");
  if (!is_c_aligned(to)) throw_value_error("target_info must be a C-contiguous float64 NumPy array");
  if (!is_c_aligned(ao)) throw_value_error("accumulated must be a C-contiguous float64 NumPy array");
  // The spans point into the NumPy buffers without copying them, so the arrays must stay alive
  // until the core returns. The core repeats the shape checks and so does not depend on this
  // wrapper for them.
  const std::vector<double> gains = unwrap(target_information_gains_core(
      static_cast<const double*>(PyArray_DATA(mat)), K, n, n_values, candidates,
      {static_cast<const double*>(PyArray_DATA(tar)), K}, {static_cast<const double*>(PyArray_DATA(acc)), K}));
  return list_f64(gains);
}

// All four arguments are declared as plain objects so that they reach the checks above
// unconverted.
OV_FUNCTION("_ata_core", target_information_gains, py_target_information_gains,
            "Validates its Python inputs and hands the target-information arithmetic to the numeric core.",
            {"information_matrix", object}, {"candidates", object}, {"target_info", object},
            {"accumulated", object});

}  // namespace vozo_ortavel_core
