// EAP scoring of dichotomous responses against a frozen latent-space bank: posterior means and SDs
// of the traits, posterior-mean latent positions and the log marginal likelihood of every person.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "lib/options.hpp"
#include "marginal/tables.hpp"
#include "result.hpp"
#include "scoring/frame.hpp"

namespace ortavel_core::scoring {

struct EapScores {
  std::vector<double> theta_eap;  // n_persons x n_dims
  std::vector<double> theta_sd;   // n_persons x n_dims
  std::vector<double> xi_eap;     // n_persons x latent_dim
  std::vector<double> loglik;     // n_persons
};

// Validates the bank, prior and responses, builds the grid, the one-context item tables and the
// response index, then scores on the GPU (Gpu, Auto) or, on a decline or for Cpu, on worker threads
// over persons. Device Gpu writes the fallback notice on every decline.
Result<EapScores> score_eap_device(const BankView& bank, std::span<const double> y, std::span<const bool> observed,
                                   std::size_t n_persons, const PriorSpec& prior, std::size_t q_theta,
                                   const XiRule& xi_rule, Device device);

// The CPU pass over persons on worker threads (chunks of ceil(n / workers)); results do not depend on
// the number of workers. A failed worker raises InternalError("score_eap CPU worker panicked").
EapScores score_eap_cpu_reduce(const marginal::ItemLogProbTables& tables, const marginal::ResponseIndex& index,
                               std::span<const std::size_t> factor_id, std::size_t n_dims, std::size_t latent_dim,
                               const marginal::Grids& grids, const PriorSpec& prior, std::size_t n_persons);

}  // namespace ortavel_core::scoring
