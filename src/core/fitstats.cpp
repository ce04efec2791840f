// Model-fit statistics of the M2 family (latent-space, structured, conditional Rasch), the moment
// machinery behind them, Vuong's test and the chi-square tail and FDR helpers.
#include <cmath>
#include <memory>
#include <vector>

#include "core/bank_args.hpp"
#include "distributions.hpp"
#include "fitstats/cmle_rasch.hpp"
#include "fitstats/factorized.hpp"
#include "fitstats/m2.hpp"
#include "fitstats/pair_item_fit.hpp"
#include "fitstats/personfit_np.hpp"
#include "fitstats/poly_person.hpp"
#include "fitstats/poly_sx2.hpp"
#include "fitstats/person_scores.hpp"
#include "fitstats/residual_screens.hpp"
#include "fitstats/subscores_map.hpp"
#include "fitstats/poly_m2.hpp"
#include "fitstats/vuong.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "format.hpp"
#include "frame/convert.hpp"
#include "lib/interrupt.hpp"
#include "quadrature.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace fs = ortavel_core::fitstats;
namespace sc = ortavel_core::scoring;
using ortavel_core::check_interrupt_every;

namespace {

// All four settings are read whichever rule is named, and parse_xi_rule receives them together.
// With the defaults of OV_FIT_BANK_PARAMS that means "gh" with q_xi 11, xi_points 256 and xi_seed
// 0.
XiRule xi_rule_from_args(const Args& a) {
  return unwrap(parse_xi_rule(a.str("xi_rule"), a.usize("q_xi"), a.usize("xi_points"), a.u64("xi_seed")));
}

// One layout serves poly_m2, m2_stat, m2_structured_stat and m2_cmle_rasch_stat, so callers can
// treat the four results alike. The degrees of freedom are passed as floats, while the three
// counts at the end are integers.
PyObject* m2_dict(const fs::M2Result& r) {
  Dict out;
  out.set("m2", py_float(r.m2))
      .set("df", py_float(r.df))
      .set("p_value", py_float(r.p_value))
      .set("rmsea2", py_float(r.rmsea2))
      .set("rmsea2_ci_lower", py_float(r.rmsea2_ci_lower))
      .set("rmsea2_ci_upper", py_float(r.rmsea2_ci_upper))
      .set("srmsr", py_float(r.srmsr))
      .set("null_m2", py_float(r.null_m2))
      .set("null_df", py_float(r.null_df))
      .set("cfi", py_float(r.cfi))
      .set("tli", py_float(r.tli))
      .set("n_moments", py_uint(r.n_moments))
      .set("n_parameters", py_uint(r.n_parameters))
      .set("n_complete", py_uint(r.n_complete));
  return out.release();
}

// Item sets in compressed sparse-row form.
fs::ItemSets decode_m2_item_sets(std::span<const std::int64_t> values, std::span<const std::int64_t> offsets) {
  // Set k covers values from offsets[k] up to but not including offsets[k + 1], so n sets need n +
  // 1 offsets. With five values and offsets 0, 2, 5 the first set takes entries 0 and 1 and the
  // second takes 2, 3 and 4. A lone offset 0 with no values gives no sets. Refusing empty input
  // here is also what makes back() and size() - 1 below valid.
  if (offsets.empty() || offsets[0] != 0) throw_value_error("item-set offsets must start at zero");
  const std::int64_t last = offsets.back();
  // The sign has to be tested before the cast below: -1 would turn into 2^64 - 1 and be reported
  // as a wrong length instead of a negative offset.
  if (last < 0) throw_value_error("item-set offsets must be non-negative");
  if (static_cast<std::uint64_t>(last) != values.size())
    throw_value_error("item-set offsets must end at the item-value length");
  fs::ItemSets sets;
  sets.reserve(offsets.size() - 1);
  std::int64_t prev = 0;
  unsigned tick = 0;
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    check_interrupt_every(tick, 1u << 12);  // a set costs an allocation and its indices
    const std::int64_t off = offsets[k];
    if (off < 0) throw_value_error("item-set offsets must be non-negative");
    // The upper bound is tested for each offset even though the last one is known to fit. With
    // offsets 0, 9, 5 and five values, the 9 has to be refused at k = 1, since the drop to 5 would
    // be noticed only at k = 2, after the loop below had read past the end of values.
    if (off < prev || static_cast<std::uint64_t>(off) > values.size())
      throw_value_error("item-set offsets must be monotone");
    // The first offset just sets the start, so no set is made for k = 0. Two equal neighbouring
    // offsets produce an empty set, which is kept so that the position of each later set still
    // matches its offset.
    if (k > 0) {
      std::vector<std::size_t> set;
      for (std::int64_t j = prev; j < off; ++j) {
        const std::int64_t v = values[static_cast<std::size_t>(j)];
        // The sign is tested here, but not the upper limit, because this function does not receive
        // the item count. Order and repeated indices within a set are kept as given.
        if (v < 0) throw_value_error("item-set indices must be non-negative");
        set.push_back(static_cast<std::size_t>(v));
      }
      sets.push_back(std::move(set));
    }
    prev = off;
  }
  return sets;
}

// Converts the ids and derives the number of dimensions from them, which the two factorized moment
// entries pass on instead of asking the caller. n_dims is overwritten, whatever it held before.
std::vector<std::size_t> moment_factor_ids(const Args& a, std::size_t& n_dims) {
  const auto raw = a.array("factor_id").slice<std::int64_t>();
  std::vector<std::size_t> out(raw.size());
  n_dims = 0;
  unsigned tick = 0;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    if (raw[k] < 0) throw_value_error("factor_id values must be non-negative");
    out[k] = static_cast<std::size_t>(raw[k]);
    // Ids count from zero, so the count is the largest id plus one: ids 0, 2, 1 give 3. A gap
    // counts as a dimension too, as ids 0 and 2 alone also give 3, and an empty array leaves
    // n_dims at 0.
    if (out[k] + 1 > n_dims) n_dims = out[k] + 1;
  }
  return out;
}

// The polytomous responses, their optional mask and the model, converted in the entries' order.
struct PolyArgs {
  PolyModel model;
  std::optional<std::span<const bool>> observed;
  // The responses are converted and so owned by this struct. The mask and the two parameter arrays
  // are spans, which own nothing, so a PolyArgs must not outlive the arrays behind them.
  std::vector<std::size_t> y;
  std::span<const double> slope, cat_params;
};

