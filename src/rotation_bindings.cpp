// _rotation_core: multi-start factor rotation, criterion evaluation and criterion selection.
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "frame/args.hpp"
#include "frame/build.hpp"
#include "lib/interrupt.hpp"
#include "rotation/mod.hpp"
#include "rotation/selector.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace rot = ortavel_core::rotation;

namespace {

// Every entry in the row-major order of the array's own shape; C- or Fortran-ordered blocks only.
std::vector<double> matrix_values(const ArrayArg& arr) {
  const std::size_t n = arr.size();
  // The flags accept an aligned block that is contiguous in either order, so the transpose of a
  // C-ordered matrix passes while a view that skips columns raises TypeError. Empty arrays bypass
  // the test because they hold no entry to read.
  if (n != 0 && !PyArray_ISCARRAY_RO(arr.obj) && !PyArray_ISFARRAY_RO(arr.obj))
    throw_type_error("The given array is not contiguous or is misaligned.");
  std::vector<double> out;
  out.reserve(n);
  // Leaving here for an empty array means cols below is at least 1 when it is handed to
  // interrupt_period.
  if (n == 0) return out;
  // A 1-D array is treated as a single column, one entry per row.
  const std::size_t cols = arr.ndim >= 2 ? arr.shape(1) : 1;
  const unsigned period = ortavel_core::interrupt_period(cols);
  unsigned tick = 0;
  // Entries are fetched by logical index, not by memory position, so both accepted layouts give
  // the same vector. In a 2 by 3 matrix, entry (1, 2) lands at 1*3 + 2 = 5 either way.
  for (std::size_t i = 0; i < arr.shape(0); ++i) {
    // Interrupts are polled between rows, with a period derived from the row width, so a long copy
    // can still be stopped.
    ortavel_core::check_interrupt_every(tick, period);
    for (std::size_t j = 0; j < cols; ++j) out.push_back(arr.ndim >= 2 ? arr.f64_at(i, j) : arr.f64_at(i));
  }
  return out;
}

// None becomes an empty optional, whereas an array with no entries becomes an optional holding an
// empty vector. The two stay distinguishable for the criterion and the selector.
std::optional<std::vector<double>> optional_matrix_values(const Args& a, const char* name) {
  if (a.is_none(name)) return std::nullopt;
  return matrix_values(a.array(name));
}

// Builds one criterion from the keyword arguments that two of the entry points share. The target
// and weights are copied out of their arrays first, then the name and parameters are resolved
// against the p by m shape, and a rejected combination throws from unwrap.
rot::RotationCriterion criterion_from_args(const Args& a, std::size_t p, std::size_t m) {
  auto target = optional_matrix_values(a, "target");
  auto weights = optional_matrix_values(a, "weights");
  std::optional<std::size_t> zeros;
  // The test is for presence, so an explicit 0 is still forwarded as a value and only a missing
  // argument leaves zeros empty.
  if (auto z = a.opt_usize("simplimax_zeros")) zeros = static_cast<std::size_t>(*z);
  // Both vectors are locals used for this single call, so they can be moved instead of copied.
  return unwrap(rot::rotation_criterion_from_name(a.str("criterion"), p, m, a.opt_f64("kappa"), a.opt_f64("gamma"),
                                                  a.opt_f64("delta"), zeros, std::move(target), std::move(weights)));
}

// The mode and search options, checked (with the shape) before any array is copied.
rot::RotationOptions options_from_args(const Args& a, std::size_t p, std::size_t m) {
  // An unrecognised mode raises ValueError before any other option is read.
  const auto mode = rot::parse_mode(a.str("mode"));
  if (!mode) throw_value_error("mode must be orthogonal or oblique");
  rot::RotationOptions o;
  o.n_starts = a.usize("n_starts");
  o.seed = a.u64("seed");
  o.max_iter = a.usize("max_iter");
  o.tolerance = a.f64("tolerance");
  o.function_window = a.usize("function_window");
  o.max_line_search = a.usize("max_line_search");
  o.basin_tolerance = a.f64("basin_tolerance");
  o.max_threads = a.usize("max_threads");
  o.mode = *mode;
  o.normalize = a.boolean("normalize");
  // Runs once every field is filled, because the check takes the whole option set together with
  // the shape.
  unwrap(rot::check_rotation_options(p, m, o));
  return o;
}

}  // namespace

