// DINA/DINO and saturated G-DINA by marginal EM over a free profile distribution.
#include <algorithm>
#include <bit>
#include <cmath>

#include "cdm/em.hpp"

namespace ortavel_core::cdm {

using detail::clamp_prob;

Result<CdmResult> fit_cdm(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                          std::size_t n_attributes, CdmModel model, const CdmConfig& config) {
  OV_CHECK(validate(y, observed, q, n_persons, n_items, n_attributes, config));
  const std::size_t N = n_persons, J = n_items, K = n_attributes, L = std::size_t{1} << K;
  const double eps = config.eps;
  const auto masks = row_masks(q, J, K);
  std::vector<std::uint8_t> ideal(J * L);
  for (std::size_t j = 0; j < J; ++j) {
    for (std::size_t l = 0; l < L; ++l) {
      ideal[j * L + l] = model == CdmModel::Dina ? ((masks[j] & ~std::uint64_t(l)) == 0) : ((masks[j] & l) != 0);
    }
  }
  CdmResult out;
  out.model = model;
  out.slip.assign(J, config.init_slip);
  out.guess.assign(J, config.init_guess);
  out.profile_prob.assign(L, 1.0 / static_cast<double>(L));
  std::vector<double> ls(2 * J), lf(2 * J), lp(L), row(L), nl(L), n1(J), r1(J), n0(J), r0(J);
  auto build_tables = [&] {
    for (std::size_t j = 0; j < J; ++j) {
      const double s = clamp_prob(out.slip[j], eps), g = clamp_prob(out.guess[j], eps);
      ls[2 * j + 1] = std::log(1.0 - s);
      ls[2 * j] = std::log(g);
      lf[2 * j + 1] = std::log(s);
      lf[2 * j] = std::log(1.0 - g);
    }
    detail::log_into(out.profile_prob, lp);
  };
  bool converged = false;
  std::size_t n_iter = config.max_iter;
  for (std::size_t t = 0; t < config.max_iter; ++t) {
    build_tables();
    std::fill(n1.begin(), n1.end(), 0.0);
    std::fill(r1.begin(), r1.end(), 0.0);
    std::fill(n0.begin(), n0.end(), 0.0);
    std::fill(r0.begin(), r0.end(), 0.0);
    std::fill(nl.begin(), nl.end(), 0.0);
    double ll = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
      ll += posterior_row(i, y, observed, J, L, ideal, ls, lf, lp, row);
      for (std::size_t l = 0; l < L; ++l) nl[l] += row[l];
      for (std::size_t j = 0; j < J; ++j) {
        if (!observed[i * J + j]) continue;
        const std::uint8_t* e = ideal.data() + j * L;
        double p1 = 0.0;
        for (std::size_t l = 0; l < L; ++l) {
          if (e[l]) p1 += row[l];
        }
        const double yij = y[i * J + j];
        n1[j] += p1;
        r1[j] += p1 * yij;
        n0[j] += 1.0 - p1;
        r0[j] += (1.0 - p1) * yij;
      }
    }
    out.loglik_trace.push_back(ll);
    if (t >= 1 && std::fabs(ll - out.loglik_trace[t - 1]) < config.tol) {
      converged = true;
      n_iter = t;
      break;
    }
    for (std::size_t j = 0; j < J; ++j) update_item(j, n1, r1, n0, r0, out.slip, out.guess, config);
    detail::update_prior(out.profile_prob, nl, static_cast<double>(N), eps);
  }
  build_tables();
  out.map_profile.resize(N);
  out.attr_prob.resize(N * K);
  double ll = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    ll += posterior_row(i, y, observed, J, L, ideal, ls, lf, lp, row);
    out.map_profile[i] = detail::score_row(row, K, out.attr_prob.data() + i * K);
  }
  if (!converged) out.loglik_trace.push_back(ll);
  out.n_iter = n_iter;
  out.converged = converged;
  out.n_parameters = 2 * J + L - 1;
  return out;
}

