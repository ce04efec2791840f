// Fixed-form assembly entry.
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "test_form/assembly.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace tf = ortavel_core::test_form;

// content keeps None apart from an empty list by becoming a null pointer, while None for the two
// count maps or for exclude becomes an empty container. Exceptions thrown here are left to the
// frame, which turns them into Python errors.
static PyObject* assemble_test_form_greedy(const Args& a) {
  // A view straight into the NumPy memory, so a strided or misaligned array raises TypeError here.
  const auto info = a.array("information").slice<double>();
  const std::vector<std::string>* content = a.is_none("content") ? nullptr : &a.seq_str("content");
  // Static, because the references bound below need an object that outlives the statement.
  static const tf::ContentCounts empty;
  const tf::ContentCounts& mins = a.is_none("min_per_content") ? empty : a.dict_str_i64("min_per_content");
  const tf::ContentCounts& maxs = a.is_none("max_per_content") ? empty : a.dict_str_i64("max_per_content");
  static const std::vector<std::int64_t> no_exclude;
  const std::vector<std::int64_t>& exclude = a.is_none("exclude") ? no_exclude : a.seq_i64("exclude");
  const std::vector<std::size_t> r =
      unwrap(tf::assemble_test_form_greedy(info, a.usize("length"), content, mins, maxs, exclude));
  return list_usize(r);
}

// Only information and length are required; the four others may be omitted or given as None, with
// the same result.
OV_FUNCTION("_core", assemble_test_form_greedy, assemble_test_form_greedy,
            "Greedy maximum-information fixed-form assembly with content constraints.\n\n"
            "The Python layer above the library validates public shapes and marshals the maps; ordering,\n"
            "exclusion and content-feasibility decisions belong to the numeric core.",
            {"information", f64_1d}, {"length", usize}, {"content", seq_str.opt(), "None"},
            {"min_per_content", dict_str_i64.opt(), "None"}, {"max_per_content", dict_str_i64.opt(), "None"},
            {"exclude", seq_i64.opt(), "None"});

}  // namespace vozo_ortavel_core
