// Reliability, rater agreement and generalizability entries of _core.
#include <optional>
#include <utility>
#include <vector>

#include "frame/args.hpp"
#include "frame/build.hpp"
#include "lib/interrupt.hpp"
#include "reliability/agreement.hpp"
#include "reliability/consistency.hpp"
#include "reliability/gtheory.hpp"
#include "reliability/homogeneity.hpp"
#include "reliability/icc.hpp"
#include "reliability/kappa_size.hpp"
#include "reliability/kripp.hpp"
#include "reliability/rater_correlation.hpp"
#include "reliability/rating_scale.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace rel = ortavel_core::reliability;
namespace agr = ortavel_core::agreement;
namespace gt = ortavel_core::gtheory;

namespace {

// Returns a view of the argument's own data without copying it, so the span must not be kept
// beyond the life of the Args.
std::span<const double> f64s(const Args& a, const char* name) { return a.array(name).slice<double>(); }

// Common result shape of maxwell_re and robinson_a; a key added here appears in both.
PyObject* index_dict(const rel::AgreementIndex& r) {
  Dict d;
  d.set("value", py_float(r.value)).set("subjects", py_uint(r.subjects)).set("raters", py_uint(r.raters));
  return d.release();
}

// with_ties decides whether the key "ties" exists at all. mean_pairwise_cor passes false and its
// dict lacks the key, while mean_pairwise_rho passes true and reports it as a bool.
PyObject* pairwise_dict(const rel::MeanPairwiseCorrelation& r, bool with_ties) {
  Dict d;
  d.set("value", py_float(r.value)).set("statistic", py_float(r.statistic)).set("p_value", py_float(r.p_value));
  d.set("dropped", py_uint(r.dropped));
  if (with_ties) d.set("ties", py_bool(r.ties));
  d.set("subjects", py_uint(r.subjects)).set("raters", py_uint(r.raters));
  return d.release();
}

// Turns the D study rows into a list of dicts in the same order. An empty vector gives an empty
// list.
PyObject* d_study_rows_to_py(const std::vector<gt::GTheoryDStudyRow>& rows) {
  // PyList_New creates the list at full length with null slots. The PyRef owns it while the slots
  // are being filled, so an exception in the loop releases the partly filled list, which CPython
  // can free with null slots in it.
  PyRef list(check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  unsigned tick = 0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Placed before the row's Dict is created, so an interrupt leaves no half-built row behind.
    // The interval is 1 << 10 = 1024, which at about a microsecond per row means roughly one check
    // per millisecond. tick lives outside the loop because the count has to carry over from row to
    // row.
    ortavel_core::check_interrupt_every(tick, 1u << 10);  // a row's dict costs about a microsecond
    const gt::GTheoryDStudyRow& r = rows[k];
    Dict d;
    d.set("n_i_prime", py_uint(r.n_i_prime)).set("n_o_prime", py_uint(r.n_o_prime));
    d.set("rel_error_var", py_float(r.rel_error_var)).set("abs_error_var", py_float(r.abs_error_var));
    d.set("generalizability", py_float(r.generalizability)).set("dependability", py_float(r.dependability));
    // PyList_SET_ITEM takes over the reference that release gives up, so neither side may
    // decrement it again. It does no bounds check and does not free an earlier item, which is fine
    // because each slot is written exactly once.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), d.release());
  }
  return list.release();
}

// Shared by gtheory_pi and gtheory_pio, so both designs return the same keys. Both go through the
// same row type too, which means the rows of the persons x items design also carry n_o_prime.
PyObject* gtheory_dict(const gt::GTheoryResult& r) {
  Dict d;
  d.set("df", list_f64(r.df)).set("ss", list_f64(r.ss)).set("ms", list_f64(r.ms));
  d.set("var_raw", list_f64(r.var_raw)).set("var", list_f64(r.var));
  d.set("d_study", d_study_rows_to_py(r.d_study));
  return d.release();
}

// Builds a new vector because vector<uint64_t> and vector<size_t> can be different types even
// where both elements have 64 bits. The braces select the iterator-range constructor, since
// iterators do not convert to size_t: {10, 20} stays two elements, 10 and 20.
std::vector<std::size_t> sizes(const std::vector<std::uint64_t>& v) { return {v.begin(), v.end()}; }

}  // namespace

