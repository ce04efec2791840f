// The argument layer: every Python function is declared once, as a signature (name, parameters in
// order with kinds and literal defaults). The docstring's text-signature block, the binding of
// positional and keyword arguments, the defaults and the conversion of each argument all derive
// from that one declaration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/errors.hpp"
#include "frame/py.hpp"
#include "lib/blocks.hpp"

namespace vozo_ortavel_core::frame {

enum class Kind : std::uint8_t {
  F64,         // float (or anything with __float__ / __index__)
  I64,         // signed 64-bit integer
  USize,       // unsigned size
  U64,         // 64-bit unsigned seed or count
  U32,         // 32-bit unsigned
  Bool,        // True/False or a NumPy bool scalar (never 0/1)
  Str,         // a str
  Object,      // any Python object, borrowed (callbacks, self-checked arguments)
  SeqF64,      // sequence of floats
  SeqI64,      // sequence of signed integers
  SeqUSize,    // sequence of unsigned sizes
  SeqU64,      // sequence of 64-bit unsigned integers
  SeqStr,      // sequence of str
  SeqPairF64,  // sequence of (float, float)
  SeqPairUSize,  // sequence of (size, size)
  SeqSeqF64,   // sequence of sequences of floats
  Tuple2F64,   // tuple of exactly 2 floats
  Tuple4F64,   // tuple of exactly 4 floats
  DictStrI64,  // dict from str to integer
  Array,       // NumPy array of an exact dtype and number of dimensions
  SeqArrayF64, // sequence of 1-D float64 arrays
};

enum class Elem : std::uint8_t { None, F64, I64, U64, U32, U8, Bool };

struct Type {
  Kind kind;
  Elem elem = Elem::None;
  std::uint8_t ndim = 0;
  bool optional = false;
  bool deferred = false;
  // The same kind, also accepting None (the value is then absent).
  constexpr Type opt() const {
    Type t = *this;
    t.optional = true;
    return t;
  }
  // A sequence kind whose items are converted only when the entry takes them (Args::take_seq_*): the
  // frame checks that it is a sequence and keeps its length, so that checks of the length alone (a
  // cap) come before a pass over the items.
  constexpr Type later() const {
    Type t = *this;
    t.deferred = true;
    return t;
  }
};

namespace types {
inline constexpr Type f64{Kind::F64};
inline constexpr Type i64{Kind::I64};
inline constexpr Type usize{Kind::USize};
inline constexpr Type u64{Kind::U64};
inline constexpr Type u32{Kind::U32};
inline constexpr Type boolean{Kind::Bool};
inline constexpr Type str{Kind::Str};
inline constexpr Type object{Kind::Object};
inline constexpr Type seq_f64{Kind::SeqF64};
inline constexpr Type seq_i64{Kind::SeqI64};
inline constexpr Type seq_usize{Kind::SeqUSize};
inline constexpr Type seq_u64{Kind::SeqU64};
inline constexpr Type seq_str{Kind::SeqStr};
inline constexpr Type seq_pair_f64{Kind::SeqPairF64};
inline constexpr Type seq_pair_usize{Kind::SeqPairUSize};
inline constexpr Type seq_seq_f64{Kind::SeqSeqF64};
inline constexpr Type tuple2_f64{Kind::Tuple2F64};
inline constexpr Type tuple4_f64{Kind::Tuple4F64};
inline constexpr Type dict_str_i64{Kind::DictStrI64};
inline constexpr Type seq_array_f64{Kind::SeqArrayF64};
constexpr Type array(Elem e, int ndim) { return Type{Kind::Array, e, static_cast<std::uint8_t>(ndim)}; }
inline constexpr Type f64_1d = array(Elem::F64, 1);
inline constexpr Type f64_2d = array(Elem::F64, 2);
inline constexpr Type f64_3d = array(Elem::F64, 3);
inline constexpr Type i64_1d = array(Elem::I64, 1);
inline constexpr Type i64_2d = array(Elem::I64, 2);
inline constexpr Type u64_1d = array(Elem::U64, 1);
inline constexpr Type u32_1d = array(Elem::U32, 1);
inline constexpr Type u8_1d = array(Elem::U8, 1);
inline constexpr Type u8_2d = array(Elem::U8, 2);
inline constexpr Type bool_1d = array(Elem::Bool, 1);
inline constexpr Type bool_2d = array(Elem::Bool, 2);
}  // namespace types

// One parameter: its name, kind and (for optional parameters) the default as a Python literal,
// exactly as it appears in the text signature ("\"cpu\"", "1e-6", "None", "False").
struct Param {
  const char* name;
  Type type;
  const char* default_literal = nullptr;
  // Text shown for the default in the signature when it differs from the literal ("...").
  const char* shown_default = nullptr;
  // A second keyword accepted for this parameter (not shown in the signature), for a name that
  // Python cannot spell as an identifier, such as "lambda" beside "lambda_".
  const char* keyword_alias = nullptr;
};

// A borrowed NumPy array argument. Its memory is read directly, never cast or copied to convert.
class ArrayArg {
 public:
  PyArrayObject* obj = nullptr;
  Elem elem = Elem::None;
  int ndim = 0;
  std::array<std::size_t, 3> dims{};

