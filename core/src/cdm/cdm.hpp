// Cognitive diagnosis models: DINA/DINO, saturated G-DINA, their higher-order forms, the sequential
// G-DINA models for ordered responses, Wald item-level model selection and PVAF Q-matrix validation.
// Attribute profiles are the integers 0..2^K - 1, attribute k mastered when bit k is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ortavel_core::cdm {

// EM configuration shared by every diagnosis model.
struct CdmConfig {
  // Must be at least 1 and at most kMaxIterations; run_em passes it on as the cap on M-steps,
  // which is also the unit calibration_failure reports it in.
  std::size_t max_iter = 500;
  // check_config rejects zero, negative and non-finite values.
  double tol = 1e-6;
  // Has to lie strictly between 0 and 0.5, otherwise the interval [eps, 1 - eps] would be empty or
  // a single point. It is also the floor applied to profile priors before they are renormalised.
  double eps = 1e-6;           // probability floor: probabilities stay in [eps, 1 - eps]
  // Has to exceed 2 * eps and stay below 1. The default 1e-3 leaves ample room above 2e-6, so
  // clamping a pulled-back pair to [eps, 1 - eps] cannot bring slip + guess up to 1 again.
  double mono_backoff = 1e-3;  // DINA/DINO: slip + guess is pulled back to 1 - mono_backoff
  double init_slip = 0.2;
  // Together with init_slip it must stay below 1, so that starting success probabilities rise with
  // mastery: 0.2 and 0.2 start non-masters at 0.2 and masters at 1 - 0.2 = 0.8.
  double init_guess = 0.2;
  // Zero is allowed: the comparison is a strict n > count_floor, so an expected count of exactly 0
  // still skips the division.
  double count_floor = 1e-8;   // expected counts at or below it leave a parameter unchanged
};

// fit_cdm takes this enum, while fit_ho_cdm takes the same choice as the flag is_dino; a caller
// that switches between them has to translate.
enum class CdmModel { Dina = 0, Dino = 1 };

using Bools = std::span<const bool>;
using Bytes = std::span<const std::uint8_t>;
using Reals = std::span<const double>;

// Shared input checks of the dichotomous models.
Status validate(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                std::size_t n_attributes, const CdmConfig& config);

// DINA/DINO M-step of item j from its expected counts.
void update_item(std::size_t j, Reals n1, Reals r1, Reals n0, Reals r0, std::span<double> slip,
                 std::span<double> guess, const CdmConfig& config);

// Parallel bit extract of l under mask (bits of mask in ascending order packed into bits 0..).
std::uint32_t pext(std::uint64_t l, std::uint64_t mask);
// Required-attribute masks of the J rows of a row-major J x K 0/1 matrix.
std::vector<std::uint64_t> row_masks(Bytes q, std::size_t n_rows, std::size_t n_attributes);
// Reduced-group table (row-major rows x L) of the masks.
std::vector<std::uint16_t> group_table(const std::vector<std::uint64_t>& masks, std::size_t n_profiles);
// Moebius (subset-difference) transform of each item's block of cells, in place.
void moebius_in_place(std::span<double> v, std::span<const std::size_t> item_off,
                      std::span<const std::uint32_t> k_required);

struct CdmResult {
  std::vector<double> slip;
  std::vector<double> guess;
  std::vector<double> profile_prob;
  // Profiles are the bit patterns described at the top: with K = 3, the value 5 (binary 101) means
  // attributes 0 and 2 are mastered and attribute 1 is not.
  std::vector<std::uint32_t> map_profile;
  std::vector<double> attr_prob;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  std::size_t n_parameters = 0;
  CdmModel model = CdmModel::Dina;
  bool converged = false;
};

// y and observed are row-major, persons by items, so person i's answer to item j sits at i *
// n_items + j. The value of y in an unobserved cell is ignored by validate and may be NaN. q is
// row-major too, items by attributes.
Result<CdmResult> fit_cdm(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                          std::size_t n_attributes, CdmModel model, const CdmConfig& config);

