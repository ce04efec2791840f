// Fixed-branching administration entries: two-stage, pyramidal and flexilevel tests.
#include "admin/branching.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace ex = ortavel_core::exposure;

namespace {

}  // namespace

// Arguments are looked up by name, so the core call may take b_meas ahead of a1 and b1 although
// the registration lists them the other way round. The index it returns comes from the smallest
// distance between theta1 and the entries of b_meas: theta1 = 0.3 against means -1, 0 and 1 gives
// distances 1.3, 0.3 and 0.7, hence index 1.
static PyObject* py_two_stage_route(const Args& a) {
  const auto r = unwrap(ex::two_stage_route(a.usize("x1"), a.usize("m1"), a.array("b_meas").slice<double>(),
                                            a.f64("a1"), a.f64("b1"), a.f64("c")));
  // The pair is positional, so callers rely on theta1 coming first and the index second.
  return tuple_of({py_float(r.first), py_uint(r.second)});
}

// Scoring depends on an earlier routing step: x1, m1, a1, b1, b_meas and c have to be the values
// that were routed with, because `administered` is compared with the assignment they lead to.
static PyObject* py_two_stage_score(const Args& a) {
  const auto a_meas = a.array("a_meas").slice<double>();
  const auto b_meas = a.array("b_meas").slice<double>();
  // Five usize arguments follow one another here, and a swapped pair would still compile, so keep
  // this order in step with the core signature. unwrap runs before the dictionary is created, so a
  // failed call leaves no half-filled result behind.
  const ex::TwoStageScore r =
      unwrap(ex::two_stage_score(a.usize("x1"), a.usize("m1"), a.usize("x2"), a.usize("m2"), a.usize("administered"),
                                 a_meas, b_meas, a.f64("a1"), a.f64("b1"), a.f64("c")));
  Dict out;
  out.set("theta1", py_float(r.theta1))
      .set("assigned", py_uint(r.assigned))
      .set("theta2", py_float(r.theta2))
      .set("composite", py_float(r.composite));
  return out.release();
}

// The difficulties are a triangle stored flat: three stages need 1 + 2 + 3 = 6 entries in b. A
// right answer moves one place up within the next stage and a wrong one keeps the place, so right
// then wrong goes from place 1 to place 2 of two, then to place 2 of three.
static PyObject* py_pyramidal_administer(const Args& a) {
  const auto b = a.array("b").slice<double>();
  const auto u = a.array("u").slice<std::uint8_t>();
  // An omitted b_next stays an empty optional, which the core can tell apart from an array of
  // length zero. When present it is held as a span, so the array in the arguments has to outlive
  // the call.
  std::optional<std::span<const double>> b_next;
  if (const ArrayArg* bn = a.opt_array("b_next")) b_next = bn->slice<double>();
  const ex::PyramidalResult r = unwrap(ex::pyramidal_administer(b, a.usize("n_stages"), u, b_next));
  Dict out;
  out.set("path", array_u64(r.path))
      .set("positions", array_u64(r.positions))
      .set("number_correct", py_float(r.number_correct))
      .set("mean_b_attempted", py_float(r.mean_b_attempted))
      .set("mean_b_correct", py_float(r.mean_b_correct))
      .set("final_b", py_float(r.final_b))
      .set("final_difficulty", py_float(r.final_difficulty))
      .set("all_item_score", py_float(r.all_item_score));
  return out.release();
}

// The response matrix arrives flat, so both dimensions are passed beside it. In a pool of five
// items a person takes three: right, right, wrong visits the third, fourth and fifth items and
// scores 2 + 0.5 = 2.5.
static PyObject* py_flexilevel_administer(const Args& a) {
  const ex::FlexilevelAdminResult r = unwrap(ex::flexilevel_administer(
      a.array("responses").slice<std::uint8_t>(), a.usize("n_persons"), a.usize("n_items")));
  Dict out;
  out.set("n_administered", py_uint(r.n_administered))
      .set("items", array_u64(r.items))
      .set("number_right", array_u32(r.number_right))
      .set("is_red", array_u8(r.is_red))
      .set("score", array_f64(r.score));
  return out.release();
}

// Here p replaces observed answers and must already be in difficulty order. Three items mean two
// answers per path, and the four patterns wrong-wrong, wrong-right, right-wrong and right-right
// score 0.5, 1, 1.5 and 2, so the half point keeps them distinct.
static PyObject* py_flexilevel_score_distribution(const Args& a) {
  const ex::FlexilevelDistribution r = unwrap(ex::flexilevel_score_distribution(a.array("p").slice<double>()));
  Dict out;
  out.set("scores", array_f64(r.scores))
      .set("probs", array_f64(r.probs))
      .set("mean", py_float(r.mean))
      .set("variance", py_float(r.variance));
  return out.release();
}

// Absence is encoded as -1, which is why the value goes out as a signed integer. Index 0 is a real
// stratum or item and stays 0, so callers must test for a negative number and not for a false
// value.
PyObject* optional_index(const std::optional<std::size_t>& v) {
  return v ? py_int(static_cast<std::int64_t>(*v)) : py_int(-1);
}

