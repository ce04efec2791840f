// Latent-space polytomous model: graded or partial-credit items whose propensity falls with the
// distance between a person position xi and an item position zeta in 1..3 dimensions; marginal EM
// over a theta rule crossed with a tensor Gauss-Hermite grid for xi.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::poly_marginal {

struct PolyLsirmFit {
  std::vector<double> slope;
  std::vector<std::vector<double>> cat_params;
  std::vector<double> zeta;      // n_items x D, item-major
  std::vector<double> theta_eap;
  std::vector<double> theta_sd;
  std::vector<double> xi_eap;    // n_persons x D, person-major
  double loglik = 0.0;
  std::size_t n_iter = 0;
  bool converged = false;
  std::string termination_reason;  // "tolerance", "max_iter_reached" (with the driver's reason), "loglik_decreased"
};

struct XiGrid {
  std::vector<double> points;    // n_xi x D, row-major; dimension 0 varies fastest
  std::vector<double> log_w;
};

Result<XiGrid> xi_tensor_grid(std::size_t q_xi, std::size_t dim);

// The checks of fit_poly_lsirm that read no response (counts, settings, the response length, the rule and
// grid caps); the entry makes them before it converts the responses, whose conversion checks the mask's
// length itself.
Status check_sizes(std::size_t y_size, std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                   std::size_t latent_dim, std::size_t q_theta, std::size_t q_xi, std::size_t max_iter);

Result<PolyLsirmFit> fit_poly_lsirm(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                    std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                    std::size_t latent_dim, PolyModel model, std::size_t q_theta, std::size_t q_xi,
                                    std::size_t max_iter, double tol);

}  // namespace ortavel_core::poly_marginal
