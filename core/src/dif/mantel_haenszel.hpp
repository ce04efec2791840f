// Dichotomous DIF inputs (0/1 response matrix, 0/1 group labels), the matching score and the
// Mantel-Haenszel sweep, plus iterative purification of its matching criterion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace ortavel_core::dif {

enum class DifClass : std::uint8_t { A, B, C, U };
char dif_class_letter(DifClass c);

struct MhDifConfig {
  double fdr_q = 0.05;
  bool exclude_studied_item = false;
};

struct MhDifRow {
  std::size_t item = 0;
  double alpha_mh = 0.0;
  double chi2_mh = 0.0;
  double p_value = 0.0;
  double mh_d_dif = 0.0;
  double se_d_dif = 0.0;
  double std_p_dif = 0.0;
  DifClass ets_class = DifClass::U;
  bool flagged_bh = false;
};

// The size budget of a dichotomous sweep: n_persons * n_items must not overflow nor exceed the cell cap.
// It depends on the sizes alone, so entries check it before they convert the data (a zero size
// passes here and is refused by validate_dif_inputs).
Status check_dif_budget(std::size_t n_persons, std::size_t n_items);

// y: n_persons x n_items row-major 0/1 bytes; group: 0 = reference, 1 = focal.
Status validate_dif_inputs(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                           std::size_t n_persons, std::size_t n_items, double fdr_q);

// Sum of each person's responses over the anchor items (all items without a mask).
std::vector<std::size_t> base_scores(std::span<const std::uint8_t> y, std::size_t n_persons, std::size_t n_items,
                                     std::optional<std::span<const bool>> anchor);

// The distinct score levels a sweep can tally, ascending: each base score, with base - 1 (`below`: the
// studied item taken out) and base + 1 (`above`: the studied item added), those under n_levels only. A
// sweep clears and scans just these per item, so its cost follows the persons, not the test length.
std::vector<std::size_t> score_levels(std::span<const std::size_t> base, std::size_t n_levels, bool below,
                                      bool above);

Result<std::vector<MhDifRow>> mh_sweep(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                                       std::size_t n_persons, std::size_t n_items, bool exclude_studied_item,
                                       double fdr_q, std::optional<std::span<const bool>> anchor);

Result<std::vector<MhDifRow>> mantel_haenszel_dif(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                                                  std::size_t n_persons, std::size_t n_items,
                                                  const MhDifConfig& config);

struct PurifyConfig {
  std::size_t max_rounds = 3;
  std::size_t min_anchor_items = 4;
};

template <class Row>
struct PurifiedDif {
  std::vector<Row> rows;
  std::vector<bool> anchor;
  std::string termination_reason;
  std::size_t n_anchor = 0;
  std::size_t rounds = 0;
  bool converged = false;
};

Result<PurifiedDif<MhDifRow>> mantel_haenszel_dif_purified(std::span<const std::uint8_t> y,
                                                           std::span<const std::uint8_t> group,
                                                           std::size_t n_persons, std::size_t n_items,
                                                           const MhDifConfig& config, const PurifyConfig& purify);

}  // namespace ortavel_core::dif
