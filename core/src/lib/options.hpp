// Shared option types: compute device, latent-space model code, polytomous model kind, latent node rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ortavel_core {

enum class Device { Cpu, Gpu, Auto };

// Trim Unicode White_Space from both ends of UTF-8 text, then fold only ASCII A-Z to lower case.
std::string trim_fold_ascii(std::string_view text);

struct DeviceParser {
  // "cpu", "gpu", "auto" after trimming and ASCII lower-casing; anything else gives no value.
  static std::optional<Device> parse(std::string_view text);
};

enum class ModelType { MIRT, KVD2PLM, KVDRM, ULS2PLM, ULSRM, BIFAC2PLM };

const char* model_name(ModelType m);
// Slopes are free (a = exp(alpha)) except for KVDRM and ULSRM (a = 1).
inline bool free_slopes(ModelType m) { return m != ModelType::KVDRM && m != ModelType::ULSRM; }
// The latent space is used by every code but MIRT.
inline bool uses_latent(ModelType m) { return m != ModelType::MIRT; }
// Exact match against the six upper-case codes (callers upper-case first).
std::optional<ModelType> model_from_upper(std::string_view upper);

enum class PolyModel { Grm, Gpcm };

namespace marginal {

enum class XiRuleKind { GaussHermite, Halton, MonteCarlo };

struct XiRuleKindParser {
  // gh / gausshermite / gauss-hermite, qmc / halton, mc / montecarlo / monte-carlo (trimmed, ASCII-folded).
  static std::optional<XiRuleKind> parse(std::string_view text);
};

}  // namespace marginal

// A latent node rule with its data.
struct XiRule {
  marginal::XiRuleKind kind = marginal::XiRuleKind::GaussHermite;
  std::size_t q = 0;        // GaussHermite: points per latent dimension
  std::size_t points = 0;   // Halton / MonteCarlo: point count
  std::uint64_t seed = 0;   // Halton: 0 means unshifted; MonteCarlo: never 0

  static XiRule gauss_hermite(std::size_t q) { return {marginal::XiRuleKind::GaussHermite, q, 0, 0}; }
  static XiRule halton(std::size_t points, std::uint64_t seed) {
    return {marginal::XiRuleKind::Halton, 0, points, seed};
  }
  static XiRule monte_carlo(std::size_t points, std::uint64_t seed) {
    return {marginal::XiRuleKind::MonteCarlo, 0, points, seed < 1 ? 1 : seed};
  }
  // Rule of `kind` with the given data (q for Gauss-Hermite, points and seed otherwise).
  static XiRule from_kind(marginal::XiRuleKind kind, std::size_t q, std::size_t points,
                          std::uint64_t seed);
};

}  // namespace ortavel_core
