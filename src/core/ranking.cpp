// Paired-comparison worths, Thurstone scaling, consistency tests, spectral rankings, and the
// Glicko-2 and Stephenson rating engines.
#include <string>
#include <vector>

#include "core/schedule_args.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "ranking/consistency.hpp"
#include "ranking/glicko2.hpp"
#include "ranking/mm.hpp"
#include "ranking/spectral.hpp"
#include "ranking/stephenson.hpp"
#include "ranking/thurstone.hpp"
#include "rating/schedule.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace sc = ortavel_core::scaling;

namespace {

// Gives the win-matrix, ranking and top-1 estimators one result shape, so that Python code can
// swap one method for another without changing the keys it reads. Each of them returns a
// BradleyTerryResult, whether it iterates or not, so "iterations" is present for the one-pass
// methods too. A new key added here appears in all of those bindings at once, and their help texts
// list the keys by hand.
PyObject* worths_dict(const sc::BradleyTerryResult& r) {
  Dict out;
  out.set("params", array_f64(r.params)).set("weights", array_f64(r.weights)).set("iterations", py_uint(r.iterations));
  return out.release();
}

// Copies an unsigned 64-bit array into the std::size_t vector that the ranking and top-1
// estimators take. The element type read here has to agree with the u64_1d declared for the
// argument in the registrations below. Nothing is compared with n at this point: an object index
// or offset is passed on as it came, and an empty array gives an empty vector.
std::vector<std::size_t> indices(const Args& a, const char* name) {
  const auto v = a.array(name).slice<std::uint64_t>();
  return std::vector<std::size_t>(v.begin(), v.end());
}

}  // namespace

// The matrix travels as a flat array plus n, so the binding itself never knows whether the two
// agree; both go to the estimator, and a refusal comes back through unwrap before any dict is
// built.
static PyObject* bradley_terry_mm(const Args& a) {
  return worths_dict(unwrap(sc::bradley_terry_mm(a.array("wins").slice<double>(), a.usize("n"), a.f64("alpha"),
                                                 a.usize("max_iter"), a.f64("tol"))));
}

// Has its own dict because ties add a second kind of parameter: one alpha per object and a single
// alpha0 shared by all pairs. That is why worths_dict cannot serve here. wins and ties share the
// one n, so both describe the same objects in the same order.
static PyObject* bratt_mm(const Args& a) {
  const sc::BrattResult r =
      unwrap(sc::bratt_mm(a.array("wins").slice<double>(), a.array("ties").slice<double>(), a.usize("n"),
                          a.usize("ref_index"), a.f64("ref_value"), a.usize("max_iter"), a.f64("tol")));
  Dict out;
  out.set("alpha", array_f64(r.alpha))
      .set("alpha0", py_float(r.alpha0))
      .set("iterations", py_uint(r.iterations))
      .set("log_likelihood", py_float(r.log_likelihood));
  return out.release();
}

// choice is flat and row-major. With n = 3, entry 1*3 + 2 = 5 holds the share of the 1-2
// comparisons in which 2 was preferred, so the column, not the row, names the preferred object.
static PyObject* thurstone_case_v(const Args& a) {
  const sc::ThurstoneResult r = unwrap(sc::thurstone_case_v(a.array("choice").slice<double>(), a.usize("n")));
  Dict out;
  out.set("scale", array_f64(r.scale))
      .set("gof", py_float(r.gof))
      .set("model", array_f64(r.model))
      .set("residual", array_f64(r.residual));
  return out.release();
}

static PyObject* kendall_u(const Args& a) {
  const sc::KendallUResult r = unwrap(sc::kendall_u(a.array("mat").slice<double>(), a.usize("n"), a.boolean("correct")));
  Dict out;
  out.set("sigma", py_float(r.sigma))
      .set("u", py_float(r.u))
      .set("min_u", py_float(r.min_u))
      .set("chi2", py_float(r.chi2))
      .set("df", py_float(r.df))
      .set("p_value", py_float(r.p_value));
  return out.release();
}

