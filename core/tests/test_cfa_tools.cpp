// Correlation-matrix tools, the Jacobi solver's edge cases, the MH-RM item kernel and correlation
// line search, and the confirmatory item objectives against finite differences.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cfa/corr.hpp"
#include "cfa/gpcm.hpp"
#include "cfa/grm.hpp"
#include "cfa/inference.hpp"
#include "cfa/mhrm.hpp"
#include "cfa/nominal.hpp"

using namespace ortavel_core;
using std::vector;

TEST(CfaCorrTools, EdgeCases) {
  EXPECT_EQ(twopl::build_corr(vector<double>{1.2}, 2), (vector<double>{1, 0.999, 0.999, 1}));
  EXPECT_EQ(twopl::build_corr(vector<double>{-3.0, 0.25, 0.5}, 3),
            (vector<double>{1, -0.999, 0.25, -0.999, 1, 0.5, 0.25, 0.5, 1}));
  EXPECT_EQ(twopl::build_corr(vector<double>{}, 1), vector<double>{1.0});
  EXPECT_TRUE(std::isnan(twopl::build_corr(vector<double>{NAN}, 2)[1]));
  EXPECT_FALSE(twopl::chol_lower(vector<double>{1, 1, 1, 1}, 2));
  const vector<double> eye{1, 0, 0, 1};
  EXPECT_EQ(*twopl::chol_lower(eye, 2), eye);
  const auto inv = twopl::sym_inv_logdet(eye, 2);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->inverse, eye);
  EXPECT_EQ(inv->log_det, 0.0);
  EXPECT_EQ(*twopl::sigma_grad(eye, eye, 2), vector<double>{0.0});
  EXPECT_EQ(*twopl::sigma_qprior(eye, eye, 2), -1.0);
  const vector<double> z{0.3, -1.2, 2.0, 0.5};
  vector<double> out(4);
  ASSERT_TRUE(twopl::map_corr_nodes(vector<double>{0.0}, z, 2, out));
  EXPECT_EQ(out, z);
}

TEST(CfaCorrTools, InverseGradientAndMapping) {
  // R = [[1, .5, .2], [.5, 1, .3], [.2, .3, 1]]; M an arbitrary SPD second-moment matrix.
  const vector<double> r{0.5, 0.2, 0.3};
  const vector<double> R = twopl::build_corr(r, 3);
  const vector<double> M{1.3, 0.4, 0.1, 0.4, 0.9, 0.2, 0.1, 0.2, 1.1};
  const auto inv = twopl::sym_inv_logdet(R, 3);
  ASSERT_TRUE(inv);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += R[i * 3 + k] * inv->inverse[k * 3 + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14);
    }
  const double det = 1 + 2 * 0.5 * 0.2 * 0.3 - 0.25 - 0.04 - 0.09;
  EXPECT_NEAR(inv->log_det, std::log(det), 1e-14);
  // The gradient against central differences of the Q function, each pair moving both entries.
  const auto g = twopl::sigma_grad(R, M, 3);
  ASSERT_TRUE(g);
  for (std::size_t p = 0; p < 3; ++p) {
    vector<double> hi = r, lo = r;
    hi[p] += 1e-6;
    lo[p] -= 1e-6;
    const double fd = (*twopl::sigma_qprior(twopl::build_corr(hi, 3), M, 3) -
                       *twopl::sigma_qprior(twopl::build_corr(lo, 3), M, 3)) / 2e-6;
    EXPECT_NEAR((*g)[p], fd, 1e-7);
  }
  // Mapped nodes L z reproduce R as their outer product for unit vectors.
  const vector<double> z{1, 0, 0, 0, 1, 0, 0, 0, 1};
  vector<double> out(9);
  ASSERT_TRUE(twopl::map_corr_nodes(r, z, 3, out));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int g2 = 0; g2 < 3; ++g2) s += out[g2 * 3 + i] * out[g2 * 3 + j];
      EXPECT_NEAR(s, R[i * 3 + j], 1e-15);
    }
  EXPECT_FALSE(twopl::map_corr_nodes(vector<double>{0.999, 0.999, -0.999}, z, 3, out));
}

TEST(CfaInference, JacobiEdgeCases) {
  const auto one = inference::jacobi_symmetric_eigen(vector<double>{5.0}, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->eigenvalues, vector<double>{5.0});
  EXPECT_EQ(one->eigenvectors, vector<double>{1.0});
  const auto two = inference::jacobi_symmetric_eigen(vector<double>{2, 1, 1, 2}, 2);
  ASSERT_TRUE(two);
  // Eigenvalues in diagonal order, unit eigenvector columns.
  EXPECT_NEAR(std::min(two->eigenvalues[0], two->eigenvalues[1]), 1.0, 1e-14);
  EXPECT_NEAR(std::max(two->eigenvalues[0], two->eigenvalues[1]), 3.0, 1e-14);
  const auto& V = two->eigenvectors;
  EXPECT_NEAR(V[0] * V[0] + V[2] * V[2], 1.0, 1e-14);
  EXPECT_NEAR(V[0] * V[1] + V[2] * V[3], 0.0, 1e-14);
  const auto nan = inference::jacobi_symmetric_eigen(vector<double>{1, NAN, NAN, 1}, 2);
  EXPECT_TRUE(nan);  // NaN off-diagonals are ignored by the convergence test
}

