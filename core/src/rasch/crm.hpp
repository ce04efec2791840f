// Continuous response model: logit-transformed responses in (0, 1) are normal with mean a*theta + b
// and item residual SD sigma; marginal EM with a closed-form weighted least-squares M-step.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace ortavel_core::crm {

struct CrmFit {
  std::vector<double> slope, intercept, resid_sd, discrimination, difficulty;
  std::vector<double> theta;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  std::string termination_reason;
  double final_delta = 0.0;
  double stopping_tolerance = 0.0;
  std::size_t n_parameters = 0;
  // Items left out because every response to them is one value (ascending); n_parameters counts the
  // items kept.
  std::vector<std::size_t> excluded_items;
};

// The checks of fit_crm that read no response (counts, settings, lengths, the node cap), in its order;
// the entry makes them before it copies the mask.
Status check_sizes(std::size_t responses_size, std::size_t observed_size, std::size_t n_persons, std::size_t n_items,
                   std::size_t q_theta, std::size_t max_iter, double tol);

// An item answered with one value by everyone who answers it is left out (see excluded_items); every
// other estimate is that of the fit without it.
Result<CrmFit> fit_crm(std::span<const double> responses, std::span<const std::uint8_t> observed,
                       std::size_t n_persons, std::size_t n_items, std::size_t q_theta, std::size_t max_iter,
                       double tol);

}  // namespace ortavel_core::crm
