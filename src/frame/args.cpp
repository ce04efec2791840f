/*
 * Turns one Python call into typed C++ values and runs the declared entry on them. invoke first
 * binds positional and keyword arguments to the declared parameters, then converts each one by its
 * kind into a Value, and finally hands the entry an Args that finds those values by name. Whole
 * str arguments, arrays and deferred sequences still point into the caller's Python objects, so
 * they hold only during the call. Failures travel as C++ exceptions and become a Python error plus
 * a null result in invoke. When a signal stops the entry, the handler's exception is set aside and
 * raised again after unwinding.
 */
#include "frame/args.hpp"

#include <cxxabi.h>

#include <cstring>

#include "format.hpp"
#include "frame/gil.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "parallel.hpp"

namespace vozo_ortavel_core::frame {

using ortavel_core::format;
using ortavel_core::InternalError;

// Extension types carry their module in tp_name: "numpy.ndarray" gives "ndarray", while "int" has
// no dot and is returned whole.
std::string short_type_name(PyObject* o) {
  const char* full = Py_TYPE(o)->tp_name;
  const char* dot = std::strrchr(full, '.');
  return dot ? dot + 1 : full;
}

// ---------------------------------------------------------------- ArrayArg

std::size_t ArrayArg::size() const {
  // Starting from one makes a zero-dimensional array count as one element; a dimension of zero
  // makes the whole product zero.
  std::size_t n = 1;
  for (int k = 0; k < ndim; ++k) n *= dims[static_cast<std::size_t>(k)];
  return n;
}

// Compares only item size and float against non-float, so int64 and uint64 data can each be read
// through either signedness. Elem::None matches nothing, which makes a default-constructed
// ArrayArg fail here. The error is internal because the mismatch lies between entry and
// declaration, not in the caller's input.
void ArrayArg::check_elem(std::size_t item_size, bool is_float) const {
  bool ok = false;
  switch (elem) {
    case Elem::F64: ok = is_float && item_size == 8; break;
    case Elem::I64:
    case Elem::U64: ok = !is_float && item_size == 8; break;
    case Elem::U32: ok = !is_float && item_size == 4; break;
    case Elem::U8:
    case Elem::Bool: ok = !is_float && item_size == 1; break;
    case Elem::None: break;
  }
  if (!ok) throw InternalError("array accessor does not match the declared element type");
}

void ArrayArg::require_contiguous() const {
  // The _RO form does not ask for a writeable array, so read-only arrays pass.
  if (!PyArray_ISCARRAY_RO(obj)) throw_type_error("The given array is not contiguous or is misaligned.");
}

std::vector<std::uint8_t> ArrayArg::to_bytes() const {
  auto s = slice<std::uint8_t>();
  std::vector<std::uint8_t> out;
  out.reserve(s.size());  // first touched by the checked pass
  unsigned polled = 0;
  for (const std::uint8_t v : s) {
    ortavel_core::check_interrupt_every(polled, 1u << 16);
    // Any non-zero byte becomes 1, which matters for uint8 arrays, since they pass the same
    // element check as bool ones.
    out.push_back(v ? 1 : 0);
  }
  return out;
}

// Requires a one-dimensional array and i below shape(0); neither is tested here.
double ArrayArg::f64_at(std::size_t i) const {
  check_elem(8, true);
  const char* base = static_cast<const char*>(PyArray_DATA(obj));
  double v;
  // Strides count bytes and are negative for a reversed view, hence the signed index type. memcpy
  // also reads correctly from a misaligned address, which a plain double load may not.
  std::memcpy(&v, base + static_cast<npy_intp>(i) * PyArray_STRIDES(obj)[0], sizeof v);
  return v;
}

double ArrayArg::f64_at(std::size_t i, std::size_t j) const {
  check_elem(8, true);
  const char* base = static_cast<const char*>(PyArray_DATA(obj));
  double v;
  // With strides of 24 and 8 bytes, element (1, 2) lies at 1 * 24 + 2 * 8 = 40 bytes from the
  // base. A transposed array merely has its strides swapped and needs no copy.
  std::memcpy(&v,
              base + static_cast<npy_intp>(i) * PyArray_STRIDES(obj)[0] +
                  static_cast<npy_intp>(j) * PyArray_STRIDES(obj)[1],
              sizeof v);
  return v;
}

// ---------------------------------------------------------------- Args

static std::string copy_text(std::string_view text) {
  // In checked blocks, so that a string of a gigabyte stops on Ctrl-C.
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); at += ortavel_core::kFillBlock) {
    ortavel_core::check_interrupt();
    // substr cuts the last block to what remains, so the size need not be a multiple of the block.
    out.append(text.substr(at, ortavel_core::kFillBlock));
  }
  return out;
}