// The exact flag tells the caller which route the p-value took, since the method changes with the
// number of objects: by the help text, n = 10 is still exact and n = 11 uses the chi-square.
static PyObject* circular_triads(const Args& a) {
  const sc::CircularTriadsResult r = unwrap(
      sc::circular_triads(a.array("mat").slice<double>(), a.usize("n"), a.str("alternative"), a.boolean("correct")));
  Dict out;
  out.set("t", py_float(r.t))
      .set("t_max", py_float(r.t_max))
      .set("t_exp", py_float(r.t_exp))
      .set("zeta", py_float(r.zeta))
      .set("chi2", py_float(r.chi2))
      .set("df", py_float(r.df))
      .set("p_value", py_float(r.p_value))
      .set("exact", py_bool(r.exact));
  return out.release();
}

// Takes neither max_iter nor tol, like the other one-pass methods lsr_pairwise, lsr_rankings and
// lsr_top1; alpha is the only setting.
static PyObject* rank_centrality(const Args& a) {
  return worths_dict(unwrap(sc::rank_centrality(a.array("wins").slice<double>(), a.usize("n"), a.f64("alpha"))));
}

static PyObject* lsr_pairwise(const Args& a) {
  return worths_dict(unwrap(sc::lsr_pairwise(a.array("wins").slice<double>(), a.usize("n"), a.f64("alpha"))));
}

// Same inputs as lsr_pairwise plus the two stopping controls, which is the pattern for each lsr
// and ilsr pair in this group.
static PyObject* ilsr_pairwise(const Args& a) {
  return worths_dict(unwrap(sc::ilsr_pairwise(a.array("wins").slice<double>(), a.usize("n"), a.f64("alpha"),
                                              a.usize("max_iter"), a.f64("tol"))));
}

// Rankings of different lengths are packed end to end, with starts marking the boundaries. For
// example, rankings {2, 0, 1, 1, 2} with starts {0, 3, 5} holds two rankings, 2 over 0 over 1 and
// then 1 over 2; starts has one entry more than there are rankings.
static PyObject* lsr_rankings(const Args& a) {
  const auto rankings = indices(a, "rankings");
  const auto starts = indices(a, "starts");
  return worths_dict(unwrap(sc::lsr_rankings(rankings, starts, a.usize("n"), a.f64("alpha"))));
}

static PyObject* ilsr_rankings(const Args& a) {
  const auto rankings = indices(a, "rankings");
  const auto starts = indices(a, "starts");
  return worths_dict(
      unwrap(sc::ilsr_rankings(rankings, starts, a.usize("n"), a.f64("alpha"), a.usize("max_iter"), a.f64("tol"))));
}

// Each choice has one winner and a slice of losers. With winners {2, 0}, losers {0, 1, 1} and
// starts {0, 2, 3}, object 2 was chosen over 0 and 1, then object 0 over 1. The winner is not
// repeated among its losers.
static PyObject* lsr_top1(const Args& a) {
  const auto winners = indices(a, "winners");
  const auto losers = indices(a, "losers");
  const auto starts = indices(a, "starts");
  return worths_dict(unwrap(sc::lsr_top1(winners, losers, starts, a.usize("n"), a.f64("alpha"))));
}

static PyObject* ilsr_top1(const Args& a) {
  const auto winners = indices(a, "winners");
  const auto losers = indices(a, "losers");
  const auto starts = indices(a, "starts");
  return worths_dict(unwrap(
      sc::ilsr_top1(winners, losers, starts, a.usize("n"), a.f64("alpha"), a.usize("max_iter"), a.f64("tol"))));
}

static PyObject* glicko2_rating(const Args& a) {
  // The number of players is taken from the length of init_rating, not from a separate argument,
  // so the schedule is read against that count. The schedule columns are left to take_schedule,
  // which receives the whole argument set. The result is held in a named local because the engine
  // gets only s.view, and its owner has to last until the call returns.
  const sc::OwnedSchedule s = take_schedule(a, "glicko2_rating", a.array("init_rating").size(), true);
  const sc::Glicko2Result r =
      unwrap(sc::glicko2_rating(s.view, a.array("init_rating").slice<double>(), a.array("init_dev").slice<double>(),
                                a.array("init_vol").slice<double>(), a.f64("tau"), a.f64("rdmax")));
  Dict out;
  out.set("ratings", array_f64(r.ratings))
      .set("deviations", array_f64(r.deviations))
      .set("volatilities", array_f64(r.volatilities))
      .set("games", array_u64(r.games))
      .set("wins", array_u64(r.wins))
      .set("draws", array_u64(r.draws))
      .set("losses", array_u64(r.losses))
      .set("lag", array_u64(r.lag));
  return out.release();
}

