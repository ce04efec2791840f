// Angoff's delta plot: per item the ETS deltas of the two groups' proportions correct, their major
// axis, perpendicular distances and flags, with optional purification of the axis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ortavel_core::dif {

struct ExtremeAdjustment {
  enum class Kind { Constraint, Add } kind = Kind::Constraint;
  double lo = 0.0;
  double hi = 1.0;
  std::uint64_t nr_add = 1;
};

enum class PurificationScheme { IPP1, IPP2, IPP3 };

struct DeltaPlotResult {
  std::vector<std::pair<double, double>> props;
  std::vector<std::pair<double, double>> adj_props;
  std::vector<std::pair<double, double>> deltas;
  std::vector<std::vector<double>> dist;
  std::vector<std::pair<double, double>> axis_par;
  std::vector<double> thresholds;
  std::vector<std::size_t> dif_items;
  std::size_t n_iter = 0;
  bool converged = false;
};

// responses: 0, 1 or NaN (missing), row-major n_persons x n_items.
Result<DeltaPlotResult> delta_plot(std::span<const double> responses, std::span<const std::uint8_t> group,
                                   std::size_t n_persons, std::size_t n_items, const ExtremeAdjustment& extreme,
                                   bool threshold_is_fixed, double threshold_value,
                                   std::optional<PurificationScheme> purification, std::size_t max_iter);

}  // namespace ortavel_core::dif