const std::string& Args::str(std::string_view n) const {
  const Value& v = get(n, Kind::Str);
  // The copy lives in the Value, so the returned reference stays valid for the rest of the call
  // and later reads reuse it.
  if (!v.s) v.s = copy_text(v.text);
  return *v.s;
}

std::optional<std::string> Args::opt_str(std::string_view n) const {
  // Presence has to be tested first: an absent value has an empty text, and str would return an
  // empty string for it.
  if (!get(n, Kind::Str).present) return std::nullopt;
  return str(n);
}

// Checks neither kind nor deferral, which lets is_none work on every declared parameter.
const Value& Args::operator[](std::string_view name) const {
  for (std::size_t i = 0; i < decl_.n_params; ++i)
    if (name == decl_.params[i].name) return values_[i];
  throw InternalError(format("{}() has no parameter '{}'", decl_.name, name));
}

const Value& Args::get(std::string_view name, Kind kind) const {
  for (std::size_t i = 0; i < decl_.n_params; ++i) {
    if (name == decl_.params[i].name) {
      if (decl_.params[i].type.kind != kind)
        throw InternalError(format("{}(): parameter '{}' read as another kind", decl_.name, name));
      // Without this test an unconverted sequence would look like an empty one, since its vector
      // has not been filled.
      if (decl_.params[i].type.deferred)
        throw InternalError(format("{}(): deferred parameter '{}' read before it is taken", decl_.name, name));
      return values_[i];
    }
  }
  throw InternalError(format("{}() has no parameter '{}'", decl_.name, name));
}

const std::array<double, 4>& Args::tuple_f64(std::string_view n) const {
  // Two kinds share this storage, so the lookup goes round the single-kind check in get. For a
  // 2-tuple the last two elements stay zero.
  const Value& v = (*this)[n];
  return v.tuple;
}

// ---------------------------------------------------------------- declarations

std::size_t FunctionDecl::n_required() const {
  std::size_t n = 0;
  // Gives the position after the last parameter without a default, not a count of such parameters:
  // for (a, b=1, c) the result is 3.
  for (std::size_t i = 0; i < n_params; ++i)
    if (params[i].default_literal == nullptr) n = i + 1;
  return n;
}

std::string FunctionDecl::text_signature() const {
  std::string s = name;
  s += '(';
  for (std::size_t i = 0; i < n_params; ++i) {
    if (i) s += ", ";
    s += params[i].name;
    if (params[i].default_literal != nullptr) {
      s += '=';
      s += params[i].shown_default != nullptr ? params[i].shown_default : params[i].default_literal;
    }
  }
  s += ')';
  return s;
}

const std::string& FunctionDecl::docstring() const {
  // A built docstring contains at least the signature marker, so an empty cache can only mean that
  // it has not been built yet.
  if (doc_cache.empty()) {
    // CPython recognises the "--" line after the signature and splits __text_signature__ from
    // __doc__ there.
    doc_cache = text_signature() + "\n--\n\n";
    if (description != nullptr) doc_cache += description;
  }
  return doc_cache;
}

