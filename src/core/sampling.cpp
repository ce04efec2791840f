// Finite-population sampling design entries.
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "sampling/sampling_design.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace sd = ortavel_core::sampling_design;

// Plans a stratified sample for estimating a proportion. Cheap checks run first, then the strata
// are read and the design computed, and finally the record is turned into Python objects, with
// three lists built by hand because they hold integers or pairs.
static PyObject* finite_population_proportion_design(const Args& a) {
  constexpr const char* kUnequal = "stratum population sizes and expected proportions must have equal length";
  const std::size_t n_strata = a.length("stratum_population_sizes");
  // Compares lengths before any element is converted, so 3 sizes with 2 proportions fail at once.
  if (n_strata != a.length("stratum_expected_proportions")) throw_value_error(kUnequal);
  const std::string& method = a.str("allocation_method");
  // Left without a value because the first two branches set it and the last one throws. The match
  // is exact, so "Neyman" with a capital is refused.
  sd::AllocationRule rule;
  if (method == "proportional")
    rule = sd::AllocationRule::Proportional;
  else if (method == "neyman")
    rule = sd::AllocationRule::Neyman;
  else
    throw_value_error("allocation_method must be proportional or neyman");
  // The design's own checks of the settings and the stratum count come before the strata are read.
  unwrap(sd::check_design_settings(a.u64("population_size"), a.f64("confidence_level"), a.f64("margin_of_error"),
                                   n_strata));
  // Conversion of the elements waits until here, so a bad margin_of_error is reported ahead of a
  // bad stratum entry.
  const std::vector<std::uint64_t> sizes = a.take_seq_u64("stratum_population_sizes");
  const std::vector<double> props = a.take_seq_f64("stratum_expected_proportions");
  // The loop below indexes props up to sizes.size(), so a shorter props would be read past its end
  // without this second check.
  if (sizes.size() != props.size()) throw_value_error(kUnequal);  // a sequence that changed while read
  std::vector<sd::SamplingStratum> strata(sizes.size());
  for (std::size_t h = 0; h < sizes.size(); ++h) strata[h] = {sizes[h], props[h]};
  const sd::SamplingDesignRecord r = unwrap(sd::finite_population_proportion_design(
      a.u64("population_size"), a.f64("confidence_level"), a.f64("margin_of_error"), strata, rule));
  // The strata are read back from the record and not from the input vectors, so the output shows
  // what the design itself holds.
  std::vector<double> ps(r.strata.size());
  // PyList_New leaves the slots null until they are filled, so the list must not reach other code
  // before the loop ends. PyRef owns it meanwhile, and a list with null slots can still be
  // released if a later step throws.
  PyRef ns(PyList_New(static_cast<Py_ssize_t>(r.strata.size())));
  if (!ns) throw_already_set();
  PyRef ratios(PyList_New(static_cast<Py_ssize_t>(r.strata.size())));
  if (!ratios) throw_already_set();
  for (std::size_t h = 0; h < r.strata.size(); ++h) {
    ps[h] = r.strata[h].expected_proportion;
    PyObject* v = py_uint(r.strata[h].population_size);
    // PyList_SET_ITEM takes over the reference to v, so v must not be released here as well.
    PyList_SET_ITEM(ns.get(), static_cast<Py_ssize_t>(h), v);
    // The ratio goes out as two integers, which keeps a value such as one third exact where a
    // float would round it. The index comes from r.strata, so inclusion_ratios must have at least
    // as many entries.
    PyObject* pair = tuple_of({py_uint(r.inclusion_ratios[h].first), py_uint(r.inclusion_ratios[h].second)});
    PyList_SET_ITEM(ratios.get(), static_cast<Py_ssize_t>(h), pair);
  }
  PyRef nh(PyList_New(static_cast<Py_ssize_t>(r.stratum_sample_sizes.size())));
  if (!nh) throw_already_set();
  for (std::size_t h = 0; h < r.stratum_sample_sizes.size(); ++h)
    PyList_SET_ITEM(nh.get(), static_cast<Py_ssize_t>(h), py_uint(r.stratum_sample_sizes[h]));
  Dict out;
  // ns, nh and ratios give up their references in this chain and must not be used after it.
  out.set("schema_version", py_str(r.schema_version))
      .set("source_identity", py_str(r.source_identity))
      .set("source_sha256", py_str(r.source_sha256))
      .set("algorithm_version", py_str(r.algorithm_version))
      .set("population_size", py_uint(r.population_size))
      .set("expected_proportion", py_float(r.expected_proportion))
      .set("confidence_level", py_float(r.confidence_level))
      .set("critical_value", py_float(r.critical_value))
      .set("margin_of_error", py_float(r.margin_of_error))
      .set("uncorrected_sample_size", py_float(r.uncorrected_sample_size))
      .set("sample_size", py_uint(r.sample_size))
      .set("finite_population_correction", py_float(r.finite_population_correction))
      .set("allocation_method", py_str(sd::allocation_name(r.allocation)))
      .set("stratum_population_sizes", ns.release())
      .set("stratum_expected_proportions", list_f64(ps))
      .set("stratum_sample_sizes", nh.release())
      .set("stratum_inclusion_probability_ratios", ratios.release())
      .set("input_sha256", py_str(r.input_sha256))
      .set("output_sha256", py_str(r.output_sha256))
      .set("artifact_sha256", py_str(r.artifact_sha256));
  return out.release();
}