static PyObject* py_stradaptive_administer(const Args& a) {
  const auto& raw = a.array("stratum").slice<std::uint64_t>();
  // The strata are copied element by element because std::uint64_t and std::size_t can be
  // different types even at equal width, so a span of one cannot stand in for a span of the other.
  const std::vector<std::size_t> stratum(raw.begin(), raw.end());
  // The core takes min_items, chance, max_items, while the Python signature has chance first.
  // Reading by name keeps the two orders independent, but moving an argument here needs a check
  // against the core declaration.
  const ex::StradaptiveResult r = unwrap(ex::stradaptive_administer(
      stratum, a.array("difficulty").slice<double>(), a.array("responses").slice<std::uint8_t>(),
      a.usize("entry_stratum"), a.usize("min_items"), a.f64("chance"), a.usize("max_items")));
  Dict out;
  out.set("administered", array_u64(r.administered))
      .set("responses_taken", array_u8(r.responses_taken))
      .set("reason", py_str(r.reason))
      .set("ceiling", optional_index(r.ceiling))
      .set("basal", optional_index(r.basal))
      .set("hnc", optional_index(r.hnc))
      .set("next_item", optional_index(r.next_item))
      .set("scores", array_f64(r.scores))
      .set("consistency", py_float(r.consistency));
  return out.release();
}

// The names in the list are the keys the wrapper reads through `a`, so a renamed parameter has to
// change in both places. None has a default, so callers supply the stopping settings themselves.
OV_FUNCTION("_core", py_stradaptive_administer, py_stradaptive_administer,
            "Weiss (1973) stratified-adaptive (stradaptive) test administration for a\n"
            "pool grouped into difficulty strata: one stratum up after a right answer, one down after a wrong\n"
            "one, until a ceiling stratum (no better than chance over at least min_items items) is found,\n"
            "max_items is reached or the pool runs out. Reports the record, the ceiling, basal and highest\n"
            "non-chance strata, the next item, ten ability scores and a consistency index (Weiss, 1973).",
            {"stratum", u64_1d}, {"difficulty", f64_1d}, {"responses", u8_1d}, {"entry_stratum", usize},
            {"chance", f64}, {"min_items", usize}, {"max_items", usize});

OV_FUNCTION("_core", py_flexilevel_administer, py_flexilevel_administer,
            "Lord self-scoring flexilevel routing + scoring over a full 0/1 response\n"
            "matrix. Each person starts at the median item of the difficulty-ordered odd-length pool, moves\n"
            "to the easiest unused harder item after a right answer and to the hardest unused easier item\n"
            "after a wrong one, and takes (N+1)/2 items; the score is the number right plus one half when\n"
            "the last answer was wrong (Lord, 1970, 1971).",
            {"responses", u8_1d}, {"n_persons", usize}, {"n_items", usize});

OV_FUNCTION("_core", py_flexilevel_score_distribution, py_flexilevel_score_distribution,
            "Exact conditional flexilevel self-score distribution f(x | theta) by\n"
            "Lord's forward recursion. p[c] is the probability of a correct answer to the c-th\n"
            "difficulty-sorted item at the ability of interest; scores lie on the half-integer lattice\n"
            "1/2, 1, ..., n (Lord, 1971).",
            {"p", f64_1d});

// b_next is the one parameter with a default; its None arrives in the wrapper as a null pointer
// from opt_array.
OV_FUNCTION("_core", py_pyramidal_administer, py_pyramidal_administer,
            "Larkin & Weiss (1974) pyramidal adaptive test administration for a\n"
            "triangular item layout: stage s holds s items ordered from easiest to hardest; a right answer\n"
            "branches to the harder neighbour of the next stage and a wrong one to the easier neighbour.\n"
            "Reports the path and six scores: number correct, mean difficulty attempted, mean difficulty\n"
            "correct, final difficulty, the difficulty of the hypothetical next item and the all-item score\n"
            "(Larkin & Weiss, 1974).",
            {"b", f64_1d}, {"n_stages", usize}, {"u", u8_1d}, {"b_next", f64_1d.opt(), "None"});

OV_FUNCTION("_core", py_two_stage_route, py_two_stage_route,
            "Two-stage adaptive testing, routing step (Betz & Weiss, 1974, Equation 2\n"
            "for the routing-test ability). Returns (theta1, assigned): the routing-test ability estimate\n"
            "and the index of the measurement test whose mean difficulty lies closest to it (Betz & Weiss,\n"
            "1974).",
            {"x1", usize}, {"m1", usize}, {"a1", f64}, {"b1", f64}, {"b_meas", f64_1d}, {"c", f64});

OV_FUNCTION("_core", py_two_stage_score, py_two_stage_score,
            "Two-stage adaptive testing, full scoring (Betz & Weiss, 1974, Equations\n"
            "2-3). `administered` must equal the index that py_two_stage_route assigns for the same routing\n"
            "inputs (Betz & Weiss, 1973, 1974).",
            {"x1", usize}, {"m1", usize}, {"a1", f64}, {"b1", f64}, {"x2", usize}, {"m2", usize},
            {"administered", usize}, {"a_meas", f64_1d}, {"b_meas", f64_1d}, {"c", f64});

}  // namespace vozo_ortavel_core