// The cache owns the reference and callers borrow it. Every call that omits the argument gets the
// same object, so an entry must not modify it.
PyObject* FunctionDecl::default_value(std::size_t i) const {
  if (defaults_cache.empty()) defaults_cache.assign(n_params, nullptr);
  if (defaults_cache[i] == nullptr) {
    PyRef ast(check(PyImport_ImportModule("ast")));
    defaults_cache[i] =
        check(PyObject_CallMethod(ast.get(), "literal_eval", "s", params[i].default_literal));
  }
  return defaults_cache[i];
}

// ---------------------------------------------------------------- binding

namespace {

// Passing an int where a str is declared reads "'int' object is not an instance of 'str'"; None
// gets its own wording without "object".
[[noreturn]] void cast_failure(PyObject* o, const std::string& expected) {
  if (o == Py_None) throw_type_error(format("'None' is not an instance of '{}'", expected));
  throw_type_error(format("'{}' object is not an instance of '{}'", short_type_name(o), expected));
}

const char* elem_name(Elem e) {
  switch (e) {
    case Elem::F64: return "float64";
    case Elem::I64: return "int64";
    case Elem::U64: return "uint64";
    case Elem::U32: return "uint32";
    case Elem::U8: return "uint8";
    case Elem::Bool: return "bool";
    case Elem::None: break;
  }
  return "?";
}

int elem_typenum(Elem e) {
  switch (e) {
    case Elem::F64: return NPY_FLOAT64;
    case Elem::I64: return NPY_INT64;
    case Elem::U64: return NPY_UINT64;
    case Elem::U32: return NPY_UINT32;
    case Elem::U8: return NPY_UINT8;
    case Elem::Bool: return NPY_BOOL;
    case Elem::None: break;
  }
  return NPY_NOTYPE;
}

std::string array_kind_name(Elem e, int ndim) { return format("ndarray[{}, ndim={}]", elem_name(e), ndim); }

// Tests equivalence rather than equal type numbers, because NumPy can have two distinct integer
// types of the same width. Byte-swapped data is not equivalent and is refused.
// PyArray_DescrFromType returns a new reference, so each descriptor is released.
bool dtype_matches(PyArrayObject* a, Elem e) {
  PyArray_Descr* want = PyArray_DescrFromType(elem_typenum(e));
  bool ok = PyArray_EquivTypes(PyArray_DESCR(a), want) != 0;
  if (!ok && e == Elem::U64) {
    // The platform unsigned size type is accepted wherever uint64 is.
    PyArray_Descr* uintp = PyArray_DescrFromType(NPY_UINTP);
    ok = PyArray_EquivTypes(PyArray_DESCR(a), uintp) != 0;
    Py_DECREF(uintp);
  }
  Py_DECREF(want);
  return ok;
}

double to_f64(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  // -1.0 is also a legitimate value, so only the error indicator tells a failure from a converted
  // -1.0. The integer converters below follow the same pattern.
  if (v == -1.0 && PyErr_Occurred()) throw_already_set();
  return v;
}

std::int64_t to_i64(PyObject* o) {
  // PyNumber_Index refuses floats, so 2.0 raises TypeError instead of being truncated; values
  // beyond 64 bits fail in the next step.
  PyRef idx(check(PyNumber_Index(o)));
  const long long v = PyLong_AsLongLong(idx.get());
  if (v == -1 && PyErr_Occurred()) throw_already_set();
  return v;
}

std::uint64_t to_u64(PyObject* o, bool u32) {
  PyRef idx(check(PyNumber_Index(o)));
  // Negative integers raise OverflowError here rather than wrapping round to large values.
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_already_set();
  // The limit itself is allowed: 4294967295 passes and 4294967296 raises OverflowError.
  if (u32 && v > 0xFFFFFFFFULL) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw_already_set();
  }
  return v;
}

