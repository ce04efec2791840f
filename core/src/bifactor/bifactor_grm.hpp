// Bifactor graded response model: one general trait, at most one orthogonal specific trait per item,
// strictly decreasing boundary intercepts, standard normal traits. Estimated by Bock-Aitkin EM with
// the Gibbons-Hedeker reduced E-step (specific factors integrated block by block inside each general
// node) and a damped Newton M-step per item; single-group, multigroup and fixed-item forms.
//
// Per-node quantities of an item with a specific factor use the flat node index g * q_specific + h
// (general node major); a general-only item has q_general nodes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bifactor/reduced_pass.hpp"
#include "lib/em_driver.hpp"
#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::bifactor_grm {

// Optional per-cell mask (0 / 1 bytes); absent means every cell counts.
using Mask = std::optional<std::span<const std::uint8_t>>;

inline bool counted(const Mask& m, std::size_t cell) { return !m || (*m)[cell] != 0; }

// Each start is a full EM run; more starts than this only repeat the search.
inline constexpr std::size_t kMaxStarts = 100;
// Nodes of the general x specific quadrature pair: sets the E-step cost per person and item.
inline constexpr std::size_t kMaxNodePairs = 10000;

struct BifactorConfig {
  std::size_t q_general = 21;
  std::size_t q_specific = 11;
  std::size_t max_iter = 500;
  double tol = 1e-6;
  std::size_t n_starts = 1;
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  std::size_t newton_iter = 10;
  double ridge = 1e-8;
  Device device = Device::Cpu;
};

struct Validated {
  std::vector<std::vector<std::size_t>> blocks;  // items of each specific factor, ascending
  std::vector<std::size_t> general_only;         // items without a specific factor, ascending
  std::vector<std::optional<std::size_t>> item_specific;
  std::size_t n_persons = 0, n_items = 0, n_specific = 0, n_cat = 0, n_thresholds = 0;
};

struct ItemParams {
  double a_general = 1.0;
  std::optional<double> a_specific;
  std::vector<double> thresholds;
  bool operator==(const ItemParams&) const = default;
};

// The checks of validate that read no data (counts, settings, node and table caps, lengths), in its
// order; the entries make them before they convert the responses.
Status check_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t specific_map_size,
                   std::size_t n_persons, std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                   const BifactorConfig& config);

Result<Validated> validate(std::span<const std::size_t> y, const Mask& observed,
                           std::span<const std::int32_t> specific_map, std::size_t n_persons,
                           std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                           const BifactorConfig& config);

Status check_param_shapes(const Validated& v, std::span<const double> a_general,
                          std::span<const double> a_specific, std::span<const double> thresholds);

std::vector<ItemParams> pack_params(const Validated& v, std::span<const double> a_general,
                                    std::span<const double> a_specific, std::span<const double> thresholds);

struct Rule {
  std::vector<double> nodes, weights;
};
// The Gauss-Hermite rule of n points; any failure becomes "unsupported quadrature count {}".
Result<Rule> gh_rule(std::size_t n);

using Tables = std::vector<std::vector<double>>;  // one log-probability table per item

Tables fill_logprob_tables(const Validated& v, std::span<const ItemParams> params,
                           std::span<const double> general_nodes, std::span<const double> specific_nodes,
                           std::size_t q_general, std::size_t q_specific);

double log_sum_exp(std::span<const double> values);

// ---- E-steps ----

struct BifactorEStep {
  double loglik = 0.0;
  std::vector<std::vector<double>> counts;  // per item: node-major rows of n_cat expected counts
};

BifactorEStep e_step(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                     const Tables& tables, std::span<const double> log_wg, std::span<const double> log_ws,
                     std::size_t q_general, std::size_t q_specific, std::span<const double> general_nodes,
                     std::span<const double> specific_nodes, Device device);

struct MultigroupEStepStats {
  std::vector<std::vector<std::vector<double>>> counts;  // [group][item] node-major rows of n_cat
  std::vector<double> general_mass, general_m1, general_m2;  // per group
  std::vector<std::vector<double>> specific_m2, specific_mass;  // [group][factor]
  double loglik = 0.0;
};

// params[g], tg[g] (q_general positions), ts[g][s] (q_specific positions) per group.
MultigroupEStepStats e_step_multigroup(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                                       std::span<const std::size_t> group_id, std::size_t n_groups,
                                       const std::vector<std::vector<ItemParams>>& params,
                                       const std::vector<std::vector<double>>& tg,
                                       const std::vector<std::vector<std::vector<double>>>& ts,
                                       std::span<const double> log_wg, std::span<const double> log_ws,
                                       std::size_t q_general, std::size_t q_specific, Device device);

