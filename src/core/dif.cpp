// Differential item functioning from dichotomous responses: Mantel-Haenszel and logistic-regression
// sweeps, plain and with an iteratively purified matching criterion.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dif/breslow_day.hpp"
#include "dif/delta_plot.hpp"
#include "dif/eb_mh.hpp"
#include "dif/logistic.hpp"
#include "dif/mantel_haenszel.hpp"
#include "dif/polytomous.hpp"
#include "dif/raju.hpp"
#include "dif/sibtest.hpp"
#include "format.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "frame/errors.hpp"
#include "lib/blocks.hpp"
#include "lib/convert.hpp"
#include "lib/interrupt.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace oc = ortavel_core;
namespace od = ortavel_core::dif;

namespace {

// int64 values to 0/1 bytes; the first other value raises `message`.
std::vector<std::uint8_t> zero_one(const ArrayArg& arr, const char* message) {
  const auto raw = arr.slice<std::int64_t>();
  std::vector<std::uint8_t> out;
  out.reserve(raw.size());  // first touched by the checked pass
  // The counter lives outside the loop so that it carries over from value to value, which lets a
  // long response array be interrupted while it is being checked.
  unsigned tick = 0;
  for (const std::int64_t v : raw) {
    oc::check_interrupt_every(tick);
    // The test looks at the full 64-bit value before the cast narrows it. Casting first would let
    // 256 pass as 0 and 257 pass as 1, since only the low eight bits survive.
    if (v != 0 && v != 1) throw_value_error(message);
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Builds a Python list of bools. std::vector<bool> packs its values as bits and has no contiguous
// bool storage, so it cannot back a span; the flags are unpacked into a plain array first. An
// empty vector gives a zero-length array and an empty span.
PyObject* bool_list(const std::vector<bool>& v) {
  // Held by a unique_ptr so that the array is freed even if list_bool throws. It has to outlive
  // the span built over it.
  std::unique_ptr<bool[]> tmp(new bool[v.size()]);
  for (std::size_t i = 0; i < v.size(); ++i) tmp[i] = v[i];
  return list_bool(std::span<const bool>(tmp.get(), v.size()));
}

// Turns row structs into one column per statistic, with element i of each column taken from
// rows[i]. The plain and the purified Mantel-Haenszel entries both use it, so a key renamed here
// changes both results.
Dict mh_rows_dict(const std::vector<od::MhDifRow>& rows) {
  const std::size_t n = rows.size();
  // The columns get their full length up front and are filled by index, so the lists in the dict
  // stay equally long. With no rows the keys are still present and hold empty lists.
  std::vector<std::size_t> item(n);
  std::vector<double> alpha(n), chi2(n), p(n), d(n), se(n), stdp(n);
  std::vector<std::string> cls(n);
  std::vector<bool> flag(n);
  for (std::size_t i = 0; i < n; ++i) {
    const od::MhDifRow& r = rows[i];
    item[i] = r.item;
    alpha[i] = r.alpha_mh;
    chi2[i] = r.chi2_mh;
    p[i] = r.p_value;
    d[i] = r.mh_d_dif;
    se[i] = r.se_d_dif;
    stdp[i] = r.std_p_dif;
    // dif_class_letter yields one character; the (count, char) constructor wraps it as a string of
    // length one, which list_str can take.
    cls[i] = std::string(1, od::dif_class_letter(r.ets_class));
    flag[i] = r.flagged_bh;
  }
  Dict out;
  out.set("item", list_usize(item))
      .set("alpha_mh", list_f64(alpha))
      .set("chi2_mh", list_f64(chi2))
      .set("p_value", list_f64(p))
      .set("mh_d_dif", list_f64(d))
      .set("se_d_dif", list_f64(se))
      .set("std_p_dif", list_f64(stdp))
      .set("ets_class", list_str(cls))
      .set("flagged_bh", bool_list(flag));
  return out;
}

// Adds the record of the purification to a dict that already holds the row columns. It reads only
// fields that do not depend on the row type and never touches fit.rows, so one template serves
// both the Mantel-Haenszel and the logistic fit.
template <class Row>
void purify_meta(Dict& out, const od::PurifiedDif<Row>& fit) {
  // The purify_ prefix keeps the outcome of the purification loop apart from the per-item
  // converged column that logistic_rows_dict puts in the same dict. anchor goes out as a mask of
  // bools, not as a list of item indices.
  out.set("anchor", bool_list(fit.anchor))
      .set("n_anchor", py_uint(fit.n_anchor))
      .set("rounds", py_uint(fit.rounds))
      .set("purify_converged", py_bool(fit.converged))
      .set("purify_termination_reason", py_str(fit.termination_reason));
}

// Plain sweep: check the size, convert both arrays to bytes, run the sweep, then turn its rows
// into columns. Each array is converted with its own message, so a bad value tells the caller
// whether the responses or the group labels are wrong.
PyObject* mantel_haenszel_dif(const Args& a) {
  // The check needs only the two counts, so it runs before zero_one copies the whole response
  // array.
  unwrap(od::check_dif_budget(a.usize("n_persons"), a.usize("n_items")));
  const std::vector<std::uint8_t> y = zero_one(a.array("y"), "y responses must be 0 or 1");
  const std::vector<std::uint8_t> group = zero_one(a.array("group"), "group labels must be 0 (reference) or 1 (focal)");
  // The config is filled by position, fdr_q first and the flag second, which is the reverse of
  // their order in the registered signature. Python callers do not notice, because the values are
  // fetched by name.
  const od::MhDifConfig config{a.f64("fdr_q"), a.boolean("exclude_studied_item")};
  const std::vector<od::MhDifRow> rows =
      unwrap(od::mantel_haenszel_dif(y, group, a.usize("n_persons"), a.usize("n_items"), config));
  // release gives up the local hold on the dict and hands it to the caller as the return value.
  return mh_rows_dict(rows).release();
}

// Follows the plain entry with two differences: the bytes come from binary_u8, so the wording of a
// conversion error is not chosen here, and the result carries the purification record beside the
// item columns.
PyObject* mantel_haenszel_dif_purified(const Args& a) {
  unwrap(od::check_dif_budget(a.usize("n_persons"), a.usize("n_items")));
  const std::vector<std::uint8_t> y = unwrap(binary_u8(a.array("y").slice<std::int64_t>()));
  const std::vector<std::uint8_t> group = unwrap(binary_u8(a.array("group").slice<std::int64_t>()));
  const od::MhDifConfig config{a.f64("fdr_q"), a.boolean("exclude_studied_item")};
  // Filled by position: the round limit, then the smallest anchor. Both are sizes, so a swap would
  // compile silently; with the defaults it would allow 4 rounds and an anchor of 3 items instead
  // of 3 rounds and 4 items.
  const od::PurifyConfig purify{a.usize("max_rounds"), a.usize("min_anchor_items")};
  const od::PurifiedDif<od::MhDifRow> fit = unwrap(
      od::mantel_haenszel_dif_purified(y, group, a.usize("n_persons"), a.usize("n_items"), config, purify));
  // The item columns come from fit.rows, and purify_meta then extends the same dict, so a caller
  // can read a purified result with the same column names as a plain one.
  Dict out = mh_rows_dict(fit.rows);
  purify_meta(out, fit);
  return out.release();
}

// Column layout shared by the plain and the purified logistic entries. The local names go in pairs
// of chi-square and p-value: cu and pu for the uniform test, cn and pn for the non-uniform one, ct
// and pt for the total; dr and dru hold the two R-squared differences.
Dict logistic_rows_dict(const std::vector<od::LogisticDifRow>& rows) {
  const std::size_t n = rows.size();
  std::vector<std::size_t> item(n);
  std::vector<double> cu(n), pu(n), cn(n), pn(n), ct(n), pt(n), dr(n), dru(n);
  std::vector<std::string> cls(n);
  std::vector<bool> flag(n), conv(n);
  for (std::size_t i = 0; i < n; ++i) {
    const od::LogisticDifRow& r = rows[i];
    item[i] = r.item;
    cu[i] = r.chi2_uniform;
    pu[i] = r.p_uniform;
    cn[i] = r.chi2_nonuniform;
    pn[i] = r.p_nonuniform;
    ct[i] = r.chi2_total;
    pt[i] = r.p_total;
    dr[i] = r.delta_r2;
    dru[i] = r.delta_r2_uniform;
    cls[i] = std::string(1, od::dif_class_letter(r.jg_class));
    flag[i] = r.flagged_bh;
    // Convergence is reported per item. A row that did not converge still appears with its
    // statistics, so a reader has to consult this flag before relying on them.
    conv[i] = r.converged;
  }
  Dict out;
  out.set("item", list_usize(item))
      .set("chi2_uniform", list_f64(cu))
      .set("p_uniform", list_f64(pu))
      .set("chi2_nonuniform", list_f64(cn))
      .set("p_nonuniform", list_f64(pn))
      .set("chi2_total", list_f64(ct))
      .set("p_total", list_f64(pt))
      .set("delta_r2", list_f64(dr))
      .set("delta_r2_uniform", list_f64(dru))
      .set("jg_class", list_str(cls))
      .set("flagged_bh", bool_list(flag))
      .set("converged", bool_list(conv));
  return out;
}

// Plain logistic sweep. The responses go through binary_u8 and the group labels through zero_one,
// which supplies the message naming the two label values; both end up as byte vectors that live
// until the sweep returns.
PyObject* logistic_dif(const Args& a) {
  unwrap(od::check_dif_budget(a.usize("n_persons"), a.usize("n_items")));
  const std::vector<std::uint8_t> y = unwrap(binary_u8(a.array("y").slice<std::int64_t>()));
  const std::vector<std::uint8_t> group = zero_one(a.array("group"), "group labels must be 0 (reference) or 1 (focal)");
  // Filled by position, with max_iter between the two settings that the Mantel-Haenszel config
  // also has.
  const od::LogisticDifConfig config{a.f64("fdr_q"), a.usize("max_iter"), a.boolean("exclude_studied_item")};
  return logistic_rows_dict(unwrap(od::logistic_dif(y, group, a.usize("n_persons"), a.usize("n_items"), config)))
      .release();
}

// Two separate limits apply here: max_iter goes into the logistic config and max_rounds into the
// purification config. With the defaults, that is 50 for the fits and 3 for the purified sweeps.
PyObject* logistic_dif_purified(const Args& a) {
  unwrap(od::check_dif_budget(a.usize("n_persons"), a.usize("n_items")));
  const std::vector<std::uint8_t> y = unwrap(binary_u8(a.array("y").slice<std::int64_t>()));
  const std::vector<std::uint8_t> group = unwrap(binary_u8(a.array("group").slice<std::int64_t>()));
  const od::LogisticDifConfig config{a.f64("fdr_q"), a.usize("max_iter"), a.boolean("exclude_studied_item")};
  const od::PurifyConfig purify{a.usize("max_rounds"), a.usize("min_anchor_items")};
  const od::PurifiedDif<od::LogisticDifRow> fit =
      unwrap(od::logistic_dif_purified(y, group, a.usize("n_persons"), a.usize("n_items"), config, purify));
  Dict out = logistic_rows_dict(fit.rows);
  purify_meta(out, fit);
  return out.release();
}

// Takes uint8 arrays and passes their slices on without building converted vectors. Most columns
// go out as arrays and there is no item key, so position i in a column stands for rows[i].
PyObject* py_breslow_day_dif(const Args& a) {
  // The bytes go in as given: the routine refuses values other than 0 and 1.
  const auto y = a.array("y").slice<std::uint8_t>();
  const auto group = a.array("group").slice<std::uint8_t>();
  const od::MhDifConfig config{a.f64("fdr_q"), a.boolean("exclude_studied_item")};
  const std::vector<od::BreslowDayRow> rows =
      unwrap(od::breslow_day_dif(y, group, a.usize("n_persons"), a.usize("n_items"), config));
  const std::size_t n = rows.size();
  std::vector<double> alpha(n), chi2(n), df(n), p(n), used(n);
  std::vector<bool> flag(n);
  for (std::size_t i = 0; i < n; ++i) {
    alpha[i] = rows[i].alpha_mh;
    chi2[i] = rows[i].chi2;
    df[i] = rows[i].df;
    p[i] = rows[i].p_value;
    // The count becomes a double because this column goes out through array_f64; whole numbers up
    // to 2^53 are kept exactly.
    used[i] = static_cast<double>(rows[i].n_strata_used);
    flag[i] = rows[i].flagged_bh;
  }
  Dict out;
  out.set("alpha_mh", array_f64(alpha))
      .set("chi2", array_f64(chi2))
      .set("df", array_f64(df))
      .set("p_value", array_f64(p))
      .set("n_strata_used", array_f64(used))
      .set("flagged_bh", bool_list(flag));
  return out.release();
}

// The responses stay int64 because nominal categories are not limited to 0 and 1; only the group
// labels are bytes. df is a column rather than a constant since it depends on the item: three
// categories seen in the usable strata give a df of 2.
PyObject* py_gmh_dif(const Args& a) {
  const std::vector<od::GmhDifRow> rows = unwrap(od::gmh_dif(a.array("y").slice<std::int64_t>(),
                                                             a.array("group").slice<std::uint8_t>(),
                                                             a.usize("n_persons"), a.usize("n_items")));
  const std::size_t n = rows.size();
  std::vector<double> chi2(n), p(n), df(n), used(n);
  for (std::size_t i = 0; i < n; ++i) {
    chi2[i] = rows[i].chi2;
    p[i] = rows[i].p_value;
    df[i] = static_cast<double>(rows[i].df);
    used[i] = static_cast<double>(rows[i].n_strata_used);
  }
  Dict out;
  out.set("chi2", array_f64(chi2)).set("p_value", array_f64(p)).set("df", array_f64(df)).set("n_strata_used",
                                                                                              array_f64(used));
  return out.release();
}

// Shares the argument path of py_gmh_dif but treats the responses as ordered scores. There is no
// df column, as the statistic has one degree of freedom for every item; smd takes its place and
// carries a sign, negative when the focal group scores lower.
PyObject* py_mantel_smd_dif(const Args& a) {
  const std::vector<od::MantelSmdRow> rows = unwrap(od::mantel_smd_dif(a.array("y").slice<std::int64_t>(),
                                                                       a.array("group").slice<std::uint8_t>(),
                                                                       a.usize("n_persons"), a.usize("n_items")));
  const std::size_t n = rows.size();
  std::vector<double> chi2(n), p(n), smd(n), used(n);
  for (std::size_t i = 0; i < n; ++i) {
    chi2[i] = rows[i].chi2;
    p[i] = rows[i].p_value;
    smd[i] = rows[i].smd;
    used[i] = static_cast<double>(rows[i].n_strata_used);
  }
  Dict out;
  out.set("chi2", array_f64(chi2)).set("p_value", array_f64(p)).set("smd", array_f64(smd)).set("n_strata_used",
                                                                                                array_f64(used));
  return out.release();
}

// Needs only D-DIF values and their standard errors, such as the mh_d_dif and se_d_dif columns of
// a Mantel-Haenszel sweep, and no responses. The prior moments are single floats, the rest arrays.
// cat_probs is flat with five values per item, so the item at index 2 occupies positions 10 to 14.
PyObject* py_eb_mh_dif(const Args& a) {
  const od::EbDifResult r = unwrap(od::eb_mh_dif(a.array("mh").slice<double>(), a.array("se").slice<double>()));
  Dict out;
  out.set("mu", py_float(r.mu))
      .set("tau2", py_float(r.tau2))
      .set("tau2_raw", py_float(r.tau2_raw))
      .set("weight", array_f64(r.weight))
      .set("post_mean", array_f64(r.post_mean))
      .set("post_var", array_f64(r.post_var))
      .set("cat_probs", array_f64(r.cat_probs));
  return out.release();
}

// Has no exclude_studied_item setting, because the matching score is built from the other items in
// any case. The rows are spread into columns in the same way as for the other sweeps.
PyObject* sibtest(const Args& a) {
  unwrap(od::check_dif_budget(a.usize("n_persons"), a.usize("n_items")));
  const std::vector<std::uint8_t> y = unwrap(binary_u8(a.array("y").slice<std::int64_t>()));
  const std::vector<std::uint8_t> group = unwrap(binary_u8(a.array("group").slice<std::int64_t>()));
  // j_min is a count that has to be exceeded, not reached: with 5, a stratum holding five focal
  // examinees is left out, while six in each group are enough.
  const od::SibtestConfig config{a.f64("fdr_q"), a.usize("j_min")};
  const std::vector<od::SibtestRow> rows =
      unwrap(od::sibtest(y, group, a.usize("n_persons"), a.usize("n_items"), config));
  const std::size_t n = rows.size();
  std::vector<std::size_t> item(n), used(n);
  std::vector<double> beta(n), se(n), b(n), p(n), ar(n), af(n);
  std::vector<bool> flag(n);
  for (std::size_t i = 0; i < n; ++i) {
    const od::SibtestRow& r = rows[i];
    item[i] = r.item;
    beta[i] = r.beta_uni;
    se[i] = r.se_beta;
    b[i] = r.b_uni;
    p[i] = r.p_value;
    ar[i] = r.alpha_ref;
    af[i] = r.alpha_focal;
    // The stratum count stays an integer here because it goes out through list_usize, unlike in
    // the Breslow-Day entry, where it shares the float array format.
    used[i] = r.n_strata_used;
    flag[i] = r.flagged_bh;
  }
  Dict out;
  out.set("item", list_usize(item))
      .set("beta_uni", list_f64(beta))
      .set("se_beta", list_f64(se))
      .set("b_uni", list_f64(b))
      .set("p_value", list_f64(p))
      .set("alpha_ref", list_f64(ar))
      .set("alpha_focal", list_f64(af))
      .set("n_strata_used", list_usize(used))
      .set("flagged_bh", bool_list(flag));
  return out.release();
}

// Compares two sets of item curves from their estimated parameters alone. Each group is bundled
// into one RajuGroup, so the reference and focal values enter the computation as two matching
// units.
PyObject* raju_area(const Args& a) {
  // The members are given by position: a, b, their standard errors, then the covariance of a and
  // b. All five have the same type, so a swapped pair would compile and show up only in the
  // numbers.
  const od::RajuGroup ref{a.array("a_ref").slice<double>(), a.array("b_ref").slice<double>(),
                          a.array("se_a_ref").slice<double>(), a.array("se_b_ref").slice<double>(),
                          a.array("cov_ab_ref").slice<double>()};
  const od::RajuGroup foc{a.array("a_foc").slice<double>(), a.array("b_foc").slice<double>(),
                          a.array("se_a_foc").slice<double>(), a.array("se_b_foc").slice<double>(),
                          a.array("cov_ab_foc").slice<double>()};
  // An empty optional stands for a call without guessing parameters, the 2PL case. The None test
  // comes first so that the array is asked for only when one was passed.
  std::optional<std::span<const double>> guess;
  if (!a.is_none("guess")) guess = a.array("guess").slice<double>();
  const od::RajuAreaResult r = unwrap(od::raju_area(ref, foc, guess, a.f64("alpha"), a.boolean("signed")));
  // The kind of area is read back from signed_area, since signed is a C++ keyword and cannot name
  // a member; the Python key can still be signed.
  Dict out;
  out.set("h", array_f64(r.h))
      .set("se", array_f64(r.se))
      .set("z", array_f64(r.z))
      .set("p_value", array_f64(r.p_value))
      .set("dif_items", list_usize(r.dif_items))
      .set("signed", py_bool(r.signed_area));
  return out.release();
}

// Flattens pairs into one array in the order x0, y0, x1, y1, so (1, 2), (3, 4) becomes 1, 2, 3, 4.
// Pair k sits at positions 2k and 2k + 1, and a caller has to reshape to two columns to get the
// pairs back.
PyObject* pairs_array(const std::vector<std::pair<double, double>>& v) {
  std::vector<double> flat;
  flat.reserve(2 * v.size());
  unsigned tick = 0;
  for (const auto& [x, y] : v) {
    oc::check_interrupt_every(tick);
    flat.push_back(x);
    flat.push_back(y);
  }
  return array_f64(flat);
}

// Translates the option words into typed settings before the plot is computed, so an unknown word
// raises before the response array is read. extreme_a has two meanings: the amount to add under
// 'add', the lower limit under 'constraint'.
PyObject* py_delta_plot(const Args& a) {
  od::ExtremeAdjustment extreme;
  const std::string& kind = a.str("extreme_kind");
  const double ea = a.f64("extreme_a");
  if (kind == "add") {
    // The amount arrives as a double and must be a whole number that fits in 64 bits. 2.5 fails
    // because its floor is 2, and NaN and infinity fail isfinite. The upper bound is 2^64 and is
    // exclusive, because converting that value or a larger one to uint64 is undefined.
    if (!(std::isfinite(ea) && ea >= 1.0 && std::floor(ea) == ea && ea < 18446744073709551616.0))
      throw_value_error("nr_add must be a positive integer >= 1");
    extreme.kind = od::ExtremeAdjustment::Kind::Add;
    extreme.nr_add = static_cast<std::uint64_t>(ea);
  } else if (kind == "constraint") {
    // Only this branch reads extreme_b, as the upper limit; under 'add' its value has no effect.
    extreme.kind = od::ExtremeAdjustment::Kind::Constraint;
    extreme.lo = ea;
    extreme.hi = a.f64("extreme_b");
  } else {
    throw_value_error(oc::format("unknown extreme adjustment '{}' (use 'constraint' or 'add')", kind));
  }
  const std::string& threshold = a.str("threshold_kind");
  // The word is checked here because the call below passes only whether it equals 'fixed'. Without
  // the check, a misspelt word would quietly run as 'norm'.
  if (threshold != "fixed" && threshold != "norm")
    throw_value_error(oc::format("unknown threshold '{}' (use 'norm' or 'fixed')", threshold));
  // Stays empty when purify is None, which asks for a plot without purification; a word that is
  // present must match one of the three schemes exactly, including case.
  std::optional<od::PurificationScheme> scheme;
  if (const std::optional<std::string> word = a.opt_str("purify")) {
    if (*word == "IPP1") {
      scheme = od::PurificationScheme::IPP1;
    } else if (*word == "IPP2") {
      scheme = od::PurificationScheme::IPP2;
    } else if (*word == "IPP3") {
      scheme = od::PurificationScheme::IPP3;
    } else {
      throw_value_error(oc::format("unknown purification '{}' (use 'IPP1', 'IPP2', or 'IPP3')", *word));
    }
  }
  const od::DeltaPlotResult r = unwrap(od::delta_plot(
      a.array("responses").slice<double>(), a.array("group").slice<std::uint8_t>(), a.usize("n_persons"),
      a.usize("n_items"), extreme, threshold == "fixed", a.f64("threshold_value"), scheme, a.usize("max_iter")));
  // Every pass's distances in one array, appended in checked blocks.
  std::size_t n_dist = 0;
  // The sizes are summed first so that one reserve covers all passes. Two passes of 20 distances
  // give 40 values, with the second pass at positions 20 to 39.
  for (const auto& d : r.dist) n_dist += d.size();
  std::vector<double> dist;
  dist.reserve(n_dist);
  for (const auto& d : r.dist) oc::append_checked(dist, std::span<const double>(d));
  Dict out;
  out.set("props", pairs_array(r.props))
      .set("adj_props", pairs_array(r.adj_props))
      .set("deltas", pairs_array(r.deltas))
      .set("dist", array_f64(dist))
      .set("axis_par", pairs_array(r.axis_par))
      .set("thresholds", array_f64(r.thresholds))
      .set("dif_items", list_usize(r.dif_items))
      .set("n_iter", py_uint(r.n_iter))
      .set("converged", py_bool(r.converged));
  return out.release();
}

}  // namespace

// The names listed here are the keys that the function looks up in Args, and each type tag has to
// agree with the slice type used there: i64_1d goes with slice<std::int64_t>. A changed name or
// type must be changed in both places.
OV_FUNCTION("_core", mantel_haenszel_dif, mantel_haenszel_dif,
            "Mantel-Haenszel DIF per item over the number-correct (or rest) score strata.\n\n"
            "y is a row-major n_persons * n_items 0/1 array, group holds 0 (reference) or 1 (focal).\n"
            "Reports the common odds ratio, the continuity-corrected chi-square, D-DIF with its\n"
            "standard error, STD P-DIF, the ETS class and Benjamini-Hochberg flags at fdr_q.",
            {"y", i64_1d}, {"group", i64_1d}, {"n_persons", usize}, {"n_items", usize},
            {"exclude_studied_item", boolean, "False"}, {"fdr_q", f64, "0.05"});

OV_FUNCTION("_core", mantel_haenszel_dif_purified, mantel_haenszel_dif_purified,
            "Mantel-Haenszel DIF with an iteratively purified matching criterion.\n\n"
            "Items of ETS class B or C leave the anchor; the sweep is rerun until the flagged set is\n"
            "stable, the anchor falls below min_anchor_items, or max_rounds purified sweeps have run.",
            {"y", i64_1d}, {"group", i64_1d}, {"n_persons", usize}, {"n_items", usize},
            {"exclude_studied_item", boolean, "False"}, {"fdr_q", f64, "0.05"}, {"max_rounds", usize, "3"},
            {"min_anchor_items", usize, "4"});

// purify accepts None through str.opt(), but like the other parameters here it carries no default
// text.
OV_FUNCTION("_core", py_delta_plot, py_delta_plot,
            "Angoff's delta plot: ETS deltas of the groups' proportions correct, their major axis and the\n"
            "items whose perpendicular distance exceeds a fixed or normal-theory threshold, with optional\n"
            "purification (IPP1, IPP2, IPP3).",
            {"responses", f64_1d}, {"group", u8_1d}, {"n_persons", usize}, {"n_items", usize},
            {"extreme_kind", str}, {"extreme_a", f64}, {"extreme_b", f64}, {"threshold_kind", str},
            {"threshold_value", f64}, {"purify", str.opt()}, {"max_iter", usize});

OV_FUNCTION("_core", py_eb_mh_dif, py_eb_mh_dif,
            "Empirical-Bayes shrinkage of Mantel-Haenszel D-DIF values toward their across-item mean.\n\n"
            "Returns the prior moments, per-item weights and posterior moments, and cat_probs: per item the\n"
            "posterior probabilities of C-, B-, A, B+, C+ (row-major, 5 per item).",
            {"mh", f64_1d}, {"se", f64_1d});

OV_FUNCTION("_core", py_mantel_smd_dif, py_mantel_smd_dif,
            "Mantel ordinal DIF statistic (1 df) and standardized mean difference (focal minus reference)\n"
            "per item, stratified on the total score.",
            {"y", i64_1d}, {"group", u8_1d}, {"n_persons", usize}, {"n_items", usize});

OV_FUNCTION("_core", py_gmh_dif, py_gmh_dif,
            "Generalized Mantel-Haenszel DIF statistic per item over its nominal categories, stratified on\n"
            "the total score; df is the number of categories seen in strata holding both groups minus 1.",
            {"y", i64_1d}, {"group", u8_1d}, {"n_persons", usize}, {"n_items", usize});

// y is u8_1d here and i64_1d in the Mantel-Haenszel sweeps, matching the uint8 slices that
// py_breslow_day_dif passes on directly.
OV_FUNCTION("_core", py_breslow_day_dif, py_breslow_day_dif,
            "Breslow-Day test per item of one common Mantel-Haenszel odds ratio across the score strata.\n\n"
            "y (row-major n_persons * n_items) and group are uint8 0/1 arrays; df is the number of strata\n"
            "holding all four margins minus 1.",
            {"y", u8_1d}, {"group", u8_1d}, {"n_persons", usize}, {"n_items", usize},
            {"exclude_studied_item", boolean}, {"fdr_q", f64});

OV_FUNCTION("_core", logistic_dif, logistic_dif,
            "Logistic-regression DIF per item: nested fits on the centred matching score, the group and\n"
            "their interaction.\n\n"
            "Reports likelihood-ratio chi-squares for uniform (1 df), non-uniform (1 df) and total (2 df)\n"
            "DIF, Nagelkerke R-squared differences and Benjamini-Hochberg flags on the total test.",
            {"y", i64_1d}, {"group", i64_1d}, {"n_persons", usize}, {"n_items", usize},
            {"exclude_studied_item", boolean, "False"}, {"fdr_q", f64, "0.05"}, {"max_iter", usize, "50"});

OV_FUNCTION("_core", logistic_dif_purified, logistic_dif_purified,
            "Logistic-regression DIF with an iteratively purified matching criterion.\n\n"
            "Items flagged by Benjamini-Hochberg on the total test leave the anchor; the sweep is rerun\n"
            "until the flagged set is stable, the anchor falls below min_anchor_items, or max_rounds\n"
            "purified sweeps have run.",
            {"y", i64_1d}, {"group", i64_1d}, {"n_persons", usize}, {"n_items", usize},
            {"exclude_studied_item", boolean, "False"}, {"fdr_q", f64, "0.05"}, {"max_iter", usize, "50"},
            {"max_rounds", usize, "3"}, {"min_anchor_items", usize, "4"});

// The argument order differs from the config order of neither setting: fdr_q comes first and j_min
// second in both.
OV_FUNCTION("_core", sibtest, sibtest,
            "Uniform SIBTEST per item, matching on the valid-subtest score (all other items) with a\n"
            "regression correction of the group means.\n\n"
            "Positive beta_uni means the item is harder for the focal group; each group needs more than\n"
            "j_min examinees in a stratum for it to be used.",
            {"y", i64_1d}, {"group", i64_1d}, {"n_persons", usize}, {"n_items", usize}, {"fdr_q", f64, "0.05"},
            {"j_min", usize, "5"});

OV_FUNCTION("_core", raju_area, raju_area,
            "Raju's signed or unsigned area between the reference and focal item curves (2PL, or 3PL with\n"
            "a guessing parameter shared by both groups), with delta-method standard errors, z statistics,\n"
            "two-sided normal p-values and the items flagged at alpha.",
            {"a_ref", f64_1d}, {"b_ref", f64_1d}, {"se_a_ref", f64_1d}, {"se_b_ref", f64_1d}, {"cov_ab_ref", f64_1d},
            {"a_foc", f64_1d}, {"b_foc", f64_1d}, {"se_a_foc", f64_1d}, {"se_b_foc", f64_1d}, {"cov_ab_foc", f64_1d},
            {"guess", f64_1d.opt(), "None"}, {"signed", boolean, "False"}, {"alpha", f64, "0.05"});

}  // namespace vozo_ortavel_core