bool to_bool(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  if (PyArray_IsScalar(o, Bool)) return PyObject_IsTrue(o) == 1;
  cast_failure(o, "bool");
}

// The UTF-8 text of a str, read in place (the object outlives the call).
std::string_view str_text(PyObject* o) {
  if (!PyUnicode_Check(o)) cast_failure(o, "str");
  Py_ssize_t n = 0;
  // The buffer is cached inside the str object and lives as long as it does. Taking the length
  // from here keeps embedded NUL characters; a lone surrogate cannot be encoded and fails.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) throw_already_set();
  return {s, static_cast<std::size_t>(n)};
}

std::string to_str(PyObject* o) { return copy_text(str_text(o)); }

ArrayArg to_array(PyObject* o, Elem e, int ndim) {
  if (!PyArray_Check(o)) cast_failure(o, array_kind_name(e, ndim));
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  // Both the dtype and the number of dimensions must match exactly; nothing is cast or reshaped.
  // The declared ndim must not exceed 3, the capacity of dims.
  if (PyArray_NDIM(a) != ndim || !dtype_matches(a, e)) cast_failure(o, array_kind_name(e, ndim));
  ArrayArg r;
  r.obj = a;
  r.elem = e;
  r.ndim = ndim;
  for (int k = 0; k < ndim; ++k) r.dims[static_cast<std::size_t>(k)] = static_cast<std::size_t>(PyArray_DIMS(a)[k]);
  return r;
}

// The length of a Python sequence (a str is refused).
Py_ssize_t sequence_length(PyObject* o) {
  // A str satisfies the sequence protocol too, and would otherwise be taken apart into single
  // characters.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) cast_failure(o, "Sequence");
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw_already_set();
  return n;
}

// Items of a Python sequence (a str is refused), converted one by one.
template <class F>
void for_each_item(PyObject* o, F&& f) {
  // The length is read once. If an item's conversion shortens the sequence, a later
  // PySequence_GetItem fails; items added meanwhile are not visited.
  const Py_ssize_t n = sequence_length(o);
  unsigned polled = 0;
  for (Py_ssize_t k = 0; k < n; ++k) {
    ortavel_core::check_interrupt_every(polled);
    PyRef item(check(PySequence_GetItem(o, k)));
    f(item.get(), static_cast<std::size_t>(n));
  }
}

template <class T, class F>
std::vector<T> seq_of(PyObject* o, F&& conv) {
  std::vector<T> out;
  for_each_item(o, [&](PyObject* item, std::size_t n) {
    // The length is known only inside the callback, so the first item reserves for all and later
    // ones find the capacity sufficient. An empty sequence never gets here and yields an empty
    // vector.
    if (out.capacity() < n) out.reserve(n);
    out.push_back(conv(item));
  });
  return out;
}

template <class T, class F>
std::pair<T, T> pair_of(PyObject* o, F&& conv) {
  // Accepts any sequence, lists included. Items are converted before the length is tested, so a
  // bad item is reported ahead of a wrong length.
  std::vector<T> v = seq_of<T>(o, conv);
  if (v.size() != 2) {
    throw PyFail{PyExc_ValueError, format("expected tuple of length 2, but got tuple of length {}", v.size())};
  }
  return {v[0], v[1]};
}