// ---- internal consistency ----

static PyObject* cronbach_alpha(const Args& a) {
  // Returns a bare Python float, unlike the neighbouring entries that return a dict.
  return py_float(unwrap(rel::cronbach_alpha(f64s(a, "data"), a.usize("n_persons"), a.usize("n_items"))));
}

// Works from an alpha that is already computed, not from the score matrix. n_persons and n_items
// must therefore be those of the matrix alpha came from; nothing here can compare them with data.
static PyObject* feldt_alpha_ci(const Args& a) {
  const auto r = unwrap(rel::feldt_alpha_ci(a.usize("n_persons"), a.usize("n_items"), a.f64("alpha"), a.f64("level")));
  Dict d;
  d.set("alpha", py_float(r.alpha)).set("lower", py_float(r.lower)).set("upper", py_float(r.upper));
  d.set("r_bar", py_float(r.r_bar)).set("df1", py_float(r.df1)).set("df2", py_float(r.df2));
  return d.release();
}

static PyObject* guttman_lambdas(const Args& a) {
  // n_sample_splits and seed matter for sampled splits. The number of ways to halve the items
  // grows quickly: 10 items have C(10,5) / 2 = 126, 20 items already 92378. The keys n_splits and
  // exhaustive tell the caller how the split-half values were obtained.
  const auto r = unwrap(rel::guttman_lambdas(f64s(a, "data"), a.usize("n_persons"), a.usize("n_items"),
                                             a.usize("n_sample_splits"), a.u64("seed")));
  Dict d;
  d.set("lambda1", py_float(r.lambda1)).set("lambda2", py_float(r.lambda2)).set("lambda3", py_float(r.lambda3));
  d.set("lambda4", py_float(r.lambda4)).set("lambda5", py_float(r.lambda5)).set("lambda6", py_float(r.lambda6));
  d.set("beta", py_float(r.beta)).set("mean_split", py_float(r.mean_split));
  d.set("n_splits", py_uint(r.n_splits)).set("exhaustive", py_bool(r.exhaustive));
  return d.release();
}

static PyObject* tenberge_mu(const Args& a) {
  // The data comes in flat, so the order n_persons, n_items matters: both are sizes, and swapping
  // them would still compile and have the same product.
  const auto r = unwrap(rel::tenberge_mu(f64s(a, "data"), a.usize("n_persons"), a.usize("n_items")));
  Dict d;
  d.set("mu0", py_float(r.mu0)).set("mu1", py_float(r.mu1)).set("mu2", py_float(r.mu2)).set("mu3", py_float(r.mu3));
  return d.release();
}

// ---- separation reliability and ICC ----

static PyObject* separation_reliability(const Args& a) {
  // Measures and standard errors are two parallel arrays matched by position, and no separate
  // count is passed. By the declared formula, SSD = 2.0 and MSE = 0.5 give a reliability of (2.0 -
  // 0.5) / 2.0 = 0.75.
  const auto r = unwrap(rel::separation_reliability(f64s(a, "measures"), f64s(a, "se")));
  Dict d;
  d.set("sep_rel", py_float(r.sep_rel)).set("ssd", py_float(r.ssd)).set("mse", py_float(r.mse));
  d.set("sep_index", py_float(r.sep_index));
  return d.release();
}

static PyObject* icc(const Args& a) {
  // model, type and unit are passed on as text without a check in this wrapper, in contrast to
  // elom_rating, which turns its mode string into an enum itself. Three adjacent strings also mean
  // that a changed order would compile unnoticed.
  const auto r = unwrap(rel::icc(f64s(a, "ratings"), a.usize("ns"), a.usize("nr"), a.str("model"), a.str("type"),
                                 a.str("unit"), a.f64("r0"), a.f64("conf_level")));
  Dict d;
  d.set("value", py_float(r.value)).set("subjects", py_uint(r.subjects)).set("raters", py_uint(r.raters));
  d.set("fvalue", py_float(r.fvalue)).set("df1", py_float(r.df1)).set("df2", py_float(r.df2));
  d.set("p_value", py_float(r.p_value)).set("lbound", py_float(r.lbound)).set("ubound", py_float(r.ubound));
  return d.release();
}