struct GdinaResult {
  // Offsets built by item_offsets have one entry more than there are items, and item j owns the
  // cells from item_off[j] up to, but excluding, item_off[j + 1]. Items requiring one and two
  // attributes give 0, 2, 6.
  std::vector<std::size_t> item_off;
  std::vector<double> item_prob;
  // In the terms of moebius_in_place, a block's first cell is the intercept, cells with one bit
  // set are main effects and cells with several bits set are interactions of those attributes.
  std::vector<double> item_delta;
  // Number of attributes the item requires, that is the popcount of its mask; an item with k of
  // them has 2^k reduced groups.
  std::vector<std::uint32_t> k_required;
  std::vector<double> profile_prob;
  std::vector<std::uint32_t> map_profile;
  std::vector<double> attr_prob;
  // Entries have to stay in iteration order, oldest first, because calibration_failure takes the
  // difference of the last two as the final change.
  std::vector<double> loglik_trace;
  // Counts M-steps, as the text built by calibration_failure states, and so compares directly with
  // CdmConfig::max_iter.
  std::size_t n_iter = 0;
  std::size_t n_parameters = 0;
  bool converged = false;
};

Result<GdinaResult> fit_gdina(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                              std::size_t n_attributes, const CdmConfig& config);

struct WaldSelectionResult {
  std::vector<std::string> models;
  std::vector<double> wald_stat;
  std::vector<std::size_t> wald_df;
  std::vector<double> p_value;
  std::vector<std::int64_t> selected;
  double alpha = 0.0;
};

std::int64_t select_wald_model(std::span<const std::size_t> df, Reals p, std::size_t k_required, double alpha);
Result<WaldSelectionResult> gdina_wald_selection(Reals y, Bools observed, Bytes q, std::size_t n_persons,
                                                 std::size_t n_items, std::size_t n_attributes, double alpha,
                                                 const CdmConfig& config);

struct QValidationResult {
  std::vector<std::uint8_t> suggested_q;
  std::vector<double> suggested_pvaf;
  std::vector<double> provisional_pvaf;
  // std::vector<bool> packs its elements into bits, so it cannot be viewed as a Bools span, and
  // different elements must not be written from several threads at once.
  std::vector<bool> flagged;
  std::size_t n_attributes = 0;
  double epsilon = 0.0;
  std::size_t calibration_n_iter = 0;
  std::size_t calibration_max_iter = 0;
  std::string calibration_termination_reason;
  double calibration_final_loglik_change = 0.0;
  double calibration_tol = 0.0;
};

// epsilon comes before n_attributes here, whereas the fit functions take n_attributes right after
// n_items. Swapped arguments would still compile through implicit conversion between double and
// size_t. epsilon is also separate from the probability floor config.eps.
Result<QValidationResult> validate_q_matrix(Reals y, Bools observed, Bytes provisional_q, std::size_t n_persons,
                                            std::size_t n_items, double epsilon, std::size_t n_attributes,
                                            const CdmConfig& config);

// Higher-order attribute model.
inline constexpr std::size_t kHoNodes = 41;
std::pair<double, double> newton_attr_2pl(Reals r, Reals n, std::size_t count, double a, double b);
std::vector<double> ho_pi_from_params(Reals slopes, Reals intercepts, std::size_t n_attributes);

struct HoCdmResult {
  CdmModel model = CdmModel::Dina;
  std::vector<double> slip;
  std::vector<double> guess;
  std::vector<double> attr_slope;
  std::vector<double> attr_intercept;
  std::vector<double> profile_prob;
  std::vector<double> theta;
  std::vector<std::uint32_t> map_profile;
  std::vector<double> attr_prob;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  std::size_t max_iter = 0;
  std::string termination_reason;
  double final_loglik_change = 0.0;
  double stopping_tolerance = 0.0;
  std::size_t n_parameters = 0;
};

