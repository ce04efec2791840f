// Sequential (continuation-ratio) G-DINA for ordered categories: a response x passes steps 1..x and,
// below the top category, fails step x + 1; every step is a saturated G-DINA over its attributes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "cdm/estep.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::cdm {

using detail::clamp_prob;

namespace {

// Observed-category check shared by both forms.
Status check_categories(Reals y, Bools observed) {
  unsigned tick = 0;
  for (std::size_t c = 0; c < y.size(); ++c) {
    check_interrupt_every(tick, interrupt_period(1));
    // Skipped before y is read, so an unobserved entry may hold any value, NaN included.
    if (!observed[c]) continue;
    const double v = y[c];
    // The finite test is needed besides the floor comparison, because infinity equals its own
    // floor.
    if (!(std::isfinite(v) && v >= 0.0 && v == std::floor(v))) {
      return fail(format("y[{}] must be a non-negative integer category where observed; got {}", c, v));
    }
  }
  return {};
}

// Largest observed category of item j, saturated to u32; nullopt when the item has no observation.
std::optional<std::uint32_t> max_category(Reals y, Bools observed, std::size_t N, std::size_t J, std::size_t j) {
  // Expects values that check_categories has accepted: m starts at 0, so a negative value would go
  // unnoticed.
  check_interrupt();
  bool any = false;
  double m = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    if (!observed[i * J + j]) continue;
    any = true;
    m = std::max(m, y[i * J + j]);
  }
  if (!any) return std::nullopt;
  // Converting a double beyond the range of the target type is undefined in C++, so large values
  // are capped first. The cap lets the callers' own limit checks reject them.
  return m >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(m);
}

// The profile whose attributes under `mask` are the bits of g (in ascending attribute order), others 0.
std::uint64_t deposit(std::uint64_t g, std::uint64_t mask) {
  // The inverse of pext for the same mask. Each round takes the lowest set bit of mask, sets it in
  // the result if the matching bit of g is set, and then drops it from mask. For g = 10 and mask =
  // 1010 the result is 1000.
  std::uint64_t out = 0;
  for (std::size_t bit = 0; mask != 0; ++bit, mask &= mask - 1) {
    if ((g >> bit) & 1U) out |= mask & (~mask + 1);
  }
  return out;
}

// Category log-probabilities of one item and class from its step probabilities s[0..M-1].
void fill_categories(const double* s, std::uint32_t M, double eps, double* out) {
  // acc is the log probability of having passed all steps so far. Category t - 1 adds the log of
  // failing step t, and the top category has no step left to fail. Steps 0.8 and 0.5 give
  // categories 0.2, 0.4 and 0.4, which sum to one. out needs M + 1 slots.
  double acc = 0.0;
  for (std::uint32_t t = 1; t <= M; ++t) {
    const double st = clamp_prob(s[t - 1], eps);
    out[t - 1] = acc + std::log(1.0 - st);
    acc += std::log(st);
  }
  out[M] = acc;
}

// Start value of step t (1-based) for group g of its k attributes: when no respondent of the item
// stopped just below the step (category t - 1 unseen), everyone who reached it passed it, so it starts
// at its bound 1 - eps and does not steer the E-step; otherwise the saturated straight-line start.
double step_start(std::uint64_t seen, std::size_t t, std::size_t g, std::uint32_t k, const CdmConfig& config) {
  // Bit x of seen is set when category x occurs for the item. With categories 0 and 2 seen (101),
  // step 1 gets the straight-line start and step 2 the bound, since category 1 is absent.
  if (((seen >> (t - 1)) & 1U) == 0) return detail::bound_prob(1, config.eps);
  return detail::start_prob(g, k, config);
}