// Used both for a single rotation and for the nested solution of each selection candidate, so a
// key changed here changes both results. The matrices are emitted as lists, with n_rows and
// n_factors alongside for callers that need the shape.
static PyObject* rotation_solution_dict(const rot::RotationSolution& s) {
  std::vector<char> conv(s.start_converged.begin(), s.start_converged.end());
  // A span of const bool needs contiguous bool objects, which this array supplies. The extra
  // element keeps the allocation non-empty when there are no starts; it is never set or read,
  // since the span length below is conv.size().
  std::unique_ptr<bool[]> flags(new bool[conv.size() + 1]);
  for (std::size_t k = 0; k < conv.size(); ++k) flags[k] = conv[k] != 0;
  Dict d;
  d.set("pattern_matrix", list_f64(s.pattern_matrix));
  d.set("structure_matrix", list_f64(s.structure_matrix));
  d.set("factor_correlation", list_f64(s.factor_correlation));
  d.set("transform_matrix", list_f64(s.transform_matrix));
  d.set("n_rows", py_uint(s.n_rows)).set("n_factors", py_uint(s.n_factors));
  d.set("criterion", py_str(s.criterion)).set("mode", py_str(rot::mode_name(s.mode)));
  d.set("criterion_value", py_float(s.criterion_value)).set("gradient_norm", py_float(s.gradient_norm));
  d.set("iterations", py_uint(s.iterations)).set("converged", py_bool(s.converged));
  d.set("termination_reason", py_str(s.termination_reason));
  d.set("best_start_index", py_uint(s.best_start_index)).set("n_starts", py_uint(s.n_starts));
  d.set("converged_starts", py_uint(s.converged_starts)).set("basin_support", py_uint(s.basin_support));
  d.set("distinct_minima", py_uint(s.distinct_minima));
  d.set("start_values", list_f64(s.start_values));
  d.set("start_converged", list_bool(std::span<const bool>(flags.get(), conv.size())));
  d.set("max_factor_correlation", py_float(s.max_factor_correlation));
  d.set("normalized", py_bool(s.normalized)).set("worker_count", py_uint(s.worker_count));
  d.set("backend", py_str(s.backend));
  return d.release();
}

static PyObject* py_rotate_factor_loadings(const Args& a) {
  const ArrayArg& arr = a.array("loadings");
  const std::size_t p = arr.shape(0), m = arr.shape(1);
  // The criterion is resolved before the options, so with both a bad criterion name and a bad mode
  // the criterion error is the one raised. Target and weights are already copied at this point.
  const rot::RotationCriterion criterion = criterion_from_args(a, p, m);
  const rot::RotationOptions o = options_from_args(a, p, m);
  // The loadings are copied last, so rejected arguments fail without paying for this copy.
  const std::vector<double> values = matrix_values(arr);
  return rotation_solution_dict(unwrap(rot::rotate_factor_loadings(values, p, m, criterion, o)));
}

// Evaluates the criterion at the loadings exactly as given: no search runs, hence no mode or
// search options are read. The result is a pair of value and gradient.
static PyObject* py_rotation_criterion_value_gradient(const Args& a) {
  const ArrayArg& arr = a.array("loadings");
  const std::size_t p = arr.shape(0), m = arr.shape(1);
  const rot::RotationCriterion criterion = criterion_from_args(a, p, m);
  const std::vector<double> values = matrix_values(arr);
  const auto e = unwrap(rot::evaluate(criterion, values, p, m));
  return tuple_of({py_float(e.value), list_f64(e.gradient)});
}

