// M-step of the marginal EM: every update maximises the penalised expected complete-data
// log-likelihood built from the expected counts of the E-step; none of them reads person data, and
// a step that does not improve its objective is not taken (no update can fail).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "lib/latent.hpp"
#include "marginal/estep.hpp"
#include "marginal/settings.hpp"
#include "marginal/tables.hpp"

namespace ortavel_core::marginal {

// What every item objective reads besides the item's own parameters.
struct QInputs {
  const EStepCounts& counts;
  const Contexts& contexts;
  const Grids& grids;
  const ModelSpec& spec;
  std::span<const std::size_t> factor_id;
  const PenaltySpec& penalty;
  std::optional<std::span<const double>> offsets;  // n_ctx x n_items logit offsets (covariate term)
};

// Per-item scratch (distances and interaction terms over the xi nodes), reused across calls.
struct ItemScratch {
  std::vector<double> dist;
  std::vector<double> inter;
  std::vector<double> trial_z;
  unsigned ticks = 0;  // item passes since the last interrupt check
};

// Q_i: the expected complete-data log-likelihood of item i at (alpha, b, zeta_row) and tau, minus
// its ridge terms (b; alpha when slopes are free; zeta when the latent space is used).
double item_q(const QInputs& in, std::size_t item, std::span<const double> zeta_row, double alpha, double b,
              double tau, ItemScratch& scratch);
double item_q(const QInputs& in, std::size_t item, std::span<const double> zeta_row, double alpha, double b,
              double tau);
// The ridge terms of one item (non-positive), as item_q subtracts them.
double item_ridge(const ModelSpec& spec, const PenaltySpec& penalty, std::span<const double> zeta_row, double alpha,
                  double b);

// The box of the log slopes.
inline constexpr double kAlphaMin = -6.0;
inline constexpr double kAlphaMax = 3.0;

// Up to m_steps Fisher-scoring steps with Armijo backtracking for every item not fixed by the anchors,
// in place. Items are independent, so they may be updated on worker threads.
void m_step_items(const QInputs& in, std::vector<double>& alpha, std::vector<double>& b, std::vector<double>& zeta,
                  double tau, std::size_t m_steps, const Anchors* anchors);

// One Newton step for tau (distance codes), tried at full length and halved up to 19 times.
void m_step_tau(const QInputs& in, std::span<const double> alpha, std::span<const double> b,
                std::span<const double> zeta, double& tau);

// One Newton step for the covariate effect delta (offsets delta x w), tried as the tau step.
// `in.offsets` is ignored: the offsets are formed from w and each trial value.
void m_step_delta(const QInputs& in, std::span<const double> alpha, std::span<const double> b,
                  std::span<const double> zeta, double tau, std::span<const double> w, double& delta);

// Structural-zero probability from the responsibilities: mean, clamped to [0, 0.999].
double update_pi(std::span<const double> zero_responsibility, std::size_t n_persons);

// The box of the population SDs (and of sigma_u's ceiling).
inline constexpr double kSdFloor = 0.1;
inline constexpr double kSdCeiling = 10.0;

// The population step of the M-step, at the items' new parameters (`in.offsets` those of the new delta,
// `in.contexts` those of the current population): up to `steps` Fisher-scoring steps with Armijo
// backtracking on the items' expected complete-data log-likelihood as a function of the free population
// means and SDs (SingleFree: population 0; MultiGroup: groups 1 .. n_groups - 1; each SD in [kSdFloor,
// kSdCeiling]) or of sigma_u (MultiLevel, in [0, kSdCeiling]), which place the items' quadrature nodes.
// No step lowers it, and its fixed point is the likelihood's. `mu` and `sigma` are G x n_dims.
void m_step_population(const QInputs& in, const PopulationSpec& population, std::span<const double> alpha,
                       std::span<const double> b, std::span<const double> zeta, double tau, std::size_t steps,
                       std::vector<double>& mu, std::vector<double>& sigma, double& sigma_u);

// The first free item whose log slope is held at a bound of its box while the objective still rises
// through it, at the E-step counts of `in`.
std::optional<std::size_t> slope_held(const QInputs& in, std::span<const double> alpha, std::span<const double> b,
                                      std::span<const double> zeta, double tau, const Anchors* anchors);

// A population SD held at a bound of its box with the objective still rising past it (its derivative, by
// Fisher's identity that of Q at the E-step counts of `in`, pointing out of the box): population g,
// dimension d; sigma_u for MultiLevel, reported as g = d = 0.
struct HeldSd {
  std::size_t group = 0, dim = 0;
  bool ceiling = false;
};
// The first such SD, free populations and dimensions in order.
std::optional<HeldSd> population_sd_held(const QInputs& in, const PopulationSpec& population,
                                         std::span<const double> alpha, std::span<const double> b,
                                         std::span<const double> zeta, double tau, std::span<const double> mu,
                                         std::span<const double> sigma, double sigma_u);

}  // namespace ortavel_core::marginal
