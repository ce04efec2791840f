/*
 * Splits the variance of fully crossed score tables into components and predicts reliability for
 * other numbers of items and occasions. Both designs follow the same steps: validate, centre,
 * average over margins, form sums of squares and mean squares, solve for the components, clamp
 * them at zero, then fill one row per requested design size. The order of the component lists is
 * fixed, and later steps pick components by index. The cut-score index runs the one-facet analysis
 * first and builds on its components and its rows.
 */
#include "reliability/gtheory.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "format.hpp"
#include "lib/interrupt.hpp"
#include "reliability/common.hpp"

namespace ortavel_core::gtheory {

namespace {

using reliability::detail::checked_sum;

// Requires exactly the product of dims in finite scores. The running product never exceeds 2^64
// before a multiplication by a 64-bit count, so it fits in 128 bits, and the overflow flag stays
// set once raised.
Status check_scores(std::span<const double> x, const char* name, std::initializer_list<std::uint64_t> dims) {
  unsigned __int128 cells = 1;
  bool overflow = false;
  for (std::uint64_t d : dims) {
    cells *= d;
    if (cells > static_cast<unsigned __int128>(SIZE_MAX)) overflow = true;
    if (overflow) cells = static_cast<unsigned __int128>(SIZE_MAX) + 1;  // keep it from wrapping
  }
  if (overflow || x.size() != static_cast<std::size_t>(cells))
    return fail(format("{}: expected {} scores, got {}", name, reliability::detail::product_text(dims), x.size()));
  unsigned tick = 0;
  for (double v : x) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isfinite(v)) return fail(format("{}: non-finite score; complete balanced data required", name));
  }
  return {};
}


// Share of sp in sp + err, for example 0.5 / (0.5 + 0.25) = 0.667. With both parts near zero the
// ratio means nothing, so NaN is returned instead of a division by almost zero.
double coefficient(double sp, double err) {
  const double den = sp + err;
  return den <= 1e-12 ? NAN : sp / den;
}

// Keeps the raw estimates and writes a second list with negatives set to 0. With v as the first
// argument of std::max, a NaN component stays NaN instead of turning into 0.
void clamp_components(GTheoryResult& r) {
  r.var.resize(r.var_raw.size());
  std::transform(r.var_raw.begin(), r.var_raw.end(), r.var.begin(), [](double v) { return std::max(v, 0.0); });
}

double sq(double v) { return v * v; }

// The scores less their common centre (reliability/common.hpp: centre_table), copied only where the
// table is to be centred (into `store`, which `x` then views): the components do not change under a
// common shift, and far from zero the sums of the raw scores would round at their magnitude.
void centre_scores(std::span<const double>& x, std::vector<double>& store) {
  const reliability::detail::TableCentre t = reliability::detail::table_centre(x);
  if (!t.apply) return;
  store.assign(x.begin(), x.end());
  reliability::detail::apply_centre(store, t);
  // x now points into `store`, so the caller must keep that vector alive and unchanged for as long
  // as it reads x.
  x = store;
}

}  // namespace

