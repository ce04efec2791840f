// Answer-copying index entries.
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "security/security.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace sec = ortavel_core::security;

// Here copier and source are person numbers, that is, row positions in the row-major response
// matrix. With n_items = 10, copier = 2 selects entries 20 to 29. The counts go back as Python
// integers, the two probabilities as floats.
static PyObject* py_k_index(const Args& a) {
  const sec::KIndexResult r = unwrap(sec::k_index(a.array("responses").slice<double>(), a.usize("n_persons"),
                                                  a.usize("n_items"), a.usize("copier"), a.usize("source")));
  Dict out;
  out.set("wc", py_uint(r.wc))
      .set("ws", py_uint(r.ws))
      .set("m", py_uint(r.m))
      .set("subgroup", list_usize(r.subgroup))
      .set("emp_agg", list_usize(r.emp_agg))
      .set("p", py_float(r.p))
      .set("k_index", py_float(r.k_index));
  return out.release();
}

// Despite the shared names, copier and source are whole response sequences here, one option index
// per item, not person numbers as in py_k_index. No item count is passed, so it has to come from
// the sequences. With 4 options, item 2 and option 1 are found in probs at 2 * 4 + 1 = 9.
static PyObject* py_wollack_omega(const Args& a) {
  const sec::OmegaResult r = unwrap(sec::wollack_omega(a.seq_usize("copier"), a.seq_usize("source"),
                                                       a.array("probs").slice<double>(), a.usize("n_options")));
  Dict out;
  // The parts of the statistic are returned with it so that it can be recomputed: 14 observed
  // matches against 10 expected with variance 4 give omega = (14 - 10) / sqrt(4) = 2.
  out.set("observed_matches", py_uint(r.observed_matches))
      .set("expected_matches", py_float(r.expected_matches))
      .set("variance", py_float(r.variance))
      .set("omega", py_float(r.omega))
      .set("p_value", py_float(r.p_value));
  return out.release();
}

// Works on matches already found and on probabilities already computed, so it needs no responses
// or answer key. For two items with match probability 0.5 each, the distribution over 0, 1 and 2
// matches is 0.25, 0.5, 0.25, and two observed matches give the inclusive tail 0.25.
static PyObject* py_gbt(const Args& a) {
  const sec::GbtResult r = unwrap(sec::gbt(a.array("matches").slice<double>(), a.array("match_probs").slice<double>()));
  Dict out;
  // match_dist goes out through array_f64, not through the list helpers used for subgroup and
  // emp_agg in py_k_index. Swapping the helper would change the type that Python callers receive.
  out.set("observed_matches", py_uint(r.observed_matches))
      .set("match_dist", array_f64(r.match_dist))
      .set("p_value", py_float(r.p_value));
  return out.release();
}

// copier and source are declared as sequences of unsigned integers, matching the seq_usize reads
// in the body; declaring them as single numbers, as py_k_index does, would break those reads.
OV_FUNCTION("_core", py_wollack_omega, py_wollack_omega,
            "Wollack-style omega answer-copying statistic\n\n"
            "Computed by ortavel_core::security::wollack_omega; checked against the CopyDetect and aberrance\n"
            "R packages, oriented as (observed - expected) / sqrt(variance). `probs` holds the copier's\n"
            "model-implied option probabilities, n_items x n_options row-major. Returns observed_matches,\n"
            "expected_matches, variance, omega and the upper-tail normal p_value.",
            {"copier", seq_usize}, {"source", seq_usize}, {"probs", f64_1d}, {"n_options", usize});

OV_FUNCTION("_core", py_k_index, py_k_index,
            "K-index of matching incorrect answers\n\n"
            "Computed by ortavel_core::security::k_index, following the CopyDetect k() routine: the\n"
            "subgroup holds every examinee (copier included, and the source when its score agrees) whose\n"
            "number of incorrect answers equals the copier's. `responses` is the n_persons x n_items 0/1\n"
            "matrix, row-major. Returns wc, ws, m, subgroup, emp_agg, p and k_index.",
            {"responses", f64_1d}, {"n_persons", usize}, {"n_items", usize}, {"copier", usize}, {"source", usize});

OV_FUNCTION("_core", py_gbt, py_gbt,
            "Generalized binomial test (GBT) tail kernel\n\n"
            "Computed by ortavel_core::security::gbt, as in the aberrance and CopyDetect R packages.\n"
            "Building the per-item match probabilities is the caller's job. Returns observed_matches,\n"
            "the Poisson-binomial match_dist and the inclusive upper-tail p_value.",
            {"matches", f64_1d}, {"match_probs", f64_1d});

}  // namespace vozo_ortavel_core

namespace vozo_ortavel_core {

// Takes the same five arguments as py_k_index, with copier and source again as row positions, but
// groups examinees differently by leaving the source out. Group-based values from the two entries
// therefore need not agree for the same pair.
static PyObject* py_k_variants(const frame::Args& a) {
  using namespace frame;
  const sec::KVariantsResult r = unwrap(sec::k_variants(a.array("responses").slice<double>(), a.usize("n_persons"),
                                                        a.usize("n_items"), a.usize("copier"), a.usize("source")));
  Dict out;
  // The two vectors pr and pj are returned as arrays and the rest as plain numbers. Python callers
  // read these results by key, so a renamed key breaks them even though the code still compiles.
  out.set("wc", py_uint(r.wc))
      .set("ws", py_uint(r.ws))
      .set("m", py_uint(r.m))
      .set("mm", py_uint(r.mm))
      .set("pr", array_f64(r.pr))
      .set("pj", array_f64(r.pj))
      .set("p1", py_float(r.p1))
      .set("p2", py_float(r.p2))
      .set("s1", py_float(r.s1))
      .set("s2", py_float(r.s2))
      .set("k1", py_float(r.k1))
      .set("k2", py_float(r.k2))
      .set("s1_index", py_float(r.s1_index))
      .set("s2_index", py_float(r.s2_index));
  return out.release();
}

// The type names are spelled out in full here, while the body brings in frame through its own
// using directive.
OV_FUNCTION("_core", py_k_variants, py_k_variants,
            "K1/K2/S1/S2 answer-copying indices\n\n"
            "Computed by ortavel_core::security::k_variants, with CopyDetect's ks12() as the reference.\n"
            "The number-incorrect subgroups exclude the source (the opposite of py_k_index). Returns wc, ws,\n"
            "m, mm, pr, pj, p1, p2, s1, s2, k1, k2, s1_index and s2_index.",
            {"responses", frame::types::f64_1d}, {"n_persons", frame::types::usize},
            {"n_items", frame::types::usize}, {"copier", frame::types::usize}, {"source", frame::types::usize});

}  // namespace vozo_ortavel_core