// `q_context` names the quadrature size in its message: the size cap is checked before the
// responses are converted.
PolyArgs take_poly(const Args& a, std::string_view q_context) {
  unwrap(ortavel_core::quadrature::require_gh_rule_unidim(a.usize("q_theta"), q_context));
  // The conversions that follow are separate statements, which fixes their order: model, mask,
  // responses, then the parameter arrays. Folded into the arguments of a single call they could be
  // evaluated in any order, and the first complaint about bad input could change.
  PolyArgs p;
  p.model = unwrap(parse_poly_model(a.str("model")));
  // Without a mask the optional stays empty, and it is passed on in that state; no all-true mask
  // is built in its place.
  if (const ArrayArg* mask = a.opt_array("observed")) p.observed = mask->slice<bool>();
  const auto raw = a.array("y").slice<std::int64_t>();
  std::optional<std::span<const std::uint8_t>> bytes;
  // poly_responses is given the mask as bytes, while the fit functions get it as bool. The same
  // memory is viewed again without a copy, which aliasing rules allow for unsigned char, and the
  // element count carries over because a bool takes one byte here. The mask must be read before
  // the responses for this to work.
  if (p.observed)
    bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p.observed->data()),
                                          p.observed->size());
  p.y = unwrap(poly_responses(raw, bytes, a.usize("n_cat")));
  p.slope = a.array("slope").slice<double>();
  p.cat_params = a.array("cat_params").slice<double>();
  return p;
}

}  // namespace

static PyObject* poly_m2(const Args& a) {
  // The size check comes before take_poly, so an unsuitable item or category count is refused
  // before the responses are converted.
  unwrap(fs::check_poly_m2_sizes(a.usize("n_items"), a.usize("n_cat")));
  const PolyArgs p = take_poly(a, "quadrature size");
  return m2_dict(unwrap(fs::poly_m2(p.y, p.observed, a.usize("n_persons"), a.usize("n_items"), a.usize("n_cat"),
                                    p.slope, p.cat_params, p.model, a.usize("q_theta"))));
}

static PyObject* poly_local_dependence(const Args& a) {
  // take_poly makes this same check again, but it is needed earlier here because q_theta is also
  // an input of the size check on the next line. Both calls use the same context words, so the
  // message does not depend on which one fires.
  unwrap(ortavel_core::quadrature::require_gh_rule_unidim(a.usize("q_theta"), "quadrature size"));
  unwrap(fs::check_local_dependence_sizes(a.usize("n_items"), a.usize("n_cat"), a.usize("q_theta")));
  const PolyArgs p = take_poly(a, "quadrature size");
  const fs::PolyLdResult r =
      unwrap(fs::poly_local_dependence(p.y, p.observed, a.usize("n_persons"), a.usize("n_items"), a.usize("n_cat"),
                                       p.slope, p.cat_params, p.model, a.usize("q_theta")));
  std::vector<std::size_t> ii, jj;
  // The pairs are split into two lists that stay in step with x2, g2, p_value and the other
  // per-pair results: entry k of item_i and item_j names the pair behind entry k of each. df
  // stands apart as a single number shared by all pairs.
  for (const auto& [i, j] : r.pairs) {
    ii.push_back(i);
    jj.push_back(j);
  }
  Dict out;
  out.set("item_i", list_usize(ii))
      .set("item_j", list_usize(jj))
      .set("x2", list_f64(r.x2))
      .set("g2", list_f64(r.g2))
      .set("df", py_float(r.df))
      .set("p_value", list_f64(r.p_value))
      .set("cramers_v", list_f64(r.cramers_v))
      .set("max_abs_std_resid", list_f64(r.max_abs_std_resid))
      .set("n_pair", list_usize(r.n_pair));
  return out.release();
}

static PyObject* adjusted_chi2_pairs(const Args& a) {
  // The bank is held in a named local because the call below works through bank.view; it has to
  // stay in scope until that call returns. The other entries that use take_bank follow the same
  // pattern.
  const BankArgs bank = take_bank(a);
  const sc::PriorSpec prior = take_prior(a);
  const XiRule rule = xi_rule_from_args(a);
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();
  const fs::AdjustedPairsResult r = unwrap(
      fs::adjusted_chi2_pairs(bank.view, y, observed, a.usize("n_persons"), prior, a.usize("q_theta"), rule));
  Dict out;
  // ratio holds the individual values, while mean_ratio and max_ratio are taken from the result as
  // computed by the library, not recalculated from the list here.
  out.set("ratio", list_f64(r.ratio)).set("mean_ratio", py_float(r.mean_ratio)).set("max_ratio", py_float(r.max_ratio));
  return out.release();
}

// std::vector<bool> packs its elements into bits and has no bool array to point a span at, so the
// flags are first copied into a real one. All the per-item and per-person flag lists of this part
// go through here.
static PyObject* list_flags(const std::vector<bool>& mask) {
  // The extra element keeps the allocation non-empty for an empty mask. It is never read, since
  // the span on the last line covers mask.size() elements.
  const std::unique_ptr<bool[]> flags(new bool[mask.size() + 1]);
  for (std::size_t k = 0; k < mask.size(); ++k) flags[k] = mask[k];
  return list_bool(std::span<const bool>(flags.get(), mask.size()));
}

static PyObject* s_x2_stat(const Args& a) {
  const BankArgs bank = take_bank(a);
  const sc::PriorSpec prior = take_prior(a);
  // The settings are gathered in one struct instead of being passed singly, so a new option needs
  // a field there, a line here and an entry in the registration.
  fs::SX2Settings st;
  st.rule = xi_rule_from_args(a);
  st.q_theta = a.usize("q_theta");
  st.min_expected = a.f64("min_expected");
  st.fdr_q = a.f64("fdr_q");
  st.min_effect = a.f64("min_effect");
  // None leaves the optional empty, which s_x2 can tell apart from a weight array of length zero.
  // person_fit_stat handles its optional prior_mean differently, with a plain vector.
  std::optional<std::vector<double>> weight;
  if (const ArrayArg* w = a.opt_array("person_weight")) weight = w->to_vector<double>();
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();
  const fs::SX2Result r = unwrap(fs::s_x2(bank.view, y, observed, a.usize("n_persons"), prior, st, weight));
  Dict out;
  out.set("statistic", list_f64(r.statistic))
      .set("g2_statistic", list_f64(r.g2_statistic))
      .set("df", list_f64(r.df))
      .set("p_value", list_f64(r.p_value))
      .set("g2_p_value", list_f64(r.g2_p_value))
      .set("rms_residual", list_f64(r.rms_residual))
      .set("flagged_bh", list_flags(r.flagged_bh))
      .set("n_score_groups", list_usize(r.n_score_groups));
  return out.release();
}

// The person scores theta and xi are given by the caller, so no prior and no quadrature settings
// are read. That is the difference between the entries built on OV_SCORE_BANK_PARAMS and those
// built on OV_FIT_BANK_PARAMS.
static PyObject* residual_item_fit(const Args& a) {
  const BankArgs bank = take_bank(a);
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();
  const auto theta = a.array("theta").slice<double>();
  const auto xi = a.array("xi").slice<double>();
  const fs::ResidualItemFitResult r =
      unwrap(fs::residual_item_fit(bank.view, y, observed, a.usize("n_persons"), theta, xi, a.usize("n_bins")));
  Dict out;
  // The n_bins reported is the one in the result, not an echo of the argument, so callers should
  // read it from the dict.
  out.set("max_abs_z", list_f64(r.max_abs_z)).set("p_value", list_f64(r.p_value)).set("n_bins", py_uint(r.n_bins));
  return out.release();
}