// ---- rater agreement ----

static PyObject* mean_pairwise_cor(const Args& a) {
  // Differs from mean_pairwise_rho in the function called and in leaving out the ties key; the
  // fisher switch is handed to both in the same way.
  return pairwise_dict(
      unwrap(rel::mean_pairwise_cor(f64s(a, "ratings"), a.usize("ns"), a.usize("nr"), a.boolean("fisher"))), false);
}

static PyObject* mean_pairwise_rho(const Args& a) {
  // The Spearman variant works on midranks, where ties matter, so the final true adds the ties
  // flag to the result.
  return pairwise_dict(
      unwrap(rel::mean_pairwise_rho(f64s(a, "ratings"), a.usize("ns"), a.usize("nr"), a.boolean("fisher"))), true);
}

static PyObject* kripp_alpha(const Args& a) {
  // The matrix is laid out as raters x subjects, the reverse of the ns x nr layout used by icc and
  // the other agreement entries. Two raters and five subjects are 2 x 5 here but 5 x 2 there; both
  // hold 10 values, so the length cannot reveal a matrix passed the wrong way round.
  const auto r =
      unwrap(rel::kripp_alpha(f64s(a, "ratings"), a.usize("nraters"), a.usize("nsubjects"), a.str("method")));
  Dict d;
  d.set("value", py_float(r.value)).set("subjects", py_uint(r.subjects)).set("raters", py_uint(r.raters));
  d.set("levels", py_uint(r.levels)).set("nmatchval", py_float(r.nmatchval));
  return d.release();
}

static PyObject* n_cohen_kappa(const Args& a) {
  // k1, the alternative, comes before k0, the null value. All but the last argument are doubles,
  // so the compiler would accept any other order.
  const auto r = unwrap(rel::n_cohen_kappa(a.f64("rate1"), a.f64("rate2"), a.f64("k1"), a.f64("k0"), a.f64("alpha"),
                                           a.f64("power"), a.boolean("twosided")));
  Dict d;
  // pre_ceil is returned next to the integer n as a float, so its fraction stays visible to the
  // caller.
  d.set("n", py_uint(r.n)).set("q1", py_float(r.q1)).set("q0", py_float(r.q0)).set("pre_ceil", py_float(r.pre_ceil));
  return d.release();
}

static PyObject* bhapkar_mh(const Args& a) {
  // The c x c table is passed flat with its side length, so c = 3 goes with nine counts. The same
  // convention holds for stuart_maxwell_mh and rater_bias.
  const auto r = unwrap(rel::bhapkar_mh(f64s(a, "table"), a.usize("c")));
  Dict d;
  d.set("value", py_float(r.value)).set("df", py_uint(r.df)).set("p_value", py_float(r.p_value));
  d.set("subjects", py_uint(r.subjects)).set("categories", py_uint(r.categories));
  return d.release();
}

static PyObject* stuart_maxwell_mh(const Args& a) {
  const auto r = unwrap(rel::stuart_maxwell_mh(f64s(a, "table"), a.usize("c")));
  Dict d;
  d.set("value", py_float(r.value)).set("df", py_uint(r.df)).set("p_value", py_float(r.p_value));
  // dropped is reported by this test but not by bhapkar_mh, so code that handles both results must
  // not rely on that key.
  d.set("dropped", py_uint(r.dropped)).set("subjects", py_uint(r.subjects)).set("categories", py_uint(r.categories));
  return d.release();
}

static PyObject* rater_bias(const Args& a) {
  // The result names differ from the two marginal tests: value and statistic are separate entries,
  // and there is no categories key.
  const auto r = unwrap(rel::rater_bias(f64s(a, "table"), a.usize("c")));
  Dict d;
  d.set("value", py_float(r.value)).set("statistic", py_float(r.statistic)).set("df", py_uint(r.df));
  d.set("p_value", py_float(r.p_value)).set("subjects", py_uint(r.subjects));
  return d.release();
}

static PyObject* maxwell_re(const Args& a) {
  // nr is passed on even though the coefficient is declared for two raters; this wrapper does not
  // compare it with 2.
  return index_dict(unwrap(rel::maxwell_re(f64s(a, "ratings"), a.usize("ns"), a.usize("nr"))));
}