// ---- item M-step ----

struct ItemNegLL {
  double value = 0.0;
  std::vector<double> grad;
};
// x = [a_general, a_specific (with a specific factor), d_1 .. d_{K-1}]; counts node-major, K per node.
ItemNegLL item_neg_ll_grad(std::span<const double> x, bool has_specific, std::span<const double> node_general,
                           std::span<const double> node_specific, std::span<const double> counts);

// v := H^-1 v, H the curvature of the item's M-step objective at x (climb::inverse_curvature).
void item_inverse_curvature(std::span<const double> x, bool has_specific, std::span<const double> node_general,
                            std::span<const double> node_specific, std::span<const double> counts, std::span<double> v);

std::vector<double> m_step_item(std::vector<double> x, bool has_specific, std::span<const double> node_general,
                                std::span<const double> node_specific, std::span<const double> counts,
                                std::size_t newton_iter, double ridge);

// ---- single-group fit ----

struct BifactorGrmResult {
  std::vector<double> a_general, a_specific, thresholds;
  std::vector<double> theta_g_eap, theta_g_sd;
  std::vector<std::size_t> category_counts;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  std::string termination_reason;
  double final_loglik_change = 0.0;
  std::size_t best_start = 0;
  std::size_t n_parameters = 0;
};

Result<BifactorGrmResult> fit_bifactor_grm(std::span<const std::size_t> y, const Mask& observed,
                                           std::span<const std::int32_t> specific_map, std::size_t n_persons,
                                           std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                                           const BifactorConfig& config);

// ---- multigroup fit ----

struct BifactorMultigroupConfig {
  BifactorConfig base;
  bool estimate_specific_vars = false;
};

struct BifactorMultigroupResult {
  std::vector<std::vector<double>> a_general, a_specific, threshold;
  std::vector<double> general_mean, general_sd;
  std::vector<std::vector<double>> specific_sd;
  std::vector<double> theta_g_eap, theta_g_sd;
  std::vector<std::vector<std::size_t>> group_category_counts;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  std::string termination_reason;
  double final_loglik_change = 0.0;
  std::size_t best_start = 0;
  std::size_t n_parameters = 0;
};

// The checks of the multigroup fit that read no data: its settings, the group and anchor lengths, those
// of check_sizes, the group table size and the group count against the persons.
Status check_multigroup_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t group_size,
                              std::size_t n_groups, std::size_t specific_map_size, std::size_t n_persons,
                              std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                              std::optional<std::size_t> anchor_size, const BifactorMultigroupConfig& config);

// anchor: optional per-item flags (true = common item), absent = all common.
Result<BifactorMultigroupResult> fit_bifactor_grm_multigroup(
    std::span<const std::size_t> y, const Mask& observed, std::span<const std::size_t> group_id,
    std::size_t n_groups, std::span<const std::int32_t> specific_map, std::size_t n_persons, std::size_t n_items,
    std::size_t n_specific, std::size_t n_cat, const Mask& anchor, const BifactorMultigroupConfig& config);

// ---- fixed-item calibration ----

struct FipcConfig {
  std::size_t q_general = 21;
  std::size_t q_specific = 11;
  std::size_t max_iter = 500;
  double tol = 1e-6;
  std::size_t newton_iter = 10;
  double ridge = 1e-8;
  bool estimate_specific_vars = false;
};

struct BifactorFipcResult {
  std::vector<double> a_general, a_specific, thresholds;
  double general_mean = 0.0, general_sd = 1.0;
  std::vector<double> specific_sd;
  std::vector<double> theta_g_eap, theta_g_sd;
  std::vector<std::size_t> category_counts;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  std::string termination_reason;
  double final_loglik_change = 0.0;
  std::size_t n_parameters = 0;
};

// The checks of the fixed-item calibration that read no data: its settings, then those of check_sizes.
Status check_fipc_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t specific_map_size,
                        std::size_t n_persons, std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                        const FipcConfig& config);

Result<BifactorFipcResult> fit_bifactor_grm_fipc(std::span<const std::size_t> y, const Mask& observed,
                                                 std::span<const std::int32_t> specific_map, std::size_t n_persons,
                                                 std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                                                 std::span<const std::uint8_t> anchor,
                                                 std::span<const double> fixed_a_general,
                                                 std::span<const double> fixed_a_specific,
                                                 std::span<const double> fixed_threshold, const FipcConfig& config);

