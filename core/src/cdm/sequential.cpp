// Sequential (continuation-ratio) G-DINA for ordered categories: a response x passes steps 1..x and,
// below the top category, fails step x + 1; every step is a saturated G-DINA over its attributes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "cdm/em.hpp"
#include "format.hpp"
#include "lib/checked.hpp"

namespace ortavel_core::cdm {

using detail::clamp_prob;

namespace {

// Observed-category check shared by both forms.
Status check_categories(Reals y, Bools observed) {
  for (std::size_t c = 0; c < y.size(); ++c) {
    if (!observed[c]) continue;
    const double v = y[c];
    if (!(std::isfinite(v) && v >= 0.0 && v == std::floor(v))) {
      return fail(format("y[{}] must be a non-negative integer category where observed; got {}", c, v));
    }
  }
  return {};
}

// Largest observed category of item j, saturated to u32; nullopt when the item has no observation.
std::optional<std::uint32_t> max_category(Reals y, Bools observed, std::size_t N, std::size_t J, std::size_t j) {
  bool any = false;
  double m = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    if (!observed[i * J + j]) continue;
    any = true;
    m = std::max(m, y[i * J + j]);
  }
  if (!any) return std::nullopt;
  return m >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(m);
}

// The EM shared by both forms. `Layout` supplies the step and category cell indices:
//   cat_cell(j, l, x), step_cell(j, l, t) (t = 1..M_j), fill_cat(cat_log) from the step probabilities.
struct SeqEm {
  std::vector<double> profile_prob, loglik_trace, attr_prob, cat_log;
  std::vector<std::uint32_t> map_profile;
  std::size_t n_iter = 0;
  bool converged = false;
};

template <class CatCell, class StepCell, class FillCat>
SeqEm run_seq_em(Reals y, Bools observed, std::size_t N, std::size_t J, std::size_t K,
                 const std::vector<std::uint32_t>& M, std::vector<double>& step_prob, std::size_t n_cat_cells,
                 const CdmConfig& config, CatCell cat_cell, StepCell step_cell, FillCat fill_cat) {
  const std::size_t L = std::size_t{1} << K;
  SeqEm out;
  out.profile_prob.assign(L, 1.0 / static_cast<double>(L));
  out.cat_log.resize(n_cat_cells);
  std::vector<double> lp(L), row(L), counts(L), passed(step_prob.size()), reached(step_prob.size());
  auto person = [&](std::size_t i) {
    const double* yi = y.data() + i * J;
    const bool* oi = observed.data() + i * J;
    for (std::size_t l = 0; l < L; ++l) {
      double s = lp[l];
      for (std::size_t j = 0; j < J; ++j) {
        if (oi[j]) s += out.cat_log[cat_cell(j, l, static_cast<std::size_t>(yi[j]))];
      }
      row[l] = s;
    }
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t l = 0; l < L; ++l) {
      if (row[l] > m) m = row[l];
    }
    double z = 0.0;
    for (std::size_t l = 0; l < L; ++l) {
      row[l] = std::exp(row[l] - m);
      z += row[l];
    }
    for (std::size_t l = 0; l < L; ++l) row[l] /= z;
    return m + std::log(z);
  };
  auto rebuild = [&] {
    fill_cat(out.cat_log);
    detail::log_into(out.profile_prob, lp);
  };
  out.n_iter = config.max_iter;
  for (std::size_t h = 0; h < config.max_iter; ++h) {
    rebuild();
    std::fill(passed.begin(), passed.end(), 0.0);
    std::fill(reached.begin(), reached.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0.0);
    double ll = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
      ll += person(i);
      for (std::size_t l = 0; l < L; ++l) counts[l] += row[l];
      for (std::size_t j = 0; j < J; ++j) {
        if (!observed[i * J + j]) continue;
        const std::size_t x = static_cast<std::size_t>(y[i * J + j]);
        const std::size_t top = std::min<std::size_t>(x + 1, M[j]);
        for (std::size_t l = 0; l < L; ++l) {
          const double w = row[l];
          for (std::size_t t = 1; t <= top; ++t) {
            const std::size_t c = step_cell(j, l, t);
            reached[c] += w;
            if (x >= t) passed[c] += w;
          }
        }
      }
    }
    out.loglik_trace.push_back(ll);
    if (h >= 1 && std::fabs(ll - out.loglik_trace[h - 1]) < config.tol) {
      out.converged = true;
      out.n_iter = h;
      break;
    }
    for (std::size_t c = 0; c < step_prob.size(); ++c) {
      if (reached[c] > config.count_floor) step_prob[c] = clamp_prob(passed[c] / reached[c], config.eps);
    }
    detail::update_prior(out.profile_prob, counts, static_cast<double>(N), config.eps);
  }
  rebuild();
  out.map_profile.resize(N);
  out.attr_prob.resize(N * K);
  double ll = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    ll += person(i);
    out.map_profile[i] = detail::score_row(row, K, out.attr_prob.data() + i * K);
  }
  if (!out.converged) out.loglik_trace.push_back(ll);
  return out;
}

