// Summed-score EAP entries: the conversion tables of a frozen bank and their lookup for complete
// response vectors.
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "core/bank_args.hpp"
#include "frame/convert.hpp"
#include "scoring/eapsum.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace oc = ortavel_core;
namespace sc = ortavel_core::scoring;

namespace {

// Non-negative int64 values as unsigned sizes, or `message`.
std::vector<std::size_t> non_negative(std::span<const std::int64_t> values, const char* message) {
  // Sized in advance and filled by index, so out[k] always belongs to values[k]; an empty input
  // gives an empty vector.
  std::vector<std::size_t> out(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    // The sign is tested before the cast, because a negative value would wrap to a huge size: -1
    // would become the largest std::size_t and later serve as an index or offset.
    if (values[k] < 0) throw_value_error(message);
    out[k] = static_cast<std::size_t>(values[k]);
  }
  return out;
}

}  // namespace

// Reads the bank, prior, rule for xi and device from the arguments, computes the tables in one
// call and returns them as a list of dicts, one per table and in the same order.
static PyObject* eapsum_tables(const Args& a) {
  const BankArgs bank_args = take_bank(a);
  // A reference into bank_args, which therefore has to stay alive until the tables are computed.
  const sc::BankView& bank = bank_args.view;
  const sc::PriorSpec prior = take_prior(a);
  // The settings of every rule are passed along with the word, so the parser can pick those that
  // the chosen rule needs.
  const XiRule rule = unwrap(parse_xi_rule(a.str("xi_rule"), a.usize("q_xi"), a.usize("xi_points"), a.u64("xi_seed")));
  const oc::Device device = take_device(a);

  const auto tables = unwrap(sc::eapsum_tables_device(bank, prior, a.usize("q_theta"), rule, device));
  // The new list starts with empty slots. The PyRef owns it during the loop, so an exception while
  // a dict is being built does not leak it.
  PyRef list(check(PyList_New(static_cast<Py_ssize_t>(tables.size()))));
  for (std::size_t k = 0; k < tables.size(); ++k) {
    const sc::EapSumTable& t = tables[k];
    Dict d;
    d.set("dim", py_uint(t.dim))
        .set("n_items_dim", py_uint(t.n_items_dim))
        .set("score_prob", list_f64(t.score_prob))
        .set("eap", list_f64(t.eap))
        .set("sd", list_f64(t.sd));
    // PyList_SET_ITEM takes over the reference, hence the release, and does no bounds check; k
    // stays below the length the list was created with.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), d.release());
  }
  return list.release();
}

// Rebuilds one table per dimension from the flat arrays and scores the responses with them. All
// offset checks come before the copying, since the iterator ranges below are formed from the
// offsets unchecked.
static PyObject* score_eapsum(const Args& a) {
  const std::size_t n_dims = a.usize("n_dims");
  const auto factor_id =
      non_negative(a.array("factor_id").slice<std::int64_t>(), "factor_id values must be non-negative");
  const auto offsets =
      non_negative(a.array("table_offsets").slice<std::int64_t>(), "table offsets must be non-negative");
  const auto eap = a.array("table_eap").slice<double>();
  const auto sd = a.array("table_sd").slice<double>();
  // The empty test must come first: on an empty vector size() - 1 would wrap around and offsets[0]
  // would read out of bounds.
  if (offsets.empty() || offsets.size() - 1 != n_dims || offsets[0] != 0)
    throw_value_error("table_offsets must have length n_dims + 1 and start at zero");
  // Strict growth gives each dimension at least one table value, so hi - lo - 1 below cannot wrap.
  for (std::size_t d = 1; d < offsets.size(); ++d)
    if (offsets[d] <= offsets[d - 1])
      throw_value_error("table offsets must be strictly increasing and end at the table value length");
  if (eap.size() != offsets.back() || sd.size() != eap.size())
    throw_value_error("table offsets must be strictly increasing and end at the table value length");

  std::vector<sc::EapSumTable> tables(n_dims);
  for (std::size_t d = 0; d < n_dims; ++d) {
    const std::size_t lo = offsets[d], hi = offsets[d + 1];
    sc::EapSumTable& t = tables[d];
    t.dim = d;
    // A dimension with n items has n + 1 possible summed scores, from 0 to n. Offsets 0, 4, 10
    // describe two tables: four values for 3 items, then six values for 5 items.
    t.n_items_dim = hi - lo - 1;
    // Only eap and sd are copied; score_prob is left as constructed, because the arguments hold no
    // score probabilities.
    t.eap.assign(eap.begin() + static_cast<std::ptrdiff_t>(lo), eap.begin() + static_cast<std::ptrdiff_t>(hi));
    t.sd.assign(sd.begin() + static_cast<std::ptrdiff_t>(lo), sd.begin() + static_cast<std::ptrdiff_t>(hi));
  }
  const oc::Device device = take_device(a);
  const auto y = a.array("y").slice<double>();
  const auto observed = a.array("observed").slice<bool>();

  const sc::EapSumScores r =
      unwrap(sc::score_eapsum_device(y, observed, a.usize("n_persons"), factor_id, n_dims, tables, device));
  Dict out;
  out.set("theta_eap", list_f64(r.theta_eap))
      .set("theta_sd", list_f64(r.theta_sd))
      .set("n_observed", list_usize(r.n_observed));
  return out.release();
}

// Defaults are written as Python source text, so a string default such as \"gh\" carries its own
// quotes while a number does not.
OV_FUNCTION("_core", eapsum_tables, eapsum_tables,
            "Summed-score EAP conversion tables of a frozen latent-space bank (Lord-Wingersky recursion):\n"
            "for each trait dimension, the marginal probability of every summed score of its items and the\n"
            "posterior mean and SD of its trait given that score. Returns a list of n_dims dicts (dim,\n"
            "n_items_dim, score_prob, eap, sd). "
            "A bank with a left-out item (+-inf or NaN entries, as a fit reports it) is refused naming\n"
            "the item; drop the item and call again.",
            {"alpha", f64_1d}, {"b", f64_1d}, {"zeta", f64_1d},
            {"tau", f64}, {"factor_id", i64_1d}, {"model", str}, {"n_dims", usize}, {"latent_dim", usize},
            {"eps_distance", f64}, {"prior_mean", f64_1d}, {"prior_sd", f64_1d}, {"q_theta", usize, "21"},
            {"xi_rule", str, "\"gh\""}, {"q_xi", usize, "11"}, {"xi_points", usize, "256"}, {"xi_seed", u64, "0"},
            {"device", str, "\"auto\""});

// table_offsets needs one entry more than n_dims, the last being the common length of table_eap
// and table_sd.
OV_FUNCTION("_core", score_eapsum, score_eapsum,
            "Summed-score EAP scores of complete 0/1 response vectors: each person's summed score within\n"
            "each dimension is looked up in flat conversion tables (table_eap, table_sd from offset\n"
            "table_offsets[d] on). Returns a dict of theta_eap and theta_sd (person-major n_persons x n_dims)\n"
            "and n_observed.",
            {"y", f64_1d}, {"observed", bool_1d}, {"n_persons", usize},
            {"factor_id", i64_1d}, {"n_dims", usize}, {"table_offsets", i64_1d}, {"table_eap", f64_1d},
            {"table_sd", f64_1d}, {"device", str, "\"auto\""});

}  // namespace vozo_ortavel_core
