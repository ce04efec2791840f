// Observed-score equating: score distributions, equipercentile and linear conversions,
// log-linear presmoothing, kernel equating, standard errors, NEAT designs, circle-arc equating
// and composite linking. Every routine runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ortavel_core::equating {

// Option words: ASCII letters lower-cased, every '-' and '_' deleted, nothing trimmed.
std::string normalize_word(std::string_view text);

// ---- Score distributions and equivalent-groups equating ----

// (k + 1) * (m + 1) cells; throws std::bad_alloc when that count does not fit in a size.
std::size_t grid_cells(std::size_t k, std::size_t m = 0);

enum class EquateMethod { Mean, Linear, Equipercentile };

struct EquateMethodParser {
  static std::optional<EquateMethod> parse(std::string_view text);
};

struct EquateResult {
  std::vector<double> x_scores;
  std::vector<double> y_equivalents;
  double mu_x = 0.0, sigma_x = 0.0;
  double mu_y = 0.0, sigma_y = 0.0;
  double mu_eq = 0.0, sigma_eq = 0.0;
  double slope = 0.0, intercept = 0.0;
  std::size_t n_x = 0, n_y = 0;
  double h_x = 0.0, h_y = 0.0;
};

// Highest score a form may have: every conversion tabulates 0..=k, so k sizes the work and the result.
inline constexpr std::size_t kMaxScore = 100000;
// Kernel equating inverts a continuized distribution at every score: a lower bound.
inline constexpr std::size_t kMaxKernelScore = 10000;
// Cells of a (total, anchor) score table.
inline constexpr std::size_t kMaxScoreTableCells = 10000000;

// k_x and k_y positive and at most `cap`: the size checks every equivalent-groups conversion starts with.
Status check_score_ranges(std::size_t k_x, std::size_t k_y, std::size_t cap = kMaxScore);

// Relative frequencies over 0..=k; a score s counts for floor(s + 0.5), s in [-0.5, k + 0.5).
Result<std::vector<double>> rel_freq(std::span<const double> scores, std::size_t k);

// Running sum from score 0 with the last entry set to exactly 1 (empty for an empty f).
std::vector<double> cdf(std::span<const double> f);

// (mean, sd) of f over the score points 0, 1, ...; (0, 0) for an empty f.
std::pair<double, double> moments(std::span<const double> f);

// (mean, sd) of `values` weighted by `weights` as given, over the shorter length.
std::pair<double, double> weighted_moments(std::span<const double> values, std::span<const double> weights);

// Form Y equivalents of 0..=k_x by percentile ranks under uniform continuization.
std::vector<double> equipercentile(std::span<const double> f_x, std::span<const double> f_y, std::size_t k_x,
                                   std::size_t k_y);

Result<EquateResult> equate_eg(std::span<const double> x_scores, std::span<const double> y_scores,
                               std::size_t k_x, std::size_t k_y, EquateMethod method);

// ---- Log-linear presmoothing ----

struct LoglinearFit {
  std::vector<double> probs;
  double log_lik = 0.0;
  double aic = 0.0;
  double bic = 0.0;
  std::vector<double> moments;
  bool converged = false;
  std::size_t iters = 0;
  std::string termination_reason;
  double final_gradient_max = 0.0;
  double gradient_tolerance = 0.0;
};

// a rows by degree + 1 columns, row-major: the powers of the score grid on [-1, 1], orthonormalised.
std::vector<double> ortho_poly_design(std::size_t a, std::size_t degree);

Result<LoglinearFit> loglinear_smooth(std::span<const double> counts, std::size_t degree);

// ---- Continuized and kernel equating ----

enum class Continuization { Uniform, Gaussian };

struct ContinuizationParser {
  static std::optional<Continuization> parse(std::string_view text);
};

struct EquateExtOptions {
  std::optional<std::size_t> smooth_degree_x;
  std::optional<std::size_t> smooth_degree_y;
  std::optional<double> bandwidth_x;
  std::optional<double> bandwidth_y;
  Continuization continuization = Continuization::Uniform;
};

// One form's distribution, raw or presmoothed.
Result<std::vector<double>> density(std::span<const double> scores, std::size_t k,
                                    std::optional<std::size_t> degree);

// Gaussian continuization of r over 0..=k with its mean, variance and bandwidth h.
struct GaussianKernel {
  GaussianKernel(std::span<const double> r, double mu, double var, double h);
  double cdf(double t) const;
  double sf(double t) const;  // 1 - cdf, accurate in the upper tail
  double pdf(double t) const;
  double pdf_derivative(double t) const;