// The EM shared by both forms, over the items' category cells (cat_off: class g of item j owns cells
// cat_off[j] + g * (M_j + 1) + x). step_of[cat_off[j] + g * (M_j + 1) + t] is the step cell of step
// t = 1..M_j for that class. A response x passes steps 1..x and, below M_j, fails step x + 1, so the
// step counts follow from the E-step's category masses C_x and respondent mass R of each class:
// passed_t = C_t + ... + C_M, reached_1 = R and reached_t = passed_(t-1).
detail::FreeFit run_seq_em(std::span<const std::uint8_t> codes, std::size_t N, std::size_t J, std::size_t K,
                           const std::vector<std::uint32_t>& M, const std::vector<std::size_t>& cat_off,
                           const std::vector<std::uint16_t>& group, const std::vector<std::uint64_t>& masks,
                           const std::vector<std::size_t>& step_of, std::vector<double>& step_prob,
                           const CdmConfig& config) {
  const std::size_t L = std::size_t{1} << K;
  detail::ItemCells cells;
  cells.base = cat_off;
  cells.n_codes.resize(J);
  // An item with M steps has M + 1 response codes, 0 to M.
  for (std::size_t j = 0; j < J; ++j) cells.n_codes[j] = M[j] + 1;
  detail::ProfileEStep estep(codes, N, J, L, group.data(), masks, std::move(cells));
  // passed and reached are indexed by step cell like step_prob, not by category cell. scratch is
  // sized for the largest M that the two validators let through.
  std::vector<double> passed(step_prob.size()), reached(step_prob.size()), scratch(SEQ_MAX_CAT);
  auto tables = [&](std::span<double> cat) {
    for (std::size_t j = 0; j < J; ++j) {
      check_interrupt();  // an item holds up to 2^15 classes
      // c is the category 0 slot of one class, and the stride M + 1 leads to the next class of the
      // same item.
      for (std::size_t c = cat_off[j]; c < cat_off[j + 1]; c += M[j] + 1) {
        // Reads step_prob through the reference, so each table is built from the values the last
        // M-step left there.
        for (std::size_t t = 1; t <= M[j]; ++t) scratch[t - 1] = step_prob[step_of[c + t]];
        fill_categories(scratch.data(), M[j], config.eps, cat.data() + c);
      }
    }
  };
  auto m_step = [&](std::span<const double> counts) {
    // The sums must start at zero in every round because classes add into them: when steps have
    // their own q-vectors, several classes can share one step cell.
    std::fill(passed.begin(), passed.end(), 0.0);
    std::fill(reached.begin(), reached.end(), 0.0);
    for (std::size_t j = 0; j < J; ++j) {
      check_interrupt();
      for (std::size_t c = cat_off[j]; c < cat_off[j + 1]; c += M[j] + 1) {
        double above = 0.0;
        // Summing from the top category down gives the mass that passed each step. With R = 10,
        // C_1 = 3 and C_2 = 5, step 2 is passed by 5 and step 1 by 8. Step 1 was reached by 10 and
        // step 2 by 8, so the estimates are 0.8 and 0.625. t is unsigned, so the loop ends on t >=
        // 1 and never goes below zero.
        for (std::size_t t = M[j]; t >= 1; --t) {
          above += counts[c + t];
          scratch[t - 1] = above;
        }
        // Slot 0 of a class carries the mass R of all its respondents, not the count of category
        // 0. Both validators demand at least one step per item, so slot c + 1 exists.
        reached[step_of[c + 1]] += counts[c];
        for (std::size_t t = 1; t <= M[j]; ++t) {
          passed[step_of[c + t]] += scratch[t - 1];
          if (t >= 2) reached[step_of[c + t]] += scratch[t - 2];
        }
      }
    }
    for (std::size_t c = 0; c < step_prob.size(); ++c) {
      // A step cell that almost nobody reached keeps its previous value, which also avoids
      // dividing by zero.
      if (reached[c] > config.count_floor) step_prob[c] = clamp_prob(passed[c] / reached[c], config.eps);
    }
  };
  return detail::run_free_em(estep, N, K, config, tables, m_step, {{step_prob}},
                             [&] { detail::clamp_all(step_prob, config.eps); });
}

// Fills the result fields that both sequential forms share from the finished EM.
template <class R>
void finish_summary(R& out, detail::FreeFit& em, const CdmConfig& config) {
  out.cat_prob.resize(em.log_table.size());
  for (std::size_t c = 0; c < em.log_table.size(); ++c) out.cat_prob[c] = std::exp(em.log_table[c]);
  // The two change measures below read out.loglik_trace, so this move has to come before them.
  detail::move_common(out, em);
  out.termination_reason = em.converged ? "tolerance_met" : "max_iter_reached";
  out.final_loglik_change = detail::last_change(out.loglik_trace);
  out.final_relative_loglik_change = detail::last_relative_change(out.loglik_trace);
  out.stopping_tolerance = config.tol;
}