TEST(CfaMhrm, ItemKernelAndCorrelationStep) {
  const vector<std::size_t> dims{0, 2};
  const vector<double> theta{0.4, 9.0, -1.1};
  const vector<double> two_pl{1.2, 0.7, -0.3};  // loadings on traits 0 and 2, intercept
  const double z = -0.3 + 1.2 * 0.4 + 0.7 * -1.1;
  const auto m2 = mhrm::MhrmModel::two_pl();
  EXPECT_NEAR(mhrm::item_logp(m2, 2, two_pl, dims, theta, 1), -std::log1p(std::exp(-z)), 1e-15);
  EXPECT_NEAR(mhrm::item_logp(m2, 2, two_pl, dims, theta, 0), -std::log1p(std::exp(z)), 1e-15);
  EXPECT_NEAR(mhrm::item_logp(m2, 2, vector<double>{50, 0, 0}, dims, vector<double>{1, 0, 0}, 0), -50.0, 1e-12);
  const vector<double> gp{1.2, 0.7, 0.5, -0.4};  // loadings, steps s_1, s_2
  const auto m3 = mhrm::MhrmModel::gpcm(3);
  const double base = 1.2 * 0.4 + 0.7 * -1.1;
  const double e[3] = {0.0, base + 0.5, 2 * base - 0.4};
  const double lz = std::log(std::exp(e[0]) + std::exp(e[1]) + std::exp(e[2]));
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(mhrm::item_logp(m3, 3, gp, dims, theta, c), e[c] - lz, 1e-14);

  // A full step that leaves the positive-definite set is halved until it fits.
  const vector<double> rho{0.5};
  const auto r1 = mhrm::backtracked_corr_step(rho, vector<double>{0.3}, 2, 1.0);
  EXPECT_DOUBLE_EQ(r1[0], 0.8);
  // r_12 at -1.8, -0.9 and -0.45 leaves R indefinite; the fourth trial (-0.225) is the first that fits.
  const auto r3 = mhrm::backtracked_corr_step(vector<double>{0.6, 0.6, 0.0}, vector<double>{0, 0, -1.8}, 3, 1.0);
  EXPECT_EQ(r3, (vector<double>{0.6, 0.6, -0.225}));
  const auto stuck = mhrm::backtracked_corr_step(vector<double>{0.999, 0.999, -0.999}, vector<double>{0, 0, 0}, 3, 1.0);
  EXPECT_EQ(stuck, (vector<double>{0.999, 0.999, -0.999}));
}

namespace {

// Central-difference check of an item objective's analytic gradient.
template <class F>
void expect_gradient(F f, vector<double> x) {
  const poly::ItemNegLL at = f(x);
  ASSERT_TRUE(std::isfinite(at.value));
  for (std::size_t i = 0; i < x.size(); ++i) {
    vector<double> hi = x, lo = x;
    hi[i] += 1e-6;
    lo[i] -= 1e-6;
    const double fd = (f(hi).value - f(lo).value) / 2e-6;
    EXPECT_NEAR(at.grad[i], fd, 1e-5 * (1 + std::fabs(fd))) << "parameter " << i;
  }
}

}  // namespace

TEST(CfaPolyObjectives, GradientsMatchFiniteDifferences) {
  const std::size_t D = 2, Q = 5, K = 3;
  const vector<double> nodes{-1.5, 0.2, -0.4, 1.1, 0.0, 0.0, 0.7, -0.9, 1.8, 0.6};
  vector<double> counts(Q * K);
  for (std::size_t c = 0; c < counts.size(); ++c) counts[c] = 0.3 + 0.17 * static_cast<double>(c % 7);
  const vector<std::size_t> both{0, 1}, second{1};
  expect_gradient([&](const vector<double>& x) { return grm::grm_item_neg_ll_grad(x, both, nodes, D, counts); },
                  {1.1, -0.4, 0.8, -0.6});
  expect_gradient([&](const vector<double>& x) { return gpcm::gpcm_item_neg_ll_grad(x, second, nodes, D, counts, K); },
                  {0.9, 0.3, -0.5});
  expect_gradient([&](const vector<double>& x) { return nominal::nm_item_neg_ll_grad(x, both, nodes, D, counts, K); },
                  {0.8, -0.2, 1.5, 0.4, 0.1, -0.7});
  // Graded thresholds out of order give a non-finite objective (rejected by the line search).
  EXPECT_FALSE(std::isfinite(grm::grm_item_neg_ll_grad(vector<double>{1.0, 0.0, -0.5, 0.5}, both, nodes, D, counts).value));
  // Two categories: the three objectives coincide.
  vector<double> c2(Q * 2, 0.5);
  c2[3] = 2.0;
  const double g = grm::grm_item_neg_ll_grad(vector<double>{0.7, 0.2}, second, nodes, D, c2).value;
  EXPECT_NEAR(gpcm::gpcm_item_neg_ll_grad(vector<double>{0.7, 0.2}, second, nodes, D, c2, 2).value, g, 1e-12);
  EXPECT_NEAR(nominal::nm_item_neg_ll_grad(vector<double>{0.7, 0.2}, second, nodes, D, c2, 2).value, g, 1e-12);
}