static PyObject* infit_outfit_stat(const Args& a) {
  const BankArgs bank = take_bank(a);
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();
  const auto theta = a.array("theta").slice<double>();
  const auto xi = a.array("xi").slice<double>();
  // Takes the same bank, responses and scores as residual_item_fit but needs no bin count, as
  // nothing is grouped.
  const fs::InfitOutfitResult r = unwrap(fs::infit_outfit(bank.view, y, observed, a.usize("n_persons"), theta, xi));
  Dict out;
  out.set("infit", list_f64(r.infit)).set("outfit", list_f64(r.outfit));
  return out.release();
}

static PyObject* person_fit_stat(const Args& a) {
  const BankArgs bank = take_bank(a);
  std::vector<double> prior_mean;
  // None leaves the vector empty, and an empty array from the caller looks exactly the same from
  // here on. The library function is handed the vector in either case.
  if (const ArrayArg* pm = a.opt_array("prior_mean")) prior_mean = pm->to_vector<double>();
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();
  const auto theta = a.array("theta").slice<double>();
  const auto xi = a.array("xi").slice<double>();
  const fs::PersonFitResult r = unwrap(fs::person_fit(bank.view, y, observed, a.usize("n_persons"), theta, xi,
                                                      a.f64("flag_threshold"), prior_mean));
  Dict out;
  out.set("lz", list_f64(r.lz)).set("lz_star", list_f64(r.lz_star)).set("flagged", list_flags(r.flagged));
  return out.release();
}

// Reads the same inputs as person_fit_stat, but takes a replicate count and a seed in place of a
// flag threshold and returns a bare list of p-values instead of a dict. Turning those into flags
// is left to the caller.
static PyObject* person_fit_resampling(const Args& a) {
  const BankArgs bank = take_bank(a);
  std::vector<double> prior_mean;
  if (const ArrayArg* pm = a.opt_array("prior_mean")) prior_mean = pm->to_vector<double>();
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();
  const auto theta = a.array("theta").slice<double>();
  const auto xi = a.array("xi").slice<double>();
  return list_f64(unwrap(fs::person_fit_resampling(bank.view, y, observed, a.usize("n_persons"), theta, xi,
                                                   prior_mean, a.usize("n_replicates"), a.u64("seed"))));
}

// Works from ready-made probabilities, one per cell, so it needs no bank and can be used with any
// model that supplies them. residual, observed_mean, expected_mean and n_observed are lists; mean,
// sd and abs_p95 summarise them in single numbers.
static PyObject* leniency_residuals_stat(const Args& a) {
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();
  const auto prob = a.array("prob").slice<double>();
  const fs::LeniencyResult r = unwrap(fs::leniency_residuals(y, observed, prob, a.usize("n_persons")));
  Dict out;
  out.set("residual", list_f64(r.residual))
      .set("observed_mean", list_f64(r.observed_mean))
      .set("expected_mean", list_f64(r.expected_mean))
      .set("n_observed", list_usize(r.n_observed))
      .set("mean", py_float(r.mean))
      .set("sd", py_float(r.sd))
      .set("abs_p95", py_float(r.abs_p95));
  return out.release();
}

static PyObject* dimensionality_residuals(const Args& a) {
  const fs::DimensionalityResult r = unwrap(
      fs::dimensionality_residuals(a.array("resid").slice<double>(), a.usize("n_persons"), a.usize("n_items")));
  Dict out;
  // mean_abs_residual_cross_product and gddm are filled from the same field and so always agree.
  // Callers may depend on either name, so a change to one has to be made to the other.
  out.set("q3", list_f64(r.q3))
      .set("q3_max_abs", py_float(r.q3_max_abs))
      .set("q3_mean_abs", py_float(r.q3_mean_abs))
      .set("mean_abs_residual_cross_product", py_float(r.mean_abs_residual_cross_product))
      .set("gddm", py_float(r.mean_abs_residual_cross_product));
  return out.release();
}

// One calibration of the drift screen: the arrays with the given suffix and the shared settings.
static sc::BankView drift_bank(const Args& a, const char* alpha, const char* b, const char* zeta, const char* tau,
                               std::vector<std::size_t>& factor_id) {
  const std::size_t n_dims = a.usize("n_dims");
  // The converted ids go into a vector owned by the caller, not into a local that would vanish on
  // return. tcc_drift therefore keeps one vector per bank alive until the comparison is done.
  factor_id = unwrap(convert_factor_id(a.array("factor_id").slice<std::int64_t>(), n_dims));
  sc::BankView v;
  // The argument names for alpha, b, zeta and tau come in as parameters and are the only things
  // that differ between the two banks. Model, factor ids, dimensions and eps_distance are read
  // under fixed names, so the old and new calibration always share them.
  v.alpha = a.array(alpha).slice<double>();
  v.b = a.array(b).slice<double>();
  v.zeta = a.array(zeta).slice<double>();
  v.model = unwrap(parse_model_type(a.str("model")));
  v.factor_id = factor_id;
  v.tau = a.f64(tau);
  v.n_dims = n_dims;
  v.latent_dim = a.usize("latent_dim");
  v.eps_distance = a.f64("eps_distance");
  return v;
}

static PyObject* tcc_drift(const Args& a) {
  // These vectors are declared before the banks that refer to them and stay untouched afterwards.
  // Each bank gets its own, although both are filled from the same factor_id argument.
  std::vector<std::size_t> fid_old, fid_new;
  const sc::BankView old_bank = drift_bank(a, "alpha_old", "b_old", "zeta_old", "tau_old", fid_old);
  const sc::BankView new_bank = drift_bank(a, "alpha_new", "b_new", "zeta_new", "tau_new", fid_new);
  const sc::PriorSpec prior = take_prior(a);
  const XiRule rule = xi_rule_from_args(a);
  // Prior, q_theta and xi rule are passed once for both banks, so the two calibrations are
  // compared under the same population and the same integration points.
  const fs::TccDriftResult r =
      unwrap(fs::tcc_drift(old_bank, new_bank, prior, a.usize("q_theta"), rule, a.f64("threshold")));
  Dict out;
  // The Python key is drifted while the field is called removed: the items that the elimination
  // took out are the ones reported as drifting.
  out.set("drifted", list_usize(r.removed))
      .set("area_trace", list_f64(r.area_trace))
      .set("iterations", py_uint(r.iterations))
      .set("max_iterations", py_uint(r.max_iterations))
      .set("termination_reason", py_str(r.termination_reason));
  return out.release();
}

