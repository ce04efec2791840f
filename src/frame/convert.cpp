/*
 * Maps text to model enums after case folding by Python itself, so that matching follows
 * str.upper() and str.lower() rather than the C locale. Both parsers go through unicode_case and
 * therefore need the interpreter lock; an unknown name comes back as a failed Result, while a
 * Python error is thrown.
 */
#include "frame/convert.hpp"

#include "format.hpp"
#include "frame/errors.hpp"
#include "frame/py.hpp"

namespace vozo_ortavel_core {

using ortavel_core::fail;
using ortavel_core::format;
using namespace frame;

static std::string unicode_case(std::string_view text, const char* method) {
  PyRef s(check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass")));
  PyRef r(check(PyObject_CallMethod(s.get(), method, nullptr)));
  Py_ssize_t n = 0;
  const char* out = PyUnicode_AsUTF8AndSize(r.get(), &n);
  if (out == nullptr) throw_already_set();
  // The UTF-8 buffer belongs to r, so it is copied before r is released. The length may differ
  // from the input's: "ß" upper-cases to "SS".
  return std::string(out, static_cast<std::size_t>(n));
}

std::string unicode_upper(std::string_view text) { return unicode_case(text, "upper"); }
std::string unicode_lower(std::string_view text) { return unicode_case(text, "lower"); }

Result<ModelType> parse_model_type(std::string_view text) {
  if (auto m = ortavel_core::model_from_upper(unicode_upper(text))) return *m;
  return fail("model must be one of ['MIRT', 'KVD2PLM', 'KVDRM', 'ULS2PLM', 'ULSRM', 'BIFAC2PLM']");
}

Result<PolyModel> parse_poly_model(std::string_view text) {
  const std::string lower = unicode_lower(text);
  if (lower == "grm") return PolyModel::Grm;
  if (lower == "gpcm") return PolyModel::Gpcm;
  // The message shows the lower-cased text: "GRM " with its trailing space fails as "grm ".
  return fail(format("model must be grm or gpcm, got {}", lower));
}

}  // namespace vozo_ortavel_core