// Differs from glicko2_rating in its starting state: it takes earlier game counts and lags as
// well, and no volatility. The returned games and lag arrays have the same unsigned type as
// init_games and init_lag.
static PyObject* stephenson_rating(const Args& a) {
  const sc::OwnedSchedule s = take_schedule(a, "stephenson_rating", a.array("init_rating").size(), true);
  // Filled by position with five values of the same type, so swapping two of them, or reordering
  // the fields of StephensonParams, would still compile and quietly change the ratings.
  const sc::StephensonParams p{a.f64("cval"), a.f64("hval"), a.f64("bval"), a.f64("lambda_"), a.f64("rdmax")};
  const sc::StephensonResult r = unwrap(sc::stephenson_rating(
      s.view, a.array("init_rating").slice<double>(), a.array("init_dev").slice<double>(),
      a.array("init_games").slice<std::uint64_t>(), a.array("init_lag").slice<std::uint64_t>(), p));
  Dict out;
  out.set("ratings", array_f64(r.ratings))
      .set("deviations", array_f64(r.deviations))
      .set("games", array_u64(r.games))
      .set("wins", array_u64(r.wins))
      .set("draws", array_u64(r.draws))
      .set("losses", array_u64(r.losses))
      .set("lag", array_u64(r.lag));
  return out.release();
}

// In these registrations the quoted argument names are the keys the bindings look up through Args,
// so a rename has to be made in both places. An entry without a third element has no default and
// must be supplied.
OV_FUNCTION("_core", thurstone_case_v, thurstone_case_v,
            "Thurstone Case V scale values from paired-comparison proportions (choice[i*n + j]: share of the\n"
            "i-j comparisons in which j was preferred). Returns 'scale', 'gof', 'model' and 'residual'.",
            {"choice", f64_1d}, {"n", usize});

// As params are log-worths, only their differences matter for the odds: two objects whose params
// differ by 0.693 (ln 2) are expected to win against each other 2 to 1.
OV_FUNCTION("_core", bradley_terry_mm, bradley_terry_mm,
            "Bradley-Terry log-worths from a row-major n x n win-count matrix by minorization-maximization\n"
            "(Hunter, 2004), with additive regularization alpha. Returns 'params', 'weights', 'iterations'.",
            {"wins", f64_1d}, {"n", usize}, {"alpha", f64, "0.0"}, {"max_iter", usize, "10000"},
            {"tol", f64, "1e-8"});

OV_FUNCTION("_core", lsr_pairwise, lsr_pairwise,
            "Luce spectral ranking of a row-major n x n win-count matrix (reference implementation: choix\n"
            "0.4.1). Returns 'params', 'weights', 'iterations'.",
            {"wins", f64_1d}, {"n", usize}, {"alpha", f64, "0.0"});

OV_FUNCTION("_core", ilsr_pairwise, ilsr_pairwise,
            "Iterative Luce spectral ranking of a win-count matrix: Bradley-Terry maximum likelihood\n"
            "(reference implementation: choix 0.4.1). Returns 'params', 'weights', 'iterations'.",
            {"wins", f64_1d}, {"n", usize}, {"alpha", f64, "0.0"}, {"max_iter", usize, "100"},
            {"tol", f64, "1e-8"});

OV_FUNCTION("_core", rank_centrality, rank_centrality,
            "Rank Centrality of a win-count matrix: stationary distribution of the win-ratio chain\n"
            "(reference implementation: choix 0.4.1). Returns 'params', 'weights', 'iterations'.",
            {"wins", f64_1d}, {"n", usize}, {"alpha", f64, "0.0"});

OV_FUNCTION("_core", lsr_rankings, lsr_rankings,
            "Luce spectral ranking of rankings given best first in offset layout (reference implementation:\n"
            "choix 0.4.1). Returns 'params', 'weights', 'iterations'.",
            {"rankings", u64_1d}, {"starts", u64_1d}, {"n", usize}, {"alpha", f64, "0.0"});

