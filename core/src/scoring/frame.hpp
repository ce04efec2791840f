// Scoring against a frozen latent-space bank: the bank view, the prior record, the validators that
// run first in every scoring routine, and the quadrature grid used by EAP, summed-score tables and
// plausible values.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/options.hpp"
#include "marginal/tables.hpp"
#include "result.hpp"

namespace ortavel_core::scoring {

// Independent normal prior per trait dimension.
struct PriorSpec {
  std::vector<double> mean;  // n_dims
  std::vector<double> sd;    // n_dims
};

// Borrowed, read-only view of a frozen bank. n_items is the length of `b`.
struct BankView {
  std::span<const double> alpha;           // n_items, log slopes
  std::span<const double> b;               // n_items, intercepts
  std::span<const double> zeta;            // n_items x latent_dim, item positions
  std::span<const std::size_t> factor_id;  // n_items, trait dimension of each item
  double tau = 0.0;                        // log distance weight
  std::size_t n_dims = 0;
  std::size_t latent_dim = 0;
  double eps_distance = 0.0;
  ModelType model = ModelType::MIRT;

  std::size_t n_items() const { return b.size(); }
};

// " (item 1: b inf)" for the bank's first non-finite parameter (the items in order, then tau), "" when
// every one is finite; `suffix` follows each parameter's name ("b_old"). Lengths are the caller's check.
std::string bank_nonfinite(const BankView& bank, std::string_view suffix = {});

// Checks lengths, factor ids, dimensions and finiteness (a refusal naming the first non-finite
// parameter); returns n_items. An empty bank passes.
Result<std::size_t> validate_bank(const BankView& bank);

// Both lists hold n_dims entries, every sd is positive and finite, every mean finite.
Status validate_prior(const PriorSpec& prior, std::size_t n_dims);

// y and observed are row-major n_persons x n_items; every observed cell is exactly 0.0 or 1.0
// (unobserved cells are not looked at). The size checks come first, and alone from
// check_dichotomous_sizes, for routines whose size-only caps go before the pass over the cells.
Status validate_dichotomous_responses(std::span<const double> y, std::span<const bool> observed,
                                      std::size_t n_persons, std::size_t n_items);
Status check_dichotomous_sizes(std::span<const double> y, std::span<const bool> observed, std::size_t n_persons,
                               std::size_t n_items);

// The q_theta-point Gauss-Hermite theta rule (unscaled nodes, natural-log weights) and the latent node
// set of `xi_rule` (or, without a latent space, one point of latent_dim zeros with log-weight 0).
Result<marginal::Grids> scoring_grids(std::size_t latent_dim, bool uses_latent_space, std::size_t q_theta,
                                      const XiRule& xi_rule);
// Convenience form: the latent space is used by every model code but MIRT.
inline Result<marginal::Grids> scoring_grids(std::size_t latent_dim, ModelType model, std::size_t q_theta,
                                             const XiRule& xi_rule) {
  return scoring_grids(latent_dim, uses_latent(model), q_theta, xi_rule);
}

// Natural slopes a_i = exp(alpha_i), or 1 for the codes without free slopes.
std::vector<double> bank_slopes(const BankView& bank);

// The model description the marginal tables read, for `n_persons` persons.
ModelSpec bank_model_spec(const BankView& bank, std::size_t n_persons);

// n_persons x width values of a per-person output. A bank without items accepts any n_persons, so an
// output too large to address is an exhausted resource (std::bad_alloc), never a wrapped size.
std::size_t person_rows(std::size_t n_persons, std::size_t width);

// One population context carrying the prior means and sds.
marginal::Contexts prior_context(const PriorSpec& prior, std::size_t n_dims);

}  // namespace ortavel_core::scoring