  std::size_t shape(int k) const { return dims[static_cast<std::size_t>(k)]; }
  std::size_t size() const;  // number of elements

  // The data as one flat row-major slice. Raises TypeError "The given array is not contiguous or is
  // misaligned." (no note) when the array is not aligned and C-contiguous; an empty array always passes.
  template <class T>
  std::span<const T> slice() const {
    check_elem(sizeof(T), is_float<T>());
    if (size() == 0) return {};
    require_contiguous();
    return {static_cast<const T*>(PyArray_DATA(obj)), size()};
  }
  template <class T>
  std::vector<T> to_vector() const {
    // In blocks, so that copying a huge array stops on Ctrl-C.
    return ortavel_core::copied_checked(slice<T>());
  }
  // Bool arrays as a byte list (0 / 1), contiguous as above.
  std::vector<std::uint8_t> to_bytes() const;

  // Element access through the strides, for the few functions that accept any memory layout.
  double f64_at(std::size_t i) const;
  double f64_at(std::size_t i, std::size_t j) const;

 private:
  template <class T>
  static constexpr bool is_float() {
    return std::is_floating_point_v<T>;
  }
  void check_elem(std::size_t item_size, bool is_float) const;
  void require_contiguous() const;
};

// A converted argument. Which members are filled depends on the parameter's kind.
struct Value {
  bool present = false;  // false when an optional parameter received None
  double f = 0.0;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  bool b = false;
  std::string_view text;                 // a str: its UTF-8 text in the object, which outlives the call
  mutable std::optional<std::string> s;  // a str: its copy, made when the entry first asks for it
  std::vector<double> vf;
  std::vector<std::int64_t> vi;
  std::vector<std::uint64_t> vu;
  std::vector<std::string> vs;
  std::vector<std::pair<double, double>> vpf;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> vpu;
  std::vector<std::vector<double>> vvf;
  std::array<double, 4> tuple{};
  std::vector<std::pair<std::string, std::int64_t>> dict;
  ArrayArg arr;
  std::vector<ArrayArg> arrays;
  std::size_t length = 0;   // of a deferred sequence
  PyObject* obj = nullptr;  // the bound Python object (borrowed)
};

struct FunctionDecl;

// The converted arguments of one call, looked up by parameter name. Asking for a name the
// declaration does not have, or with an accessor of another kind, is an internal error.
class Args {
 public:
  Args(const FunctionDecl& decl, const Value* values) : decl_(decl), values_(values) {}

  const Value& operator[](std::string_view name) const;
  bool is_none(std::string_view name) const { return !(*this)[name].present; }

  double f64(std::string_view n) const { return get(n, Kind::F64).f; }
  std::int64_t i64(std::string_view n) const { return get(n, Kind::I64).i; }
  std::size_t usize(std::string_view n) const { return static_cast<std::size_t>(get(n, Kind::USize).u); }
  std::uint64_t u64(std::string_view n) const { return get(n, Kind::U64).u; }
  std::uint32_t u32(std::string_view n) const { return static_cast<std::uint32_t>(get(n, Kind::U32).u); }
  bool boolean(std::string_view n) const { return get(n, Kind::Bool).b; }
  // A str, copied on first use; str_view reads it in place, for an entry that checks its length before
  // any copy.
  const std::string& str(std::string_view n) const;
  std::string_view str_view(std::string_view n) const { return get(n, Kind::Str).text; }
  PyObject* object(std::string_view n) const { return get(n, Kind::Object).obj; }
  const ArrayArg& array(std::string_view n) const { return get(n, Kind::Array).arr; }
  const std::vector<double>& seq_f64(std::string_view n) const { return get(n, Kind::SeqF64).vf; }
  const std::vector<std::int64_t>& seq_i64(std::string_view n) const { return get(n, Kind::SeqI64).vi; }
  const std::vector<std::uint64_t>& seq_usize(std::string_view n) const { return get(n, Kind::SeqUSize).vu; }
  const std::vector<std::uint64_t>& seq_u64(std::string_view n) const { return get(n, Kind::SeqU64).vu; }
  const std::vector<std::string>& seq_str(std::string_view n) const { return get(n, Kind::SeqStr).vs; }
  const std::vector<std::pair<double, double>>& seq_pair_f64(std::string_view n) const {
    return get(n, Kind::SeqPairF64).vpf;
  }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& seq_pair_usize(std::string_view n) const {
    return get(n, Kind::SeqPairUSize).vpu;
  }
  const std::vector<std::vector<double>>& seq_seq_f64(std::string_view n) const {
    return get(n, Kind::SeqSeqF64).vvf;
  }
  const std::array<double, 4>& tuple_f64(std::string_view n) const;
  const std::vector<std::pair<std::string, std::int64_t>>& dict_str_i64(std::string_view n) const {
    return get(n, Kind::DictStrI64).dict;
  }
  const std::vector<ArrayArg>& seq_array_f64(std::string_view n) const {
    return get(n, Kind::SeqArrayF64).arrays;
  }