Result<GdinaResult> fit_gdina(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                              std::size_t n_attributes, const CdmConfig& config) {
  OV_CHECK(validate(y, observed, q, n_persons, n_items, n_attributes, config));
  const std::size_t N = n_persons, J = n_items, K = n_attributes, L = std::size_t{1} << K;
  const double eps = config.eps;
  const auto masks = row_masks(q, J, K);
  GdinaResult out;
  out.k_required.resize(J);
  for (std::size_t j = 0; j < J; ++j) out.k_required[j] = static_cast<std::uint32_t>(std::popcount(masks[j]));
  out.item_off = detail::item_offsets(out.k_required);
  const auto group = group_table(masks, L);
  const std::size_t C = out.item_off[J];
  out.item_prob.resize(C);
  for (std::size_t j = 0; j < J; ++j) {
    const std::size_t w = std::size_t{1} << out.k_required[j];
    for (std::size_t g = 0; g < w; ++g) {
      out.item_prob[out.item_off[j] + g] =
          config.init_guess + (1.0 - config.init_slip - config.init_guess) *
                                  static_cast<double>(std::popcount(g)) / static_cast<double>(out.k_required[j]);
    }
  }
  out.profile_prob.assign(L, 1.0 / static_cast<double>(L));
  std::vector<double> ls(C), lf(C), lp(L), row(L), nl(L), nc(C), rc(C);
  auto build_tables = [&] {
    for (std::size_t c = 0; c < C; ++c) {
      const double p = clamp_prob(out.item_prob[c], eps);
      ls[c] = std::log(p);
      lf[c] = std::log(1.0 - p);
    }
    detail::log_into(out.profile_prob, lp);
  };
  bool converged = false;
  std::size_t n_iter = config.max_iter;
  for (std::size_t t = 0; t < config.max_iter; ++t) {
    build_tables();
    std::fill(nc.begin(), nc.end(), 0.0);
    std::fill(rc.begin(), rc.end(), 0.0);
    std::fill(nl.begin(), nl.end(), 0.0);
    double ll = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
      ll += posterior_row_gdina(i, y, observed, J, L, group, ls, lf, out.item_off, lp, row);
      for (std::size_t l = 0; l < L; ++l) nl[l] += row[l];
      for (std::size_t j = 0; j < J; ++j) {
        if (!observed[i * J + j]) continue;
        const double yij = y[i * J + j];
        const std::uint16_t* gj = group.data() + j * L;
        double* nj = nc.data() + out.item_off[j];
        double* rj = rc.data() + out.item_off[j];
        for (std::size_t l = 0; l < L; ++l) {
          nj[gj[l]] += row[l];
          rj[gj[l]] += yij * row[l];
        }
      }
    }
    out.loglik_trace.push_back(ll);
    if (t >= 1 && std::fabs(ll - out.loglik_trace[t - 1]) < config.tol) {
      converged = true;
      n_iter = t;
      break;
    }
    for (std::size_t c = 0; c < C; ++c) {
      if (nc[c] > config.count_floor) out.item_prob[c] = clamp_prob(rc[c] / nc[c], eps);
    }
    detail::update_prior(out.profile_prob, nl, static_cast<double>(N), eps);
  }
  build_tables();
  out.map_profile.resize(N);
  out.attr_prob.resize(N * K);
  double ll = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    ll += posterior_row_gdina(i, y, observed, J, L, group, ls, lf, out.item_off, lp, row);
    out.map_profile[i] = detail::score_row(row, K, out.attr_prob.data() + i * K);
  }
  if (!converged) out.loglik_trace.push_back(ll);
  out.item_delta = out.item_prob;
  moebius_in_place(out.item_delta, out.item_off, out.k_required);
  out.n_iter = n_iter;
  out.converged = converged;
  out.n_parameters = L - 1 + C;
  return out;
}

}  // namespace ortavel_core::cdm