static PyObject* poly_person_fit(const Args& a) {
  // The context string "q_theta" makes a bad quadrature size be reported under the argument's own
  // name; poly_m2 and poly_local_dependence say "quadrature size" instead.
  const PolyArgs p = take_poly(a, "q_theta");
  // Here prior_mean and prior_sd are single numbers, since the model has one trait, while the bank
  // entries take them as arrays.
  const auto r = unwrap(ortavel_core::poly::poly_person_fit(
      p.y, p.observed, a.usize("n_persons"), a.usize("n_items"), a.usize("n_cat"), p.slope, a.f64("prior_mean"),
      a.f64("prior_sd"), a.f64("flag_threshold"), p.cat_params, p.model, a.usize("q_theta")));
  Dict out;
  out.set("lz", list_f64(r.lz))
      .set("lz_star", list_f64(r.lz_star))
      .set("theta_eap", list_f64(r.theta_eap))
      .set("flagged", list_flags(r.flagged));
  return out.release();
}

static PyObject* u3_person_fit(const Args& a) {
  // n_cat is checked before the responses are converted, because the conversion further down uses
  // it too.
  unwrap(ortavel_core::poly::check_u3_categories(a.usize("n_cat")));
  std::optional<std::span<const bool>> observed;
  if (const ArrayArg* mask = a.opt_array("observed")) observed = mask->slice<bool>();
  const auto raw = a.array("y").slice<std::int64_t>();
  std::optional<std::span<const std::uint8_t>> bytes;
  // This repeats the mask and response steps of take_poly instead of calling it, since U3 needs no
  // fitted model and the entry has no slope, cat_params, model or q_theta to read.
  if (observed)
    bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(observed->data()), observed->size());
  const std::vector<std::size_t> y = unwrap(poly_responses(raw, bytes, a.usize("n_cat")));
  const std::optional<double> cutoff = a.opt_f64("cutoff");
  // The cutoff is split into a flag and a number. Without a cutoff the 0.0 is only a filler and
  // the false flag says so; an explicit cutoff of 0.0 arrives with a true flag and is therefore a
  // different request.
  const auto r = unwrap(ortavel_core::poly::u3_poly_person_fit(y, observed, a.usize("n_persons"), a.usize("n_items"),
                                                              a.usize("n_cat"), cutoff.has_value(), cutoff.value_or(0.0)));
  Dict out;
  out.set("u3poly", list_f64(r.u3poly)).set("total_score", list_usize(r.total_score)).set("flagged", list_flags(r.flagged));
  return out.release();
}

// Takes no responses, as the data are simulated from the given item parameters. The number
// returned is meant to be passed as cutoff to u3_person_fit, so n_persons, n_items and n_cat
// should describe the same design.
static PyObject* u3_bootstrap_cutoff(const Args& a) {
  const PolyModel model = unwrap(parse_poly_model(a.str("model")));
  const auto slope = a.array("slope").slice<double>();
  const auto cat_params = a.array("cat_params").slice<double>();
  return py_float(unwrap(ortavel_core::poly::u3_poly_bootstrap_cutoff(
      a.usize("n_persons"), a.usize("n_items"), a.usize("n_cat"), slope, cat_params, model, a.f64("alpha"),
      a.usize("n_rep"), a.u64("seed"))));
}

static PyObject* py_person_fit_np(const Args& a) {
  const auto x = a.array("x").slice<double>();
  const std::size_t np = a.usize("n_persons"), ni = a.usize("n_items");
  std::size_t cells = 0;
  // The built-in returns true when the product does not fit in size_t, and stores it in cells
  // otherwise. Without this test a wrapped product could equal x.size(), and the row spans below
  // would then reach outside x.
  if (__builtin_mul_overflow(np, ni, &cells))
    throw_value_error(ortavel_core::format("x has {} entries, expected n_persons * n_items = {}", x.size(),
                                           "more than 18446744073709551615"));
  if (x.size() != cells)
    throw_value_error(ortavel_core::format("x has {} entries, expected n_persons * n_items = {}", x.size(), cells));
  std::vector<std::span<const double>> rows;
  rows.reserve(np);
  // Each row is a view into x, not a copy, so x has to stay valid while rows is in use. With four
  // items, person 2 gets subspan(8, 4), which is entries 8 to 11.
  for (std::size_t p = 0; p < np; ++p) rows.push_back(x.subspan(p * ni, ni));
  const auto r = unwrap(ortavel_core::personfit_np::person_fit_np(rows));
  Dict out;
  out.set("g", array_f64(r.g))
      .set("gnormed", array_f64(r.gnormed))
      .set("nci", array_f64(r.nci))
      .set("u3", array_f64(r.u3))
      .set("zu3", array_f64(r.zu3))
      .set("c_sato", array_f64(r.c_sato))
      .set("cstar", array_f64(r.cstar));
  return out.release();
}

static PyObject* subscore_analysis(const Args& a) {
  const auto x = a.array("x").slice<double>();
  const std::size_t np = a.usize("n_persons"), ni = a.usize("n_items");
  const auto& groups_raw = a.seq_usize("groups");
  // The minimum sizes and the group count are tested before any product is formed. The values in
  // groups are not inspected here; only their number has to match the items.
  if (np < 3 || ni < 4 || groups_raw.size() != ni)
    throw_value_error("need n_persons >= 3, n_items >= 4, and one group index per item");
  std::size_t cells = 0;
  // As in py_person_fit_np, the product must be known to fit before it is compared with x.size(),
  // because the row spans depend on it. The smallest design let through, 3 persons by 4 items,
  // needs 12 entries.
  if (__builtin_mul_overflow(np, ni, &cells)) throw_value_error("n_persons * n_items overflows");
  if (x.size() != cells)
    throw_value_error(ortavel_core::format("x has {} entries, expected n_persons * n_items = {}", x.size(), cells));
  std::vector<std::span<const double>> rows;
  for (std::size_t p = 0; p < np; ++p) rows.push_back(x.subspan(p * ni, ni));
  const std::vector<std::size_t> groups(groups_raw.begin(), groups_raw.end());
  // The library takes one span per person and one group index per item, so groups[j] applies to
  // column j of every row.
  const auto r = unwrap(ortavel_core::subscores::subscores(rows, groups));
  Dict out;
  // Some lists here run over subscales and others hold a flattened table, and the dict carries no
  // shapes. The caller has to reshape them from the known numbers of persons and groups.
  out.set("alpha", list_f64(r.alpha))
      .set("alpha_total", py_float(r.alpha_total))
      .set("prmse_s", list_f64(r.prmse_s))
      .set("prmse_x", list_f64(r.prmse_x))
      .set("prmse_sx", list_f64(r.prmse_sx))
      .set("tau", list_f64(r.tau))
      .set("beta", list_f64(r.beta))
      .set("gamma", list_f64(r.gamma))
      .set("added_value_s", list_flags(r.added_value_s))
      .set("added_value_sx", list_flags(r.added_value_sx))
      .set("total", list_f64(r.total))
      .set("corr", list_f64(r.corr))
      .set("disattenuated_corr", list_f64(r.disattenuated_corr))
      .set("observed", list_f64(r.observed))
      .set("subscore_s", list_f64(r.subscore_s))
      .set("subscore_x", list_f64(r.subscore_x))
      .set("subscore_sx", list_f64(r.subscore_sx));
  return out.release();
}