Status check_sizes_and_config(std::size_t n_persons, std::size_t n_items, std::size_t n_attributes,
                              const CdmConfig& config) {
  if (n_persons < 1 || n_items < 1) return fail("n_persons and n_items must be >= 1");
  // Checked before the fits shift 1 by the number of attributes. The limit also keeps class
  // numbers within the 16-bit entries of the group table, since the largest is 2^15 - 1.
  if (n_attributes < 1 || n_attributes > 15) {
    return fail(format("n_attributes must be in 1..=15 (L = 2^K grid + O(N*J*L) cost); got {}", n_attributes));
  }
  return detail::check_config(config, false);
}

}  // namespace

Status validate_seq_gdina(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                          std::size_t n_attributes, const CdmConfig& config) {
  // The checks build on each other: sizes come before any indexing, and the category check comes
  // before max_category, which relies on non-negative whole numbers.
  OV_CHECK(check_sizes_and_config(n_persons, n_items, n_attributes, config));
  // The product is formed with an overflow check, as a wrapped value could match the length of a
  // short buffer.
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
    // If only category 0 occurs there is no step to estimate, and the item would have no step
    // cells at all.
    if (*m == 0) return fail(format("item {} never leaves category 0 (max observed category 0; measures nothing)", j));
    if (*m > SEQ_MAX_CAT) return fail(format("item {} max category {} exceeds SEQ_MAX_CAT = {}", j, *m, SEQ_MAX_CAT));
  }
  const std::size_t K = n_attributes;
  for (std::size_t j = 0; j < n_items; ++j) {
    bool any = false;
    for (std::size_t k = 0; k < K; ++k) any = any || q[j * K + k] == 1;
    if (!any) return fail(format("q_matrix row {} is all-zero (item measures no attribute)", j));
  }
  // Profiles that differ only in an attribute no item uses have the same likelihood, so the data
  // could not separate their probabilities.
  for (std::size_t k = 0; k < K; ++k) {
    bool any = false;
    for (std::size_t j = 0; j < n_items; ++j) any = any || q[j * K + k] == 1;
    if (!any) return fail(format("q_matrix column {} is all-zero (attribute measured by no item)", k));
  }
  return {};
}

// In this form all steps of an item share its one q-vector, so a class of the item is also the
// class of each of its steps.
Result<SeqGdinaResult> fit_seq_gdina(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                                     std::size_t n_attributes, const CdmConfig& config) {
  OV_CHECK(validate_seq_gdina(y, observed, q, n_persons, n_items, n_attributes, config));
  const std::size_t N = n_persons, J = n_items, K = n_attributes, L = std::size_t{1} << K;
  SeqGdinaResult out;
  out.max_cat.resize(J);
  // The optional can be read directly because validation has refused items without observations.
  for (std::size_t j = 0; j < J; ++j) out.max_cat[j] = *max_category(y, observed, N, J, j);
  const auto masks = row_masks(q, J, K);
  const auto group = group_table(masks, L);
  const auto codes = detail::response_codes(y, observed);
  const auto seen = detail::codes_seen(codes, N, J);
  out.k_required.resize(J);
  out.s_off.assign(J + 1, 0);
  out.cat_off.assign(J + 1, 0);
  for (std::size_t j = 0; j < J; ++j) {
    out.k_required[j] = static_cast<std::uint32_t>(std::popcount(masks[j]));
    const std::size_t G = std::size_t{1} << out.k_required[j];
    // Each group owns M step cells but M + 1 category cells, hence two offset tables. An item with
    // M = 2 and two attributes has G = 4, so it takes 8 step cells and 12 category cells.
    out.s_off[j + 1] = out.s_off[j] + out.max_cat[j] * G;
    out.cat_off[j + 1] = out.cat_off[j] + (out.max_cat[j] + 1) * G;
  }
  out.step_prob.resize(out.s_off[J]);
  std::vector<std::size_t> step_of(out.cat_off[J]);
  for (std::size_t j = 0; j < J; ++j) {
    const std::size_t G = std::size_t{1} << out.k_required[j], M = out.max_cat[j];
    for (std::size_t g = 0; g < G; ++g) {
      for (std::size_t t = 1; t <= M; ++t) {
        out.step_prob[out.s_off[j] + g * M + t - 1] = step_start(seen[j], t, g, out.k_required[j], config);
        // Slot 0 of each class belongs to category 0, which has no step of its own. Its entry
        // stays 0 and is never read by run_seq_em.
        step_of[out.cat_off[j] + g * (M + 1) + t] = out.s_off[j] + g * M + t - 1;
      }
    }
  }
  detail::FreeFit em =
      run_seq_em(codes, N, J, K, out.max_cat, out.cat_off, group, masks, step_of, out.step_prob, config);
  finish_summary(out, em, config);
  // One parameter per step and group, plus the profile probabilities less one because they sum to
  // one.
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
    // S ends as the number of rows step_q must have, one for each step of each item.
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
    // Equality matters in both directions. A lower maximum would leave the top step without anyone
    // passing it, and a higher one would be a response code beyond the item's M + 1 cells.
    if (*m != n_steps[i]) {
      return fail(format("item {}: max observed category {} != declared n_steps {} (a declared step is unreached, "
                         "or data exceeds the declared steps)",
                         i, *m, n_steps[i]));
    }
  }
  return {};
}