  // A deferred sequence (Type::later): its length, and its items converted now. A conversion failure
  // carries the note "while processing '{name}'", as one made by the frame does.
  std::size_t length(std::string_view n) const;
  std::vector<double> take_seq_f64(std::string_view n) const;
  std::vector<std::uint64_t> take_seq_u64(std::string_view n) const;

  // Optional forms: absent (None) gives std::nullopt / nullptr.
  std::optional<double> opt_f64(std::string_view n) const { return opt(n, Kind::F64, &Value::f); }
  std::optional<std::int64_t> opt_i64(std::string_view n) const { return opt(n, Kind::I64, &Value::i); }
  std::optional<std::uint64_t> opt_usize(std::string_view n) const { return opt(n, Kind::USize, &Value::u); }
  std::optional<std::uint64_t> opt_u64(std::string_view n) const { return opt(n, Kind::U64, &Value::u); }
  std::optional<bool> opt_boolean(std::string_view n) const { return opt(n, Kind::Bool, &Value::b); }
  std::optional<std::string> opt_str(std::string_view n) const;
  const ArrayArg* opt_array(std::string_view n) const {
    const Value& v = get(n, Kind::Array);
    return v.present ? &v.arr : nullptr;
  }
  // The element count of an optional array, none when it is None (for size checks before a copy).
  std::optional<std::size_t> opt_array_size(std::string_view n) const {
    const ArrayArg* arr = opt_array(n);
    return arr ? std::optional(arr->size()) : std::nullopt;
  }

 private:
  const Value& get(std::string_view name, Kind kind) const;
  std::size_t index_of_deferred(std::string_view name, Kind kind) const;
  Value convert_deferred(std::string_view name, Kind kind) const;
  template <class M>
  std::optional<M> opt(std::string_view n, Kind k, M Value::*member) const {
    const Value& v = get(n, k);
    if (!v.present) return std::nullopt;
    return v.*member;
  }
  const FunctionDecl& decl_;
  const Value* values_;
};

using EntryFn = PyObject* (*)(const Args&);
using VectorcallFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The one declaration of a Python function.
struct FunctionDecl {
  const char* module;       // "_core", "_regression_core", ...
  const char* name;         // Python name
  const char* description;  // text after the signature block ("" for none)
  const Param* params;
  std::size_t n_params;
  EntryFn entry;

  // Derived once, on first use.
  std::size_t n_required() const;
  const std::string& docstring() const;  // "name(a, b, device=\"cpu\")\n--\n\n" + description
  std::string text_signature() const;    // "name(a, b, device=\"cpu\")"
  PyObject* default_value(std::size_t i) const;  // borrowed, evaluated from the literal once

  mutable std::string doc_cache;
  mutable std::vector<PyObject*> defaults_cache;  // owned, kept for the process
  mutable PyMethodDef method{};
};

// Bind, convert and run one call (the vectorcall body of every function).
PyObject* invoke(const FunctionDecl& decl, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Adds a declaration to the registry (see registry.hpp) at load time.
struct Registrar {
  Registrar(FunctionDecl& decl, VectorcallFn call);
};

}  // namespace vozo_ortavel_core::frame

// Declare and register a Python function in one place:
//   OV_FUNCTION("_core", neg_loglik_and_grad, entry_fn, "", {"y", types::f64_2d}, ...,
//               {"device", types::str, "\"cpu\""});
#define OV_FUNCTION(MODULE, PYNAME, ENTRY, DESCRIPTION, ...)                                     \
  static const ::vozo_ortavel_core::frame::Param OV_CAT(ov_params_, PYNAME)[] = {__VA_ARGS__};   \
  static ::vozo_ortavel_core::frame::FunctionDecl OV_CAT(ov_decl_, PYNAME){                      \
      MODULE, #PYNAME, DESCRIPTION, OV_CAT(ov_params_, PYNAME),                                   \
      sizeof(OV_CAT(ov_params_, PYNAME)) / sizeof(OV_CAT(ov_params_, PYNAME)[0]), ENTRY, {}, {}, {}}; \
  static PyObject* OV_CAT(ov_call_, PYNAME)(PyObject*, PyObject* const* args, Py_ssize_t nargs,   \
                                            PyObject* kwnames) {                                 \
    return ::vozo_ortavel_core::frame::invoke(OV_CAT(ov_decl_, PYNAME), args, nargs, kwnames);   \
  }                                                                                               \
  static const ::vozo_ortavel_core::frame::Registrar OV_CAT(ov_reg_, PYNAME){                    \
      OV_CAT(ov_decl_, PYNAME), OV_CAT(ov_call_, PYNAME)}