static PyObject* residual_interaction_map(const Args& a) {
  const ArrayArg& obs = a.array("observed");
  const ArrayArg& expd = a.array("expected");
  const std::size_t axes = a.usize("axis_count");
  // Equal element counts would not be enough: 2 x 6 and 3 x 4 both hold 12 values but would pair
  // different cells. Both arrays are declared two-dimensional in the registration, so shape(0) and
  // shape(1) exist.
  if (obs.shape(0) != expd.shape(0) || obs.shape(1) != expd.shape(1))
    throw_value_error("observed and expected must have the same two-dimensional shape");
  const auto o = obs.slice<double>();
  const auto e = expd.slice<double>();
  const auto m = unwrap(
      ortavel_core::interaction_map::residual_interaction_map(o, e, obs.shape(0), obs.shape(1), axes));
  // The list is built by hand because its entries are optional, which the list helpers for plain
  // numbers cannot express. PyRef owns it while it is being filled, so it is not leaked if a step
  // in between throws.
  PyRef cross(check(PyList_New(static_cast<Py_ssize_t>(m.cross_share.size()))));
  // PyList_SET_ITEM takes over the reference it is given and does not release what was in the
  // slot, so it suits only a fresh list in which each slot is filled once. A share without a value
  // becomes None, which keeps the positions aligned.
  for (std::size_t k = 0; k < m.cross_share.size(); ++k)
    PyList_SET_ITEM(cross.get(), static_cast<Py_ssize_t>(k),
                    m.cross_share[k] ? py_float(*m.cross_share[k]) : py_none());
  Dict out;
  out.set("person_indices", list_usize(m.person_indices))
      .set("item_indices", list_usize(m.item_indices))
      .set("scored_person_count", py_uint(m.scored_person_count))
      .set("scored_item_count", py_uint(m.scored_item_count))
      .set("person_coordinates", list_f64(m.person_coordinates))
      .set("item_coordinates", list_f64(m.item_coordinates))
      .set("singular_values", list_f64(m.singular_values))
      .set("axis_shares", list_f64(m.axis_shares))
      .set("residual", list_f64(m.residual))
      .set("distance", list_f64(m.distance))
      .set("reconstruction", list_f64(m.reconstruction))
      .set("unexplained", list_f64(m.unexplained))
      .set("cross_share", cross.release())
      .set("axis_count", py_uint(m.axis_count));
  return out.release();
}

static PyObject* poly_item_fit_sx2(const Args& a) {
  // Checked ahead of the size test, which also takes q_theta, and again inside take_poly under the
  // same name. Only after both tests are the responses converted.
  unwrap(ortavel_core::quadrature::require_gh_rule_unidim(a.usize("q_theta"), "q_theta"));
  unwrap(ortavel_core::poly::check_poly_sx2_sizes(a.usize("n_items"), a.usize("n_cat"), a.usize("q_theta")));
  const PolyArgs p = take_poly(a, "q_theta");
  const auto r = unwrap(ortavel_core::poly::poly_s_x2(p.y, p.observed, a.usize("n_persons"), a.usize("n_items"),
                                                     a.usize("n_cat"), p.slope, a.f64("min_expected"), p.cat_params,
                                                     p.model, a.usize("q_theta")));
  Dict out;
  out.set("statistic", list_f64(r.statistic))
      .set("df", list_f64(r.df))
      .set("p_value", list_f64(r.p_value))
      .set("n_cells", list_usize(r.n_cells));
  return out.release();
}

// The plain form of the statistic. m2_structured_stat reads the same inputs and adds what was held
// fixed, so a change to how either one takes its bank, prior or rule belongs in both.
static PyObject* m2_stat(const Args& a) {
  const BankArgs bank = take_bank(a);
  const sc::PriorSpec prior = take_prior(a);
  const XiRule rule = xi_rule_from_args(a);
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();
  return m2_dict(unwrap(fs::m2_rmsea2(bank.view, y, observed, a.usize("n_persons"), prior, a.usize("q_theta"), rule)));
}

static PyObject* m2_structured_stat(const Args& a) {
  const BankArgs bank = take_bank(a);
  const sc::PriorSpec prior = take_prior(a);
  const XiRule rule = xi_rule_from_args(a);
  // With None the optional stays empty and no item is marked as fixed by this entry. Together with
  // estimate_population and tau_fixed it tells the library which parameters were estimated, which
  // decides how many are charged.
  std::optional<std::span<const bool>> fixed;
  if (const ArrayArg* f = a.opt_array("fixed_items")) fixed = f->slice<bool>();
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();
  return m2_dict(unwrap(fs::m2_rmsea2_structured(bank.view, y, observed, a.usize("n_persons"), prior,
                                                 a.usize("q_theta"), rule, fixed, a.boolean("estimate_population"),
                                                 a.boolean("tau_fixed"))));
}

static PyObject* projected_m2(const Args& a) {
  const ArrayArg& res = a.array("residual");
  const ArrayArg& delta = a.array("delta");
  const ArrayArg& xi = a.array("xi");
  const double n = a.f64("n");
  // The residual length m sets the size of everything else: delta must be m x p and xi must be m x
  // m. p is not an argument but is read from the columns of delta, after its rows have been
  // checked.
  const std::size_t m = res.size();
  if (delta.shape(0) != m) throw_value_error("delta rows must match residual length");
  if (xi.shape(0) != m || xi.shape(1) != m) throw_value_error("xi must be residual_len x residual_len");
  const std::size_t p = delta.shape(1);
  // This has to come before the copies below, which allocate m * p and m * m doubles; the second
  // grows with the square of the residual length.
  unwrap(fs::check_projected_m2_budget(m, p));
  if (!std::isfinite(n)) throw_value_error("n must be finite");
  // Non-finite values are refused input by input, each with its own message, so that a NaN cannot
  // pass silently into the quadratic form and come out as the statistic.
  for (std::size_t i = 0; i < m; ++i)
    if (!std::isfinite(res.f64_at(i))) throw_value_error("residual values must be finite");
  std::vector<double> d(m * p), x(m * m);
  // Elements are fetched by row and column and stored row by row, so d has a known layout whatever
  // the memory order of the input array. With p = 2, row 2 and column 1 land in d[5].
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t c = 0; c < p; ++c) d[r * p + c] = delta.f64_at(r, c);
  for (double v : d)
    if (!std::isfinite(v)) throw_value_error("delta values must be finite");
  // xi is copied in the same way with m as the row length, so for m = 3 the element at row 1 and
  // column 2 lands in x[5].
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t c = 0; c < m; ++c) x[r * m + c] = xi.f64_at(r, c);
  for (double v : x)
    if (!std::isfinite(v)) throw_value_error("xi values must be finite");
  const auto e = res.slice<double>();
  // x is moved into the call because it is the largest buffer and is not needed here again; it
  // must not be read after this line. m and p are passed along since the flat buffers no longer
  // carry their shape.
  return py_float(unwrap(fs::projected_m2(e, d, std::move(x), m, p, n)));
}