OV_FUNCTION("_core", ilsr_rankings, ilsr_rankings,
            "Iterative Luce spectral ranking of rankings: Plackett-Luce maximum likelihood (reference\n"
            "implementation: choix 0.4.1). Returns 'params', 'weights', 'iterations'.",
            {"rankings", u64_1d}, {"starts", u64_1d}, {"n", usize}, {"alpha", f64, "0.0"},
            {"max_iter", usize, "100"}, {"tol", f64, "1e-8"});

OV_FUNCTION("_core", lsr_top1, lsr_top1,
            "Luce spectral ranking of top-1 choices: winners[o] chosen over losers[starts[o]:starts[o+1]]\n"
            "(reference implementation: choix 0.4.1). Returns 'params', 'weights', 'iterations'.",
            {"winners", u64_1d}, {"losers", u64_1d}, {"starts", u64_1d}, {"n", usize}, {"alpha", f64, "0.0"});

OV_FUNCTION("_core", ilsr_top1, ilsr_top1,
            "Iterative Luce spectral ranking of top-1 choices: Luce choice maximum likelihood (reference\n"
            "implementation: choix 0.4.1). Returns 'params', 'weights', 'iterations'.",
            {"winners", u64_1d}, {"losers", u64_1d}, {"starts", u64_1d}, {"n", usize}, {"alpha", f64, "0.0"},
            {"max_iter", usize, "100"}, {"tol", f64, "1e-8"});

// A default is written as Python source text, which is why the string default carries its own
// escaped quotes while True and the numbers do not.
OV_FUNCTION("_core", circular_triads, circular_triads,
            "Circular triads of one complete 0/1 tournament with the coefficient of consistency and a test\n"
            "against random choice (exact up to 10 objects, chi-square above).",
            {"mat", f64_1d}, {"n", usize}, {"alternative", str, "\"two.sided\""}, {"correct", boolean, "True"});

OV_FUNCTION("_core", kendall_u, kendall_u,
            "Kendall's coefficient of agreement u among judges from a matrix of preference counts, with its\n"
            "chi-square test.",
            {"mat", f64_1d}, {"n", usize}, {"correct", boolean, "True"});

OV_FUNCTION("_core", glicko2_rating, glicko2_rating,
            "Glicko-2 ratings, deviations and volatilities from a schedule of two-player games rated period\n"
            "by period.",
            {"periods", u64_1d}, {"white", u64_1d}, {"black", u64_1d}, {"score", f64_1d}, {"gamma", f64_1d},
            {"init_rating", f64_1d}, {"init_dev", f64_1d}, {"init_vol", f64_1d}, {"tau", f64}, {"rdmax", f64});

// The trailing underscore in lambda_ is needed because lambda is a reserved word in Python and
// could not be used as a keyword argument. No argument has a default, so the caller chooses every
// constant.
OV_FUNCTION("_core", stephenson_rating, stephenson_rating,
            "Stephenson ratings and deviations from a schedule of two-player games rated period by period.",
            {"periods", u64_1d}, {"white", u64_1d}, {"black", u64_1d}, {"score", f64_1d}, {"gamma", f64_1d},
            {"init_rating", f64_1d}, {"init_dev", f64_1d}, {"init_games", u64_1d}, {"init_lag", u64_1d},
            {"cval", f64}, {"hval", f64}, {"bval", f64}, {"lambda_", f64}, {"rdmax", f64});

// Worths with a tie parameter are fixed only up to a common factor, hence the reference. With
// ref_index 0 and ref_value 1, worths 2 and 4 with alpha0 = 1 are reported as 1 and 2 with alpha0
// = 0.5, and every win and tie probability stays the same.
OV_FUNCTION("_core", bratt_mm, bratt_mm,
            "Bradley-Terry worths with ties (common tie parameter alpha0) by minorization-maximization,\n"
            "pinned by alpha[ref_index] == ref_value. Returns 'alpha', 'alpha0', 'iterations', 'log_likelihood'.",
            {"wins", f64_1d}, {"ties", f64_1d}, {"n", usize}, {"ref_index", usize, "0"}, {"ref_value", f64, "1.0"},
            {"max_iter", usize, "10000"}, {"tol", f64, "1e-10"});

}  // namespace vozo_ortavel_core