// Resolves every candidate and the shared options first, then gathers the bootstrap replicates and
// theory target, and makes one library call that rotates and ranks. The nested result is turned
// into Python objects only after that call succeeds.
static PyObject* py_select_rotation_criterion(const Args& a) {
  const ArrayArg& arr = a.array("loadings");
  const std::size_t p = arr.shape(0), m = arr.shape(1);
  // Target and weights are read once and stay const, because each candidate in the loop below is
  // built from the same pair; they must not be moved from there.
  const auto target = optional_matrix_values(a, "target");
  const auto weights = optional_matrix_values(a, "weights");
  std::optional<std::size_t> zeros;
  if (auto z = a.opt_usize("simplimax_zeros")) zeros = static_cast<std::size_t>(*z);
  std::vector<rot::RotationCriterion> candidates;
  // One name that cannot be resolved aborts the whole call instead of being skipped. Repeated
  // names are kept as separate candidates.
  for (const std::string& name : a.seq_str("candidates"))
    candidates.push_back(unwrap(rot::rotation_criterion_from_name(name, p, m, a.opt_f64("kappa"), a.opt_f64("gamma"),
                                                                  a.opt_f64("delta"), zeros, target, weights)));
  const rot::RotationOptions o = options_from_args(a, p, m);
  const auto policy = rot::parse_policy(a.str("policy"));
  if (!policy) throw_value_error("unknown rotation selection policy");
  std::vector<std::vector<double>> bootstrap;
  if (!a.is_none("bootstrap_loadings")) {
    const ArrayArg& b = a.array("bootstrap_loadings");
    // Axis 0 counts replicates and the other two must equal the loadings' p and m. A stack of zero
    // replicates with matching trailing axes passes and leaves bootstrap empty, the same as None.
    if (b.shape(1) != p || b.shape(2) != m) throw_value_error("bootstrap loading matrices must match the reference shape");
    // Applies the layout rule of matrix_values, repeated here because that helper indexes at most
    // two axes.
    if (b.size() != 0 && !PyArray_ISCARRAY_RO(b.obj) && !PyArray_ISFARRAY_RO(b.obj))
      throw_type_error("The given array is not contiguous or is misaligned.");
    const char* base = static_cast<const char*>(PyArray_DATA(b.obj));
    // NumPy strides are in bytes, which is why base is a char pointer. For a C-ordered stack of 4
    // by 2 matrices they are 64, 16 and 8, so entry (1, 2, 1) sits at 64 + 32 + 8 = 104 bytes.
    const npy_intp* st = PyArray_STRIDES(b.obj);
    // The poll happens once per replicate, so the period is based on a full matrix of p*m entries
    // instead of one row.
    const unsigned period = ortavel_core::interrupt_period(p * m);
    unsigned tick = 0;
    for (std::size_t r = 0; r < b.shape(0); ++r) {
      ortavel_core::check_interrupt_every(tick, period);
      // Each replicate gets its own row-major vector, matching the order matrix_values gives the
      // loadings, whichever layout the stack has.
      std::vector<double> one(p * m);
      for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < m; ++j)
          std::memcpy(&one[i * m + j],
                      base + static_cast<npy_intp>(r) * st[0] + static_cast<npy_intp>(i) * st[1] +
                          static_cast<npy_intp>(j) * st[2],
                      sizeof(double));
      bootstrap.push_back(std::move(one));
    }
  }
  // The theory target goes only to the selector, while target above is part of the candidate
  // criteria. Either may be given without the other as far as this function is concerned.
  const auto theory = optional_matrix_values(a, "theory_target");
  const std::vector<double> values = matrix_values(arr);
  const auto sel = unwrap(rot::select_rotation_criterion(values, p, m, candidates, o, *policy, bootstrap, theory));
  // PyRef owns the list until release, so an exception while a candidate is being converted does
  // not leak it. A null from PyList_New means a Python error is already set, which is passed on.
  PyRef list(PyList_New(0));
  if (!list) throw_already_set();
  for (const auto& ev : sel.candidates) {
    Dict d;
    d.set("criterion", py_str(ev.criterion)).set("solution", rotation_solution_dict(ev.solution));
    d.set("row_complexity", py_float(ev.row_complexity)).set("factor_balance", py_float(ev.factor_balance));
    d.set("max_factor_correlation", py_float(ev.max_factor_correlation));
    d.set("convergence_rate", py_float(ev.convergence_rate)).set("basin_support_rate", py_float(ev.basin_support_rate));
    d.set("bootstrap_congruence", py_float(ev.bootstrap_congruence));
    d.set("bootstrap_min_congruence", py_float(ev.bootstrap_min_congruence));
    d.set("target_rmse", py_float(ev.target_rmse)).set("policy_score", py_float(ev.policy_score));
    d.set("pareto_optimal", py_bool(ev.pareto_optimal));
    // PyList_Append takes its own reference and does not steal one, so item must drop the dict's
    // original reference at the end of each pass.
    PyRef item(d.release());
    if (PyList_Append(list.get(), item.get()) != 0) throw_already_set();
  }
  Dict d;
  d.set("selected_index", py_uint(sel.selected_index)).set("selected_criterion", py_str(sel.selected_criterion));
  d.set("policy", py_str(rot::policy_name(sel.policy)));
  d.set("bootstrap_replicates", py_uint(sel.bootstrap_replicates));
  d.set("evidence_grade", py_str(sel.evidence_grade)).set("warning", py_str(sel.warning));
  // Ownership of the list moves into the dict here, so list must not be used afterwards.
  d.set("candidates", list.release());
  return d.release();
}

