// Factor-extraction and dimensionality entries of _core.
#include <limits>
#include <vector>

#include "factor/detect.hpp"
#include "factor/minres.hpp"
#include "factor/mokken.hpp"
#include "factor/parallel_analysis.hpp"
#include "factor/velicer.hpp"
#include "frame/args.hpp"
#include "format.hpp"
#include "frame/build.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace fa = ortavel_core::factor;

namespace {

// Shared by both MINRES entries and, through omega_dict, by both omega entries, so a key renamed
// here changes the Python result of four functions. The vectors go through list_f64, while
// glb_dict and map_dict use array_f64 for theirs; switching one changes the type that Python
// callers receive.
PyObject* minres_dict(const fa::MinresFaResult& r) {
  Dict d;
  d.set("loadings", list_f64(r.loadings)).set("uniquenesses", list_f64(r.uniquenesses));
  d.set("communalities", list_f64(r.communalities)).set("objective", py_float(r.objective));
  d.set("kkt_violation", py_float(r.kkt_violation)).set("n_iter", py_uint(r.n_iter));
  d.set("converged", py_bool(r.converged));
  return d.release();
}

// A Python dict keeps insertion order, and the glb_fa docstring promises that converged is the
// last key. Any new key therefore has to be set before it.
PyObject* glb_dict(const fa::GlbFaResult& r) {
  Dict d;
  d.set("glb", py_float(r.glb)).set("communalities", array_f64(r.communalities)).set("nf", py_uint(r.nf));
  d.set("converged", py_bool(r.converged));
  return d.release();
}

// The whole one-factor fit is nested under "fa" with the same seven keys that minres_fa returns.
// There is no converged flag beside omega_total, so a caller has to look at fa["converged"] to
// learn whether the fit behind the coefficient settled.
PyObject* omega_dict(const fa::OmegaTotal1fResult& r) {
  Dict d;
  d.set("omega_total", py_float(r.omega_total)).set("fa", minres_dict(r.fit));
  return d.release();
}

// Each criterion keeps its own curve and its own retained count, f2 with retained_f2 and f4 with
// retained_f4. The two counts are separate fields and need not agree.
PyObject* map_dict(const fa::VelicerMapResult& r) {
  Dict d;
  d.set("f2", array_f64(r.f2)).set("f4", array_f64(r.f4));
  d.set("retained_f2", py_uint(r.retained_f2)).set("retained_f4", py_uint(r.retained_f4));
  return d.release();
}

}  // namespace

// The scores are read as int64, in step with the i64_1d tag in the registration below; the two
// have to change together. Sizes are not checked in this function but handed to coef_h as given.
static PyObject* mokken_coef_h(const Args& a) {
  const auto r =
      unwrap(ortavel_core::mokken::coef_h(a.array("x").slice<std::int64_t>(), a.usize("n_persons"), a.usize("n_items")));
  Dict d;
  d.set("hij", list_f64(r.hij)).set("hi", list_f64(r.hi)).set("h", py_float(r.h));
  d.set("zij", list_f64(r.zij)).set("zi", list_f64(r.zi)).set("z", py_float(r.z));
  return d.release();
}

static PyObject* mokken_aisp(const Args& a) {
  const auto labels = unwrap(ortavel_core::mokken::aisp(a.array("x").slice<std::int64_t>(), a.usize("n_persons"),
                                                        a.usize("n_items"), a.f64("c"), a.f64("alpha")));
  // list_usize is given size_t elements, so the labels are converted one by one through the
  // iterator constructor. The conversion relies on labels being non-negative, with 0 kept for
  // unscalable items, as a negative value would wrap to a huge one.
  const std::vector<std::size_t> out(labels.begin(), labels.end());
  return list_usize(out);
}

