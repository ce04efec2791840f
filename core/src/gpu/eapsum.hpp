// GPU summed-score passes: the EAP-sum table build and the table lookup, on a context of their own
// (7 storage buffers per stage). Each returns its complete result, or no value when it declines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gpu/limits.hpp"
#include "scoring/eapsum.hpp"

namespace ortavel_core::gpu_eapsum {

// logp1, logp0: ln P(1) and ln P(0), n_items x n_theta x n_xi (one context). Tables in dimension order.
std::optional<std::vector<scoring::EapSumTable>> eapsum_tables_gpu(
    std::span<const std::size_t> factor_id, std::span<const double> logp1, std::span<const double> logp0,
    std::span<const double> theta_log_weights, std::span<const double> xi_log_weights,
    std::span<const double> theta_nodes, std::span<const double> prior_mean, std::span<const double> prior_sd,
    std::size_t n_items, std::size_t n_dims, std::size_t n_theta, std::size_t n_xi);

struct LookupOutput {
  std::vector<double> theta_eap;  // n_persons x n_dims
  std::vector<double> theta_sd;   // n_persons x n_dims
};

// tables: validated, one per dimension in any order. Declines where a table value is beyond f32 or,
// not zero, below its normal range.
std::optional<LookupOutput> score_eapsum_gpu(std::span<const double> y, std::span<const std::size_t> factor_id,
                                             std::span<const scoring::EapSumTable> tables, std::size_t n_persons,
                                             std::size_t n_items, std::size_t n_dims);

// ---- host-side steps (tests run them with other limits and read-back values) ----

// m 2^e with m in [0.5, 1): the table kernels hold every probability so, since a score's probability
// can lie far below the f32 range.
struct Scaled {
  float m;
  std::int32_t e;
};
// The exponents of the uploaded probabilities and weights: a score's exponent at a cell sums at most
// 258 of them (256 items, two weights), which stays within kExponentBound, below 2^24, so that f32
// holds the read-back exponents exactly. Read-back exponents beyond it are faults.
inline constexpr std::int32_t kMinExponent = -32767, kMaxExponent = 64;
inline constexpr double kExponentBound = 1 << 24;
// exp(v) split in f64, the mantissa then rounded to f32; absent when v is not finite or e falls
// outside [kMinExponent, kMaxExponent].
std::optional<Scaled> scaled_from_log(double v);

// The table rows of every dimension: its items, and one row per score 0 .. n_items_dim.
struct TableIndex {
  std::vector<std::uint32_t> dim_item_offsets;  // n_dims + 1
  std::vector<std::uint32_t> dim_items;
  std::vector<std::uint32_t> score_offsets;  // n_dims + 1
  std::vector<std::uint32_t> score_dims;     // n_scores
  std::vector<std::uint32_t> score_values;   // n_scores
  std::size_t n_scores() const { return score_dims.size(); }
};
// Absent when a dimension has more than 256 items or a value does not fit 32 bits.
std::optional<TableIndex> table_index(std::span<const std::size_t> factor_id, std::size_t n_items, std::size_t n_dims);
// The 32-bit counts and indices of the table kernels (the grid, n_items x cell, n_scores x cell) and
// every buffer, workgroup count and kernel's loops against the device's limits.
bool tables_fit(const TableIndex& index, std::size_t n_items, std::size_t n_dims, std::size_t n_theta, std::size_t n_xi,
                const gpu::DeviceLimits& limits);
// The read-back rows, four values each: the score probability's mantissa (in [0.5, 1)) and exponent
// (a whole number within kExponentBound), the posterior mean (within the dimension's extreme theta
// nodes theta_low .. theta_high) and SD (not negative, at most half their distance), both to a slack
// of 1e-5 (|low| + |high|). Per dimension the probabilities must sum to within 5e-4 of 1; they are
// divided by their sum and the largest is set to 1 minus the others.
std::optional<std::vector<scoring::EapSumTable>> finish_tables(const TableIndex& index, std::span<const double> rows,
                                                               std::span<const double> theta_low,
                                                               std::span<const double> theta_high);

// The tables concatenated in dimension order; absent when a dimension has no table or its lengths
// do not match factor_id, or an offset does not fit 32 bits.
struct LookupTables {
  std::vector<std::uint32_t> offsets;  // n_dims + 1
  std::vector<double> eap, sd;
};
std::optional<LookupTables> lookup_tables(std::span<const scoring::EapSumTable> tables,
                                          std::span<const std::size_t> factor_id, std::size_t n_dims);
// The 32-bit counts and indices of the lookup kernel, every buffer and workgroup count and its loop
// over the items.
bool lookup_fits(std::size_t n_persons, std::size_t n_items, std::size_t n_dims, std::size_t n_entries,
                 const gpu::DeviceLimits& limits);
// The read-back scores: complete when every theta is finite and every SD finite and not negative.
std::optional<LookupOutput> finish_lookup(std::vector<double> theta, std::vector<double> sd);

}  // namespace ortavel_core::gpu_eapsum