Result<HoCdmResult> fit_ho_cdm(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                               std::size_t n_attributes, bool is_dino, const CdmConfig& config);

struct HoGdinaResult {
  std::vector<std::size_t> item_off;
  std::vector<double> item_prob;
  std::vector<double> item_delta;
  std::vector<std::uint32_t> k_required;
  std::vector<double> attr_slope;
  std::vector<double> attr_intercept;
  std::vector<double> profile_prob;
  std::vector<double> theta;
  std::vector<std::uint32_t> map_profile;
  std::vector<double> attr_prob;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  std::string termination_reason;
  double final_loglik_change = 0.0;
  double final_relative_loglik_change = 0.0;
  double stopping_tolerance = 0.0;
  std::size_t n_parameters = 0;
};

Result<HoGdinaResult> fit_ho_gdina(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                                   std::size_t n_attributes, const CdmConfig& config);

// Sequential (continuation-ratio) G-DINA for ordered categories.
inline constexpr std::uint32_t SEQ_MAX_CAT = 50;

// In a continuation-ratio model a person lands in category h by passing the first h steps and
// failing the next one, the top category having no next step. Step probabilities 0.8 and 0.5 thus
// give categories 0.2, 0.8 * 0.5 = 0.4 and 0.8 * 0.5 = 0.4.
struct SeqGdinaResult {
  std::vector<std::size_t> s_off;
  std::vector<double> step_prob;
  std::vector<std::size_t> cat_off;
  std::vector<double> cat_prob;
  std::vector<std::uint32_t> max_cat;
  std::vector<std::uint32_t> k_required;
  std::vector<double> profile_prob;
  std::vector<std::uint32_t> map_profile;
  std::vector<double> attr_prob;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  // A plain pointer that owns nothing: it must refer to text that outlives the result, such as a
  // string literal. Copying the struct copies the pointer, unlike the std::string used in the
  // higher-order results.
  const char* termination_reason = "";
  double final_loglik_change = 0.0;
  double final_relative_loglik_change = 0.0;
  double stopping_tolerance = 0.0;
  std::size_t n_parameters = 0;
};

// The ordered models need their own checks because validate accepts nothing but 0 and 1 as an
// observed response.
Status validate_seq_gdina(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                          std::size_t n_attributes, const CdmConfig& config);
Result<SeqGdinaResult> fit_seq_gdina(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                                     std::size_t n_attributes, const CdmConfig& config);

struct SeqGdinaQrResult {
  std::vector<std::size_t> step_off;
  std::vector<std::size_t> spo;
  std::vector<double> step_prob;
  std::vector<std::uint32_t> step_kq;
  std::vector<std::size_t> cat_off;
  std::vector<double> cat_prob;
  std::vector<std::uint32_t> max_cat;
  std::vector<std::uint32_t> union_k;
  std::vector<double> profile_prob;
  std::vector<std::uint32_t> map_profile;
  std::vector<double> attr_prob;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  // Non-owning, with the same lifetime rule as in SeqGdinaResult.
  const char* termination_reason = "";
  double final_loglik_change = 0.0;
  double final_relative_loglik_change = 0.0;
  double stopping_tolerance = 0.0;
  std::size_t n_parameters = 0;
};

Status validate_seq_gdina_qr(Reals y, Bools observed, Bytes step_q, std::span<const std::size_t> n_steps,
                             std::size_t n_persons, std::size_t n_items, std::size_t n_attributes,
                             const CdmConfig& config);
Result<SeqGdinaQrResult> fit_seq_gdina_qr(Reals y, Bools observed, Bytes step_q, std::span<const std::size_t> n_steps,
                                          std::size_t n_persons, std::size_t n_items, std::size_t n_attributes,
                                          const CdmConfig& config);

}  // namespace ortavel_core::cdm