void convert(const Param& p, PyObject* o, Value& v) {
  // Stored before any check, because Kind::Object and the later conversion of a deferred sequence
  // both read the object from here.
  v.obj = o;
  // None for a parameter that is not optional goes on to the converter of its kind. For an
  // optional one the value members keep their defaults, including a length of zero.
  if (p.type.optional && o == Py_None) {
    v.present = false;
    return;
  }
  v.present = true;
  if (p.type.deferred) {
    v.length = static_cast<std::size_t>(sequence_length(o));
    return;
  }
  switch (p.type.kind) {
    case Kind::F64: v.f = to_f64(o); break;
    case Kind::I64: v.i = to_i64(o); break;
    case Kind::USize:
    case Kind::U64: v.u = to_u64(o, false); break;
    case Kind::U32: v.u = to_u64(o, true); break;
    case Kind::Bool: v.b = to_bool(o); break;
    case Kind::Str: v.text = str_text(o); break;
    case Kind::Object: break;
    case Kind::SeqF64: v.vf = seq_of<double>(o, to_f64); break;
    case Kind::SeqI64: v.vi = seq_of<std::int64_t>(o, to_i64); break;
    case Kind::SeqUSize:
    case Kind::SeqU64: v.vu = seq_of<std::uint64_t>(o, [](PyObject* x) { return to_u64(x, false); }); break;
    case Kind::SeqStr: v.vs = seq_of<std::string>(o, to_str); break;
    case Kind::SeqPairF64:
      v.vpf = seq_of<std::pair<double, double>>(o, [](PyObject* x) { return pair_of<double>(x, to_f64); });
      break;
    case Kind::SeqPairUSize:
      v.vpu = seq_of<std::pair<std::uint64_t, std::uint64_t>>(o, [](PyObject* x) {
        return pair_of<std::uint64_t>(x, [](PyObject* y) { return to_u64(y, false); });
      });
      break;
    case Kind::SeqSeqF64:
      v.vvf = seq_of<std::vector<double>>(o, [](PyObject* x) { return seq_of<double>(x, to_f64); });
      break;
    case Kind::Tuple2F64:
    case Kind::Tuple4F64: {
      const Py_ssize_t want = p.type.kind == Kind::Tuple2F64 ? 2 : 4;
      // Unlike the pair kinds, this demands a real tuple and tests its length before converting
      // any item.
      if (!PyTuple_Check(o)) cast_failure(o, "tuple");
      const Py_ssize_t n = PyTuple_GET_SIZE(o);
      if (n != want)
        throw PyFail{PyExc_ValueError, format("expected tuple of length {}, but got tuple of length {}", want, n)};
      for (Py_ssize_t k = 0; k < n; ++k) {
        v.tuple[static_cast<std::size_t>(k)] = to_f64(PyTuple_GET_ITEM(o, k));
      }
      break;
    }
    case Kind::DictStrI64: {
      if (!PyDict_Check(o)) cast_failure(o, "dict");
      PyObject *key, *val;
      Py_ssize_t pos = 0;
      // PyDict_Next lends its references and follows insertion order, which the vector of pairs
      // keeps.
      while (PyDict_Next(o, &pos, &key, &val)) {
        // The key is converted before the value, so a key that is not a str is reported first.
        std::string k = to_str(key);
        v.dict.emplace_back(std::move(k), to_i64(val));
      }
      break;
    }
    case Kind::Array: v.arr = to_array(o, p.type.elem, p.type.ndim); break;
    case Kind::SeqArrayF64:
      v.arrays = seq_of<ArrayArg>(o, [](PyObject* x) { return to_array(x, Elem::F64, 1); });
      break;
  }
}

}  // namespace

std::size_t Args::index_of_deferred(std::string_view name, Kind kind) const {
  for (std::size_t i = 0; i < decl_.n_params; ++i) {
    if (name != decl_.params[i].name) continue;
    if (decl_.params[i].type.kind != kind || !decl_.params[i].type.deferred)
      throw InternalError(format("{}(): parameter '{}' is not a deferred sequence of that kind", decl_.name, name));
    return i;
  }
  throw InternalError(format("{}() has no parameter '{}'", decl_.name, name));
}

std::size_t Args::length(std::string_view name) const {
  // A parameter that exists but is not deferred is reported as missing too. An optional one given
  // as None has length zero.
  for (std::size_t i = 0; i < decl_.n_params; ++i)
    if (name == decl_.params[i].name && decl_.params[i].type.deferred) return values_[i].length;
  throw InternalError(format("{}() has no deferred parameter '{}'", decl_.name, name));
}