  std::span<const double> r;
  double a, s, c;
};

double kernel_penalty(std::span<const double> r, std::size_t k, double mu, double var, double h);
double bandwidth_or_optimal(std::optional<double> given, std::span<const double> r, std::size_t k, double mu,
                            double var);
double kernel_inv(std::span<const double> r, std::size_t k, double mu, double var, double h, double p);
// The same with the upper-tail probability q = 1 - p supplied separately (it keeps its precision near 1).
double kernel_inv(std::span<const double> r, std::size_t k, double mu, double var, double h, double p, double q);

Result<EquateResult> equate_eg_ext(std::span<const double> x_scores, std::span<const double> y_scores,
                                   std::size_t k_x, std::size_t k_y, const EquateExtOptions& options);

// ---- Standard errors of equating ----

struct SeeResult {
  std::vector<double> x_scores;
  std::vector<double> y_equivalents;
  std::vector<double> se;
  std::vector<double> ci_lo;
  std::vector<double> ci_hi;
  std::size_t n_boot = 0;
  double ci_level = 0.0;
};

Result<SeeResult> analytic_see(std::span<const double> x_scores, std::span<const double> y_scores,
                               std::size_t k_x, std::size_t k_y, EquateMethod method, double ci_level);

Result<SeeResult> bootstrap_see(std::span<const double> x_scores, std::span<const double> y_scores,
                                std::size_t k_x, std::size_t k_y, EquateMethod method, std::size_t n_boot,
                                double ci_level, std::uint64_t seed);

// ---- Circle-arc equating ----

enum class CircleArcMethod { Arc1, Arc2 };

struct CircleArcMethodParser {
  static std::optional<CircleArcMethod> parse(std::string_view text);
};

struct CircleArcResult {
  std::vector<double> equated;
  double xc = 0.0, yc = 0.0, r2 = 0.0;
  bool collinear = false;
  std::pair<double, double> middle;
};

Result<CircleArcResult> circle_arc_equate(std::span<const double> scores, CircleArcMethod method, double x1,
                                          double y1, double x2, double y2, double x3, double y3);

Result<std::pair<double, double>> circle_arc_middle_anchor(double m_xa, double m_va, double m_yb, double s_yb,
                                                           double m_vb, double s_vb);

// ---- NEAT equating ----

enum class NeatMethod { Chained, FrequencyEstimation };

struct NeatMethodParser {
  static std::optional<NeatMethod> parse(std::string_view text);
};

// (k_total + 1) x (k_v + 1) joint relative frequencies, row = total score point.
Result<std::vector<double>> bivariate(std::span<const double> total, std::span<const double> anchor,
                                      std::size_t k_total, std::size_t k_v);

Result<EquateResult> equate_neat(std::span<const double> x_total, std::span<const double> x_anchor,
                                 std::span<const double> y_total, std::span<const double> y_anchor, double w1,
                                 std::size_t k_x, std::size_t k_y, std::size_t k_v, NeatMethod method);

enum class NeatLinearMethod { Tucker, Levine };
enum class AnchorKind { Internal, External };

struct NeatLinearMethodParser {
  static std::optional<NeatLinearMethod> parse(std::string_view text);
};
struct AnchorKindParser {
  static std::optional<AnchorKind> parse(std::string_view text);
};

Result<EquateResult> equate_neat_linear(std::span<const double> x_total, std::span<const double> x_anchor,
                                        std::span<const double> y_total, std::span<const double> y_anchor,
                                        double w1, std::size_t k_x, std::size_t k_y, NeatLinearMethod method,
                                        AnchorKind anchor_kind);

Result<EquateResult> nominal_weights_mean_equate(std::span<const double> x_total, std::span<const double> x_anchor,
                                                 std::span<const double> y_total, std::span<const double> y_anchor,
                                                 double w1, std::size_t k_x, std::size_t k_y, std::size_t k_v);

// ---- Composite linking ----

struct CompositeLinkResult {
  std::vector<double> composite;
  std::vector<double> adjusted_weights;
  bool symmetric = false;
};

// The component tables are read in place: the caller's arrays, one span each.
Result<CompositeLinkResult> composite_linking(std::span<const std::span<const double>> tables,
                                              std::span<const double> weights,
                                              std::optional<std::span<const double>> slopes, double p);

}  // namespace ortavel_core::equating
