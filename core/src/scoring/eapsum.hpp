// Summed-score EAP: per trait dimension, the marginal probability of every number-correct score on
// the dimension's items and the posterior mean and SD of the trait given that score (tables built by
// the Lord-Wingersky recursion over the scoring grid), and the lookup of complete response vectors.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "lib/options.hpp"
#include "marginal/tables.hpp"
#include "result.hpp"
#include "scoring/frame.hpp"

namespace ortavel_core::scoring {

struct EapSumTable {
  std::size_t dim = 0;
  std::size_t n_items_dim = 0;
  std::vector<double> score_prob;  // n_items_dim + 1
  std::vector<double> eap;         // n_items_dim + 1
  std::vector<double> sd;          // n_items_dim + 1
};

// One table per trait dimension, in dimension order.
Result<std::vector<EapSumTable>> eapsum_tables_device(const BankView& bank, const PriorSpec& prior,
                                                      std::size_t q_theta, const XiRule& xi_rule, Device device);

// The table of dimension d from the one-context item tables (context 0) over `grids`.
EapSumTable eapsum_table_for_dim(const BankView& bank, const PriorSpec& prior, const marginal::Grids& grids,
                                 const marginal::ItemLogProbTables& tables, std::size_t n_items, std::size_t d);

struct EapSumScores {
  std::vector<double> theta_eap;         // n_persons x n_dims
  std::vector<double> theta_sd;          // n_persons x n_dims
  std::vector<std::size_t> n_observed;   // n_persons, each n_items
};

// tables: one per dimension in any order; only dim, n_items_dim, eap and sd are read.
Result<EapSumScores> score_eapsum_device(std::span<const double> y, std::span<const bool> observed,
                                         std::size_t n_persons, std::span<const std::size_t> factor_id,
                                         std::size_t n_dims, std::span<const EapSumTable> tables, Device device);

}  // namespace ortavel_core::scoring