// Category log-probabilities of one item and class from its step probabilities s[0..M-1].
void fill_categories(const double* s, std::uint32_t M, double eps, double* out) {
  double acc = 0.0;
  for (std::uint32_t t = 1; t <= M; ++t) {
    const double st = clamp_prob(s[t - 1], eps);
    out[t - 1] = acc + std::log(1.0 - st);
    acc += std::log(st);
  }
  out[M] = acc;
}

template <class R>
void finish_summary(R& out, SeqEm& em, const CdmConfig& config) {
  out.cat_prob.resize(em.cat_log.size());
  for (std::size_t c = 0; c < em.cat_log.size(); ++c) out.cat_prob[c] = std::exp(em.cat_log[c]);
  out.profile_prob = std::move(em.profile_prob);
  out.map_profile = std::move(em.map_profile);
  out.attr_prob = std::move(em.attr_prob);
  out.loglik_trace = std::move(em.loglik_trace);
  out.n_iter = em.n_iter;
  out.converged = em.converged;
  out.termination_reason = em.converged ? "tolerance_met" : "max_iter_reached";
  out.final_loglik_change = detail::last_change(out.loglik_trace);
  out.final_relative_loglik_change = detail::last_relative_change(out.loglik_trace);
  out.stopping_tolerance = config.tol;
}

Status check_sizes_and_config(std::size_t n_persons, std::size_t n_items, std::size_t n_attributes,
                              const CdmConfig& config) {
  if (n_persons < 1 || n_items < 1) return fail("n_persons and n_items must be >= 1");
  if (n_attributes < 1 || n_attributes > 15) {
    return fail(format("n_attributes must be in 1..=15 (L = 2^K grid + O(N*J*L) cost); got {}", n_attributes));
  }
  return detail::check_config(config, false);
}

}  // namespace