Value Args::convert_deferred(std::string_view name, Kind kind) const {
  const std::size_t i = index_of_deferred(name, kind);
  // Works on a copy of the parameter with deferral cleared, so that convert goes past its early
  // return and reads the items. The result is not stored: each take_seq call walks the sequence
  // again.
  Param now = decl_.params[i];
  now.type.deferred = false;
  Value v;
  try {
    convert(now, values_[i].obj, v);
  } catch (abi::__forced_unwind&) {
    // A forced unwind has to be rethrown; swallowing it in a catch-all makes the C++ runtime abort
    // the process.
    throw;
  } catch (const ortavel_core::Interrupted&) {
    // Passes unchanged, so that invoke can raise the exception kept from the signal handler
    // instead of a conversion error with a note.
    throw;
  } catch (...) {
    set_python_error_from_current_exception();
    add_processing_note(now.name);
    // The error with its note is now set in the interpreter; this throw only carries control out
    // of the entry.
    throw_already_set();
  }
  return v;
}

std::vector<double> Args::take_seq_f64(std::string_view n) const { return convert_deferred(n, Kind::SeqF64).vf; }

std::vector<std::uint64_t> Args::take_seq_u64(std::string_view n) const {
  return convert_deferred(n, Kind::SeqU64).vu;
}

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
  std::string s;
  for (std::size_t k = 0; k < names.size(); ++k) {
    // Two names give "'a' and 'b'", three give "'a', 'b', and 'c'", matching Python's own lists of
    // missing arguments.
    if (k) s += names.size() > 2 ? ", " : " ";
    if (k + 1 == names.size() && names.size() > 1) s += "and ";
    s += "'";
    s += names[k];
    s += "'";
  }
  return s;
}

// Fill `bound` (borrowed references) from positional and keyword arguments, with Python's wording
// for binding failures.
void bind(const FunctionDecl& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::vector<PyObject*>& bound) {
  const std::size_t n = d.n_params;
  const std::size_t n_req = d.n_required();
  bound.assign(n, nullptr);
  if (static_cast<std::size_t>(nargs) > n) {
    // With three parameters of which two are required, four positional arguments give "takes from
    // 2 to 3 positional arguments but 4 were given".
    std::string takes = n_req == n ? format("{} positional argument{}", n, n == 1 ? "" : "s")
                                   : format("from {} to {} positional arguments", n_req, n);
    throw_type_error(format("{}() takes {} but {} {} given", d.name, takes, nargs, nargs == 1 ? "was" : "were"));
  }
  for (Py_ssize_t k = 0; k < nargs; ++k) bound[static_cast<std::size_t>(k)] = args[k];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* kname = PyUnicode_AsUTF8(key);
    if (kname == nullptr) throw_already_set();
    // n serves as "not found", since valid indices stop at n - 1.
    std::size_t idx = n;
    for (std::size_t i = 0; i < n; ++i) {
      const char* alias = d.params[i].keyword_alias;
      if (std::strcmp(d.params[i].name, kname) == 0 || (alias != nullptr && std::strcmp(alias, kname) == 0)) {
        idx = i;
        break;
      }
    }
    if (idx == n) throw_type_error(format("{}() got an unexpected keyword argument '{}'", d.name, kname));
    // Catches a keyword that repeats a positional argument, and also a name given together with
    // its alias; the message shows the declared name in both cases.
    if (bound[idx] != nullptr)
      throw_type_error(format("{}() got multiple values for argument '{}'", d.name, d.params[idx].name));
    // In the vectorcall layout the keyword values follow the positional ones in the same array, in
    // the order of kwnames.
    bound[idx] = args[nargs + k];
  }
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < n; ++i) {
    if (bound[i] != nullptr) continue;
    if (d.params[i].default_literal == nullptr) {
      // Collected rather than thrown at once, so that one message names every missing argument.
      missing.push_back(d.params[i].name);
    } else {
      bound[i] = d.default_value(i);
    }
  }
  if (!missing.empty()) {
    throw_type_error(format("{}() missing {} required positional argument{}: {}", d.name, missing.size(),
                            missing.size() == 1 ? "" : "s", quoted_list(missing)));
  }
}

}  // namespace

