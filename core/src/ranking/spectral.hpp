// Spectral rankings: comparisons become a continuous-time Markov chain whose rates carry mass from
// losers to winners, and the worths are its stationary distribution. Rank centrality, Luce
// spectral ranking (pairwise counts, rankings, top-1 choices) and its iterative form, whose fixed
// point is the Bradley-Terry / Plackett-Luce maximum-likelihood estimate.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "ranking/worths.hpp"
#include "result.hpp"

namespace ortavel_core::scaling {

// Dense wins matrix (row-major n x n, wins[i*n + j] = times i beat j) and the prior alpha.
Status lsr_validate(std::span<const double> wins, std::size_t n, double alpha);

struct StationaryWorths {
  std::vector<double> params;   // centred log-worths
  std::vector<double> weights;  // stationary masses summing to n
};

// Stationary distribution of an n x n rate matrix (rows sum to zero), n >= 2. Takes the chain over
// and rescales it in place.
Result<StationaryWorths> statdist_params(std::vector<double> chain, std::size_t n);

Result<BradleyTerryResult> rank_centrality(std::span<const double> wins, std::size_t n, double alpha);

// Rankings: rankings[starts[r] .. starts[r+1]) best first. Top-1: winners[o] chosen over
// losers[starts[o] .. starts[o+1]).
Status rankings_validate(std::span<const std::size_t> rankings, std::span<const std::size_t> starts, std::size_t n,
                         double alpha);
Status top1_validate(std::span<const std::size_t> winners, std::span<const std::size_t> losers,
                     std::span<const std::size_t> starts, std::size_t n, double alpha);

// One chain build with the given worths, ending in statdist_params. Validated data expected.
Result<StationaryWorths> lsr_pass(std::span<const double> wins, std::size_t n, std::span<const double> worths,
                                  double alpha);
Result<StationaryWorths> lsr_rankings_pass(std::span<const std::size_t> rankings, std::span<const std::size_t> starts,
                                           std::size_t n, std::span<const double> worths, double alpha);
Result<StationaryWorths> lsr_top1_pass(std::span<const std::size_t> winners, std::span<const std::size_t> losers,
                                       std::span<const std::size_t> starts, std::size_t n, double alpha,
                                       std::span<const double> worths);

// One-shot drivers (all worths 1.0, iterations = 1).
Result<BradleyTerryResult> lsr_pairwise(std::span<const double> wins, std::size_t n, double alpha);
Result<BradleyTerryResult> lsr_rankings(std::span<const std::size_t> rankings, std::span<const std::size_t> starts,
                                        std::size_t n, double alpha);
Result<BradleyTerryResult> lsr_top1(std::span<const std::size_t> winners, std::span<const std::size_t> losers,
                                    std::span<const std::size_t> starts, std::size_t n, double alpha);

// Iterative drivers: repeat the pass until the L1 change of the log-worths is at most tol * n.
Result<BradleyTerryResult> ilsr_pairwise(std::span<const double> wins, std::size_t n, double alpha,
                                         std::size_t max_iter, double tol);
Result<BradleyTerryResult> ilsr_rankings(std::span<const std::size_t> rankings, std::span<const std::size_t> starts,
                                         std::size_t n, double alpha, std::size_t max_iter, double tol);
Result<BradleyTerryResult> ilsr_top1(std::span<const std::size_t> winners, std::span<const std::size_t> losers,
                                     std::span<const std::size_t> starts, std::size_t n, double alpha,
                                     std::size_t max_iter, double tol);

}  // namespace ortavel_core::scaling
