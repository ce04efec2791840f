// Pieces shared by the diagnosis-model estimators (not part of the public interface).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cdm/cdm.hpp"
#include "lib/em_check.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::cdm::detail {

// Clamp to [lo, hi]; a NaN stays NaN.
inline double clamp_prob(double p, double eps) {
  if (p < eps) return eps;
  if (p > 1.0 - eps) return 1.0 - eps;
  return p;
}

// Configuration checks 3..10 of the dichotomous validation; `check_backoff` adds the DINA/DINO margin.
Status check_config(const CdmConfig& config, bool check_backoff);

// Profile prior: max(n_l / N, eps) renormalised (a NaN quotient yields eps).
void update_prior(std::span<double> prior, std::span<const double> counts, double n_persons, double eps);

// Most probable profile (lowest on ties) and attribute mastery of one posterior row.
std::uint32_t score_row(std::span<const double> row, std::size_t n_attributes, double* attr_out);

// Per-item offsets of 2^k cells.
std::vector<std::size_t> item_offsets(std::span<const std::uint32_t> k_required);

// ln of a vector.
void log_into(std::span<const double> v, std::span<double> out);

// Last change and relative change of a trace (NaN with fewer than two entries).
double last_change(const std::vector<double>& trace);
double last_relative_change(const std::vector<double>& trace);

using em::EmRun;
using em::Iterates;
using em::ParamBlock;

// The diagnosis EMs' loop: the shared one, with at most config.max_iter M-steps.
template <class EStep, class MStep, class Stop, class Project>
void run_em(EmRun& run, std::vector<ParamBlock> blocks, const CdmConfig& config, EStep&& e_step, MStep&& m_step,
            Stop&& stop, Project&& project) {
  em::run_em(run, std::move(blocks), config.max_iter, e_step, m_step, stop, project);
}

// "G-DINA calibration did not converge ..." failure text of the calibrations that require convergence.
std::string calibration_failure(const GdinaResult& fit, const CdmConfig& config);

}  // namespace ortavel_core::cdm::detail