static PyObject* factorized_trait_moments_stat(const Args& a) {
  std::size_t n_dims = 0;
  // n_dims is filled by this call, so it has to run before the final call uses it. Its initial 0
  // is never a setting of its own.
  const auto fid = moment_factor_ids(a, n_dims);
  const auto sets =
      decode_m2_item_sets(a.array("item_values").slice<std::int64_t>(), a.array("item_offsets").slice<std::int64_t>());
  const auto probs = a.array("probs").slice<double>();
  const auto tw = a.array("trait_weights").slice<double>();
  const auto sw = a.array("space_weights").slice<double>();
  // The result is a flat list with no keys, in contrast to the fit statistics, as it is meant to
  // feed further calculations.
  return list_f64(unwrap(fs::factorized_trait_moments(probs, tw, sw, a.usize("q_theta"), fid, n_dims, sets)));
}

// Extends the trait version by cluster-effect nodes with their own weights and count q_u. The ids
// and item sets are decoded by the same two helpers, so both entries accept and refuse the same
// input for them.
static PyObject* factorized_multilevel_moments_stat(const Args& a) {
  std::size_t n_dims = 0;
  const auto fid = moment_factor_ids(a, n_dims);
  const auto sets =
      decode_m2_item_sets(a.array("item_values").slice<std::int64_t>(), a.array("item_offsets").slice<std::int64_t>());
  const auto probs = a.array("probs").slice<double>();
  const auto cw = a.array("cluster_weights").slice<double>();
  const auto tw = a.array("trait_weights").slice<double>();
  const auto sw = a.array("space_weights").slice<double>();
  return list_f64(unwrap(fs::factorized_multilevel_moments(probs, cw, tw, sw, a.usize("q_u"), a.usize("q_theta"), fid,
                                                           n_dims, sets)));
}

static PyObject* cluster_moment_covariance_stat(const Args& a) {
  const auto raw = a.array("cluster_id").slice<std::int64_t>();
  std::vector<std::size_t> cid(raw.size());
  unsigned tick = 0;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    // The sign is tested before the cast because a negative id would otherwise become a huge
    // index. The ids are converted here and not with moment_factor_ids, as the number of clusters
    // is given by the caller instead of being derived from the largest id.
    if (raw[k] < 0) throw_value_error("cluster ids must be non-negative");
    cid[k] = static_cast<std::size_t>(raw[k]);
  }
  const auto z = a.array("z_rows").slice<double>();
  const auto mm = a.array("model_moments").slice<double>();
  return list_f64(unwrap(
      fs::cluster_moment_covariance(z, mm, cid, a.usize("n_rows"), a.usize("n_moments"), a.usize("n_clusters"))));
}

// Needs item easiness values and no bank, prior or quadrature, because the conditional approach
// does not integrate over a trait distribution. The result still goes through m2_dict, so it has
// the same keys as the other M2 entries.
static PyObject* m2_cmle_rasch_stat(const Args& a) {
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();
  const auto eps = a.array("item_easiness").slice<double>();
  return m2_dict(unwrap(fs::m2_cmle_rasch(y, observed, a.usize("n_persons"), eps)));
}

static PyObject* vuong_nonnested(const Args& a) {
  const auto la = a.array("loglik_a").slice<double>();
  const auto lb = a.array("loglik_b").slice<double>();
  // The two log-likelihood arrays are compared case by case, so entry k of both must belong to the
  // same person. k_a and k_b are the parameter counts of the two models in the same order.
  const fs::VuongResult r =
      unwrap(fs::vuong_nonnested(la, lb, a.usize("k_a"), a.usize("k_b"), a.boolean("bic_correction")));
  Dict out;
  out.set("z", py_float(r.z))
      .set("p_two_sided", py_float(r.p_two_sided))
      .set("omega", py_float(r.omega))
      .set("mean_diff", py_float(r.mean_diff));
  return out.release();
}

// There is no unwrap, as fs::chi2_sf gives a plain number and not a result that may hold an error.
// Whatever it returns for an unusual x or df reaches Python as a float.
static PyObject* chi2_sf(const Args& a) { return py_float(fs::chi2_sf(a.f64("x"), a.f64("df"))); }

static PyObject* benjamini_hochberg(const Args& a) {
  // Returns one flag per p-value in input order, through list_flags because the mask is a
  // vector<bool>. There is no error result to unwrap here either.
  return list_flags(fs::benjamini_hochberg(a.array("p_values").slice<double>(), a.f64("q")));
}

// The parameters shared by the entries that integrate over the population. They are a macro
// because the entries are brace lists, which cannot be stored and spliced into another list in
// plain code. The defaults start at q_theta, so anything appended after the macro needs a default
// as well. "gh" carries inner quotes because a default is the text of a Python expression.
#define OV_FIT_BANK_PARAMS                                                                                  \
  {"y", f64_1d}, {"observed", bool_1d}, {"n_persons", usize}, {"alpha", f64_1d}, {"b", f64_1d},           \
      {"zeta", f64_1d}, {"tau", f64}, {"factor_id", i64_1d}, {"model", str}, {"n_dims", usize},           \
      {"latent_dim", usize}, {"eps_distance", f64}, {"prior_mean", f64_1d}, {"prior_sd", f64_1d},         \
      {"q_theta", usize, "21"}, {"xi_rule", str, "\"gh\""}, {"q_xi", usize, "11"}, {"xi_points", usize, "256"}, \
      {"xi_seed", u64, "0"}