// Estimates the proportion from the sample actually drawn. The design is named only by its hash,
// so the population and sample sizes are passed again as separate arguments.
static PyObject* finite_population_achieved_proportion(const Args& a) {
  // The three counts share one type, so a swapped pair would compile; the order is population,
  // sample, successes.
  const sd::AchievedEstimateRecord r = unwrap(sd::finite_population_achieved_proportion(
      a.str_view("design_artifact_sha256"), a.u64("population_size"), a.u64("sample_size"), a.u64("success_count"),
      a.f64("confidence_level")));
  Dict out;
  out.set("schema_version", py_str(r.schema_version))
      .set("source_identity", py_str(r.source_identity))
      .set("source_sha256", py_str(r.source_sha256))
      .set("algorithm_version", py_str(r.algorithm_version))
      .set("design_artifact_sha256", py_str(r.design_artifact_sha256))
      .set("population_size", py_uint(r.population_size))
      .set("sample_size", py_uint(r.sample_size))
      .set("success_count", py_uint(r.success_count))
      .set("estimated_proportion", py_float(r.estimated_proportion))
      .set("design_variance", py_float(r.design_variance))
      .set("confidence_level", py_float(r.confidence_level))
      .set("interval_method", py_str(r.interval_method))
      .set("lower_success_count", py_uint(r.lower_success_count))
      .set("upper_success_count", py_uint(r.upper_success_count))
      .set("lower_proportion", py_float(r.lower_proportion))
      .set("upper_proportion", py_float(r.upper_proportion))
      .set("input_sha256", py_str(r.input_sha256))
      .set("output_sha256", py_str(r.output_sha256))
      .set("artifact_sha256", py_str(r.artifact_sha256));
  return out.release();
}

// later() marks the two sequences whose elements the entry converts itself, after its checks of
// the settings. Removing it would disturb that order.
OV_FUNCTION("_core", finite_population_proportion_design, finite_population_proportion_design, "",
            {"population_size", u64}, {"confidence_level", f64}, {"margin_of_error", f64},
            {"stratum_population_sizes", seq_u64.later()}, {"stratum_expected_proportions", seq_f64.later()},
            {"allocation_method", str});

OV_FUNCTION("_core", finite_population_achieved_proportion, finite_population_achieved_proportion, "",
            {"design_artifact_sha256", str}, {"population_size", u64}, {"sample_size", u64},
            {"success_count", u64}, {"confidence_level", f64});

}  // namespace vozo_ortavel_core
