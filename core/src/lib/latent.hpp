// The latent-space item response family: parameters, the ridge penalty and the joint likelihood.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "lib/options.hpp"

namespace ortavel_core {

struct Params {
  std::vector<double> theta;  // n_persons x n_dims
  std::vector<double> alpha;  // n_items
  std::vector<double> b;      // n_items
  std::vector<double> xi;     // n_persons x latent_dim
  std::vector<double> zeta;   // n_items x latent_dim
  double tau = 0.0;
};

// Partial derivatives of the penalized objective, same layout as Params.
struct Gradients {
  std::vector<double> theta;
  std::vector<double> alpha;
  std::vector<double> b;
  std::vector<double> xi;
  std::vector<double> zeta;
  double tau = 0.0;
};

struct ModelSpec {
  std::size_t n_persons = 0;
  std::size_t n_items = 0;
  std::size_t n_dims = 0;
  std::size_t latent_dim = 0;
  double eps_distance = 0.0;
  ModelType model = ModelType::MIRT;
};

struct PenaltySpec {
  double lambda_theta = 0.0;
  double lambda_xi = 0.0;
  double lambda_zeta = 0.0;
  double lambda_b = 0.0;
  double lambda_alpha = 0.0;
  double lambda_tau = 0.0;
  double mu_alpha = 0.0;
  double mu_tau = 0.0;
};

// Adds the ridge terms to `gradients` and returns the penalty value. Allocates nothing.
double add_penalty(const Params& params, const PenaltySpec& penalty, bool free_slopes, bool latent_used,
                   Gradients& gradients);

struct JointResult {
  Gradients gradients;
  double objective = 0.0;  // sum of per-cell losses plus the penalty
  double loglik = 0.0;     // minus the sum of per-cell losses
};

// The sums of one range of persons [first, end): the item blocks (alpha, b, zeta, tau) have full
// length; the person blocks (theta, xi) hold the range's own rows only, starting at person `first`.
struct JointPartial {
  double value = 0.0;
  Gradients gradients;
  std::size_t first = 0;
};

// Zero-filled gradient lists of full length for `spec`.
Gradients zero_gradients(const ModelSpec& spec);

// y: n_persons x n_items responses (row-major); mask: optional observed cells.
JointPartial neg_loglik_and_grad_range(std::span<const double> y, std::optional<std::span<const bool>> mask,
                                       std::span<const std::size_t> factor_id, const Params& params,
                                       const ModelSpec& spec, bool free_slopes, bool latent_used, double gamma,
                                       std::size_t first, std::size_t end);

// The persons in blocks whose size depends on the problem only (at least 256), computed on up to
// `workers` threads, their partial results added in block order: the same bits for every worker count.
JointPartial neg_loglik_and_grad_with_workers(std::span<const double> y, std::optional<std::span<const bool>> mask,
                                              std::span<const std::size_t> factor_id, const Params& params,
                                              const ModelSpec& spec, bool free_slopes, bool latent_used,
                                              double gamma, std::size_t workers);

// The CPU computation.
JointResult neg_loglik_and_grad(std::span<const double> y, std::optional<std::span<const bool>> mask,
                                std::span<const std::size_t> factor_id, const Params& params,
                                const ModelSpec& spec, const PenaltySpec& penalty);

// Device dispatch: GPU first for Gpu/Auto, with the notice on a decline under Gpu; CPU otherwise.
JointResult neg_loglik_and_grad_device(Device device, std::span<const double> y,
                                       std::optional<std::span<const bool>> mask,
                                       std::span<const std::size_t> factor_id, const Params& params,
                                       const ModelSpec& spec, const PenaltySpec& penalty);

}  // namespace ortavel_core
