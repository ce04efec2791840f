// Observed information and standard errors of the item parameters of a marginal latent-space fit,
// by Oakes' identity: the Hessian of the marginal log-likelihood is the derivative of the gradient of
// the expected complete-data log-likelihood Q(p | p') in p plus its derivative in the posterior point
// p', both at p' = p. The gradient of Q is analytic; both derivatives are finite differences of it,
// the second one re-running the table build and the E-step at perturbed parameters. Population
// parameters (group means and SDs, the cluster-effect SD) are conditioned on, not differentiated.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "lib/latent.hpp"
#include "marginal/estep.hpp"
#include "marginal/settings.hpp"
#include "marginal/tables.hpp"
#include "result.hpp"

namespace ortavel_core::oakes {

// Layout of the packed item-parameter vector: item by item alpha_i (free slopes only), b_i, then
// zeta_i,0 .. zeta_i,latent_dim-1 (latent space only); tau last (distance codes only).
struct ParamVec {
  std::size_t n_items = 0;
  std::size_t latent_dim = 0;
  bool free_alpha = false;  // every code but KVDRM and ULSRM
  bool has_zeta = false;    // every code but MIRT
  bool has_tau = false;     // the four distance codes

  static ParamVec of(ModelType model, std::size_t n_items, std::size_t latent_dim);

  std::size_t per_item() const { return (free_alpha ? 2 : 1) + (has_zeta ? latent_dim : 0); }
  std::size_t size() const { return n_items * per_item() + (has_tau ? 1 : 0); }

  struct Unpacked {
    std::vector<double> alpha;  // n_items (0.0 when slopes are fixed)
    std::vector<double> b;      // n_items
    std::vector<double> zeta;   // n_items x latent_dim (0.0 without a latent space)
    double tau = -30.0;         // -30.0 without a distance weight
  };

  static std::vector<double> pack(const ParamVec& layout, std::span<const double> alpha, std::span<const double> b,
                                  std::span<const double> zeta, double tau);
  static Unpacked unpack(const ParamVec& layout, std::span<const double> p);
  // As unpack, reusing the storage of `out`.
  static void unpack_into(const ParamVec& layout, std::span<const double> p, Unpacked& out);
  // "alpha:{i}", "b:{i}", "zeta:{i}:{j}", "tau", in packed order.
  static std::vector<std::string> labels(const ParamVec& layout);
};

struct OakesResult {
  std::vector<std::string> labels;  // P
  std::vector<double> se;           // P
  std::vector<double> information;  // P x P, symmetric, row-major in label order
};

// Gradient (packed order) of the penalised expected complete-data log-likelihood at p, with the
// posterior fixed by `counts`.
std::vector<double> q_gradient(const ParamVec& layout, std::span<const double> p, const marginal::EStepCounts& counts,
                               const marginal::Contexts& contexts, const marginal::Grids& grids,
                               const ModelSpec& spec, std::span<const std::size_t> factor_id,
                               const PenaltySpec& penalty);
// As q_gradient, into `out` (resized to P).
void q_gradient_into(const ParamVec& layout, std::span<const double> p, const marginal::EStepCounts& counts,
                     const marginal::Contexts& contexts, const marginal::Grids& grids, const ModelSpec& spec,
                     std::span<const std::size_t> factor_id, const PenaltySpec& penalty, std::vector<double>& out);

// Gauss-Jordan inverse with partial pivoting (row-major P x P); fails with "observed information is
// singular; SEs unavailable" when a pivot magnitude falls below 1e-12.
Result<std::vector<double>> invert_information(std::vector<double> matrix, std::size_t P);

// mu and sigma (n_groups x n_dims) are read only for MultiGroup, sigma_u only for MultiLevel. Of
// `config` the grid sizes, the xi rule and zero_inflation are read.
Result<OakesResult> observed_information_oakes(std::span<const double> y, std::span<const bool> observed,
                                               std::span<const std::size_t> factor_id, const ModelSpec& spec,
                                               const marginal::PopulationSpec& population, double tau,
                                               double sigma_u, double h, const marginal::EmConfig& config,
                                               const PenaltySpec& penalty, std::span<const double> alpha,
                                               std::span<const double> b, std::span<const double> zeta,
                                               std::span<const double> mu, std::span<const double> sigma);

}  // namespace ortavel_core::oakes
