// Circle-arc equating for small samples: the conversion is the arc of a circle through a low
// end-point, a middle point and a high end-point (or a line plus an arc through the residuals).
#include <algorithm>
#include <cmath>
#include <limits>

#include "equating/equating.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::equating {

std::optional<CircleArcMethod> CircleArcMethodParser::parse(std::string_view text) {
  std::string w(text);
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (w == "1" || w == "arc1" || w == "circlearc1") return CircleArcMethod::Arc1;
  if (w == "2" || w == "arc2" || w == "circlearc2") return CircleArcMethod::Arc2;
  return std::nullopt;
}

Result<CircleArcResult> circle_arc_equate(std::span<const double> scores, CircleArcMethod method, double x1,
                                          double y1, double x2, double y2, double x3, double y3) {
  for (const double v : {x1, y1, x2, y2, x3, y3})
    if (!std::isfinite(v)) return fail("circle-arc points must be finite");
  if (x1 >= x3) return fail("circle-arc needs x1 < x3 (increasing end-points)");
  if (x2 <= x1 || x2 >= x3) return fail("circle-arc middle point must satisfy x1 < x2 < x3");
  if (scores.empty()) return fail("circle-arc needs at least one score to equate");
  unsigned tick = 0;
  for (const double s : scores) {
    check_interrupt_every(tick);
    if (!std::isfinite(s)) return fail("circle-arc scores must be finite");
    if (s < x1 || s > x3)
      return fail(
          "circle-arc score outside [x1, x3]; the source's below-endpoint linear extension is not implemented");
  }

  const double v = (y3 - y1) / (x3 - x1);
  const auto line = [&](double x) { return y1 + v * (x - x1); };
  const bool residual = method == CircleArcMethod::Arc2;
  const double a1 = residual ? 0.0 : y1;
  const double a2 = residual ? y2 - (y1 + (x2 - x1) * v) : y2;
  const double a3 = residual ? 0.0 : y3;

  CircleArcResult r;
  r.middle = {x2, y2};
  r.equated.reserve(scores.size());  // filled in the checked loops below, which also page it in
  // The arc is evaluated as the chord of the fitted points plus a bow. In those points' coordinates the
  // chord has slope vf (v under Arc1, 0 under Arc2) and the middle point sits w2 off it; the result adds
  // the bow to L(x) under either method. A w2 within rounding of the points' scale is the chord itself:
  // the determinant below is then rounding, not curvature.
  const double vf = residual ? 0.0 : v;
  const double w2 = y2 - (y1 + (x2 - x1) * v);
  const double scale = std::fabs(y1) + std::fabs(y2) + std::fabs(y3) +
                       std::fabs(v) * (std::fabs(x1) + std::fabs(x2) + std::fabs(x3));
  const bool on_chord = std::fabs(w2) <= 8.0 * std::numeric_limits<double>::epsilon() * scale;
  const double D = (x3 * (a2 - a1) + (x2 * (a1 - a3) + x1 * (a3 - a2))) * 2.0;
  if (D == 0.0 || on_chord) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < scores.size(); ++i) {
      check_interrupt_every(tick);
      r.equated.push_back(line(scores[i]));
    }
    r.collinear = true;
    r.xc = r.yc = r.r2 = nan;
    return r;
  }
  const double s1 = x1 * x1 + a1 * a1, s2 = x2 * x2 + a2 * a2, s3 = x3 * x3 + a3 * a3;
  const double yc = ((x2 - x1) * s3 + ((x3 - x2) * s1 + (x1 - x3) * s2)) /
                    (((x2 - x1) * a3 + ((x3 - x2) * a1 + (x1 - x3) * a2)) * 2.0);
  if (a2 == yc)
    return fail(
        "circle-arc middle point sits on the circle's horizontal diameter (defensive guard; unreachable for x1 < "
        "x2 < x3)");
  const bool upper = a2 > yc;
  const auto opposite = [&](double a) { return a != yc && (a > yc) != upper; };
  if (opposite(a1) || opposite(a3))
    return fail(
        "circle-arc points do not lie on a single branch of the fitted circle (an end-point is on the opposite "
        "side of the center from the middle point), so an arc through all three points is not a function of X");
  const double xc = (s3 * (a2 - a1) + (s1 * (a3 - a2) + (a1 - a3) * s2)) / D;
  const double r2 = (a1 - yc) * (a1 - yc) + (x1 - xc) * (x1 - xc);
  // The circles through the end-points are q(x, b) + lambda b = 0, with b the height over the chord and
  // q(x, b) = b^2 + vf (2x - x1 - x3) b + p(x), p(x) = (1 + vf^2)(x - x1)(x - x3) <= 0 on [x1, x3]; the
  // middle point fixes lambda. At each x the bow is the root of b^2 + beta b + p = 0 on the middle
  // point's branch, beta = lambda + vf (2x - x1 - x3) (twice the chord's height over the centre), in the
  // form -2p / (beta + s sqrt(beta^2 - 4p)) that does not cancel: the bow keeps its relative accuracy
  // however large the radius. The branch checks above put beta on the branch's side wherever p < 0.
  const double lambda =
      -(w2 * w2 + (vf * ((x2 - x1) + (x2 - x3)) * w2 + (1.0 + vf * vf) * ((x2 - x1) * (x2 - x3)))) / w2;
  const double sign = upper ? 1.0 : -1.0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    check_interrupt_every(tick);
    const double x = scores[i];
    const double p = (1.0 + vf * vf) * ((x - x1) * (x - x3));
    const double beta = lambda + vf * ((x - x1) + (x - x3));
    const double den = beta + sign * std::hypot(beta, 2.0 * std::sqrt(std::max(-p, 0.0)));
    const double bow = p == 0.0 || den == 0.0 ? 0.0 : -2.0 * p / den;
    r.equated.push_back(line(x) + bow);
  }
  r.xc = xc;
  r.yc = yc;
  r.r2 = r2;
  r.collinear = false;
  return r;
}

Result<std::pair<double, double>> circle_arc_middle_anchor(double m_xa, double m_va, double m_yb, double s_yb,
                                                           double m_vb, double s_vb) {
  for (const double v : {m_xa, m_va, m_yb, s_yb, m_vb, s_vb})
    if (!std::isfinite(v)) return fail("circle-arc anchor middle inputs must be finite");
  if (s_yb <= 0.0 || s_vb <= 0.0) return fail("circle-arc anchor middle needs positive s_yb and s_vb");
  return std::pair<double, double>{m_xa, m_yb + (m_va - m_vb) * (s_yb / s_vb)};
}

}  // namespace ortavel_core::equating
