// The marginal maximum-likelihood EM of the latent-space family: checks, start values, the EM (through
// em::run_em), the final posterior pass, the alignment of the latent space and the free-parameter count.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/latent.hpp"
#include "lib/options.hpp"
#include "marginal/settings.hpp"
#include "result.hpp"

namespace ortavel_core::marginal {

struct MarginalFit {
  std::vector<double> alpha;      // n_items
  std::vector<double> b;          // n_items
  std::vector<double> zeta;       // n_items x latent_dim (aligned)
  double tau = 0.0;
  std::vector<double> theta_eap;  // n_persons x n_dims
  std::vector<double> theta_sd;   // n_persons x n_dims
  std::vector<double> xi_eap;     // n_persons x latent_dim (aligned)
  std::vector<double> mu;         // G x n_dims (G = n_groups, 1 for SingleFree, else 0)
  std::vector<double> sigma;      // G x n_dims
  double sigma_u = 0.0;
  std::vector<double> u_eap;      // n_clusters (MultiLevel), else empty
  std::size_t n_parameters = 0;
  double delta = 0.0;
  double pi_zero = 0.0;
  std::vector<double> zero_responsibility;  // n_persons with zero inflation, else empty
  std::vector<double> loglik_trace;         // the observed-data log-likelihood at every point of the EM
  std::size_t n_iter = 0;                   // loglik_trace.size() - 1 (em::run_em's count)
  bool converged = false;
  // "tolerance" where converged, "max_iter_reached" where the iterations ran out (with the EM's reason
  // for going on: "max_iter_reached (gain still to come)"), "loglik_decreased" where a step lowered the
  // likelihood and no shorter one held, or the bound held while the likelihood still rises past it
  // (whichever way the run ended): "slope_at_bound (item i)", "sd_at_floor (...)" or
  // "sd_at_ceiling (...)" naming "group g", "population" (SingleFree) or "cluster sd", with
  // ", dimension d" where there are several trait dimensions.
  std::string termination_reason;
};

Result<MarginalFit> fit_marginal_full(std::span<const double> y, std::span<const bool> observed,
                                      std::span<const std::size_t> factor_id, const ModelSpec& spec,
                                      const PopulationSpec& population, const EmConfig& config,
                                      const PenaltySpec& penalty, Device device,
                                      const std::optional<Anchors>& anchors,
                                      const std::optional<CovariateSpec>& covariate);

// Rotates item and person positions together to the principal axes of the item positions' second
// moments (largest first) and orients each axis so that its largest item coordinate is positive.
void pca_align(std::vector<double>& zeta, std::vector<double>& xi_eap, std::size_t n_items, std::size_t n_persons,
               std::size_t latent_dim);

// Free item, distance-weight and population parameters.
std::size_t n_free_parameters(const ModelSpec& spec, const PopulationSpec& population,
                              const std::optional<Anchors>& anchors);

}  // namespace ortavel_core::marginal