static PyObject* robinson_a(const Args& a) {
  return index_dict(unwrap(rel::robinson_a(f64s(a, "ratings"), a.usize("ns"), a.usize("nr"))));
}

static PyObject* finn_coefficient(const Args& a) {
  // s_levels is the number of points on the rating scale. It is passed as a parameter because the
  // highest or lowest point may never occur in the ratings.
  const auto r = unwrap(rel::finn_coefficient(f64s(a, "ratings"), a.usize("ns"), a.usize("nr"), a.u32("s_levels"),
                                              a.str("model")));
  Dict d;
  d.set("value", py_float(r.value)).set("statistic", py_float(r.statistic)).set("df2", py_float(r.df2));
  d.set("p_value", py_float(r.p_value)).set("subjects", py_uint(r.subjects)).set("raters", py_uint(r.raters));
  return d.release();
}

// ---- kappa family and scoring validation ----

static PyObject* light_kappa(const Args& a) {
  // Takes signed 64-bit codes where the correlation entries take doubles: a missing rating is a
  // negative code here, not NaN.
  const auto r = unwrap(agr::light_kappa(a.array("ratings").slice<std::int64_t>(), a.usize("ns"), a.usize("nr")));
  Dict d;
  d.set("value", py_float(r.value)).set("subjects_used", py_uint(r.subjects_used)).set("raters", py_uint(r.raters));
  // kappas is an array while the other entries are scalars. An undefined z or p_value reaches
  // Python as the float nan, not as None, so callers have to test with isnan.
  d.set("kappas", array_f64(r.kappas)).set("z", py_float(r.z)).set("p_value", py_float(r.p_value));
  return d.release();
}

static PyObject* fleiss_kappa(const Args& a) {
  // The number of categories k is stated by the caller, since a category that no rater used could
  // not be recovered from the codes. With k = 4 the valid codes are 0, 1, 2 and 3.
  const auto r = unwrap(agr::fleiss_kappa(a.array("ratings").slice<std::int64_t>(), a.usize("ns"), a.usize("nr"),
                                          a.usize("k"), a.boolean("exact")));
  Dict d;
  d.set("kappa", py_float(r.kappa)).set("subjects_used", py_uint(r.subjects_used));
  d.set("z", py_float(r.z)).set("p_value", py_float(r.p_value));
  // The per-category results are three parallel arrays: the same index in category_kappa,
  // category_z and category_p refers to the same category.
  d.set("category_kappa", array_f64(r.category_kappa)).set("category_z", array_f64(r.category_z));
  d.set("category_p", array_f64(r.category_p));
  return d.release();
}

