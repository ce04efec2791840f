// The marginal EM shared by the confirmatory graded, partial-credit and nominal fits: input checks,
// node set, per-item category tables, E-step with expected category counts, the damped Newton item
// M-step with the slopes in their box, the stop rule (run by the EM driver) and the posterior-mean
// scores. Each model supplies its category table, item objective and start values through `PolyFamily`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::cfa {

struct PolyEmConfig {
  std::size_t max_iter = 500;
  double tol = 1e-6;
  std::size_t q = 21;
  double ridge = 1e-8;
  std::size_t newton_iter = 10;
  std::size_t xi_points = 4000;
  std::uint64_t xi_seed = 11400714819323198485ULL;
  marginal::XiRuleKind node_rule = marginal::XiRuleKind::GaussHermite;
};

enum class PolyFamily { Grm, Gpcm, Nominal };

// Parameter count of one item with m loaded traits and K categories.
std::size_t poly_param_count(PolyFamily family, std::size_t m, std::size_t n_cat);

// Category log-probabilities of one item at every node: out (Q x K, node-major).
void poly_item_logprobs(PolyFamily family, std::span<const double> params, std::span<const std::size_t> loaded,
                        std::span<const double> nodes, std::size_t n_dims, std::size_t n_cat, std::span<double> out);

// F = -sum_g sum_k r_gk ln P_k(theta_g) of one item over counts (Q x K, node-major); when grad is
// non-empty it receives dF/dparams. Evaluations do not allocate after the first.
class PolyItemObjective {
 public:
  PolyItemObjective(PolyFamily family, std::size_t n_cat) : family_(family), n_cat_(n_cat) {}
  void bind(std::span<const std::size_t> loaded, std::span<const double> nodes, std::size_t n_dims,
            std::span<const double> counts) {
    loaded_ = loaded;
    nodes_ = nodes;
    n_dims_ = n_dims;
    counts_ = counts;
  }
  double operator()(std::span<const double> x, std::span<double> grad);

 private:
  PolyFamily family_;
  std::size_t n_cat_;
  std::span<const std::size_t> loaded_;
  std::span<const double> nodes_;
  std::size_t n_dims_ = 0;
  std::span<const double> counts_;
  std::vector<double> logp_, d_int_, d_score_, scores_, ints_;
  unsigned ticks_ = 0;  // evaluations since the last interrupt check
};

// The checks of validate_poly that read no data (counts, settings, the node rule and its caps, lengths),
// in its order; returns the node count Q. The entries make them before they convert the responses.
Result<std::size_t> check_poly_sizes(std::size_t y_size, std::optional<std::size_t> observed_size,
                                     std::size_t pattern_size, std::size_t n_persons, std::size_t n_items,
                                     std::size_t n_dims, std::size_t n_cat, const PolyEmConfig& config);

// Every input check of the three fits, in order; returns the node count Q.
Result<std::size_t> validate_poly(PolyFamily family, std::span<const std::size_t> y,
                                  std::optional<std::span<const bool>> observed,
                                  std::span<const std::uint8_t> loading_pattern, std::size_t n_persons,
                                  std::size_t n_items, std::size_t n_dims, std::size_t n_cat,
                                  const PolyEmConfig& config);

struct PolyEmRun {
  std::vector<std::vector<std::size_t>> free;  // loaded traits per item
  std::vector<std::vector<double>> params;     // one parameter vector per item
  std::vector<double> theta;                   // n_persons x n_dims posterior means
  std::vector<double> loglik_trace;
  // "tolerance_met", "max_iter_reached" (with the driver's reason for going on, where it has one),
  // "loglik_decreased" or "slope_at_bound (item j)"
  std::string termination_reason;
  std::size_t n_iter = 0;
  double final_loglik_change = 0.0;
  bool converged = false;
};

Result<PolyEmRun> run_poly_em(PolyFamily family, std::span<const std::size_t> y,
                              std::optional<std::span<const bool>> observed,
                              std::span<const std::uint8_t> loading_pattern, std::size_t n_persons,
                              std::size_t n_items, std::size_t n_dims, std::size_t n_cat, const PolyEmConfig& config);

}  // namespace ortavel_core::cfa
