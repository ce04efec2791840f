/*
 * Checks the per-node kernels of the graded (GRM) and partial-credit (GPCM) models and the small
 * linear solver. Log-probabilities are compared with direct formulas, gradients with finite
 * differences of a log-likelihood, and Hessians with finite differences of the gradients, so each
 * level rests on the one before. Separate and fused kernels must then agree bit for bit, which
 * makes the order of floating-point operations part of what is tested. The solver tests also fix
 * what is returned when a matrix is singular.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "poly_kernels.hpp"

using namespace ortavel_core;
using std::vector;

namespace {

// Long double leaves spare digits, where the platform makes it wider than double, for the
// subtraction of nearby probabilities in the reference values.
long double sig(long double t) { return 1.0L / (1.0L + std::exp(-t)); }

// L = sum_k r_k ln P_k of a graded item, from plain differences of boundary probabilities.
double grm_loglik(const vector<double>& d, const vector<double>& r, double b) {
  const std::size_t k_cat = d.size() + 1;
  long double l = 0;
  for (std::size_t k = 0; k < k_cat; ++k) {
    // Category k lies between boundaries k - 1 and k, with 1 and 0 as the outer limits. For d =
    // {0.7} and b = 0.4, P_0 = 1 - sig(1.1) = 0.2497 and P_1 = sig(1.1) - 0 = 0.7503.
    const long double hi = k == 0 ? 1.0L : sig(b + d[k - 1]);
    const long double lo = k + 1 == k_cat ? 0.0L : sig(b + d[k]);
    // Needs strictly decreasing d: with equal neighbours the log is -inf, and a zero count times
    // that is NaN.
    l += r[k] * std::log(hi - lo);
  }
  return static_cast<double>(l);
}

// Uses the kernel's own log-probabilities, so the gradient test shows agreement with them;
// GpcmLogprobs checks them separately against a plain softmax.
double gpcm_loglik(const vector<double>& s, const vector<double>& c, const vector<double>& r, double b) {
  auto lp = poly::gpcm_logprobs(s, c, b);
  double l = 0;
  for (std::size_t k = 0; k < lp.size(); ++k) l += r[k] * lp[k];
  return l;
}

// The truncation error shrinks with h squared (about 1e-10 here) while the rounding error grows as
// 1 / h, so a much smaller step would make the reference worse.
double central(const std::function<double(double)>& f, double x, double h = 1e-5) {
  return (f(x + h) - f(x - h)) / (2 * h);
}

// One node of a graded item: d holds the strictly decreasing boundary intercepts, r one count per
// category and so one entry more than d, and b the base added to each intercept. Counts may be
// fractional or zero.
struct GrmCase {
  vector<double> d;
  vector<double> r;
  double b;
};
const GrmCase kGrm[] = {
    {{0.7}, {3.0, 5.0}, 0.4},
    {{1.5, 0.2, -1.1}, {2.0, 7.5, 0.0, 4.0}, -0.3},
    {{2.0, 1.0, 0.0, -1.0, -2.5}, {1.0, 0.5, 3.0, 2.0, 0.25, 6.0}, 0.8},
    {{3.0, -3.0}, {0.0, 10.0, 1.0}, 2.2},
};

}  // namespace

TEST(PolyKernels, GrmLogprobsMatchBoundaryDifferences) {
  for (const auto& c : kGrm) {
    auto lp = poly::grm_logprobs(c.d, c.b);
    ASSERT_EQ(lp.size(), c.d.size() + 1);
    double total = 0;
    for (std::size_t k = 0; k < lp.size(); ++k) {
      const long double hi = k == 0 ? 1.0L : sig(c.b + c.d[k - 1]);
      const long double lo = k + 1 == lp.size() ? 0.0L : sig(c.b + c.d[k]);
      // An absolute bound on the logarithm, which amounts to a relative bound on the probability
      // itself.
      EXPECT_NEAR(lp[k], static_cast<double>(std::log(hi - lo)), 1e-13);
      total += std::exp(lp[k]);
    }
    EXPECT_NEAR(total, 1.0, 1e-14);
    // The caller sizes the output of the _into form: one slot per category, one more than the
    // intercepts.
    vector<double> into(lp.size());
    poly::grm_logprobs_into(c.d, c.b, into);
    EXPECT_EQ(into, lp);
  }
}

// Without intercepts there is one category of probability 1, hence log 0. At base 800 the first
// category has probability near e^-800, which underflows to 0 in double, so -800 can only come
// from work done in logs. Equal intercepts leave an empty category (-inf), and an increasing pair
// would need the log of a negative number (NaN).
TEST(PolyKernels, GrmLogprobsEdges) {
  EXPECT_EQ(poly::grm_logprobs({}, 3.0), vector<double>{0.0});
  auto hi = poly::grm_logprobs(vector<double>{0.0}, 800.0);
  EXPECT_NEAR(hi[0], -800.0, 1e-12);
  EXPECT_EQ(hi[1], 0.0);
  auto lo = poly::grm_logprobs(vector<double>{0.0}, -800.0);
  EXPECT_EQ(lo[0], 0.0);
  EXPECT_NEAR(lo[1], -800.0, 1e-12);
  auto tied = poly::grm_logprobs(vector<double>{1.0, 1.0}, 0.0);  // equal intercepts
  EXPECT_EQ(tied[1], -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(poly::grm_logprobs(vector<double>{0.0, 1.0}, 0.0)[1]));  // increasing pair
}

TEST(PolyKernels, GpcmLogprobs) {
  // Each exponent is 1 * k - k = 0, so the four categories share the probability equally.
  auto eq = poly::gpcm_logprobs(vector<double>{0, 1, 2, 3}, vector<double>{0.0, -1.0, -2.0, -3.0}, 1.0);
  for (double v : eq) EXPECT_NEAR(v, std::log(0.25), 1e-15);
  // The exponents are 1000 and 0. exp(1000) overflows a double, so the kernel has to normalize
  // without forming it.
  auto big = poly::gpcm_logprobs(vector<double>{0, 0}, vector<double>{1000.0, 0.0, 99.0}, 5.0);  // extra intercept ignored
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[0], 0.0);
  EXPECT_EQ(big[1], -1000.0);
  EXPECT_TRUE(poly::gpcm_logprobs({}, {}, 1.0).empty());
  // Plain softmax.
  const vector<double> s{0, 0.7, 1.9}, c{0, 0.3, -0.8};
  auto lp = poly::gpcm_logprobs(s, c, -1.3);
  double den = 0;
  // The exponents are small here, so the unshifted sum can serve as the reference.
  for (int k = 0; k < 3; ++k) den += std::exp(-1.3 * s[k] + c[k]);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(lp[k], -1.3 * s[k] + c[k] - std::log(den), 1e-15);
}

TEST(PolyKernels, GrmGradientMatchesFiniteDifferences) {
  for (const auto& c : kGrm) {
    auto g = poly::grm_node_gradient(c.d, c.r, c.b);
    ASSERT_EQ(g.d_intercepts.size(), c.d.size());
    const double fd_b = central([&](double b) { return grm_loglik(c.d, c.r, b); }, c.b);
    // The bound is absolute for small derivatives and relative for large ones, since the error of
    // the difference grows with the value.
    EXPECT_NEAR(g.d_base, fd_b, 1e-6 * (1 + std::fabs(fd_b)));
    double sum = 0;
    for (std::size_t i = 0; i < c.d.size(); ++i) {
      const double fd = central(
          [&](double x) {
            auto d = c.d;
            d[i] = x;
            return grm_loglik(d, c.r, c.b);
          },
          c.d[i]);
      EXPECT_NEAR(g.d_intercepts[i], fd, 1e-6 * (1 + std::fabs(fd))) << i;
      sum += g.d_intercepts[i];
    }
    // The base shifts all boundaries together, so its derivative is the sum of the intercept
    // derivatives. The comparison is exact, so a kernel that adds them in another order can fail
    // here.
    EXPECT_EQ(g.d_base, sum);
  }
  // A single category has probability 1 at any base, so its count adds no slope.
  auto empty = poly::grm_node_gradient({}, vector<double>{4.0}, 1.0);
  EXPECT_EQ(empty.d_base, 0.0);
  EXPECT_TRUE(empty.d_intercepts.empty());
}

TEST(PolyKernels, GrmGradientZeroCountsContributeNothing) {
  // Middle category impossible (equal intercepts, ln P = -inf) and far-tail categories underflowed:
  // the terms with zero counts must not turn into 0 * inf.
  auto tied = poly::grm_node_gradient(vector<double>{1.0, 1.0}, vector<double>{3.0, 0.0, 2.0}, 0.0);
  EXPECT_TRUE(std::isfinite(tied.d_base));
  for (double v : tied.d_intercepts) EXPECT_TRUE(std::isfinite(v));
  // At base 900 nearly all probability sits in the last category, the only one with a count. The
  // first two intercepts border categories 0 to 2 alone, so their derivatives must be exactly 0.
  auto far = poly::grm_node_gradient(vector<double>{2.0, 0.0, -2.0}, vector<double>{0.0, 0.0, 0.0, 5.0}, 900.0);
  EXPECT_TRUE(std::isfinite(far.d_base));
  EXPECT_EQ(far.d_intercepts[0], 0.0);
  EXPECT_EQ(far.d_intercepts[1], 0.0);
  auto h = poly::grm_node_hessian(vector<double>{1.0, 1.0}, vector<double>{3.0, 0.0, 2.0}, 0.0);
  EXPECT_TRUE(std::isfinite(h.d2_base));
}

TEST(PolyKernels, GrmHessianMatchesFiniteDifferencesOfTheGradient) {
  for (const auto& c : kGrm) {
    const std::size_t m = c.d.size();
    auto h = poly::grm_node_hessian(c.d, c.r, c.b);
    ASSERT_EQ(h.d2_intercepts.size(), m);
    // Differences the analytic gradient once. A second difference of the log-likelihood would
    // divide by h squared, 1e-10, and lose most of its digits.
    const double fd_bb = central([&](double b) { return poly::grm_node_gradient(c.d, c.r, b).d_base; }, c.b);
    EXPECT_NEAR(h.d2_base, fd_bb, 1e-6 * (1 + std::fabs(fd_bb)));
    for (std::size_t j = 0; j < m; ++j) {
      // Moves intercept j alone and returns the whole gradient, which serves both the cross term
      // and column j of the matrix.
      auto shifted = [&](double x) {
        auto d = c.d;
        d[j] = x;
        return poly::grm_node_gradient(d, c.r, c.b);
      };
      const double fd_cross = central([&](double x) { return shifted(x).d_base; }, c.d[j]);
      EXPECT_NEAR(h.cross[j], fd_cross, 1e-6 * (1 + std::fabs(fd_cross))) << j;
      for (std::size_t i = 0; i < m; ++i) {
        const double fd = central([&](double x) { return shifted(x).d_intercepts[i]; }, c.d[j]);
        EXPECT_NEAR(h.d2_intercepts[i][j], fd, 1e-6 * (1 + std::fabs(fd))) << i << "," << j;
        EXPECT_EQ(h.d2_intercepts[i][j], h.d2_intercepts[j][i]);
        // Intercept i enters only categories i and i + 1, so two intercepts more than one apart
        // share no category. The matrix is tridiagonal and the other entries are exact zeros, not
        // small residues.
        if (i > j + 1 || j > i + 1) {
          EXPECT_EQ(h.d2_intercepts[i][j], 0.0);
        }
      }
    }
    // The _into form returns the base term and writes the rest to buffers the caller has sized: m
    // cross terms and m * m matrix entries.
    vector<double> cross(m), flat(m * m);
    EXPECT_EQ(poly::grm_node_hessian_into(c.d, c.r, c.b, cross, flat), h.d2_base);
    EXPECT_EQ(cross, h.cross);
  }
  // With one boundary, base and intercept occur only as their sum, so the three second derivatives
  // are one number. Here p = sig(-0.1) = 0.475 and the value is -7 * p * (1 - p), about -1.746.
  auto k2 = poly::grm_node_hessian(vector<double>{0.3}, vector<double>{2.0, 5.0}, -0.4);
  ASSERT_EQ(k2.d2_intercepts.size(), 1u);
  EXPECT_EQ(k2.cross[0], k2.d2_intercepts[0][0]);
  EXPECT_EQ(k2.d2_base, k2.cross[0]);
  auto k1 = poly::grm_node_hessian({}, vector<double>{1.0}, 0.0);
  EXPECT_TRUE(k1.cross.empty());
  EXPECT_TRUE(k1.d2_intercepts.empty());
  EXPECT_EQ(k1.d2_base, 0.0);
}

TEST(PolyKernels, GpcmGradientMatchesFiniteDifferences) {
  const vector<double> s{0.0, 1.0, 2.3, 2.9}, c{0.0, 0.4, -0.2, -1.5}, r{1.0, 4.0, 2.5, 0.5};
  const double b = 0.6;
  auto g = poly::gpcm_node_gradient(s, c, r, b);
  ASSERT_EQ(g.d_intercepts.size(), 3u);
  ASSERT_EQ(g.d_scores.size(), 3u);
  EXPECT_NEAR(g.d_base, central([&](double x) { return gpcm_loglik(s, c, r, x); }, b), 1e-7);
  // Category 0 is the fixed reference and has no derivative, so the result for category k is
  // stored at k - 1.
  for (std::size_t k = 1; k < 4; ++k) {
    const double fd_c = central([&](double x) { auto cc = c; cc[k] = x; return gpcm_loglik(s, cc, r, b); }, c[k]);
    const double fd_s = central([&](double x) { auto ss = s; ss[k] = x; return gpcm_loglik(ss, c, r, b); }, s[k]);
    EXPECT_NEAR(g.d_intercepts[k - 1], fd_c, 1e-7) << k;
    EXPECT_NEAR(g.d_scores[k - 1], fd_s, 1e-7) << k;
  }
  // Counts proportional to the model probabilities: a stationary point.
  auto lp = poly::gpcm_logprobs(s, c, b);
  vector<double> prop(4);
  // The derivative for intercept k is the count minus the total times P_k. With counts 12 * P_k
  // the total is 12, and each difference vanishes up to rounding.
  for (int k = 0; k < 4; ++k) prop[k] = 12.0 * std::exp(lp[k]);
  auto z = poly::gpcm_node_gradient(s, c, prop, b);
  EXPECT_NEAR(z.d_base, 0.0, 1e-13);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(z.d_intercepts[k], 0.0, 1e-13);
    EXPECT_NEAR(z.d_scores[k], 0.0, 1e-13);
  }
  auto one = poly::gpcm_node_gradient(vector<double>{0.0}, vector<double>{0.0}, vector<double>{3.0}, 1.0);
  EXPECT_EQ(one.d_base, 0.0);
  EXPECT_TRUE(one.d_intercepts.empty());
}

// Same bits: the fused kernels against the separate ones, and the graded log-probabilities against
// their boundary formula written out, over bases that cross zero and reach far into both tails.
TEST(PolyKernels, FusedLogprobsAndGradientsAreTheSeparateKernelsBitForBit) {
  // Comparing the bytes tells 0.0 from -0.0, which == treats as equal, and lets identical NaNs
  // match, which == never does.
  auto bits = [](double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
  };
  // The close pairs 4.0, 3.9999 and 0.0, -1e-9 make the middle category's probability tiny. Among
  // the bases, -745.5 is far enough out that exp of it rounds to 0 in double.
  const vector<vector<double>> intercepts = {{0.3}, {1.5, -0.2, -2.0}, {4.0, 3.9999, -30.0, -31.0}, {0.0, -1e-9}};
  const vector<double> bases = {-745.5, -40.0, -3.2, -1.0, -1e-300, 0.0, 1e-12, 0.7, 2.0, 36.0, 800.0};
  for (const auto& d : intercepts) {
    const std::size_t k_cat = d.size() + 1;
    for (double b : bases) {
      vector<double> counts(k_cat);
      // Even categories get no count and odd ones 1.25 * k, for instance 0, 1.25, 0, 3.75, so the
      // paths for zero and for positive counts both run.
      for (std::size_t k = 0; k < k_cat; ++k) counts[k] = k % 2 == 0 ? 0.0 : 1.25 * static_cast<double>(k);
      vector<double> lp(k_cat), fused(k_cat), dd(k_cat - 1), fused_d(k_cat - 1);
      poly::grm_logprobs_into(d, b, lp);
      for (std::size_t k = 0; k < k_cat; ++k) {
        // With u = b + d[k - 1] and v = b + d[k], sig(u) - sig(v) = sig(u) * (1 - sig(v)) * (1 -
        // e^(v - u)); the middle case is the log of that product. expm1 keeps the digits when u
        // and v nearly meet. The exponent is taken from the two rounded sums, since d[k] - d[k -
        // 1] could round differently and change the last bits.
        const double want = k == 0             ? poly::log1m_sigmoid(b + d[0])
                            : k + 1 == k_cat ? poly::log_sigmoid(b + d[k - 1])
                                             : poly::log_sigmoid(b + d[k - 1]) + poly::log1m_sigmoid(b + d[k]) +
                                                   std::log(-std::expm1((b + d[k]) - (b + d[k - 1])));
        EXPECT_EQ(bits(lp[k]), bits(want)) << "k=" << k << " b=" << b;
      }
      const double db = poly::grm_node_gradient_into(d, counts, b, dd);
      const double fused_db = poly::grm_logprobs_gradient_into(d, counts, b, fused, fused_d);
      EXPECT_EQ(bits(db), bits(fused_db)) << "b=" << b;
      for (std::size_t k = 0; k < k_cat; ++k) EXPECT_EQ(bits(lp[k]), bits(fused[k]));
      for (std::size_t k = 0; k + 1 < k_cat; ++k) EXPECT_EQ(bits(dd[k]), bits(fused_d[k]));

      // The same intercepts are reused for the partial-credit kernels, with scores 0, 1, 2 and so
      // on, and an intercept of 0 for category 0.
      vector<double> s(k_cat), c(k_cat, 0.0);
      for (std::size_t k = 0; k < k_cat; ++k) s[k] = static_cast<double>(k);
      for (std::size_t k = 1; k < k_cat; ++k) c[k] = d[k - 1];
      vector<double> glp(k_cat), gfused(k_cat), gi(k_cat - 1), gs(k_cat - 1), fi(k_cat - 1), fs(k_cat - 1);
      poly::gpcm_logprobs_into(s, c, b, glp);
      const double gdb = poly::gpcm_node_gradient_into(s, c, counts, b, gi, gs);
      const double fdb = poly::gpcm_logprobs_gradient_into(s, c, counts, b, gfused, fi, fs);
      EXPECT_EQ(bits(gdb), bits(fdb)) << "b=" << b;
      for (std::size_t k = 0; k < k_cat; ++k) EXPECT_EQ(bits(glp[k]), bits(gfused[k]));
      for (std::size_t k = 0; k + 1 < k_cat; ++k) {
        EXPECT_EQ(bits(gi[k]), bits(fi[k]));
        EXPECT_EQ(bits(gs[k]), bits(fs[k]));
      }
    }
  }
}

TEST(PolyKernels, SolveSmall) {
  EXPECT_EQ(poly::solve_small({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {3, -2, 5}), (vector<double>{3, -2, 5}));
  EXPECT_TRUE(poly::solve_small({}, {}).empty());
  // Known solution x = (1, -2, 0.5, 3).
  const vector<vector<double>> a{{4, 1, -2, 0.5}, {1, 3, 0, 1.5}, {-2, 0, 5, -1}, {0.5, 1.5, -1, 2}};
  const vector<double> x{1, -2, 0.5, 3};
  // Built as a times x, so the solution is known beforehand; the first entry is 4 - 2 - 1 + 1.5 =
  // 2.5.
  vector<double> b(4, 0.0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) b[i] += a[i][j] * x[j];
  auto sol = poly::solve_small(a, b);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(sol[i], x[i], 1e-14);
  // The in-place form takes the matrix row by row in one array and overwrites the right-hand side
  // with the solution. It must match the nested form exactly, not just closely.
  vector<double> flat, bb = b;
  for (const auto& row : a) flat.insert(flat.end(), row.begin(), row.end());
  poly::solve_small_inplace(flat, bb);
  EXPECT_EQ(bb, sol);
  // Rows longer than n are allowed.
  EXPECT_EQ(poly::solve_small({{2, 0, 9}, {0, 4, 9}}, {2, 2}), (vector<double>{1, 0.5}));
}

// Elimination clears a column both above and below its pivot, and the division by the diagonal
// comes last, so a singular column returns b partly reduced. In the tie case, pivoting on row 0
// turns b into (1, 5, 6); the second pivot, 5, then takes 2 / 5 * 5 = 2 from the first entry and
// gives (-1, 5, 6). In the exchange case b becomes (5, 4), then (3, 4), and dividing by 3 and 2
// gives (1, 2).
TEST(PolyKernels, SolveSmallDegenerateAndPivoting) {
  // Degenerate first column: the right-hand side comes back untouched.
  EXPECT_EQ(poly::solve_small({{0, 1}, {0, 2}}, {7, 8}), (vector<double>{7, 8}));
  // First column (0, 3): the rows are exchanged before elimination.
  EXPECT_EQ(poly::solve_small({{0, 2}, {3, 1}}, {4, 5}), (vector<double>{1, 2}));
  // Singular second column: b as reduced by the first column, not divided by any diagonal.
  EXPECT_EQ(poly::solve_small({{2, 4}, {1, 2}}, {2, 3}), (vector<double>{2, 2}));
  // Ties keep the first candidate row: pivoting on row 0 leaves (-1, 5, 6) when the singular third
  // column stops the elimination; pivoting on row 1 would leave (1, 5, 6).
  EXPECT_EQ(poly::solve_small({{1, 2, 0}, {-1, 3, 0}, {0, 0, 0}}, {1, 4, 6}), (vector<double>{-1, 5, 6}));
}