// ---- helpers shared by the estimators ----
namespace detail {

// SplitMix64 start stream: state seed ^ ((s + 1) * gamma); normal deviates from two draws.
struct StartStream {
  std::uint64_t state;
  StartStream(std::uint64_t seed, std::size_t start);
  double uniform();
  double normal();
};

// Descending sort under the IEEE total order.
void sort_descending_total(std::vector<double>& v);

// Data-based thresholds of one item over the counted cells of the selected persons (all when
// `persons` is empty and `all` is set).
std::vector<double> start_thresholds(std::span<const std::size_t> y, const Mask& observed, std::size_t n_persons,
                                     std::size_t n_items, std::size_t n_cat, std::size_t item,
                                     std::span<const std::size_t> group_id, std::optional<std::size_t> group);

std::vector<double> pack_item(const ItemParams& p);
void unpack_item(ItemParams& p, std::span<const double> x);

// The E-step of the fits: tables at every group's parameters, offered to the GPU when the device asks,
// else the threaded CPU pass. The specific moments are formed only when asked for (zeros otherwise);
// `workspace` carries the pass's storage from one iteration to the next.
MultigroupEStepStats e_step_groups(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                                   std::span<const std::size_t> group_id, std::size_t n_groups,
                                   const std::vector<std::vector<ItemParams>>& params,
                                   const std::vector<std::vector<double>>& tg,
                                   const std::vector<std::vector<std::vector<double>>>& ts,
                                   std::span<const double> log_wg, std::span<const double> log_ws, std::size_t q_general,
                                   std::size_t q_specific, Device device, bool specific_moments,
                                   reduced_pass::Workspace& workspace);

// A slope past which an item's response function is a step finer than any node spacing: the EM is then
// climbing towards a supremum at infinity (an item that sorts the persons like a step, too few persons)
// that it cannot reach, and stops there as "slope_runaway" without convergence.
inline constexpr double kRunawaySlope = 10.0;
inline bool slope_ran_off(double a) { return std::fabs(a) > kRunawaySlope; }
bool item_ran_off(const ItemParams& p);
bool slopes_ran_off(const std::vector<ItemParams>& items);
// A slope of the items at the runaway bound, where a trial's projection holds it.
bool slopes_at_bound(std::span<const ItemParams> items);

// The termination_reason of an EM run of the fits: "slope_runaway" where a slope ran off (the run's
// halt) or ends at the bound; "numerical_em_stall" for a met check at the start's very parameters
// (`unmoved`: the EM could not move them), else "tolerance_met"; "max_iter_reached" with the driver's
// reason for going on; "loglik_decreased" where a step lowered the likelihood and no shorter one held
// (the point before it is kept).
std::string end_reason(const em::Summary& run, bool slope_at_bound, bool unmoved);

// The parameters of one item the shared stop check moves (spans over its slopes and thresholds, which
// the M-step rewrites in place).
void add_item_blocks(std::vector<em::ParamBlock>& blocks, ItemParams& p);
// Brings the slopes and thresholds of an extrapolated item back into the model: slopes within the
// runaway bound, thresholds strictly decreasing (a trial that crossed them is a legal point that loses).
void project_slope(double& a);
void project_thresholds(std::span<double> thresholds);
inline void project_item(ItemParams& p) {
  project_slope(p.a_general);
  if (p.a_specific) project_slope(*p.a_specific);
  project_thresholds(p.thresholds);
}

// Runs m_step(j) for every item j on the worker threads; each call writes only item j's parameters.
void for_each_item(std::size_t n_items, const std::function<void(std::size_t)>& m_step);

// General posterior of every person (CPU): EAP and SD of positions tg[group].
void score_general(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                   std::span<const std::size_t> group_id, const std::vector<std::vector<ItemParams>>& params,
                   const std::vector<std::vector<double>>& tg, const std::vector<std::vector<std::vector<double>>>& ts,
                   std::span<const double> log_wg, std::span<const double> log_ws, std::size_t q_general,
                   std::size_t q_specific, std::vector<double>& eap, std::vector<double>& sd);

// Counted responses per item and category (entry j * n_cat + k).
std::vector<std::size_t> category_counts(std::span<const std::size_t> y, const Mask& observed, std::size_t n_persons,
                                         std::size_t n_items, std::size_t n_cat);

}  // namespace detail

}  // namespace ortavel_core::bifactor_grm
