// Item-level checks run on a converged saturated G-DINA calibration: Wald tests of five reduced
// models and the PVAF search for the smallest adequate q-vector.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "cdm/estep.hpp"
#include "distributions.hpp"
#include "lib/interrupt.hpp"
#include "poly_kernels.hpp"

namespace ortavel_core::cdm {

using detail::clamp_prob;

namespace {

// Posterior statistics of a calibrated saturated fit: per-cell counts (cells of `item_off`) or, when
// `item_profile` is set, item x profile counts N, R and profile totals f.
struct PosteriorStats {
  // In per-cell mode only n is filled, and r and f stay empty. With item_profile set, n and r are
  // J x L arrays with item j's row starting at j * L, and f has one entry per profile.
  std::vector<double> n, r, f;
};

// Runs one more E-step at the fitted parameters and keeps its expected counts. The estimates in
// fit are not changed.
PosteriorStats posterior_stats(Reals y, Bools observed, std::size_t N, std::size_t J, std::size_t L,
                               const std::vector<std::uint64_t>& masks, const GdinaResult& fit,
                               const CdmConfig& config, bool item_profile) {
  const double eps = config.eps;
  const std::size_t C = fit.item_off[J];
  std::vector<double> tab(2 * C), lp(L);
  for (std::size_t c = 0; c < C; ++c) {
    const double p = clamp_prob(fit.item_prob[c], eps);
    // Each cell takes two neighbouring slots, the log probability of response 0 and then of
    // response 1. Clamping keeps both logs finite when an estimate sits at 0 or 1.
    tab[2 * c] = std::log(1.0 - p);
    tab[2 * c + 1] = std::log(p);
  }
  for (std::size_t l = 0; l < L; ++l) {
    const double p = fit.profile_prob[l];
    // A profile whose probability has shrunk to zero is floored at eps, since log(0) would put
    // minus infinity into the E-step.
    lp[l] = std::log(p > eps ? p : eps);
  }
  const auto codes = detail::response_codes(y, observed);
  PosteriorStats st;
  std::vector<double> mass(L);
  if (!item_profile) {
    const auto group = group_table(masks, L);
    detail::ProfileEStep estep(codes, N, J, L, group.data(), masks, detail::group_cells(fit.k_required, 2));
    std::vector<double> counts(2 * C);
    (void)estep.run(tab, lp, counts, mass);
    st.n.resize(C);
    // The first slot of a cell holds the mass of all its respondents, not just of those who
    // answered 0; the second slot holds the mass of response 1.
    for (std::size_t c = 0; c < C; ++c) st.n[c] = counts[2 * c];
    return st;
  }
  // Every profile its own cell: the item log rows are spread over the profiles first.
  const std::vector<std::uint64_t> all(J, L - 1);
  // A mask with all K bits set makes the group number equal to the profile number, so the E-step
  // counts each profile separately.
  const auto identity = group_table(all, L);
  const auto group = group_table(masks, L);
  std::vector<double> wide(2 * J * L);
  for (std::size_t j = 0; j < J; ++j) {
    check_interrupt();
    for (std::size_t l = 0; l < L; ++l) {
      // Profiles in the same fitted group receive the same pair of logs. With K = 2 and an item
      // that needs only the second attribute, profiles 2 and 3 both copy cell item_off[j] + 1. The
      // posterior therefore still follows the fitted model, and only the counting is finer.
      const std::size_t c = fit.item_off[j] + group[j * L + l];
      wide[2 * (j * L + l)] = tab[2 * c];
      wide[2 * (j * L + l) + 1] = tab[2 * c + 1];
    }
  }
  // L is 2^K, so its number of trailing zero bits gives back K.
  const std::vector<std::uint32_t> k_all(J, static_cast<std::uint32_t>(std::countr_zero(L)));
  detail::ProfileEStep estep(codes, N, J, L, identity.data(), all, detail::group_cells(k_all, 2));
  std::vector<double> counts(2 * J * L);
  (void)estep.run(wide, lp, counts, mass);
  st.n.resize(J * L);
  st.r.resize(J * L);
  for (std::size_t c = 0; c < J * L; ++c) {
    st.n[c] = counts[2 * c];
    st.r[c] = counts[2 * c + 1];
  }
  st.f = std::move(mass);
  return st;
}

// Subset-difference transform of one block of 2^k values.
void moebius_block(std::vector<double>& v, std::uint32_t k) {
  // The two offsets describe a single item that spans the whole vector, so v must hold exactly 2^k
  // values.
  const std::size_t off[2] = {0, v.size()};
  moebius_in_place(v, off, std::span<const std::uint32_t>(&k, 1));
}

// One nonzero entry of a restriction row: the position in an item's delta vector and its
// multiplier. The rows have one or two such entries, so they are kept sparse.
struct Term {
  std::size_t index;
  double coef;
};

}  // namespace

// Returns the index of the retained model with the fewest parameters, or -1 when none is retained.
// Among models of equal size the larger p-value wins, and an exact tie keeps the lower index. df
// and p must each have five entries, in the order of the models list in gdina_wald_selection.
std::int64_t select_wald_model(std::span<const std::size_t> df, Reals p, std::size_t k_required, double alpha) {
  std::int64_t best = -1;
  std::size_t best_params = 0;
  double best_p = 0.0;
  for (std::size_t m = 0; m < 5; ++m) {
    // A model is skipped if it was not tested (df 0 or a p-value that is not finite) or if its
    // p-value does not exceed alpha.
    if (df[m] == 0 || !std::isfinite(p[m]) || !(p[m] > alpha)) continue;
    // Models 0 and 1 use two parameters whatever the item needs, the others an intercept plus one
    // effect per attribute. With three attributes that is 2 against 4, so a retained DINA beats a
    // retained additive model even if its p-value is lower.
    const std::size_t params = m < 2 ? 2 : k_required + 1;
    if (best < 0 || params < best_params || (params == best_params && p[m] > best_p)) {
      best = static_cast<std::int64_t>(m);
      best_params = params;
      best_p = p[m];
    }
  }
  return best;
}

Result<WaldSelectionResult> gdina_wald_selection(Reals y, Bools observed, Bytes q, std::size_t n_persons,
                                                 std::size_t n_items, std::size_t n_attributes, double alpha,
                                                 const CdmConfig& config) {
  // Written as a negated range so that a NaN alpha is refused too.
  if (!(alpha > 0.0 && alpha < 1.0)) return fail("alpha must be in (0, 1)");
  OV_TRY(const GdinaResult fit, fit_gdina(y, observed, q, n_persons, n_items, n_attributes, config));
  if (!fit.converged) return fail(detail::calibration_failure(fit, config));
  const std::size_t N = n_persons, J = n_items, K = n_attributes, L = std::size_t{1} << K;
  const double eps = config.eps;
  const PosteriorStats st = posterior_stats(y, observed, N, J, L, row_masks(q, J, K), fit, config, false);
  const double nan = std::numeric_limits<double>::quiet_NaN();

  WaldSelectionResult out;
  // The order is fixed: the branches on m below and the parameter counts in select_wald_model both
  // go by these positions.
  out.models = {"dina", "dino", "acdm", "llm", "rrum"};
  out.wald_stat.assign(J * 5, nan);
  out.wald_df.assign(J * 5, 0);
  out.p_value.assign(J * 5, nan);
  out.selected.assign(J, -1);
  out.alpha = alpha;

  for (std::size_t j = 0; j < J; ++j) {
    const std::uint32_t kj = fit.k_required[j];
    // With one attribute the saturated model has just two parameters, so there is nothing to
    // reduce. Such items keep df 0, NaN statistics and selection -1.
    if (kj < 2) continue;
    const std::size_t W = std::size_t{1} << kj, off = fit.item_off[j];
    std::vector<double> theta_id(fit.item_delta.begin() + off, fit.item_delta.begin() + off + W);
    std::vector<double> theta_logit(W), theta_log(W), p(W), n(W);
    for (std::size_t g = 0; g < W; ++g) {
      p[g] = clamp_prob(fit.item_prob[off + g], eps);
      theta_logit[g] = std::log(p[g] / (1.0 - p[g]));
      theta_log[g] = std::log(p[g]);
      double c = st.n[off + g];
      if (std::isnan(c)) c = config.count_floor;
      // n is a divisor in the variances below, so it must stay positive even if count_floor is
      // zero.
      n[g] = std::max({c, config.count_floor, 1e-12});
    }
    // Up to here both vectors hold transformed probabilities per group. The transform turns them
    // into deltas on the logit and log scales, to match item_delta on the identity scale.
    moebius_block(theta_logit, kj);
    moebius_block(theta_log, kj);
    // Covariances of the three parameter vectors: sum over g of c_g c_g^T times a per-scale variance.
    std::vector<double> cov_id(W * W, 0.0), cov_logit(W * W, 0.0), cov_log(W * W, 0.0), cg(W);
    const unsigned period = interrupt_period(W * W);  // a group costs O(W^2)
    unsigned tick = 0;
    for (std::size_t g = 0; g < W; ++g) {
      check_interrupt_every(tick, period);
      for (std::size_t h = 0; h < W; ++h) {
        // cg[h] is the weight of group g's probability in delta h: zero unless g is a subset of h,
        // otherwise a sign that alternates with the number of extra attributes. For g = 01 the
        // weights are +1 at h = 01, -1 at h = 11 and 0 at h = 10.
        cg[h] = (g & ~h) == 0 ? (((std::popcount(h) - std::popcount(g)) & 1) ? -1.0 : 1.0) : 0.0;
      }
      // Binomial variance of a group's probability, carried to the logit and log scales by the
      // delta method. For p = 0.8 and n = 100 the three values are 0.0016, 0.0625 and 0.0025.
      const double v_id = p[g] * (1.0 - p[g]) / n[g];
      const double v_logit = 1.0 / (n[g] * p[g] * (1.0 - p[g]));
      const double v_log = (1.0 - p[g]) / (n[g] * p[g]);
      for (std::size_t a = 0; a < W; ++a) {
        if (cg[a] == 0.0) continue;
        for (std::size_t b = 0; b < W; ++b) {
          const double cc = cg[a] * cg[b];
          if (cc == 0.0) continue;
          cov_id[a * W + b] += cc * v_id;
          cov_logit[a * W + b] += cc * v_logit;
          cov_log[a * W + b] += cc * v_log;
        }
      }
    }
    for (std::size_t m = 0; m < 5; ++m) {
      std::vector<std::vector<Term>> rows;
      if (m == 0) {
        // DINA leaves only the intercept and the highest interaction free, so every delta between
        // them must be zero. Two attributes give W = 4 and two rows, h = 1 and h = 2.
        for (std::size_t h = 1; h + 1 < W; ++h) rows.push_back({{h, 1.0}});
      } else if (m == 1) {
        // Under DINO any single attribute lifts the probability by the same amount and further
        // ones add nothing, so each delta equals delta 1 up to a sign that alternates with the
        // size of h. For two attributes the rows state delta 2 - delta 1 = 0 and delta 3 + delta 1
        // = 0.
        for (std::size_t h = 2; h < W; ++h) rows.push_back({{h, 1.0}, {1, (std::popcount(h) % 2 == 0) ? 1.0 : -1.0}});
      } else {
        for (std::size_t h = 1; h < W; ++h) {
          // The three additive models drop all interactions, which are the indices with more than
          // one bit set. They share these rows and differ only in the scale on which additivity is
          // tested.
          if (!std::has_single_bit(h)) rows.push_back({{h, 1.0}});
        }
      }
      const std::vector<double>& theta = m <= 2 ? theta_id : (m == 3 ? theta_logit : theta_log);
      const std::vector<double>& sigma = m <= 2 ? cov_id : (m == 3 ? cov_logit : cov_log);
      const std::size_t df = rows.size();
      std::vector<double> r(df, 0.0);
      std::vector<std::vector<double>> v(df, std::vector<double>(df, 0.0));
      for (std::size_t a = 0; a < df; ++a) {
        check_interrupt_every(tick, period);  // a row costs less than a group above
        // r is the restriction applied to the deltas, and v below is its covariance, the
        // restriction matrix times sigma times its transpose.
        for (const Term& t : rows[a]) r[a] += t.coef * theta[t.index];
        for (std::size_t b = 0; b < df; ++b) {
          double s = 0.0;
          for (const Term& ta : rows[a]) {
            for (const Term& tb : rows[b]) s += ta.coef * tb.coef * sigma[ta.index * W + tb.index];
          }
          v[a][b] = s;
        }
      }
      double tr = 0.0;
      for (std::size_t a = 0; a < df; ++a) tr += v[a][a];
      // The ridge is scaled to the mean diagonal so that it has the same relative size on all
      // three scales. df is at least 1 here because items with fewer than two attributes were
      // skipped.
      double d = tr / static_cast<double>(df);
      if (std::isnan(d) || d < 1e-300) d = 1e-300;
      for (std::size_t a = 0; a < df; ++a) v[a][a] += 1e-9 * d;
      const std::vector<double> x = poly::solve_small(std::move(v), r);
      double stat = 0.0;
      // The Wald statistic is r' V^-1 r. Solving V x = r first avoids forming the inverse; v is
      // given up to the solver while r is still needed here.
      for (std::size_t a = 0; a < df; ++a) stat += r[a] * x[a];
      if (!(stat >= 0.0)) stat = 0.0;
      out.wald_df[j * 5 + m] = df;
      out.wald_stat[j * 5 + m] = stat;
      out.p_value[j * 5 + m] = fitstats::chi2_sf(stat, static_cast<double>(df));
    }
    out.selected[j] = select_wald_model(std::span<const std::size_t>(out.wald_df.data() + j * 5, 5),
                                        Reals(out.p_value.data() + j * 5, 5), kj, alpha);
  }
  return out;
}

// Calibrates with the provisional matrix, then scores every nonzero q-vector of each item by the
// share of between-profile variance in success probability that its grouping keeps. The smallest
// vector reaching epsilon is suggested.
Result<QValidationResult> validate_q_matrix(Reals y, Bools observed, Bytes provisional_q, std::size_t n_persons,
                                            std::size_t n_items, double epsilon, std::size_t n_attributes,
                                            const CdmConfig& config) {
  const std::size_t J = n_items, K = n_attributes;
  // The search tries about 2^K vectors per item and each costs a pass over 2^K profiles, so K = 10
  // already means about a million steps per item.
  if (K < 1 || K > 10) return fail("n_attributes must be in 1..=10 for the PVAF q-vector search");
  if (!(epsilon > 0.0 && epsilon <= 1.0)) return fail("epsilon must be in (0, 1]");
  // J is held against the length of the real buffer first, so that a huge n_items is refused
  // before J * K is computed.
  if (J > provisional_q.size() || provisional_q.size() != J * K) {
    return fail("provisional_q must have length n_items * n_attributes");
  }
  for (const std::uint8_t v : provisional_q) {
    if (v > 1) return fail("provisional_q entries must be 0 or 1");
  }
  for (std::size_t j = 0; j < J; ++j) {
    bool any = false;
    for (std::size_t k = 0; k < K; ++k) any = any || provisional_q[j * K + k] == 1;
    if (!any) return fail("each provisional_q row must load at least one attribute");
  }
  OV_TRY(const GdinaResult fit, fit_gdina(y, observed, provisional_q, n_persons, n_items, n_attributes, config));
  if (!fit.converged) return fail(detail::calibration_failure(fit, config));
  const std::size_t N = n_persons, L = std::size_t{1} << K;
  const double eps = config.eps;
  const auto masks = row_masks(provisional_q, J, K);
  const PosteriorStats st = posterior_stats(y, observed, N, J, L, masks, fit, config, true);
  std::vector<double> w(L);
  double ftotal = 0.0;
  for (std::size_t l = 0; l < L; ++l) ftotal += st.f[l];
  for (std::size_t l = 0; l < L; ++l) w[l] = st.f[l] / ftotal;

  QValidationResult out;
  out.suggested_q.assign(J * K, 0);
  out.suggested_pvaf.assign(J, 0.0);
  out.provisional_pvaf.assign(J, 0.0);
  out.flagged.assign(J, false);
  std::vector<double> P(L), wg(L), ag(L);
  for (std::size_t j = 0; j < J; ++j) {
    const double* nj = st.n.data() + j * L;
    const double* rj = st.r.data() + j * L;
    double sum_n = 0.0, sum_r = 0.0;
    for (std::size_t l = 0; l < L; ++l) {
      // Profiles with too little posterior mass give no usable ratio and are left out of the
      // pooled rate. P is reused between items, so the loop after the pooled rate must fill
      // exactly the entries skipped here, or values of the previous item would remain.
      if (nj[l] > config.count_floor) {
        P[l] = std::min(std::max(rj[l] / nj[l], 0.0), 1.0);
        sum_n += nj[l];
        sum_r += rj[l];
      }
    }
    const double pooled = sum_n > 0.0 ? sum_r / sum_n : 0.0;
    for (std::size_t l = 0; l < L; ++l) {
      if (!(nj[l] > config.count_floor)) P[l] = pooled;
    }
    double mean = 0.0;
    for (std::size_t l = 0; l < L; ++l) mean += w[l] * P[l];
    double var = 0.0;
    for (std::size_t l = 0; l < L; ++l) var += w[l] * (P[l] - mean) * (P[l] - mean);
    // Share of the item's variance kept when profiles are merged by their attributes under m. With
    // four equally likely profiles and P = 0.2, 0.2, 0.8, 0.8, the mean is 0.5 and var is 0.09.
    // Mask 10 forms groups with means 0.2 and 0.8 and gives 1; mask 01 gives two groups of mean
    // 0.5 and thus 0.
    auto pvaf = [&](std::uint64_t m) {
      if (var <= eps) return 0.0;
      const std::size_t groups = std::size_t{1} << std::popcount(m);
      // wg and ag have room for L groups, and only the part this mask uses is cleared.
      std::fill(wg.begin(), wg.begin() + groups, 0.0);
      std::fill(ag.begin(), ag.begin() + groups, 0.0);
      for (std::size_t l = 0; l < L; ++l) {
        const std::uint32_t g = pext(l, m);
        wg[g] += w[l];
        ag[g] += w[l] * P[l];
      }
      double s = 0.0;
      for (std::size_t g = 0; g < groups; ++g) {
        if (wg[g] > 0.0) {
          const double d = ag[g] / wg[g] - mean;
          s += wg[g] * d * d;
        }
      }
      return std::min(std::max(s / var, 0.0), 1.0);
    };
    out.provisional_pvaf[j] = pvaf(masks[j]);
    std::uint64_t chosen = masks[j];
    // When success hardly varies over the profiles no q-vector can be told from another, so the
    // provisional one is kept and the item is not flagged.
    if (var <= eps) {
      out.suggested_pvaf[j] = 0.0;
    } else {
      // The full vector is the fallback: it puts each profile in its own group and so keeps all
      // the variance, which is why its share can start at 1.
      chosen = L - 1;
      double chosen_pvaf = 1.0;
      int chosen_k = static_cast<int>(K);
      const unsigned period = interrupt_period(L);  // a candidate q-vector costs O(L)
      unsigned tick = 0;
      for (std::uint64_t m = 1; m < L; ++m) {
        check_interrupt_every(tick, period);
        const double v = pvaf(m);
        // The small slack lets a share that rounding has pushed just below epsilon still qualify,
        // which matters most for epsilon = 1.
        if (!(v + 1e-12 >= epsilon)) continue;
        const int km = std::popcount(m);
        // Fewer attributes win before a higher share does. With epsilon 0.95, mask 100 at 0.96
        // replaces mask 011 at 0.97. Between vectors of equal size a near tie keeps the lower
        // mask, since m rises.
        if (km < chosen_k || (km == chosen_k && v > chosen_pvaf + 1e-12)) {
          chosen = m;
          chosen_pvaf = v;
          chosen_k = km;
        }
      }
      out.suggested_pvaf[j] = chosen_pvaf;
      out.flagged[j] = chosen != masks[j];
    }
    for (std::size_t k = 0; k < K; ++k) out.suggested_q[j * K + k] = static_cast<std::uint8_t>((chosen >> k) & 1U);
  }
  out.n_attributes = K;
  out.epsilon = epsilon;
  out.calibration_n_iter = fit.n_iter;
  out.calibration_max_iter = config.max_iter;
  // A calibration that did not converge has already returned an error, so this reason holds for
  // every result that gets here.
  out.calibration_termination_reason = "tolerance_met";
  const auto& t = fit.loglik_trace;
  // One change in log-likelihood needs two trace entries; a shorter trace reports infinity.
  out.calibration_final_loglik_change =
      t.size() < 2 ? std::numeric_limits<double>::infinity() : std::fabs(t[t.size() - 1] - t[t.size() - 2]);
  out.calibration_tol = config.tol;
  return out;
}

}  // namespace ortavel_core::cdm