Status validate_seq_gdina(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                          std::size_t n_attributes, const CdmConfig& config) {
  OV_CHECK(check_sizes_and_config(n_persons, n_items, n_attributes, config));
  OV_TRY(const std::size_t cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (y.size() != cells || observed.size() != cells) {
    return fail("y and observed must have length n_persons * n_items");
  }
  OV_TRY(const std::size_t qcells, checked_mul_usize(n_items, n_attributes, "Q-matrix size overflows usize"));
  if (q.size() != qcells) return fail("q_matrix must have length n_items * n_attributes");
  OV_CHECK(check_categories(y, observed));
  for (std::size_t c = 0; c < qcells; ++c) {
    if (q[c] > 1) return fail(format("q_matrix[{}] must be 0 or 1; got {}", c, static_cast<unsigned>(q[c])));
  }
  for (std::size_t j = 0; j < n_items; ++j) {
    const auto m = max_category(y, observed, n_persons, n_items, j);
    if (!m) return fail(format("item {} has no observed responses", j));
    if (*m == 0) return fail(format("item {} never leaves category 0 (max observed category 0; measures nothing)", j));
    if (*m > SEQ_MAX_CAT) return fail(format("item {} max category {} exceeds SEQ_MAX_CAT = {}", j, *m, SEQ_MAX_CAT));
  }
  const std::size_t K = n_attributes;
  for (std::size_t j = 0; j < n_items; ++j) {
    bool any = false;
    for (std::size_t k = 0; k < K; ++k) any = any || q[j * K + k] == 1;
    if (!any) return fail(format("q_matrix row {} is all-zero (item measures no attribute)", j));
  }
  for (std::size_t k = 0; k < K; ++k) {
    bool any = false;
    for (std::size_t j = 0; j < n_items; ++j) any = any || q[j * K + k] == 1;
    if (!any) return fail(format("q_matrix column {} is all-zero (attribute measured by no item)", k));
  }
  return {};
}

Result<SeqGdinaResult> fit_seq_gdina(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                                     std::size_t n_attributes, const CdmConfig& config) {
  OV_CHECK(validate_seq_gdina(y, observed, q, n_persons, n_items, n_attributes, config));
  const std::size_t N = n_persons, J = n_items, K = n_attributes, L = std::size_t{1} << K;
  SeqGdinaResult out;
  out.max_cat.resize(J);
  for (std::size_t j = 0; j < J; ++j) out.max_cat[j] = *max_category(y, observed, N, J, j);
  const auto masks = row_masks(q, J, K);
  const auto group = group_table(masks, L);
  out.k_required.resize(J);
  out.s_off.assign(J + 1, 0);
  out.cat_off.assign(J + 1, 0);
  for (std::size_t j = 0; j < J; ++j) {
    out.k_required[j] = static_cast<std::uint32_t>(std::popcount(masks[j]));
    const std::size_t G = std::size_t{1} << out.k_required[j];
    out.s_off[j + 1] = out.s_off[j] + out.max_cat[j] * G;
    out.cat_off[j + 1] = out.cat_off[j] + (out.max_cat[j] + 1) * G;
  }
  out.step_prob.resize(out.s_off[J]);
  for (std::size_t j = 0; j < J; ++j) {
    const std::size_t G = std::size_t{1} << out.k_required[j], M = out.max_cat[j];
    for (std::size_t g = 0; g < G; ++g) {
      const double v = config.init_guess + (1.0 - config.init_slip - config.init_guess) *
                                               static_cast<double>(std::popcount(g)) /
                                               static_cast<double>(out.k_required[j]);
      for (std::size_t t = 0; t < M; ++t) out.step_prob[out.s_off[j] + g * M + t] = v;
    }
  }
  const auto& M = out.max_cat;
  auto cat_cell = [&](std::size_t j, std::size_t l, std::size_t x) {
    return out.cat_off[j] + group[j * L + l] * (M[j] + 1) + x;
  };
  auto step_cell = [&](std::size_t j, std::size_t l, std::size_t t) {
    return out.s_off[j] + group[j * L + l] * M[j] + (t - 1);
  };
  auto fill_cat = [&](std::vector<double>& cat) {
    for (std::size_t j = 0; j < J; ++j) {
      const std::size_t G = std::size_t{1} << out.k_required[j];
      for (std::size_t g = 0; g < G; ++g) {
        fill_categories(out.step_prob.data() + out.s_off[j] + g * M[j], M[j], config.eps,
                        cat.data() + out.cat_off[j] + g * (M[j] + 1));
      }
    }
  };
  SeqEm em = run_seq_em(y, observed, N, J, K, M, out.step_prob, out.cat_off[J], config, cat_cell, step_cell, fill_cat);
  finish_summary(out, em, config);
  out.n_parameters = out.s_off[J] + L - 1;
  return out;
}

Status validate_seq_gdina_qr(Reals y, Bools observed, Bytes step_q, std::span<const std::size_t> n_steps,
                             std::size_t n_persons, std::size_t n_items, std::size_t n_attributes,
                             const CdmConfig& config) {
  OV_CHECK(check_sizes_and_config(n_persons, n_items, n_attributes, config));
  if (n_steps.size() != n_items) return fail("n_steps must have length n_items");
  std::size_t S = 0;
  for (std::size_t i = 0; i < n_items; ++i) {
    if (n_steps[i] == 0) return fail(format("item {} has n_steps < 1 (an item must leave category 0)", i));
    if (n_steps[i] > SEQ_MAX_CAT) {
      return fail(format("item {} n_steps {} exceeds SEQ_MAX_CAT = {}", i, n_steps[i], SEQ_MAX_CAT));
    }
    OV_TRY(S, checked_add_usize(S, n_steps[i], "sum of n_steps overflows usize"));
  }
  const std::size_t K = n_attributes;
  OV_TRY(const std::size_t qcells, checked_mul_usize(S, K, "step-Q size overflows usize"));
  if (step_q.size() != qcells) return fail("step_q must have length sum(n_steps) * n_attributes");
  OV_TRY(const std::size_t cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (y.size() != cells || observed.size() != cells) {
    return fail("y and observed must have length n_persons * n_items");
  }
  OV_CHECK(check_categories(y, observed));
  for (std::size_t c = 0; c < qcells; ++c) {
    if (step_q[c] > 1) return fail(format("step_q[{}] must be 0 or 1; got {}", c, static_cast<unsigned>(step_q[c])));
  }
  for (std::size_t r = 0; r < S; ++r) {
    bool any = false;
    for (std::size_t k = 0; k < K; ++k) any = any || step_q[r * K + k] == 1;
    if (!any) return fail(format("step row {} is all-zero (a step measuring no attribute)", r));
  }
  for (std::size_t k = 0; k < K; ++k) {
    bool any = false;
    for (std::size_t r = 0; r < S; ++r) any = any || step_q[r * K + k] == 1;
    if (!any) return fail(format("attribute {} is required by no step (all-zero column; non-identified)", k));
  }
  for (std::size_t i = 0; i < n_items; ++i) {
    const auto m = max_category(y, observed, n_persons, n_items, i);
    if (!m) return fail(format("item {} has no observed responses", i));
    if (*m != n_steps[i]) {
      return fail(format("item {}: max observed category {} != declared n_steps {} (a declared step is unreached, "
                         "or data exceeds the declared steps)",
                         i, *m, n_steps[i]));
    }
  }
  return {};
}

Result<SeqGdinaQrResult> fit_seq_gdina_qr(Reals y, Bools observed, Bytes step_q, std::span<const std::size_t> n_steps,
                                          std::size_t n_persons, std::size_t n_items, std::size_t n_attributes,
                                          const CdmConfig& config) {
  OV_CHECK(validate_seq_gdina_qr(y, observed, step_q, n_steps, n_persons, n_items, n_attributes, config));
  const std::size_t N = n_persons, J = n_items, K = n_attributes, L = std::size_t{1} << K;
  SeqGdinaQrResult out;
  out.max_cat.resize(J);
  out.step_off.assign(J + 1, 0);
  for (std::size_t i = 0; i < J; ++i) {
    out.max_cat[i] = static_cast<std::uint32_t>(n_steps[i]);
    out.step_off[i + 1] = out.step_off[i] + n_steps[i];
  }
  const std::size_t S = out.step_off[J];
  const auto row_mask = row_masks(step_q, S, K);
  const auto cls = group_table(row_mask, L);
  out.step_kq.resize(S);
  out.spo.assign(S + 1, 0);
  for (std::size_t r = 0; r < S; ++r) {
    out.step_kq[r] = static_cast<std::uint32_t>(std::popcount(row_mask[r]));
    out.spo[r + 1] = out.spo[r] + (std::size_t{1} << out.step_kq[r]);
  }
  std::vector<std::uint64_t> umask(J, 0);
  out.union_k.resize(J);
  out.cat_off.assign(J + 1, 0);
  for (std::size_t i = 0; i < J; ++i) {
    for (std::size_t r = out.step_off[i]; r < out.step_off[i + 1]; ++r) umask[i] |= row_mask[r];
    out.union_k[i] = static_cast<std::uint32_t>(std::popcount(umask[i]));
    out.cat_off[i + 1] = out.cat_off[i] + (out.max_cat[i] + 1) * (std::size_t{1} << out.union_k[i]);
  }
  const auto ucls = group_table(umask, L);
  out.step_prob.resize(out.spo[S]);
  for (std::size_t r = 0; r < S; ++r) {
    for (std::size_t c = 0; c < (std::size_t{1} << out.step_kq[r]); ++c) {
      out.step_prob[out.spo[r] + c] = config.init_guess + (1.0 - config.init_slip - config.init_guess) *
                                                              static_cast<double>(std::popcount(c)) /
                                                              static_cast<double>(out.step_kq[r]);
    }
  }
  const auto& M = out.max_cat;
  std::uint32_t max_m = 0;
  for (const auto m : M) max_m = std::max(max_m, m);
  std::vector<double> scratch(max_m);
  auto cat_cell = [&](std::size_t i, std::size_t l, std::size_t x) {
    return out.cat_off[i] + ucls[i * L + l] * (M[i] + 1) + x;
  };
  auto step_cell = [&](std::size_t i, std::size_t l, std::size_t t) {
    const std::size_t r = out.step_off[i] + t - 1;
    return out.spo[r] + cls[r * L + l];
  };
  auto fill_cat = [&](std::vector<double>& cat) {
    for (std::size_t i = 0; i < J; ++i) {
      for (std::size_t l = 0; l < L; ++l) {
        for (std::size_t t = 1; t <= M[i]; ++t) scratch[t - 1] = out.step_prob[step_cell(i, l, t)];
        fill_categories(scratch.data(), M[i], config.eps, cat.data() + cat_cell(i, l, 0));
      }
    }
  };
  SeqEm em = run_seq_em(y, observed, N, J, K, M, out.step_prob, out.cat_off[J], config, cat_cell, step_cell, fill_cat);
  finish_summary(out, em, config);
  out.n_parameters = out.spo[S] + L - 1;
  return out;
}

}  // namespace ortavel_core::cdm