// Unlike the other entries here, this one checks its sizes before it calls the library. The order
// matters: the minimum sizes come first, then the overflow test, and only then is n_persons *
// n_items formed and compared with the length of x.
static PyObject* detect_analysis(const Args& a) {
  const std::size_t np = a.usize("n_persons"), ni = a.usize("n_items");
  const auto& cluster = a.seq_i64("cluster");
  if (np < 2 || ni < 2 || cluster.size() != ni)
    throw_value_error("need n_persons >= 2, n_items >= 2, and one cluster label per item");
  // Dividing avoids forming the product that might overflow, and np is at least 2 by now, so the
  // division is defined. With np = 2^63 and ni = 2 on a 64-bit build the quotient is 1, and 2 > 1
  // is refused; with np = 3 and ni = 4 the test passes.
  if (ni > std::numeric_limits<std::size_t>::max() / np) throw_value_error("n_persons * n_items overflows");
  const auto x = a.array("x").slice<double>();
  // The product can no longer wrap here, so a wrong length cannot match by accident. For 3 persons
  // and 4 items x must hold exactly 12 entries.
  if (x.size() != np * ni)
    throw_value_error(ortavel_core::format("x has {} entries, expected n_persons * n_items = {}", x.size(), np * ni));
  const auto r = unwrap(ortavel_core::detect::detect_analysis(x, np, ni, cluster));
  Dict d;
  d.set("detect", py_float(r.detect)).set("assi", py_float(r.assi)).set("ratio", py_float(r.ratio));
  d.set("madcov100", py_float(r.madcov100)).set("mcov100", py_float(r.mcov100)).set("n_pairs", py_uint(r.n_pairs));
  // pair_i, pair_j and ccov are parallel: position k in each describes the same item pair, so they
  // must not be sorted or filtered separately.
  d.set("pair_i", list_usize(r.pair_i)).set("pair_j", list_usize(r.pair_j)).set("ccov", list_f64(r.ccov));
  return d.release();
}

static PyObject* py_dimtest(const Args& a) {
  const auto& s1 = a.seq_usize("at1");
  const auto& s2 = a.seq_usize("at2");
  // Both subtests are copied into size_t vectors, the form handed to dimtest. Neither their length
  // nor their range is tested here, in contrast to the cluster labels in detect_analysis.
  const std::vector<std::size_t> at1(s1.begin(), s1.end()), at2(s2.begin(), s2.end());
  const auto r = unwrap(ortavel_core::detect::dimtest(a.array("x").slice<double>(), a.usize("n_persons"),
                                                      a.usize("n_items"), at1, at2));
  Dict d;
  d.set("t", py_float(r.t)).set("t_l", py_float(r.t_l)).set("t_b", py_float(r.t_b));
  d.set("p_value", py_float(r.p_value)).set("groups_used", py_uint(r.groups_used));
  d.set("n_discarded", py_uint(r.n_discarded)).set("retained_pt_scores", list_i64(r.retained_pt_scores));
  return d.release();
}

// The centile is read as u32 and the seed as u64, matching the tags in the registration. The seed
// is an ordinary argument with no default, so a caller has to choose it, and repeating a run means
// passing the same one.
static PyObject* parallel_analysis(const Args& a) {
  const auto r = unwrap(fa::parallel_analysis(a.array("data").slice<double>(), a.usize("n_persons"),
                                              a.usize("n_items"), a.usize("n_iterations"), a.u32("centile"),
                                              a.u64("seed")));
  Dict d;
  d.set("retained", py_uint(r.retained)).set("eigenvalues", list_f64(r.eigenvalues));
  d.set("random_eigenvalues", list_f64(r.random_eigenvalues)).set("bias", list_f64(r.bias));
  d.set("adjusted_eigenvalues", list_f64(r.adjusted_eigenvalues));
  return d.release();
}

// This entry and velicer_map_from_data differ in their input alone, a correlation matrix or raw
// data with its row count n. Both end in map_dict, which keeps their results identical in shape.
static PyObject* velicer_map(const Args& a) {
  return map_dict(unwrap(fa::velicer_map_corr(a.array("corr").slice<double>(), a.usize("p"), a.usize("max_m"))));
}
static PyObject* velicer_map_from_data(const Args& a) {
  return map_dict(unwrap(
      fa::velicer_map_data(a.array("data").slice<double>(), a.usize("n"), a.usize("p"), a.usize("max_m"))));
}

// Here p is the order of the flattened matrix; in the _from_data variant p is the number of
// columns and n the number of rows.
static PyObject* minres_fa(const Args& a) {
  return minres_dict(unwrap(fa::minres_fa_corr(a.array("corr").slice<double>(), a.usize("p"), a.usize("n_factors"))));
}
static PyObject* minres_fa_from_data(const Args& a) {
  return minres_dict(unwrap(fa::minres_fa_data(a.array("data").slice<double>(), a.usize("n"), a.usize("p"),
                                               a.usize("n_factors"))));
}
static PyObject* glb_fa(const Args& a) {
  return glb_dict(unwrap(fa::glb_fa_corr(a.array("corr").slice<double>(), a.usize("p"))));
}
static PyObject* glb_fa_from_data(const Args& a) {
  return glb_dict(unwrap(fa::glb_fa_data(a.array("data").slice<double>(), a.usize("n"), a.usize("p"))));
}
// The number of factors is fixed at one by the library function, which is why no n_factors
// argument is read, in contrast to minres_fa.
static PyObject* omega_total_1f(const Args& a) {
  return omega_dict(unwrap(fa::omega_total_1f_corr(a.array("corr").slice<double>(), a.usize("p"))));
}
static PyObject* omega_total_1f_from_data(const Args& a) {
  return omega_dict(unwrap(fa::omega_total_1f_data(a.array("data").slice<double>(), a.usize("n"), a.usize("p"))));
}