Result<GTheoryPiResult> gtheory_pi(std::span<const double> x, std::size_t n_p, std::size_t n_i,
                                   std::span<const std::size_t> n_i_prime) {
  if (n_p < 2 || n_i < 2) return fail("gtheory_pi: need at least 2 persons and 2 items");
  OV_CHECK(check_scores(x, "gtheory_pi", {n_p, n_i}));
  for (std::size_t v : n_i_prime)
    if (v == 0) return fail("gtheory_pi: n_i_prime entries must be >= 1");
  std::vector<double> centred;
  // Rebinds only this function's copy of the span, so a caller such as phi_lambda still sees the
  // raw scores. It runs after the checks, on finite data.
  centre_scores(x, centred);

  const double np = static_cast<double>(n_p), ni = static_cast<double>(n_i);
  const double mu = checked_sum(x) / (np * ni);
  const unsigned person_period = interrupt_period(2 * n_i);
  unsigned tick = 0;
  std::vector<double> mp(n_p, 0.0), mi(n_i, 0.0);
  for (std::size_t p = 0; p < n_p; ++p) {
    check_interrupt_every(tick, person_period);
    for (std::size_t i = 0; i < n_i; ++i) {
      mp[p] += x[p * n_i + i];
      mi[i] += x[p * n_i + i];
    }
  }
  for (double& v : mp) v /= ni;
  for (double& v : mi) v /= np;

  double ss_p = 0.0, ss_i = 0.0, ss_pi = 0.0;
  for (double v : mp) ss_p += sq(v - mu);
  for (double v : mi) ss_i += sq(v - mu);
  // A person mean stands for ni scores and an item mean for np, so the squared deviations are
  // weighted accordingly.
  ss_p *= ni;
  ss_i *= np;
  for (std::size_t p = 0; p < n_p; ++p) {
    check_interrupt_every(tick, person_period);
    // What is left of a score after the person and item effects; mu is added back because both
    // means contain it.
    for (std::size_t i = 0; i < n_i; ++i) ss_pi += sq(x[p * n_i + i] - mp[p] - mi[i] + mu);
  }

  GTheoryPiResult r;
  r.df = {np - 1.0, ni - 1.0, (np - 1.0) * (ni - 1.0)};
  r.ss = {ss_p, ss_i, ss_pi};
  r.ms.resize(3);
  for (int c = 0; c < 3; ++c) r.ms[c] = r.ss[c] / r.df[c];
  // The interaction mean square serves as the error term for both main effects. A person mean
  // square below it gives a negative raw estimate, which var_raw keeps.
  r.var_raw = {(r.ms[0] - r.ms[2]) / ni, (r.ms[1] - r.ms[2]) / np, r.ms[2]};
  clamp_components(r);
  // The predictions use the clamped components, so a negative estimate cannot produce a negative
  // error variance.
  const double vp = r.var[0], vi = r.var[1], vpi = r.var[2];
  r.d_study.reserve(n_i_prime.size());
  for (std::size_t n : n_i_prime) {
    check_interrupt_every(tick, 1u << 14);
    const double nd = static_cast<double>(n);
    GTheoryDStudyRow row;
    row.n_i_prime = n;
    row.n_o_prime = 1;
    row.rel_error_var = vpi / nd;
    row.abs_error_var = row.rel_error_var + vi / nd;
    row.generalizability = coefficient(vp, row.rel_error_var);
    row.dependability = coefficient(vp, row.abs_error_var);
    r.d_study.push_back(row);
  }
  return r;
}

