// Summed-score distribution of a bifactor graded bank at each general node: Lord-Wingersky recursion
// inside each domain over its specific nodes, convolution across domains; and the same table by
// enumeration of every response pattern (small banks, exact reference).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::bifactor_recursion {

struct BifactorItemParams {
  std::vector<double> a_general;
  std::vector<double> a_specific;
  std::vector<double> thresholds;  // n_items * (n_cat - 1), item-major
  std::vector<std::size_t> item_domains;
  std::size_t n_cat = 2;
  std::size_t n_domains = 1;

  // ln P of each of the n_cat categories into out (n_cat values), from the logistic forms.
  void log_category_probabilities(std::size_t item, double theta_general, double theta_specific,
                                  std::span<double> out) const;
  std::vector<double> category_probabilities(std::size_t item, double theta_general, double theta_specific) const;
};

// n_theta * (n_items * (n_cat - 1) + 1) values, general-node major.
Result<std::vector<double>> bifactor_lord_wingersky(const BifactorItemParams& bank, std::span<const double> theta_general,
                                                    std::span<const double> theta_specific,
                                                    std::span<const double> weights_specific);

Result<std::vector<double>> direct_enumeration_bifactor(const BifactorItemParams& bank,
                                                        std::span<const double> theta_general,
                                                        std::span<const double> theta_specific,
                                                        std::span<const double> weights_specific);

}  // namespace ortavel_core::bifactor_recursion
