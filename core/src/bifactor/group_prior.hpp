// Group priors of the multigroup and fixed-item bifactor fits: node positions from a group's general
// mean and SD and its specific SDs, the node rows of an item in the E-step's count order, and the
// gradient in the item's parameters and in the group's prior moments.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "bifactor/bifactor_grm.hpp"

namespace ortavel_core::bifactor_grm {

using Positions = std::vector<std::vector<double>>;                       // [group][general node]
using SpecificPositions = std::vector<std::vector<std::vector<double>>>;  // [group][factor][specific node]

// Smallest group SD of a trial point of the stop check (extrapolation can carry an SD through 0).
inline constexpr double kTrialSdFloor = 1e-3;

// General nodes mu[g] + sd[g] x and specific nodes sds[g][s] x of every group.
void place_nodes(const Rule& gr, const Rule& sr, std::span<const double> mu, std::span<const double> sd,
                 const std::vector<std::vector<double>>& sds, Positions& tg, SpecificPositions& ts);

// Node rows (general, specific) of item j in group g, in the count order of the E-step.
void append_rows(const Validated& v, std::size_t j, std::size_t g, const Positions& tg, const SpecificPositions& ts,
                 std::vector<double>& ng, std::vector<double>& ns);

// Adds the gradient of the observed-data log-likelihood (by Fisher's identity, at the posteriors of
// `st`) in the parameters of item j of group g to item_grad, and in the group's general mean and SD
// (and specific SDs, where specific_grad is given) to the rest. The nodes are mean + sd x, so a move
// of the mean is a move of every boundary by the general slope, and one of the SD a move of the
// general slope's coordinate by (theta - mean) / sd.
void add_group_gradient(const Validated& v, const ItemParams& p, std::size_t j, std::size_t g, const Positions& tg,
                        const SpecificPositions& ts, double mean, double sd, std::span<const double> specific_sd,
                        const MultigroupEStepStats& st, std::span<double> item_grad, double& mean_grad,
                        double& sd_grad, std::span<double> specific_grad);

// Logarithms of the rule's weights.
std::vector<double> log_weights(const Rule& r);

}  // namespace ortavel_core::bifactor_grm
