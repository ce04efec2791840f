// jmle_optimize, jmle_optimize_adam, jmle_optimize_lbfgs: the library's minimisers over an objective
// written in Python, called once per evaluation on the calling thread.
#include <cstring>
#include <string>
#include <vector>

#include "format.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "lib/interrupt.hpp"
#include "optim.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace oc = ortavel_core;
namespace jo = ortavel_core::jmle_opt;

namespace {

// "{qualified type name}: {str(exc)}" of a normalised exception.
std::string describe(PyObject* type, PyObject* value) {
  // Both lookups have a fallback, so a message comes back even when the exception object itself
  // misbehaves. ValueError("bad x") gives "ValueError: bad x".
  std::string text;
  PyRef qual(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
  if (qual) {
    // The UTF-8 buffer belongs to the str object, so it is copied into text while qual still holds
    // that object.
    const char* s = PyUnicode_AsUTF8(qual.get());
    if (s != nullptr) text = s;
  }
  // Text is empty when the qualified name could not be read or encoded, or is itself empty. Any
  // secondary error is cleared, since the str() call below must not start with an exception
  // pending, and the type's tp_name stands in.
  if (text.empty()) {
    PyErr_Clear();
    text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  }
  text += ": ";
  PyRef str(value != nullptr ? PyObject_Str(value) : nullptr);
  const char* s = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
  if (s != nullptr) {
    text += s;
  } else {
    // Reached when there is no value, when __str__ raised, or when its text has no UTF-8 form (a
    // lone surrogate). Clearing the error keeps it from surfacing later, after the failure has
    // become a plain message.
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

// Turn the pending Python exception into the evaluation's failure message. Exceptions that are not
// `Exception`s (KeyboardInterrupt, SystemExit, the library's internal error, ...) are left pending
// and unwind the whole call unchanged, so that an interrupt stops a long fit.
oc::Status consume_pending(const char* pattern) {
  // Fetch clears the error indicator and hands over owned references, which from here on must be
  // either given back with Restore or dropped. A null type means that nothing was pending.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return oc::fail(oc::format(pattern, "<no exception set>"));
  // Restore takes the three references back, so nothing after it may use them; throw_already_set
  // leaves the function at this point with the exception still set.
  if (!PyErr_GivenExceptionMatches(type, PyExc_Exception)) {
    PyErr_Restore(type, value, tb);
    throw_already_set();
  }
  // A fetched value may be null or a bare argument instead of an exception instance. Normalising
  // builds the instance, so that str() in describe gives the usual message.
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = describe(type, value);
  // The text is already a separate copy, so the fetched references can go. The X forms are needed
  // because the traceback may be null.
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return oc::fail(oc::format(pattern, text));
}

// The braces take the text from describe: a callable that divides by zero yields "jmle objective
// failed: ZeroDivisionError: division by zero".
constexpr const char* kCallFailed = "jmle objective failed: {}";
constexpr const char* kBadReturn = "jmle objective must return (float, sequence[float], float): {}";

// A float the way a float argument converts (float, __float__, __index__); false with an error set.
bool read_float(PyObject* o, double& out) {
  // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a legal value, so the error
  // indicator decides between the two and is looked at just for that value.
  out = PyFloat_AsDouble(o);
  return !(out == -1.0 && PyErr_Occurred());
}

// Any sequence of floats but a str; false with an error set.
bool read_gradient(PyObject* o, std::vector<double>& out) {
  // A str passes the sequence protocol, so it is refused by name first. The second test is the
  // protocol, not an abstract base class: lists, tuples and arrays pass, a dict does not.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    PyErr_SetString(PyExc_TypeError,
                    oc::format("'{}' object is not an instance of 'Sequence'", short_type_name(o)).c_str());
    return false;
  }
  // Array subclasses may redefine indexing, so they take the item loop below, as do arrays of
  // another type, byte order or number of dimensions.
  if (PyArray_CheckExact(o)) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == NPY_FLOAT64 && PyArray_ISNOTSWAPPED(a)) {
      // Native float64 vector: read through its stride, no per-item objects.
      const npy_intp n = PyArray_DIM(a, 0), stride = PyArray_STRIDE(a, 0);
      const char* base = static_cast<const char*>(PyArray_DATA(a));
      out.resize(static_cast<std::size_t>(n));
      for (npy_intp i = 0; i < n; ++i) {
        // Alignment is not tested above, so the value is copied bytewise instead of being read
        // through a double pointer.
        std::memcpy(&out[static_cast<std::size_t>(i)], base + i * stride, sizeof(double));
      }
      return true;
    }
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  // This path appends, so out must arrive empty; the array path above resizes and overwrites.
  out.reserve(static_cast<std::size_t>(n));
  unsigned tick = 0;
  for (Py_ssize_t k = 0; k < n; ++k) {
    oc::check_interrupt_every(tick, oc::interrupt_period(64));  // an item lookup and a conversion
    // Converting an item can run Python code that shortens the sequence. The lookup then fails
    // with an exception and ends the read, although n was taken before the loop.
    PyRef item(PySequence_GetItem(o, k));
    double v = 0.0;
    if (!item || !read_float(item.get(), v)) return false;
    out.push_back(v);
  }
  return true;
}

bool read_evaluation(PyObject* r, jo::Evaluation& out) {
  if (!PyTuple_Check(r)) {
    PyErr_SetString(PyExc_TypeError,
                    oc::format("'{}' object is not an instance of 'tuple'", short_type_name(r)).c_str());
    return false;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(r);
  if (n != 3) {
    PyErr_SetString(PyExc_ValueError,
                    oc::format("expected tuple of length 3, but got tuple of length {}", n).c_str());
    return false;
  }
  // The items are borrowed from the tuple, which the caller keeps alive. The chain stops at the
  // first failure, so the pending exception is the one that consume_pending reports; out may be
  // partly filled by then.
  return read_float(PyTuple_GET_ITEM(r, 0), out.value) && read_gradient(PyTuple_GET_ITEM(r, 1), out.gradient) &&
         read_float(PyTuple_GET_ITEM(r, 2), out.loglik);
}

// The objective of the minimisers: objective(x) -> (value, gradient, loglik) with x a fresh
// float64 array each time, so the callable may keep or change it.
class PythonObjective {
 public:
  explicit PythonObjective(PyObject* callable) : callable_(callable) {}

  // An exception raised by the callable and a return value of the wrong form get different
  // messages. Either way the Python error is consumed and comes back as a failed Status, unless
  // consume_pending lets it unwind.
  oc::Status operator()(std::span<const double> x, jo::Evaluation& out) const {
    PyRef arg(array_f64(x));
    PyRef ret(PyObject_CallOneArg(callable_, arg.get()));
    if (!ret) return consume_pending(kCallFailed);
    if (!read_evaluation(ret.get(), out)) return consume_pending(kBadReturn);
    return {};
  }

 private:
  // Borrowed without taking a reference, so the callable must outlive this object; the wrappers
  // below keep the object within a single call.
  PyObject* callable_;
};

// The PyRef holders own the finished parts until all four exist, so a conversion that throws does
// not leak the earlier ones. Then release() passes ownership on to tuple_of.
PyObject* result_tuple(const std::vector<double>& x, const std::vector<double>& objective_trace,
                       const std::vector<double>& loglik_trace, const std::string& status) {
  PyRef px(array_f64(x));
  PyRef po(array_f64(objective_trace));
  PyRef pl(array_f64(loglik_trace));
  PyRef ps(py_str(status));
  return tuple_of({px.release(), po.release(), pl.release(), ps.release()});
}

}  // namespace

static PyObject* jmle_optimize_adam(const Args& a) {
  // The start point is held in a vector of its own, so an objective that changes the caller's x0
  // array does not affect the run.
  const std::vector<double> x0 = a.array("x0").to_vector<double>();
  const PythonObjective objective(a.object("objective"));
  const jo::OptimizerResult r =
      unwrap(jo::adam(x0, objective, a.f64("learning_rate"), a.usize("max_iter"), a.f64("tolerance")));
  return result_tuple(r.x, r.objective_trace, r.loglik_trace, r.status);
}

static PyObject* jmle_optimize_lbfgs(const Args& a) {
  const std::vector<double> x0 = a.array("x0").to_vector<double>();
  const PythonObjective objective(a.object("objective"));
  // The argument order differs from adam: max_iter comes first and there is no learning rate.
  const jo::OptimizerResult r =
      unwrap(jo::lbfgs(x0, objective, a.usize("max_iter"), a.f64("tolerance"), a.usize("history")));
  return result_tuple(r.x, r.objective_trace, r.loglik_trace, r.status);
}

// Unlike the two wrappers above, this one picks the method by name and returns a fifth item,
// n_recorded. The learning rate and the history length are passed on whatever the name is.
static PyObject* jmle_optimize(const Args& a) {
  const std::vector<double> x0 = a.array("x0").to_vector<double>();
  const PythonObjective objective(a.object("objective"));
  const jo::OptimizerRun r =
      unwrap(jo::run_optimizer(x0, objective, a.str("optimizer"), a.usize("max_iter"), a.f64("learning_rate"),
                               a.f64("tolerance"), a.usize("lbfgs_history")));
  PyRef px(array_f64(r.x));
  PyRef po(array_f64(r.objective_trace));
  PyRef pl(array_f64(r.loglik_trace));
  PyRef ps(py_str(r.status));
  PyRef pn(py_uint(r.n_recorded));
  return tuple_of({px.release(), po.release(), pl.release(), ps.release(), pn.release()});
}

// The names in this table are the keys that the wrapper looks up in Args, so renaming one means
// changing both places.
OV_FUNCTION("_core", jmle_optimize_adam, jmle_optimize_adam,
            "Adam optimizer for packed JMLE parameters (Kingma & Ba, 2015).\n\n"
            "`objective(x) -> (obj, grad, loglik)` is evaluated from Python; the moment updates and the "
            "convergence control run inside the library.",
            {"x0", f64_1d}, {"objective", object}, {"learning_rate", f64}, {"max_iter", usize},
            {"tolerance", f64});

OV_FUNCTION("_core", jmle_optimize_lbfgs, jmle_optimize_lbfgs,
            "L-BFGS optimizer for packed JMLE parameters (Liu & Nocedal, 1989).",
            {"x0", f64_1d}, {"objective", object}, {"max_iter", usize}, {"tolerance", f64},
            {"history", usize});

// The history length is called lbfgs_history here but history in jmle_optimize_lbfgs, so the two
// keys are not interchangeable.
OV_FUNCTION("_core", jmle_optimize, jmle_optimize,
            "Sequence Adam and/or L-BFGS for public JMLE (`adam` / `lbfgs` / `adam_lbfgs`).",
            {"x0", f64_1d}, {"objective", object}, {"optimizer", str}, {"max_iter", usize},
            {"learning_rate", f64}, {"tolerance", f64}, {"lbfgs_history", usize});

}  // namespace vozo_ortavel_core
