// The rating-scale category kernel against its closed form, the continuous-response step check,
// the conditional symmetric functions against brute force, and the mixture class order.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rasch/mixture.hpp"
#include "rasch/rasch_cml.hpp"
#include "rasch/rating.hpp"

using namespace ortavel_core;
using std::vector;

TEST(RaschKernels, RsmLogprobsAdjacentLogOdds) {
  const vector<double> tau{-0.7, 0.1, 0.6};
  const double theta = 0.4, loc = -0.3;
  const auto lp = rsm::rsm_logprobs(tau, theta, loc);
  ASSERT_EQ(lp.size(), 4u);
  double total = 0.0;
  for (double v : lp) total += std::exp(v);
  EXPECT_NEAR(total, 1.0, 1e-14);
  for (std::size_t k = 1; k < 4; ++k) EXPECT_NEAR(lp[k] - lp[k - 1], theta - loc - tau[k - 1], 1e-13);
  // Extreme ability stays finite in the favoured category.
  EXPECT_NEAR(rsm::rsm_logprobs(tau, 800.0, 0.0)[3], 0.0, 1e-12);
}

TEST(RaschKernels, EsfOmitAndHessianAgainstBruteForce) {
  const vector<double> eps{0.5, 1.5, 2.0, 0.8};
  const auto g = rasch_cml::esf_omit(eps, 1);  // of {0.5, 2.0, 0.8}
  ASSERT_EQ(g.size(), 4u);
  EXPECT_DOUBLE_EQ(g[0], 1.0);
  EXPECT_NEAR(g[1], 3.3, 1e-14);
  EXPECT_NEAR(g[2], 0.5 * 2.0 + 0.5 * 0.8 + 2.0 * 0.8, 1e-14);
  EXPECT_NEAR(g[3], 0.8, 1e-14);
  // Gradient and Hessian of the conditional log-likelihood against central differences.
  const vector<double> beta{0.3, -0.2, 0.1, -0.2}, totals{40, 55, 47, 58}, counts{0, 30, 25, 20, 0};
  const auto ev = rasch_cml::cml_eval(beta, totals, counts);
  const double h = 1e-5;
  for (std::size_t j = 0; j < 4; ++j) {
    vector<double> bp = beta, bm = beta;
    bp[j] += h;
    bm[j] -= h;
    const auto ep = rasch_cml::cml_eval(bp, totals, counts), em = rasch_cml::cml_eval(bm, totals, counts);
    EXPECT_NEAR(ev.grad[j], (ep.loglik - em.loglik) / (2 * h), 1e-6);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(ev.hess[i * 4 + j], (ep.grad[i] - em.grad[i]) / (2 * h), 1e-5);
  }
}

TEST(RaschKernels, MixtureCanonicalOrder) {
  mixture::MixtureResult fit;
  fit.n_classes = 3;
  fit.a = {1, 1, 2, 2, 3, 3};
  fit.b = {0.5, 0.5, -1, -1, 0.0, 0.0};
  fit.pi = {0.25, 0.25, 0.5};
  fit.class_posterior = {0.1, 0.2, 0.7};
  fit.map_class = {2};
  const auto out = mixture::canonical_order(fit);
  // Largest proportion first; the tie goes to the lower mean intercept (old class 1).
  EXPECT_EQ(out.pi, (vector<double>{0.5, 0.25, 0.25}));
  EXPECT_EQ(out.a, (vector<double>{3, 3, 2, 2, 1, 1}));
  EXPECT_EQ(out.class_posterior, (vector<double>{0.7, 0.2, 0.1}));
  EXPECT_EQ(out.map_class, (vector<std::uint32_t>{0}));
}
