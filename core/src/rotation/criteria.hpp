// The simplicity criteria minimised by factor rotation: parameter validation and value/gradient.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace ortavel_core::rotation {

// Kinds are fewer than the accepted names: rotation_criterion_from_name maps quartimin,
// biquartimin and covarimin all to Oblimin and tells them apart by gamma.
enum class CriterionKind : unsigned {
  CrawfordFerguson,
  Orthomax,
  Oblimin,
  Geomin,
  Target,
  Entropy,
  Infomax,
  Mccammon,
  Simplimax,
  Bifactor,
  Bigeomin,
  TandemI,
  TandemII,
  Oblimax,
  Bentler,
  Quartimax,
  Varimax,
  Varimin,
  LpWls,
};

// Flat record shared by all kinds. rotation_criterion_from_name sets the fields its kind uses and
// leaves the others at zero or empty.
struct RotationCriterion {
  CriterionKind kind = CriterionKind::Varimax;
  double kappa = 0.0;  // crawford_ferguson
  double gamma = 0.0;  // orthomax, oblimin
  double delta = 0.0;  // geomin, bigeomin
  std::size_t zeros = 0;  // simplimax
  std::vector<double> target;   // target
  // Becomes p * m ones when the name is target and the caller gives no weights; pst and lp_wls
  // insist on explicit ones.
  std::vector<double> weights;  // target, lp_wls
};

struct CriterionEvaluation {
  double value = 0.0;
  std::vector<double> gradient;
};

const char* criterion_name(CriterionKind kind);
bool supports_orthogonal(CriterionKind kind);
bool supports_oblique(CriterionKind kind);

Status validate(const RotationCriterion& c, std::size_t p, std::size_t m);
Result<CriterionEvaluation> evaluate(const RotationCriterion& c, const std::vector<double>& l, std::size_t p,
                                     std::size_t m);

}  // namespace ortavel_core::rotation