namespace {

// The exception a signal handler raised while the call ran (KeyboardInterrupt for Ctrl-C), kept until
// the routine has unwound and the entry returns.
struct PendingSignal {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  ~PendingSignal() {
    // A thread the interpreter ends by unwinding no longer holds the lock: the references are left.
    if (!PyGILState_Check()) return;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
  // Raise the kept exception (the lock is held); KeyboardInterrupt if none was kept.
  void restore() {
    if (type == nullptr) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return;
    }
    PyErr_Restore(type, value, traceback);
    // PyErr_Restore takes over the references, so the fields are cleared to keep the destructor
    // from releasing them again.
    type = value = traceback = nullptr;
  }
};

// Runs the interpreter's signal handlers, taking the lock briefly when the entry released it. Only
// the main thread runs them; another thread only asks, without the lock, whether the interpreter is
// ending, and then stops the call (taking the lock then would end the thread inside the poll).
bool poll_signals(void* data) {
  if (!on_main_thread()) return interpreter_finalizing();
  auto* pending = static_cast<PendingSignal*>(data);
  const PyGILState_STATE gil = PyGILState_Ensure();
  bool raised = false;
  // Once an exception is kept, handlers are not run again, so a second signal cannot overwrite it.
  if (pending->type == nullptr && PyErr_CheckSignals() != 0) {
    raised = true;
    // Fetching also clears the interpreter's error indicator, so cleanup during the unwinding does
    // not run with an exception set.
    PyErr_Fetch(&pending->type, &pending->value, &pending->traceback);
  }
  PyGILState_Release(gil);
  return raised;
}

}  // namespace

// Not noexcept, and every catch-all lets the interpreter's forced unwind pass: a Python callback
// (an objective, a conversion hook) on a thread that the ending interpreter stops unwinds through here.
PyObject* invoke(const FunctionDecl& decl, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Only the main thread runs signal handlers: while another thread is inside a call it takes no
  // asynchronous signal, so that Ctrl-C reaches the main thread (and wakes it in a blocking wait, such
  // as a join of this thread) instead of being handled here.
  std::optional<ortavel_core::ThreadsTakeNoSignals> quiet;
  if (!on_main_thread()) quiet.emplace();
  // Declared before the scope that holds its address, so it is destroyed after that scope has
  // ended.
  PendingSignal pending;
  ortavel_core::interrupt::Scope interruptible({&poll_signals, &pending});
  try {
    if (!ensure_numpy()) return nullptr;
    std::vector<PyObject*> bound;
    // Binding errors concern the call as a whole, so they go to the outer handler and get no
    // parameter note.
    bind(decl, args, nargs, kwnames, bound);
    // Sized once and never grown, so the pointer given to Args and the references its accessors
    // return stay valid while the entry runs.
    std::vector<Value> values(decl.n_params);
    for (std::size_t i = 0; i < decl.n_params; ++i) {
      try {
        convert(decl.params[i], bound[i], values[i]);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // Conversion stops at the first parameter that fails, in declaration order, and the note
        // names that parameter.
        set_python_error_from_current_exception();
        add_processing_note(decl.params[i].name);
        return nullptr;
      }
    }
    const Args a(decl, values.data());
    return decl.entry(a);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const ortavel_core::Interrupted&) {
    // By now the entry's locals are destroyed, so the kept exception can be set without cleanup
    // code disturbing it.
    pending.restore();
    return nullptr;
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace vozo_ortavel_core::frame
