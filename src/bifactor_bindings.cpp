// _bifactor_core: bifactor indices and summed-score distributions of bifactor graded banks.
#include <cstdint>
#include <vector>

#include "bifactor/indices.hpp"
#include "bifactor/recursion.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace bi = ortavel_core::bifactor_indices;
namespace br = ortavel_core::bifactor_recursion;

namespace {

// Shared by both index entries, so a key added or renamed here changes the results of both.
PyObject* result_dict(const bi::BifactorIndicesResult& r) {
  Dict d;
  d.set("factor_item_counts", list_usize(r.factor_item_counts));
  d.set("is_strict_bifactor", py_bool(r.is_strict_bifactor));
  // puc is optional in the core result; an empty value becomes None, so Python callers have to
  // test for it before doing arithmetic.
  d.set("puc", r.puc ? py_float(*r.puc) : py_none());
  d.set("ecv_ss", list_f64(r.ecv_ss));
  d.set("ecv_sg", list_f64(r.ecv_sg));
  d.set("ecv_gs", list_f64(r.ecv_gs));
  d.set("item_ecv", list_f64(r.item_ecv));
  d.set("omega_total", list_f64(r.omega_total));
  d.set("omega_hierarchical", list_f64(r.omega_hierarchical));
  d.set("construct_replicability", list_f64(r.construct_replicability));
  return d.release();
}

// Fills the config by position: rows, columns, general factor, tolerance. The matrix must be
// two-dimensional, which the f64_2d registrations ask for, and both entries must register
// general_factor and zero_tolerance under these names.
bi::BifactorIndicesConfig index_config(const ArrayArg& matrix, const Args& a) {
  return {matrix.shape(0), matrix.shape(1), a.usize("general_factor"), a.f64("zero_tolerance")};
}

// Collects the item parameters for the two summed-score entries, so both read the bank in the same
// way. It does not compare the array lengths with each other or with n_cat and n_domains.
br::BifactorItemParams bank(const Args& a) {
  br::BifactorItemParams b;
  b.a_general = a.array("a_general").to_vector<double>();
  b.a_specific = a.array("a_specific").to_vector<double>();
  b.thresholds = a.array("thresholds").to_vector<double>();
  // The ids arrive as signed 64-bit integers and are stored as std::size_t, so they are converted
  // one by one, keeping item order.
  for (std::int64_t d : a.array("item_domains").slice<std::int64_t>()) b.item_domains.push_back(static_cast<std::size_t>(d));
  b.n_cat = a.usize("n_cat");
  b.n_domains = a.usize("n_domains");
  return b;
}

}  // namespace

// The slice carries the values and index_config carries the shape, so both must come from the same
// array argument.
static PyObject* py_bifactor_indices(const Args& a) {
  const ArrayArg& m = a.array("loadings");
  const auto loadings = m.slice<double>();
  const auto uniq = a.array("uniquenesses").slice<double>();
  return result_dict(unwrap(bi::bifactor_indices(loadings, uniq, index_config(m, a))));
}

// Takes no uniquenesses, unlike the entry above; slopes and config are all the core receives.
static PyObject* py_bifactor_indices_from_logit_slopes(const Args& a) {
  const ArrayArg& m = a.array("logit_slopes");
  const auto slopes = m.slice<double>();
  return result_dict(unwrap(bi::bifactor_latent_response_indices_from_logit_slopes(slopes, index_config(m, a))));
}

static PyObject* py_bifactor_lord_wingersky(const Args& a) {
  const auto b = bank(a);
  const auto tg = a.array("theta_general").slice<double>();
  const auto ts = a.array("theta_specific").slice<double>();
  const auto ws = a.array("weights_specific").slice<double>();
  return array_f64(unwrap(br::bifactor_lord_wingersky(b, tg, ts, ws)));
}

// Takes the same arguments in the same order as py_bifactor_lord_wingersky, so one set of inputs
// can be run through both and the results compared.
static PyObject* py_direct_enumeration_bifactor(const Args& a) {
  const auto b = bank(a);
  const auto tg = a.array("theta_general").slice<double>();
  const auto ts = a.array("theta_specific").slice<double>();
  const auto ws = a.array("weights_specific").slice<double>();
  return array_f64(unwrap(br::direct_enumeration_bifactor(b, tg, ts, ws)));
}

OV_FUNCTION("_bifactor_core", bifactor_indices, py_bifactor_indices, "", {"loadings", f64_2d},
            {"uniquenesses", f64_1d}, {"general_factor", usize}, {"zero_tolerance", f64});
OV_FUNCTION("_bifactor_core", bifactor_indices_from_logit_slopes, py_bifactor_indices_from_logit_slopes, "",
            {"logit_slopes", f64_2d}, {"general_factor", usize}, {"zero_tolerance", f64});
// The names here are the strings that bank and the wrapper look up, and i64_1d agrees with the
// std::int64_t slice of item_domains. Change a name or type in both places.
OV_FUNCTION("_bifactor_core", bifactor_lord_wingersky, py_bifactor_lord_wingersky, "", {"a_general", f64_1d},
            {"a_specific", f64_1d}, {"thresholds", f64_1d}, {"item_domains", i64_1d}, {"n_cat", usize},
            {"n_domains", usize}, {"theta_general", f64_1d}, {"theta_specific", f64_1d},
            {"weights_specific", f64_1d});
OV_FUNCTION("_bifactor_core", direct_enumeration_bifactor, py_direct_enumeration_bifactor, "",
            {"a_general", f64_1d}, {"a_specific", f64_1d}, {"thresholds", f64_1d}, {"item_domains", i64_1d},
            {"n_cat", usize}, {"n_domains", usize}, {"theta_general", f64_1d}, {"theta_specific", f64_1d},
            {"weights_specific", f64_1d});

}  // namespace vozo_ortavel_core
