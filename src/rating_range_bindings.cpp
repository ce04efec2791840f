// _rating_range_core: paired rating-range evidence.
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "reliability/rating_range.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace rr = ortavel_core::rating_range;

// Reads both label arrays, passes them with the category count to the library routine, and writes
// each field of the result under its own key in one flat dict. Array lengths and labels are not
// compared here. A failure reported by the routine leaves through unwrap, before any dict exists.
static PyObject* py_paired_rating_range_evidence(const Args& a) {
  const auto automated = a.array("automated").slice<std::uint32_t>();
  const auto reference = a.array("reference").slice<std::uint32_t>();
  const auto e = unwrap(rr::paired_rating_range_evidence(automated, reference, a.usize("category_count")));
  // Maps an empty optional to None, so span_ratio and sd_ratio are present in every returned dict.
  // Callers test the value, not whether the key exists.
  auto optional_float = [](const std::optional<double>& v) { return v ? py_float(*v) : py_none(); };
  Dict d;
  d.set("sample_size", py_uint(e.sample_size));
  d.set("automated_min", py_uint(e.automated_min)).set("automated_max", py_uint(e.automated_max));
  d.set("reference_min", py_uint(e.reference_min)).set("reference_max", py_uint(e.reference_max));
  d.set("automated_distinct_categories", py_uint(e.automated_distinct_categories));
  d.set("reference_distinct_categories", py_uint(e.reference_distinct_categories));
  d.set("automated_span", py_uint(e.automated_span)).set("reference_span", py_uint(e.reference_span));
  d.set("automated_sd", py_float(e.automated_sd)).set("reference_sd", py_float(e.reference_sd));
  d.set("span_ratio", optional_float(e.span_ratio));
  d.set("distinct_category_ratio", py_float(e.distinct_category_ratio));
  d.set("sd_ratio", optional_float(e.sd_ratio));
  // The gaps go through py_int, which keeps a sign, unlike py_uint used for the sample size,
  // minima, maxima and spans above.
  d.set("lower_endpoint_gap", py_int(e.lower_endpoint_gap)).set("upper_endpoint_gap", py_int(e.upper_endpoint_gap));
  d.set("narrower_observed_support", py_bool(e.narrower_observed_support));
  d.set("central_tendency_signal", py_bool(e.central_tendency_signal));
  return d.release();
}

// Range-restriction and central-tendency evidence of automated against paired reference rating
// labels (0..category_count-1). Returns a dict.
OV_FUNCTION("_rating_range_core", paired_rating_range_evidence, py_paired_rating_range_evidence, "",
            {"automated", u32_1d}, {"reference", u32_1d}, {"category_count", usize});

}  // namespace vozo_ortavel_core