// Three-way version of the same analysis. One sweep over the scores fills the three one-way and
// three two-way margins, and the sums of squares are then built from those means.
Result<GTheoryPioResult> gtheory_pio(std::span<const double> x, std::size_t n_p, std::size_t n_i, std::size_t n_o,
                                     std::span<const std::pair<std::size_t, std::size_t>> n_prime) {
  if (n_p < 2 || n_i < 2 || n_o < 2) return fail("gtheory_pio: need at least 2 levels per facet");
  OV_CHECK(check_scores(x, "gtheory_pio", {n_p, n_i, n_o}));
  for (const auto& [a, b] : n_prime)
    if (a == 0 || b == 0) return fail("gtheory_pio: n_prime entries must be >= 1");
  std::vector<double> centred;
  centre_scores(x, centred);

  const double np = static_cast<double>(n_p), ni = static_cast<double>(n_i), no = static_cast<double>(n_o);
  // Occasions vary fastest: with 3 items and 2 occasions, p = 1, i = 2, o = 1 is at (3 + 2) * 2 +
  // 1 = 11.
  auto at = [&](std::size_t p, std::size_t i, std::size_t o) { return x[(p * n_i + i) * n_o + o]; };
  const double mu = checked_sum(x) / (np * ni * no);
  // Checks per (person, item) row of n_o scores.
  const unsigned row_period = interrupt_period(4 * n_o);
  unsigned tick = 0;
  std::vector<double> mp(n_p, 0.0), mi(n_i, 0.0), mo(n_o, 0.0);
  // These sizes cannot wrap: a product of two counts is below the full product, which check_scores
  // has already matched to the length of x.
  std::vector<double> mpi(n_p * n_i, 0.0), mpo(n_p * n_o, 0.0), mio(n_i * n_o, 0.0);
  for (std::size_t p = 0; p < n_p; ++p)
    for (std::size_t i = 0; i < n_i; ++i) {
      check_interrupt_every(tick, row_period);
      for (std::size_t o = 0; o < n_o; ++o) {
        const double v = at(p, i, o);
        mp[p] += v;
        mi[i] += v;
        mo[o] += v;
        mpi[p * n_i + i] += v;
        mpo[p * n_o + o] += v;
        mio[i * n_o + o] += v;
      }
    }
  // A margin is divided by the number of scores summed into it, the product of the levels it does
  // not index.
  for (double& v : mp) v /= ni * no;
  for (double& v : mi) v /= np * no;
  for (double& v : mo) v /= np * ni;
  for (double& v : mpi) v /= no;
  for (double& v : mpo) v /= ni;
  for (double& v : mio) v /= np;

  double ss_p = 0.0, ss_i = 0.0, ss_o = 0.0, ss_pi = 0.0, ss_po = 0.0, ss_io = 0.0, ss_pio = 0.0;
  for (double v : mp) ss_p += sq(v - mu);
  for (double v : mi) ss_i += sq(v - mu);
  for (double v : mo) ss_o += sq(v - mu);
  for (std::size_t p = 0; p < n_p; ++p) {
    check_interrupt_every(tick, interrupt_period(n_i));
    for (std::size_t i = 0; i < n_i; ++i) ss_pi += sq(mpi[p * n_i + i] - mp[p] - mi[i] + mu);
  }
  for (std::size_t p = 0; p < n_p; ++p) {
    check_interrupt_every(tick, interrupt_period(n_o));
    for (std::size_t o = 0; o < n_o; ++o) ss_po += sq(mpo[p * n_o + o] - mp[p] - mo[o] + mu);
  }
  for (std::size_t i = 0; i < n_i; ++i) {
    check_interrupt_every(tick, interrupt_period(n_o));
    for (std::size_t o = 0; o < n_o; ++o) ss_io += sq(mio[i * n_o + o] - mi[i] - mo[o] + mu);
  }
  for (std::size_t p = 0; p < n_p; ++p)
    for (std::size_t i = 0; i < n_i; ++i) {
      check_interrupt_every(tick, row_period);
      // Residual after all lower effects. Subtracting the three two-way means removes the one-way
      // means too often, so those are added back and mu is subtracted once.
      for (std::size_t o = 0; o < n_o; ++o)
        ss_pio += sq(at(p, i, o) - mpi[p * n_i + i] - mpo[p * n_o + o] - mio[i * n_o + o] + mp[p] + mi[i] + mo[o] -
                     mu);
    }
  // Weights are the numbers of scores behind a mean, as with the divisors above. ss_pio is already
  // summed over single scores and takes none.
  ss_p *= ni * no;
  ss_i *= np * no;
  ss_o *= np * ni;
  ss_pi *= no;
  ss_po *= ni;
  ss_io *= np;

  const double a = np - 1.0, b = ni - 1.0, c = no - 1.0;
  GTheoryPioResult r;
  // df, ss, ms and var_raw must share this order. For 10 x 5 x 2 scores the entries are 9, 4, 1,
  // 36, 9, 4 and 36, which add up to 99, one less than the number of scores.
  r.df = {a, b, c, a * b, a * c, b * c, a * b * c};
  r.ss = {ss_p, ss_i, ss_o, ss_pi, ss_po, ss_io, ss_pio};
  r.ms.resize(7);
  for (int k = 0; k < 7; ++k) r.ms[k] = r.ss[k] / r.df[k];
  const double ms_p = r.ms[0], ms_i = r.ms[1], ms_o = r.ms[2], ms_pi = r.ms[3], ms_po = r.ms[4], ms_io = r.ms[5],
               ms_pio = r.ms[6];
  // Solves the expected mean squares. ms_p also carries the pi and po effects, and subtracting
  // both of their mean squares removes the residual twice, so ms_pio is added back.
  r.var_raw = {(ms_p - ms_pi - ms_po + ms_pio) / (ni * no),
               (ms_i - ms_pi - ms_io + ms_pio) / (np * no),
               (ms_o - ms_po - ms_io + ms_pio) / (np * ni),
               (ms_pi - ms_pio) / no,
               (ms_po - ms_pio) / ni,
               (ms_io - ms_pio) / np,
               ms_pio};
  clamp_components(r);
  const std::vector<double>& v = r.var;
  r.d_study.reserve(n_prime.size());
  for (const auto& [ip, op] : n_prime) {
    check_interrupt_every(tick, 1u << 14);
    const double nip = static_cast<double>(ip), nop = static_cast<double>(op);
    GTheoryDStudyRow row;
    row.n_i_prime = ip;
    row.n_o_prime = op;
    // Relative error takes the interactions that involve persons: pi, po and pio. Components 0.4,
    // 0.2 and 0.8 with 4 items and 2 occasions give 0.1 + 0.1 + 0.1 = 0.3. Absolute error adds i,
    // o and io.
    row.rel_error_var = v[3] / nip + v[4] / nop + v[6] / (nip * nop);
    row.abs_error_var = row.rel_error_var + v[1] / nip + v[2] / nop + v[5] / (nip * nop);
    row.generalizability = coefficient(v[0], row.rel_error_var);
    row.dependability = coefficient(v[0], row.abs_error_var);
    r.d_study.push_back(row);
  }
  return r;
}