// Checks the cheap conditions first, then copies the labels, runs the validation and builds the
// dict from the finished result.
static PyObject* validate_scoring(const Args& a) {
  const ArrayArg* human_a = a.opt_array("human_a");
  const ArrayArg* human_b = a.opt_array("human_b");
  // Compares the two null tests, so it fires only when exactly one array is given: with human_a
  // present and human_b absent it sees false != true. With both absent the check passes and pair
  // stays empty.
  if ((human_a == nullptr) != (human_b == nullptr)) throw_value_error("human_a and human_b must be provided together");
  unwrap(agr::check_kappa_categories(a.usize("k")));  // before the label copies
  const auto automated = a.array("auto").to_vector<std::uint32_t>();
  const auto human = a.array("human").to_vector<std::uint32_t>();
  // Declared at function level, outside the if blocks that fill them, so that the vectors are
  // still alive during the validation call. Moving them into those blocks would end their life
  // before pair and subgroup are used.
  std::vector<std::uint32_t> ha, hb, groups;
  std::optional<std::pair<agr::Labels, agr::Labels>> pair;
  if (human_a != nullptr) {
    ha = human_a->to_vector<std::uint32_t>();
    hb = human_b->to_vector<std::uint32_t>();
    pair.emplace(ha, hb);
  }
  // Left empty when no subgroup was passed, which keeps that case distinct from a subgroup array
  // of length zero.
  std::optional<agr::Labels> subgroup;
  if (const ArrayArg* g = a.opt_array("subgroup")) {
    groups = g->to_vector<std::uint32_t>();
    subgroup = groups;
  }
  // The thresholds are filled by position and must follow the field order of ScoringThresholds.
  // The first five are doubles, so swapping two of them, such as overall_smd_max and
  // subgroup_smd_max, would compile and silently change which gate passes.
  const agr::ScoringThresholds th{a.f64("qwk_min"),         a.f64("pearson_r_min"),    a.f64("degradation_max"),
                                  a.f64("overall_smd_max"), a.f64("subgroup_smd_max"), a.usize("min_subgroup_n")};
  const auto r = unwrap(agr::validate_scoring_with_thresholds(automated, human, a.usize("k"), pair, subgroup, th));
  // Same pattern as in d_study_rows_to_py: a full-length list owned by a PyRef, with each slot
  // filled once by a released dict. The order of r.gates is kept.
  PyRef gates(check(PyList_New(static_cast<Py_ssize_t>(r.gates.size()))));
  for (std::size_t k = 0; k < r.gates.size(); ++k) {
    const agr::ScoringGate& g = r.gates[k];
    Dict d;
    d.set("name", py_str(g.name)).set("value", py_float(g.value)).set("threshold", py_float(g.threshold));
    d.set("pass", py_bool(g.passed));
    PyList_SET_ITEM(gates.get(), static_cast<Py_ssize_t>(k), d.release());
  }
  Dict d;
  // release hands the list over to the dict, so gates must not be used after this line.
  d.set("gates", gates.release()).set("exact_agreement", py_float(r.exact_agreement));
  // pass at the top level is the overall verdict from all_passed, while the key of the same name
  // inside a gate refers to that gate alone.
  d.set("adjacent_agreement", py_float(r.adjacent_agreement)).set("pass", py_bool(r.all_passed));
  return d.release();
}

// ---- generalizability ----

static PyObject* gtheory_pi(const Args& a) {
  // The requested item counts for the D study are converted first and held in a local, so they
  // outlive the call that reads them.
  const auto primes = sizes(a.seq_usize("n_i_prime"));
  return gtheory_dict(unwrap(gt::gtheory_pi(f64s(a, "x"), a.usize("n_p"), a.usize("n_i"), primes)));
}

static PyObject* gtheory_pio(const Args& a) {
  // raw refers to the sequence inside the Args; the next line copies it pair by pair, converting
  // both members to size_t. A request of [(10, 2), (20, 2)] stays two pairs in that order.
  const auto& raw = a.seq_pair_usize("n_prime");
  std::vector<std::pair<std::size_t, std::size_t>> primes(raw.begin(), raw.end());
  return gtheory_dict(unwrap(gt::gtheory_pio(f64s(a, "x"), a.usize("n_p"), a.usize("n_i"), a.usize("n_o"), primes)));
}

// Takes the same design and item counts as gtheory_pi plus a cut score, but builds its own dict.
// var goes out through list_f64 as in gtheory_dict, phi through array_f64.
static PyObject* phi_lambda(const Args& a) {
  const auto primes = sizes(a.seq_usize("n_i_prime"));
  const auto r = unwrap(gt::phi_lambda(f64s(a, "x"), a.usize("n_p"), a.usize("n_i"), primes, a.f64("lambda_")));
  Dict d;
  d.set("grand_mean", py_float(r.grand_mean)).set("var", list_f64(r.var)).set("var_xbar", py_float(r.var_xbar));
  d.set("signal", py_float(r.signal)).set("phi", array_f64(r.phi));
  return d.release();
}

// ---- declarations ----

OV_FUNCTION("_core", cronbach_alpha, cronbach_alpha,
            "Cronbach's coefficient alpha of a complete n_persons x n_items score matrix (row-major).",
            {"data", f64_1d}, {"n_persons", usize}, {"n_items", usize});
// alpha is declared first here but passed third in the call to rel::feldt_alpha_ci. That is
// harmless because the wrapper fetches arguments by name, not by position.
OV_FUNCTION("_core", feldt_alpha_ci, feldt_alpha_ci,
            "Feldt's exact-F confidence interval for coefficient alpha at the two-sided level. Returns a dict.",
            {"alpha", f64}, {"n_persons", usize}, {"n_items", usize}, {"level", f64});
