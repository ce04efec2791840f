// Plausible values: draws of each person's trait vector from its posterior on the fixed-bank
// quadrature grid, from one uniform stream made on the host (so every path reads the same draws).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/options.hpp"
#include "marginal/tables.hpp"
#include "result.hpp"
#include "scoring/frame.hpp"

namespace ortavel_core::scoring {

// n_persons x n_draws x n_dims values; person p, draw r, dimension d at (p x n_draws + r) x n_dims + d.
Result<std::vector<double>> plausible_values_device(const BankView& bank, std::span<const double> y,
                                                    std::span<const bool> observed, std::size_t n_persons,
                                                    const PriorSpec& prior, std::size_t q_theta,
                                                    const XiRule& xi_rule, std::size_t n_draws, std::uint64_t seed,
                                                    Device device);

// `length` uniforms of the 64-bit LCG started at max(seed, 1), advanced before each uniform.
std::vector<double> plausible_uniforms(std::uint64_t seed, std::size_t length);

// Fills the rows of persons [first, first + out.size() / (n_draws x n_dims)): for each draw one
// latent node from the latent marginal posterior, then one theta node per dimension given it.
void plausible_values_cpu_chunk(const BankView& bank, const PriorSpec& prior, const marginal::Grids& grids,
                                const marginal::ItemLogProbTables& tables, const marginal::ResponseIndex& index,
                                std::size_t n_items, std::size_t n_draws, std::span<const double> uniforms,
                                std::size_t first, std::span<double> out);

}  // namespace ortavel_core::scoring