// The docstring is made of adjacent literals that the compiler joins, so the space or newline at
// the end of each piece is what keeps the words apart.
OV_FUNCTION("_core", m2_stat, m2_stat, "M2 limited-information goodness-of-fit with RMSEA2 (+90% CI) and SRMSR. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            OV_FIT_BANK_PARAMS);

OV_FUNCTION("_core", adjusted_chi2_pairs, adjusted_chi2_pairs,
            "Repository-specific exploratory pairwise adjusted chi2/df ratios. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.", OV_FIT_BANK_PARAMS);

// The four extra parameters follow the macro and so all have defaults. With min_effect at 0.0 and
// person_weight at None, a call that omits them sets no effect-size minimum and uses no weights.
OV_FUNCTION("_core", s_x2_stat, s_x2_stat,
            "Orlando-Thissen S-X2 item fit by summed-score groups within each trait dimension, with G2,\n"
            "an RMS effect size and Benjamini-Hochberg flags. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            OV_FIT_BANK_PARAMS, {"min_expected", f64, "1.0"}, {"fdr_q", f64, "0.05"}, {"min_effect", f64, "0.0"},
            {"person_weight", f64_1d.opt(), "None"});

// The counterpart for entries that work at given person scores: theta and xi take the place of the
// prior, the quadrature size and the xi rule. It contains no defaults, so an entry using it may
// still append required parameters.
#define OV_SCORE_BANK_PARAMS                                                                               \
  {"y", f64_1d}, {"observed", bool_1d}, {"n_persons", usize}, {"alpha", f64_1d}, {"b", f64_1d},           \
      {"zeta", f64_1d}, {"tau", f64}, {"factor_id", i64_1d}, {"model", str}, {"n_dims", usize},           \
      {"latent_dim", usize}, {"eps_distance", f64}, {"theta", f64_1d}, {"xi", f64_1d}

OV_FUNCTION("_core", residual_item_fit, residual_item_fit,
            "Binned residual item fit at person scores: the largest absolute standardized bin residual per\n"
            "item with its Bonferroni-corrected two-sided normal p-value. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            OV_SCORE_BANK_PARAMS, {"n_bins", usize, "10"});

OV_FUNCTION("_core", infit_outfit_stat, infit_outfit_stat,
            "Infit (information-weighted) and outfit (unweighted) residual mean squares per item at person\n"
            "scores. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            OV_SCORE_BANK_PARAMS);

// prior_mean is optional here but required in OV_FIT_BANK_PARAMS, as these entries can run without
// a population prior. It is appended separately for that reason and is shared with
// person_fit_resampling.
OV_FUNCTION("_core", person_fit_stat, person_fit_stat, "l_z / Snijders l_z* person fit at EAP estimates. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            OV_SCORE_BANK_PARAMS, {"prior_mean", f64_1d.opt(), "None"}, {"flag_threshold", f64, "-1.645", "..."});

// The seed has a fixed default, so two calls with the same data and no seed given use the same
// one. A caller who wants independent runs has to pass different seeds.
OV_FUNCTION("_core", person_fit_resampling, person_fit_resampling,
            "Fixed-estimate Monte Carlo person-fit p-values inspired by Sinharay (2016). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.", OV_SCORE_BANK_PARAMS,
            {"prior_mean", f64_1d.opt(), "None"}, {"n_replicates", usize, "200"}, {"seed", u64, "1"});

OV_FUNCTION("_core", leniency_residuals_stat, leniency_residuals_stat,
            "Observed minus expected pass rate per person from per-cell model probabilities, with the mean,\n"
            "SD and 95th percentile of the absolute residuals.",
            {"y", f64_1d}, {"observed", bool_1d}, {"prob", f64_1d}, {"n_persons", usize});

OV_FUNCTION("_core", dimensionality_residuals, dimensionality_residuals,
            "Yen Q3 residual correlations and a descriptive mean absolute residual cross-product. The gddm\n"
            "key is a documented compatibility alias of that cross-product, not the published Levy-Svetina\n"
            "GDDM.",
            {"resid", f64_1d}, {"n_persons", usize}, {"n_items", usize});

// The list is written out in full because the bank arrays appear twice, with _old and _new
// suffixes, and no responses are taken. These names have to match the strings that tcc_drift hands
// to drift_bank.
OV_FUNCTION("_core", tcc_drift, tcc_drift,
            "Repository-specific fixed-threshold, backward-elimination TCC drift screen. The heuristic is\n"
            "motivated by the TCC-difference objective of Guo, Zheng and Chang (2015) but does not implement\n"
            "their alternating entry/removal procedure or locally optimal linking-set search. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"alpha_old", f64_1d}, {"b_old", f64_1d}, {"zeta_old", f64_1d}, {"tau_old", f64}, {"alpha_new", f64_1d},
            {"b_new", f64_1d}, {"zeta_new", f64_1d}, {"tau_new", f64}, {"factor_id", i64_1d}, {"model", str},
            {"n_dims", usize}, {"latent_dim", usize}, {"eps_distance", f64}, {"prior_mean", f64_1d},
            {"prior_sd", f64_1d}, {"q_theta", usize, "21"}, {"xi_rule", str, "\"gh\""}, {"q_xi", usize, "11"},
            {"xi_points", usize, "256"}, {"xi_seed", u64, "0"}, {"threshold", f64, "0.05"});

// All three additions default to the plain case: no fixed items, no estimated population and an
// estimated distance weight.
OV_FUNCTION("_core", m2_structured_stat, m2_structured_stat,
            "M2 for a bank calibrated with fixed items, estimated population moments or a fixed distance\n"
            "weight: only the estimated parameters are charged. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            OV_FIT_BANK_PARAMS, {"fixed_items", bool_1d.opt(), "None"}, {"estimate_population", boolean, "False"},
            {"tau_fixed", boolean, "False"});

// delta and xi are declared two-dimensional, which the shape checks in the function rely on. This
// xi is a square matrix with the residual length as its side, unrelated in form to the flat xi of
// the score entries.
OV_FUNCTION("_core", projected_m2, projected_m2,
            "Projected M2 quadratic form ownership entrypoint (dense residual / Delta / Xi).", {"residual", f64_1d},
            {"delta", f64_2d}, {"xi", f64_2d}, {"n", f64});

// item_values and item_offsets belong together as one compressed list of sets; decode_m2_item_sets
// states the rules they must meet. No dimension count is listed, as it is worked out from
// factor_id.
OV_FUNCTION("_core", factorized_trait_moments_stat, factorized_trait_moments_stat,
            "Model moments of item sets by factorized integration over trait and latent-space weights.",
            {"probs", f64_1d}, {"trait_weights", f64_1d}, {"space_weights", f64_1d}, {"q_theta", usize},
            {"factor_id", i64_1d}, {"item_values", i64_1d}, {"item_offsets", i64_1d});

OV_FUNCTION("_core", factorized_multilevel_moments_stat, factorized_multilevel_moments_stat,
            "Model moments of item sets mixed over cluster-effect nodes (multilevel population).",
            {"probs", f64_1d}, {"cluster_weights", f64_1d}, {"trait_weights", f64_1d}, {"space_weights", f64_1d},
            {"q_u", usize}, {"q_theta", usize}, {"factor_id", i64_1d}, {"item_values", i64_1d},
            {"item_offsets", i64_1d});

// z_rows and model_moments are flat, so n_rows and n_moments are needed to give them a shape.
OV_FUNCTION("_core", cluster_moment_covariance_stat, cluster_moment_covariance_stat,
            "Cluster-robust covariance of moment indicators, scaled for the projected M2 form.", {"z_rows", f64_1d},
            {"model_moments", f64_1d}, {"cluster_id", i64_1d}, {"n_rows", usize}, {"n_moments", usize},
            {"n_clusters", usize});

OV_FUNCTION("_core", m2_cmle_rasch_stat, m2_cmle_rasch_stat, "Conditional-Rasch M2 (CMLE ownership path). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"y", f64_1d}, {"observed", bool_1d}, {"n_persons", usize}, {"item_easiness", f64_1d});

// Shared by the polytomous entries that take responses and a fitted bank, and matched to what
// take_poly reads along with the sizes. observed, model and q_theta have defaults and stand last,
// so additions after the macro must have defaults too.
#define OV_POLY_PARAMS                                                                                   \
  {"y", i64_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_cat", usize}, {"slope", f64_1d},            \
      {"cat_params", f64_1d}, {"observed", bool_1d.opt(), "None"}, {"model", str, "\"grm\""},                \
      {"q_theta", usize, "21"}

OV_FUNCTION("_core", poly_m2, poly_m2,
            "Polytomous M2 limited-information goodness of fit of a fitted unidimensional GRM or GPCM, on\n"
            "cumulative category indicators. Returns m2, df, p_value, rmsea2 with its 90% interval, srmsr,\n"
            "the null-model M2 and df, CFI and TLI and the bookkeeping counts. Maydeu-Olivares & Joe (2014),\n"
            "Assessing approximate fit in categorical data analysis. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            OV_POLY_PARAMS);

// The df named here is (K - 1)^2 for K categories, so it is 9 for four categories and does not
// vary between pairs.
OV_FUNCTION("_core", poly_local_dependence, poly_local_dependence,
            "Polytomous item-pair local-dependence diagnostic. Returns a dict of per-pair arrays (item_i,\n"
            "item_j, x2, g2, p_value, cramers_v, max_abs_std_resid, n_pair) plus the shared df = (K-1)^2.\n"
            "Chen & Thissen (1997); Liu & Maydeu-Olivares (2013). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            OV_POLY_PARAMS);

// The macro supplies the bank and the three additions are scalars with defaults, giving a standard
// normal prior unless the caller says otherwise.
OV_FUNCTION("_core", poly_person_fit, poly_person_fit,
            "Polytomous l_z and Snijders l_z* person fit at the EAP estimate of a GRM or GPCM bank. Returns\n"
            "per-person lz, lz_star, theta_eap and flagged (l_z* below the threshold). Drasgow, Levine &\n"
            "Williams (1985); Snijders (2001). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            OV_POLY_PARAMS, {"prior_mean", f64, "0.0"}, {"prior_sd", f64, "1.0"}, {"flag_threshold", f64, "-1.645", "..."});

// Written out instead of using OV_POLY_PARAMS, because the statistic needs no slope, category
// parameters, model or quadrature size. With cutoff left at None, no threshold is applied.
OV_FUNCTION("_core", u3_person_fit, u3_person_fit,
            "U3poly person fit: generalizes van der Flier's U3 to ordered polytomous items via sample\n"
            "item-step response functions, with no fitted IRT model. Returns a dict of per-person arrays\n"
            "(u3poly in [0,1], total_score, flagged) with NaN where undefined; cutoff (see\n"
            "u3_bootstrap_cutoff) flags u3poly >= cutoff. Emons (2008).",
            {"y", i64_1d}, {"n_persons", usize}, {"n_items", usize}, {"n_cat", usize},
            {"observed", bool_1d.opt(), "None"}, {"cutoff", f64.opt(), "None"});

// The model defaults to "gpcm" here but to "grm" in OV_POLY_PARAMS. For a graded bank it has to be
// named explicitly, or the cutoff is simulated from the other model.
OV_FUNCTION("_core", u3_bootstrap_cutoff, u3_bootstrap_cutoff,
            "Simulated (1-alpha) critical value for u3_person_fit, by a parametric bootstrap from a fitted\n"
            "GRM/GPCM at theta ~ N(0,1). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"n_persons", usize}, {"n_items", usize}, {"n_cat", usize}, {"slope", f64_1d}, {"cat_params", f64_1d},
            {"model", str, "\"gpcm\""}, {"alpha", f64, "0.05"}, {"n_rep", usize, "200"}, {"seed", u64, "0"});

// There is no observed mask among the parameters, because the statistics assume complete data;
// n_persons and n_items are used to cut the flat x into rows.
OV_FUNCTION("_core", py_person_fit_np, py_person_fit_np,
            "Nonparametric person-fit statistics: a complete-data port of the PerFit package's G, Gnormed,\n"
            "NCI, U3, ZU3, C.Sato and Cstar. x is a row-major complete n_persons * n_items 0/1 response\n"
            "matrix.",
            {"x", f64_1d}, {"n_persons", usize}, {"n_items", usize});

// groups is a sequence of non-negative indices with one entry per item, unlike the signed cluster
// labels of detect_analysis.
OV_FUNCTION("_core", subscore_analysis, subscore_analysis,
            "Haberman subscore added-value analysis (Haberman, 2008, as cited in Sinharay, 2010). x is a\n"
            "row-major complete n_persons * n_items scored response matrix and groups[j] in 0..K assigns item\n"
            "j to a subscale. Returns alpha, alpha_total, prmse_s, prmse_x, prmse_sx, tau, beta, gamma,\n"
            "added_value_s, added_value_sx, total, corr, disattenuated_corr, observed, subscore_s,\n"
            "subscore_x and subscore_sx.",
            {"x", f64_1d}, {"n_persons", usize}, {"n_items", usize}, {"groups", seq_usize});

OV_FUNCTION("_core", residual_interaction_map, residual_interaction_map, "", {"observed", f64_2d},
            {"expected", f64_2d}, {"axis_count", usize});

// Adds min_expected to the shared polytomous parameters, with the same default of 1.0 as in
// s_x2_stat, so both item-fit entries start from the same setting.
OV_FUNCTION("_core", poly_item_fit_sx2, poly_item_fit_sx2,
            "Generalized S-X2 item fit (Kang and Chen) of GRM or GPCM items with known parameters, by\n"
            "summed-score bands. Returns statistic, df, p_value and n_cells per item. "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            OV_POLY_PARAMS, {"min_expected", f64, "1.0"});

// bic_correction is on unless switched off, so k_a and k_b influence the default result and have
// to be correct even in a quick comparison.
OV_FUNCTION("_core", vuong_nonnested, vuong_nonnested,
            "Vuong non-nested model comparison from casewise log-likelihoods", {"loglik_a", f64_1d},
            {"loglik_b", f64_1d}, {"k_a", usize}, {"k_b", usize}, {"bic_correction", boolean, "True"});

OV_FUNCTION("_core", chi2_sf, chi2_sf, "Chi-square upper-tail survival P(Chi2_df >= x).", {"x", f64}, {"df", f64});

// A hex escape in C++ runs on for as long as hex digits follow. The last one ends properly because
// H is not a hex digit; text beginning with a letter from a to f would need the literal to be
// split there.
OV_FUNCTION("_core", benjamini_hochberg, benjamini_hochberg,
            "Benjamini\xE2\x80\x93Hochberg FDR rejection mask (NaN p-values skipped).", {"p_values", f64_1d},
            {"q", f64});

}  // namespace vozo_ortavel_core