// Rotate a (p, m) loading matrix under a named criterion with several gradient-projection starts
// on worker threads. Returns a dict with the canonicalised best solution and landscape summaries.
OV_FUNCTION("_rotation_core", rotate_factor_loadings, py_rotate_factor_loadings, "",
            {"loadings", f64_2d}, {"criterion", str}, {"mode", str}, {"normalize", boolean}, {"n_starts", usize},
            {"seed", u64}, {"max_iter", usize}, {"tolerance", f64}, {"function_window", usize},
            {"max_line_search", usize}, {"basin_tolerance", f64}, {"max_threads", usize}, {"kappa", f64.opt()},
            {"gamma", f64.opt()}, {"delta", f64.opt()}, {"simplimax_zeros", usize.opt()}, {"target", f64_2d.opt()},
            {"weights", f64_2d.opt()});

// Value and gradient (row-major list) of a named rotation criterion at the given loadings.
OV_FUNCTION("_rotation_core", rotation_criterion_value_gradient, py_rotation_criterion_value_gradient, "",
            {"loadings", f64_2d}, {"criterion", str}, {"kappa", f64.opt()}, {"gamma", f64.opt()},
            {"delta", f64.opt()}, {"simplimax_zeros", usize.opt()}, {"target", f64_2d.opt()},
            {"weights", f64_2d.opt()});

// Rotate the loadings under every candidate criterion and rank the candidates by the chosen
// selection policy (optionally with bootstrap loadings and a theory target). Returns a dict.
OV_FUNCTION("_rotation_core", select_rotation_criterion, py_select_rotation_criterion, "",
            {"loadings", f64_2d}, {"candidates", seq_str}, {"mode", str}, {"policy", str}, {"normalize", boolean},
            {"n_starts", usize}, {"seed", u64}, {"max_iter", usize}, {"tolerance", f64}, {"function_window", usize},
            {"max_line_search", usize}, {"basin_tolerance", f64}, {"max_threads", usize}, {"kappa", f64.opt()},
            {"gamma", f64.opt()}, {"delta", f64.opt()}, {"simplimax_zeros", usize.opt()}, {"target", f64_2d.opt()},
            {"weights", f64_2d.opt()}, {"bootstrap_loadings", f64_3d.opt()}, {"theory_target", f64_2d.opt()});

}  // namespace vozo_ortavel_core
