// Group priors of the multigroup and fixed-item bifactor fits: node positions from a group's general
// mean and SD and its specific SDs, the node rows of an item in the E-step's count order, and the
// gradient in the item's parameters and in the group's prior moments.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "bifactor/bifactor_grm.hpp"
#include "lib/em_driver.hpp"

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
// Returns the item's term of the M-step objective there (its negated expected log-likelihood).
double add_group_gradient(const Validated& v, const ItemParams& p, std::size_t j, std::size_t g, const Positions& tg,
                          const SpecificPositions& ts, double mean, double sd, std::span<const double> specific_sd,
                          const MultigroupEStepStats& st, std::span<double> item_grad, double& mean_grad,
                          double& sd_grad, std::span<double> specific_grad);

// The part of the M-step objective (the negated expected complete-data log-likelihood at the posteriors
// of an E-step) that moves with group g's prior, as a function of x = (general mean, general SD, then
// the specific SDs where `specific`): every item's term at the nodes x places, with its gradient;
// infinite outside the model (an SD not positive). The latent node of a person has the rule's fixed
// weights whatever the prior, so a step that lowers this objective is an EM step of the discretised
// model and never lowers the log-likelihood, as moving the nodes to the posterior moments can.
class PriorObjective {
 public:
  // items: group g's; specific_sd: the group's SDs, held where !specific.
  PriorObjective(const Validated& v, const Rule& gr, const Rule& sr, const std::vector<ItemParams>& items,
                 std::size_t g, const MultigroupEStepStats& st, std::span<const double> specific_sd, bool specific);
  double operator()(std::span<const double> x, std::span<double> grad);

 private:
  const Validated& v_;
  const Rule &gr_, &sr_;
  const std::vector<ItemParams>& items_;
  std::size_t g_;
  const MultigroupEStepStats& st_;
  std::vector<double> specific_sd_, terms_;
  bool specific_;
  Positions tg_;
  SpecificPositions ts_;
};

// The first specific factor none of whose items group g answered (its SD has no data), if any.
std::optional<std::size_t> factor_without_data(const Validated& v, const MultigroupEStepStats& st, std::size_t g);

// The posterior moments of group g at the E-step st: general mean and SD, then the first n_specific
// specific SDs (st's specific moments formed); empty where they are no prior (not finite, SD 0). Moving
// the nodes to them is the EM step of the continuous model: fast, but no EM step of the discretised one,
// so it can lower the log-likelihood near the maximum.
std::vector<double> posterior_moments(const MultigroupEStepStats& st, std::size_t g, std::size_t n_specific);

// How the prior's M-step reads and writes the priors of a fit's groups: x = (general mean, general SD,
// then the specific SDs estimated), and the PriorObjective of a group at the E-step it is given.
struct PriorAccess {
  std::function<std::vector<double>(std::size_t g)> get;
  std::function<void(std::size_t g, std::span<const double> x)> set;
  std::function<PriorObjective(std::size_t g, const MultigroupEStepStats& st)> objective;
};

// The prior's M-step of the groups `groups` after the items' at the E-step st: each prior moves to the
// posterior moments, kept where that is an EM step of the discretised model too (no group's objective
// rises) or where the E-step there (`trial_e_step`, at the parameters then) does not lower the
// log-likelihood below st's; else each prior takes the discretised model's EM step, damped Newton on its
// objective at st, which never lowers it and whose fixed point is the maximum. Returns the trial E-step
// where it was kept: the E-step at the new point.
std::optional<MultigroupEStepStats> prior_m_step(std::span<const std::size_t> groups, const MultigroupEStepStats& st,
                                                 std::size_t n_specific, const PriorAccess& access,
                                                 const std::function<MultigroupEStepStats()>& trial_e_step,
                                                 std::size_t newton_iter, double ridge);

// The E-steps of a fit whose prior step may run the E-step at its new point (prior_m_step's): e_step runs
// e_step_at into st, e_step_after_m_step takes `ready` where the step left one.
void set_e_steps(em::Hooks& hooks, MultigroupEStepStats& st, std::optional<MultigroupEStepStats>& ready,
                 std::function<MultigroupEStepStats()> e_step_at);

// Logarithms of the rule's weights.
std::vector<double> log_weights(const Rule& r);

}  // namespace ortavel_core::bifactor_grm
