// Adaptive administration under the three-parameter logistic model: shared kernels and the
// exposure-control simulations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "result.hpp"
#include "rng.hpp"

namespace ortavel_core::exposure {

// The per-call random stream: the system LCG seeded with seed * 0x9E3779B1 + 1 (seed 0 gives state 1).
struct Lcg : Lcg64 {
  explicit Lcg(std::uint64_t seed) : Lcg64(seed * 0x9E3779B1ULL + 1ULL) {}
  std::uint8_t bernoulli(double p) { return uniform() < p ? 1 : 0; }
};

// One administered item: index and the response (1.0 correct, 0.0 incorrect).
using Record = std::pair<std::size_t, double>;

double prob_3pl(double a, double b, double c, double theta);
double log_p_3pl(double c, double z);
double log_q_3pl(double c, double z);
double softplus(double z);
// Direct-form information; 0 unless 0 < P < 1.
double info_direct(double a, double b, double c, double theta);
// Log-domain information.
double info_log(double a, double b, double c, double theta);
double kl_pointwise(double a, double b, double c, double theta, double theta0);

// Interim grid: q points on [-4, 4] and the log-prior -theta^2/2.
void interim_grid(std::size_t q, std::vector<double>& grid, std::vector<double>& log_prior);
double eap_interim(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                   std::span<const Record> records, std::span<const double> grid,
                   std::span<const double> log_prior, std::vector<double>& work);

struct AStratifiedSettings {
  std::size_t n_strata;
  std::size_t test_length;
  std::size_t n_simulees;
  std::uint64_t seed;
  std::size_t q_theta;
};

struct AStratifiedResult {
  std::vector<double> exposure;
  double max_exposure;
  std::vector<std::size_t> stratum;
  std::vector<std::size_t> stage_lengths;
  double theta_rmse;
  double theta_bias;
};

struct SympsonHetterSettings {
  double r_max;
  std::size_t test_length;
  std::size_t n_simulees;
  std::size_t max_iter;
  double tol;
  std::uint64_t seed;
  std::size_t q_theta;
};

struct SympsonHetterResult {
  std::vector<double> k;
  std::vector<double> exposure;
  std::vector<double> selection;
  double max_exposure;
  std::size_t n_iter;
  bool converged;
  std::vector<double> history_max_exposure;
};

Result<AStratifiedResult> a_stratified(std::span<const double> a, std::span<const double> b,
                                       std::span<const double> c, const AStratifiedSettings& s);
Result<SympsonHetterResult> sympson_hetter(std::span<const double> a, std::span<const double> b,
                                           std::span<const double> c, const SympsonHetterSettings& s);

}  // namespace ortavel_core::exposure
