// Rating scale model (one location per item, thresholds shared by all items) and the many-facet
// Rasch model (location = item difficulty + rater severity), both by marginal EM over a
// Gauss-Hermite rule for a standard normal ability. The many-facet fit reuses the rating-scale
// category kernel and the whole EM engine; a rating-scale fit is the one-rater case without a
// rater step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::rsm {

// ln P_0 .. ln P_K of one item at ability theta: intercepts c_0 = 0, c_k = -k*location - (tau_1 + ... + tau_k),
// log-softmax of k*theta + c_k.
std::vector<double> rsm_logprobs(std::span<const double> thresholds, double theta, double location);

struct RsmFit {
  std::vector<double> item_location;
  std::vector<double> thresholds;  // sum to 0
  std::vector<double> theta;       // posterior means
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  std::size_t n_parameters = 0;  // of the items kept
  // Items whose every counted response is in the lowest (location +inf) or the highest category
  // (-inf), left out of the fit (ascending); the other estimates are those of the fit without them.
  std::vector<std::size_t> excluded_items;
};

// The checks of fit_rsm that read no response (counts, settings, lengths, the node and table caps), in
// its order; the entry makes them before it converts the responses.
Status check_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t n_persons,
                   std::size_t n_items, std::size_t n_cat, std::size_t q_theta, std::size_t max_iter, double tol);

// y: n_persons * n_items codes, person-major; observed: optional flags in the same layout.
Result<RsmFit> fit_rsm(std::span<const std::size_t> y, std::optional<std::span<const std::uint8_t>> observed,
                       std::size_t n_persons, std::size_t n_items, std::size_t n_cat, std::size_t q_theta,
                       std::size_t max_iter, double tol);

}  // namespace ortavel_core::rsm

namespace ortavel_core::facets {

struct FacetsFit {
  std::vector<double> item_difficulty;
  std::vector<double> rater_severity;  // sum to 0
  std::vector<double> thresholds;      // sum to 0
  std::vector<double> theta;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  bool connected = false;          // of the rating design as given
  std::size_t n_parameters = 0;    // of the items and raters kept
  // Items and raters whose every counted rating is in the lowest (+inf) or the highest category (-inf),
  // left out of the fit (ascending), the screen repeating on the ratings kept; the severities are
  // centred over the raters kept and the other estimates are those of the fit without them.
  std::vector<std::size_t> excluded_items, excluded_raters;
};

// Whether the observed cells link all items and raters into one set (no mask: every cell counts).
bool design_connected(std::size_t n_persons, std::size_t n_items, std::size_t n_raters,
                      std::optional<std::span<const std::uint8_t>> observed);

// As rsm::check_sizes, for fit_facets.
Status check_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t n_persons,
                   std::size_t n_items, std::size_t n_raters, std::size_t n_cat, std::size_t q_theta,
                   std::size_t max_iter, double tol);

// y: n_persons * n_items * n_raters codes, person, then item, rater fastest.
Result<FacetsFit> fit_facets(std::span<const std::size_t> y, std::optional<std::span<const std::uint8_t>> observed,
                             std::size_t n_persons, std::size_t n_items, std::size_t n_raters, std::size_t n_cat,
                             std::size_t q_theta, std::size_t max_iter, double tol);

}  // namespace ortavel_core::facets