// The names in the parameter list are the strings that the function body passes to a.array and
// a.usize, so a rename has to be made in both places. The type tags have to agree with the
// accessors as well: f64_1d goes with slice<double>, usize with a.usize.
OV_FUNCTION("_core", minres_fa, minres_fa,
            "Unrotated MINRES factor loadings of a p x p correlation matrix (flattened). Returns a dict.",
            {"corr", f64_1d}, {"p", usize}, {"n_factors", usize});
OV_FUNCTION("_core", minres_fa_from_data, minres_fa_from_data,
            "MINRES factor extraction from the Pearson correlations of complete n x p data. Returns a dict.",
            {"data", f64_1d}, {"n", usize}, {"p", usize}, {"n_factors", usize});
OV_FUNCTION("_core", omega_total_1f, omega_total_1f,
            "McDonald's omega total of a one-factor MINRES fit to a correlation matrix. Returns a dict.",
            {"corr", f64_1d}, {"p", usize});
OV_FUNCTION("_core", omega_total_1f_from_data, omega_total_1f_from_data,
            "One-factor omega total from the Pearson correlations of complete n x p data. Returns a dict.",
            {"data", f64_1d}, {"n", usize}, {"p", usize});
OV_FUNCTION("_core", glb_fa, glb_fa,
            "Factor-analytic greatest lower bound of a correlation matrix. Returns a dict; its last key\n"
            "`converged` is False where either MINRES fit behind it (one factor, then nf) did not converge,\n"
            "and the bound is then not at the fit's minimum.",
            {"corr", f64_1d}, {"p", usize});
OV_FUNCTION("_core", glb_fa_from_data, glb_fa_from_data,
            "Factor-analytic greatest lower bound from complete n x p data. Returns a dict (see glb_fa:\n"
            "`converged` is its last key).",
            {"data", f64_1d}, {"n", usize}, {"p", usize});
OV_FUNCTION("_core", velicer_map, velicer_map,
            "Velicer's MAP test on a p x p correlation matrix for m = 0..max_m partialled components.\n"
            "Returns a dict.",
            {"corr", f64_1d}, {"p", usize}, {"max_m", usize});
OV_FUNCTION("_core", velicer_map_from_data, velicer_map_from_data,
            "Velicer's MAP test on the Pearson correlations of complete n x p data. Returns a dict.",
            {"data", f64_1d}, {"n", usize}, {"p", usize}, {"max_m", usize});
OV_FUNCTION("_core", parallel_analysis, parallel_analysis,
            "Horn's parallel analysis of complete n_persons x n_items data against seeded normal benchmarks\n"
            "(centile 0 = mean). Returns a dict.",
            {"data", f64_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_iterations", usize},
            {"centile", u32}, {"seed", u64});
OV_FUNCTION("_core", mokken_coef_h, mokken_coef_h,
            "Loevinger's scalability coefficients H (pairs, items, scale) with Z statistics of complete\n"
            "non-negative integer scores (row-major n_persons x n_items). Returns a dict.",
            {"x", i64_1d}, {"n_persons", usize}, {"n_items", usize});
// Defaults are written as text, "0.3" and "0.05", not as numbers. They stand at the end because
// Python does not allow a parameter without a default after one that has a default.
OV_FUNCTION("_core", mokken_aisp, mokken_aisp,
            "Mokken's automated item selection (search normal) with lower bound c and level alpha.\n"
            "Returns one scale label per item (0 = unscalable).",
            {"x", i64_1d}, {"n_persons", usize}, {"n_items", usize}, {"c", f64, "0.3"}, {"alpha", f64, "0.05"});
// The cluster labels are signed, so any integers can name the groups; detect_analysis itself
// requires just one label per item.
OV_FUNCTION("_core", detect_analysis, detect_analysis,
            "Confirmatory DETECT of 0/1 responses (row-major n_persons x n_items) for a given item\n"
            "partition. Returns a dict.",
            {"x", f64_1d}, {"n_persons", usize}, {"n_items", usize}, {"cluster", seq_i64});
OV_FUNCTION("_core", py_dimtest, py_dimtest,
            "Confirmatory DIMTEST of 0/1 responses with assessment subtests at1 and at2. Returns a dict.",
            {"x", f64_1d}, {"n_persons", usize}, {"n_items", usize}, {"at1", seq_usize}, {"at2", seq_usize});

}  // namespace vozo_ortavel_core