// Adds the squared distance between grand mean and cut score to the person variance. For the
// scores (1, 2) and (3, 6) with lambda = 5, the mean is 3 and var_xbar is 4 / 2 + 1.5 / 2 + 1 / 4
// = 3, so signal = 4 - 3 = 1; with n_i' = 2, phi = 5 / (5 + 1.25) = 0.8.
Result<PhiLambdaResult> phi_lambda(std::span<const double> x, std::size_t n_p, std::size_t n_i,
                                   std::span<const std::size_t> n_i_prime, double lambda) {
  if (!std::isfinite(lambda)) return fail("phi_lambda: lambda must be finite");
  // Must come first: it validates the shape and the scores that the sum below relies on.
  OV_TRY(GTheoryPiResult g, gtheory_pi(x, n_p, n_i, n_i_prime));
  const double np = static_cast<double>(n_p), ni = static_cast<double>(n_i);
  PhiLambdaResult out;
  // Taken from the raw scores, because lambda is on their scale and the centred table has lost the
  // original mean.
  out.grand_mean = checked_sum(x) / (np * ni);
  // Uses the unclamped components, unlike u below, which takes the clamped person variance.
  out.var_xbar = g.var_raw[0] / np + g.var_raw[1] / ni + g.var_raw[2] / (np * ni);
  out.signal = sq(out.grand_mean - lambda) - out.var_xbar;
  const double u = g.var[0] + out.signal;
  out.phi.reserve(g.d_study.size());
  unsigned tick = 0;
  for (const GTheoryDStudyRow& row : g.d_study) {
    check_interrupt_every(tick, 1u << 14);
    const double e = row.abs_error_var;
    double phi;
    // signal is negative when the cut lies close to the mean, so u + e can reach zero or less; phi
    // is then undefined.
    if (u + e <= 1e-12) {
      phi = NAN;
    } else if (u == INFINITY && std::isfinite(e)) {
      // Infinity over infinity would give NaN, while the ratio tends to 1 as u grows with a finite
      // error.
      phi = 1.0;
    } else {
      phi = u / (u + e);
    }
    out.phi.push_back(phi);
  }
  // Moved out last, since u was read from g.var above.
  out.var = std::move(g.var);
  return out;
}

}  // namespace ortavel_core::gtheory