OV_FUNCTION("_core", guttman_lambdas, guttman_lambdas,
            "Guttman's lambda 1 to 6 and the split-half bounds (lambda4 = max, beta = min) over every split\n"
            "into halves, or over n_sample_splits seeded random splits when there are more. Returns a dict.",
            {"data", f64_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_sample_splits", usize},
            {"seed", u64});
OV_FUNCTION("_core", tenberge_mu, tenberge_mu,
            "Ten Berge and Zegers' lower bounds mu0 to mu3 on the item correlation matrix. Returns a dict.",
            {"data", f64_1d}, {"n_persons", usize}, {"n_items", usize});
OV_FUNCTION("_core", separation_reliability, separation_reliability,
            "Person separation reliability (SSD - MSE) / SSD and separation index from measures and their\n"
            "standard errors. Returns a dict. "
            "A non-finite measure (a left-out unit's +-inf or NaN) is refused naming the measure; drop\n"
            "the unit and call again.",
            {"measures", f64_1d}, {"se", f64_1d});
OV_FUNCTION("_core", icc, icc,
            "Intraclass correlation of an ns x nr rating matrix (NaN = missing, incomplete rows dropped):\n"
            "model 'oneway'/'twoway', type 'consistency'/'agreement', unit 'single'/'average', with the F test\n"
            "of ICC = r0 and a conf_level interval. Returns a dict.",
            {"ratings", f64_1d}, {"ns", usize}, {"nr", usize}, {"model", str}, {"type", str}, {"unit", str},
            {"r0", f64}, {"conf_level", f64});
// Declares the sizes with raters first, matching the transposed layout of this entry; keep the
// text and the parameter order in step with the call.
OV_FUNCTION("_core", kripp_alpha, kripp_alpha,
            "Krippendorff's alpha of an nraters x nsubjects rating matrix (NaN = missing) for the 'nominal',\n"
            "'ordinal', 'interval' or 'ratio' metric. Returns a dict.",
            {"ratings", f64_1d}, {"nraters", usize}, {"nsubjects", usize}, {"method", str});
OV_FUNCTION("_core", finn_coefficient, finn_coefficient,
            "Finn's coefficient of an ns x nr rating matrix on s_levels scale points, with its F statistic\n"
            "(one-way or two-way error mean square). Returns a dict.",
            {"ratings", f64_1d}, {"ns", usize}, {"nr", usize}, {"s_levels", u32}, {"model", str});
OV_FUNCTION("_core", maxwell_re, maxwell_re,
            "Maxwell's RE coefficient of two raters' binary ratings (ns x 2, NaN = missing). Returns a dict.",
            {"ratings", f64_1d}, {"ns", usize}, {"nr", usize});
OV_FUNCTION("_core", robinson_a, robinson_a,
            "Robinson's A of an ns x nr rating matrix (NaN = missing). Returns a dict.", {"ratings", f64_1d},
            {"ns", usize}, {"nr", usize});
OV_FUNCTION("_core", mean_pairwise_cor, mean_pairwise_cor,
            "Mean Pearson correlation of all rater column pairs (ns x nr, NaN = missing), optionally averaged\n"
            "on Fisher's z scale with a z test. Returns a dict.",
            {"ratings", f64_1d}, {"ns", usize}, {"nr", usize}, {"fisher", boolean});
OV_FUNCTION("_core", mean_pairwise_rho, mean_pairwise_rho,
            "Mean Spearman correlation (midranks) of all rater column pairs (ns x nr, NaN = missing),\n"
            "optionally averaged on Fisher's z scale with a z test. Returns a dict.",
            {"ratings", f64_1d}, {"ns", usize}, {"nr", usize}, {"fisher", boolean});
OV_FUNCTION("_core", stuart_maxwell_mh, stuart_maxwell_mh,
            "Stuart-Maxwell test of marginal homogeneity of a c x c count table. Returns a dict.",
            {"table", f64_1d}, {"c", usize});
OV_FUNCTION("_core", bhapkar_mh, bhapkar_mh,
            "Bhapkar's test of marginal homogeneity of a c x c count table. Returns a dict.", {"table", f64_1d},
            {"c", usize});
OV_FUNCTION("_core", rater_bias, rater_bias,
            "Rater-bias test of the counts above against below the diagonal of a c x c table. Returns a dict.",
            {"table", f64_1d}, {"c", usize});
OV_FUNCTION("_core", n_cohen_kappa, n_cohen_kappa,
            "Subjects needed to test Cohen's kappa = k0 against k1 for two raters and a dichotomous rating.\n"
            "Returns a dict.",
            {"rate1", f64}, {"rate2", f64}, {"k1", f64}, {"k0", f64}, {"alpha", f64}, {"power", f64},
            {"twosided", boolean});
// The third element of a parameter entry is its default, written as Python source text; exact is
// the only parameter of this entry that has one.
OV_FUNCTION("_core", fleiss_kappa, fleiss_kappa,
            "Fleiss' kappa of ns x nr int64 codes 0..k-1 (negative = missing, row dropped) with per-category\n"
            "kappas, or Conger's exact kappa. Returns a dict.",
            {"ratings", i64_1d}, {"ns", usize}, {"nr", usize}, {"k", usize}, {"exact", boolean, "False"});
OV_FUNCTION("_core", light_kappa, light_kappa,
            "Light's kappa (mean pairwise Cohen's kappa) of ns x nr int64 codes (negative = missing, row\n"
            "dropped) with its z test. Returns a dict; `z` and `p_value` are NaN where the chance product\n"
            "1 - pairs x prod(1 - p_e) is outside (0, 1) (common with three or more raters, and with perfect\n"
            "agreement), where the test is undefined.",
            {"ratings", i64_1d}, {"ns", usize}, {"nr", usize});
// Labels are unsigned 32-bit here, so there is no negative code for a missing score as in
// fleiss_kappa and light_kappa. The three optional arrays default to None, which the wrapper sees
// as null pointers. The default thresholds exist only in these strings; the wrapper has no
// fallback values of its own.
OV_FUNCTION("_core", validate_scoring, validate_scoring,
            "Validation gates of automated against human scores (labels 0..k-1): quadratic-weighted kappa,\n"
            "Pearson r, standardized mean difference, degradation from human-human agreement and the largest\n"
            "subgroup SMD. Returns a dict.",
            {"auto", u32_1d}, {"human", u32_1d}, {"k", usize}, {"human_a", u32_1d.opt(), "None"},
            {"human_b", u32_1d.opt(), "None"}, {"subgroup", u32_1d.opt(), "None"}, {"qwk_min", f64, "0.70"},
            {"pearson_r_min", f64, "0.70"}, {"degradation_max", f64, "0.10"}, {"overall_smd_max", f64, "0.15"},
            {"subgroup_smd_max", f64, "0.10"}, {"min_subgroup_n", usize, "2"});
OV_FUNCTION("_core", gtheory_pi, gtheory_pi,
            "G study and D study of a persons x items design (n_p x n_i scores). Returns a dict.",
            {"x", f64_1d}, {"n_p", usize}, {"n_i", usize}, {"n_i_prime", seq_usize});
// lambda is a reserved word in Python, so f(lambda=0.7) is a syntax error and the parameter is
// named lambda_. The alias still accepts the plain name when it comes from a dict, as in
// f(**{"lambda": 0.7}). The designated initializers allow keyword_alias to be set without spelling
// out the fields between.
OV_FUNCTION("_core", phi_lambda, phi_lambda,
            "Kane-Brennan dependability index for the cut score lambda_ (also accepted as the keyword\n"
            "lambda) in a persons x items design. Returns a dict.",
            {"x", f64_1d}, {"n_p", usize}, {"n_i", usize}, {.name = "lambda_", .type = f64, .keyword_alias = "lambda"},
            {"n_i_prime", seq_usize});
// n_prime holds pairs where gtheory_pi takes single counts. The pairs are read with
// seq_pair_usize, so the declared type and that call have to change together.
OV_FUNCTION("_core", gtheory_pio, gtheory_pio,
            "G study and D study of a persons x items x o design (n_p x n_i x n_o scores). Returns a dict.",
            {"x", f64_1d}, {"n_p", usize}, {"n_i", usize}, {"n_o", usize}, {"n_prime", seq_pair_usize});

}  // namespace vozo_ortavel_core