// Here each step has its own q-vector. The E-step groups respondents by the union of an item's
// step attributes, and step_of leads from that class to the cell of each step.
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
    // Steps are numbered across all items: step t of item i is row step_off[i] + t - 1, which also
    // indexes step_kq and spo.
    out.step_off[i + 1] = out.step_off[i] + n_steps[i];
  }
  const std::size_t S = out.step_off[J];
  const auto row_mask = row_masks(step_q, S, K);
  out.step_kq.resize(S);
  out.spo.assign(S + 1, 0);
  for (std::size_t r = 0; r < S; ++r) {
    out.step_kq[r] = static_cast<std::uint32_t>(std::popcount(row_mask[r]));
    // spo is the running start of each step's cells, one cell per pattern of its own attributes.
    // Steps with one and two attributes take 2 and 4 cells, so the starts are 0 and 2 and the
    // total is 6.
    out.spo[r + 1] = out.spo[r] + (std::size_t{1} << out.step_kq[r]);
  }
  std::vector<std::uint64_t> umask(J, 0);
  out.union_k.resize(J);
  out.cat_off.assign(J + 1, 0);
  for (std::size_t i = 0; i < J; ++i) {
    // An item's category probabilities depend on every attribute used by at least one of its
    // steps, so its classes must be split by the union of those masks.
    for (std::size_t r = out.step_off[i]; r < out.step_off[i + 1]; ++r) umask[i] |= row_mask[r];
    out.union_k[i] = static_cast<std::uint32_t>(std::popcount(umask[i]));
    out.cat_off[i + 1] = out.cat_off[i] + (out.max_cat[i] + 1) * (std::size_t{1} << out.union_k[i]);
  }
  const auto ucls = group_table(umask, L);
  const auto codes = detail::response_codes(y, observed);
  const auto seen = detail::codes_seen(codes, N, J);
  out.step_prob.resize(out.spo[S]);
  for (std::size_t i = 0; i < J; ++i) {
    for (std::size_t r = out.step_off[i]; r < out.step_off[i + 1]; ++r) {
      for (std::size_t c = 0; c < (std::size_t{1} << out.step_kq[r]); ++c) {
        // r counts steps over all items, and taking off the item's offset and adding 1 gives the
        // 1-based step number that step_start expects.
        out.step_prob[out.spo[r] + c] = step_start(seen[i], r - out.step_off[i] + 1, c, out.step_kq[r], config);
      }
    }
  }
  // A step's attributes are among its item's, so the step class follows from the item's union class.
  std::vector<std::size_t> step_of(out.cat_off[J]);
  for (std::size_t i = 0; i < J; ++i) {
    const std::size_t M = out.max_cat[i];
    for (std::size_t g = 0; g < (std::size_t{1} << out.union_k[i]); ++g) {
      // The union class is spread out to a full profile so that each step can pick its own
      // attributes from it. With step masks 001 and 100 the union is 101, and class 2 becomes
      // profile 100, which is group 0 for the first step and group 1 for the second.
      const std::uint64_t profile = deposit(g, umask[i]);
      for (std::size_t t = 1; t <= M; ++t) {
        const std::size_t r = out.step_off[i] + t - 1;
        // Classes that differ only in attributes a step does not use lead to the same step cell,
        // so the M-step pools their counts there.
        step_of[out.cat_off[i] + g * (M + 1) + t] = out.spo[r] + pext(profile, row_mask[r]);
      }
    }
  }
  detail::FreeFit em =
      run_seq_em(codes, N, J, K, out.max_cat, out.cat_off, ucls, umask, step_of, out.step_prob, config);
  finish_summary(out, em, config);
  // spo[S] is the total number of step probabilities, each step counted over its own attributes
  // and not over the item's union.
  out.n_parameters = out.spo[S] + L - 1;
  return out;
}

}  // namespace ortavel_core::cdm
