/*
 * Checks the Gauss-Hermite rules for the standard normal weight: their shape, their accuracy
 * against closed forms, numpy values and normal moments, and the errors for unusable sizes. The
 * remaining tests concern storage: repeated and concurrent requests must hand out the same arrays,
 * and size 121 exists both as a table and as a cached rule. Two cases depend on process-wide cache
 * state, so one uses sizes reserved for it and the other runs in a child process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "quadrature.hpp"

using namespace ortavel_core;
using quadrature::GaussHermiteRule;

namespace {

GaussHermiteRule must(std::size_t n) {
  auto r = quadrature::resolve_gh_rule(n);
  EXPECT_TRUE(r.ok()) << n << ": " << (r.ok() ? "" : r.error());
  return r.value();
}

// Returns void because the ASSERT macros leave the function with a plain return; they end this
// helper, not the calling test.
void expect_rule_shape(const GaussHermiteRule& r, std::size_t n) {
  ASSERT_EQ(r.nodes.size(), n);
  ASSERT_EQ(r.weights.size(), n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Index of the mirror node: for n = 5, i = 1 pairs with j = 3, and the middle node pairs with
    // itself.
    const std::size_t j = n - 1 - i;
    EXPECT_EQ(r.nodes[i], -r.nodes[j]) << "n=" << n << " i=" << i;  // bit for bit
    EXPECT_EQ(r.weights[i], r.weights[j]) << "n=" << n << " i=" << i;
    EXPECT_GT(r.weights[i], 0.0);
    if (i + 1 < n) {
      EXPECT_LT(r.nodes[i], r.nodes[i + 1]);
    }
    total += r.weights[i];
  }
  if (n % 2 == 1) {
    EXPECT_EQ(r.nodes[n / 2], 0.0);
    // Negative zero would pass both the symmetry check and the comparison with 0.0, so the sign
    // bit is tested separately.
    EXPECT_FALSE(std::signbit(r.nodes[n / 2]));
  }
  EXPECT_NEAR(total, 1.0, 1e-14) << "n=" << n;
}

// Positive halves of numpy.polynomial.hermite_e.hermegauss(n), weights divided by sqrt(2 pi).
struct HalfRef {
  // n is the full rule size, while the vectors hold n / 2 entries, ordered from the innermost
  // positive node outwards.
  std::size_t n;
  std::vector<double> nodes, weights;
};
const HalfRef kNumpy[] = {
    {4, {0.7419637843027258, 2.3344142183389773}, {0.45412414523193156, 0.04587585476806842}},
    {16,
     {0.3867606045005574, 1.1638291005549648, 1.9519803457163334, 2.7602450476307014, 3.6008736241715487,
      4.492955302520011, 5.472225705949343, 6.630878198393129},
     {0.286568521238012, 0.1583383727509497, 0.04728475235401406, 0.007266937601184749, 0.0005259849265739087,
      1.530003216248732e-05, 1.309473216286817e-07, 1.4978147231618412e-10}},
};

}  // namespace

TEST(Quadrature, EveryRuleIsExactlySymmetricAscendingAndNormalised) {
  for (std::size_t n : {1, 2, 3, 4, 5, 7, 11, 15, 16, 21, 31, 41, 61, 81, 100, 121, 151}) expect_rule_shape(must(n), n);
  // The 121-point table has its own accessor and is not the rule must(121) returns, so it is
  // checked separately.
  expect_rule_shape(quadrature::gh_rule_121(), 121);
}

TEST(Quadrature, SmallClosedForms) {
  auto r1 = must(1);
  EXPECT_EQ(r1.nodes[0], 0.0);
  EXPECT_EQ(r1.weights[0], 1.0);
  auto r2 = must(2);
  EXPECT_NEAR(r2.nodes[1], 1.0, 1e-15);
  EXPECT_NEAR(r2.weights[0], 0.5, 1e-15);
  // Three points must reproduce the normal moments: the variance is 2 * (1/6) * 3 = 1 and the
  // fourth moment 2 * (1/6) * 9 = 3.
  auto r3 = must(3);
  EXPECT_NEAR(r3.nodes[2], std::sqrt(3.0), 1e-15);
  EXPECT_NEAR(r3.weights[0], 1.0 / 6.0, 1e-15);
  EXPECT_NEAR(r3.weights[1], 2.0 / 3.0, 1e-15);
}

TEST(Quadrature, MatchesNumpyHermegauss) {
  for (const auto& ref : kNumpy) {
    auto r = must(ref.n);
    // For an even n this is the index of the first positive node: with n = 4 the reference entries
    // line up with positions 2 and 3. An odd size would need an offset for its middle zero.
    const std::size_t h = ref.n / 2;
    for (std::size_t k = 0; k < ref.nodes.size(); ++k) {
      EXPECT_NEAR(r.nodes[h + k], ref.nodes[k], 1e-13) << ref.n;
      // The relative part governs large weights; the 1e-16 floor takes over for the tiny tail
      // weights, where the relative part alone would drop below 1e-22.
      EXPECT_NEAR(r.weights[h + k], ref.weights[k], 1e-13 * ref.weights[k] + 1e-16) << ref.n;
    }
  }
  // The outermost node is compared without a tolerance, so a change in its last bit fails here.
  EXPECT_EQ(must(41).nodes[40], 11.614937254337464);
}

TEST(Quadrature, ExactForNormalMoments) {
  // E Z^(2k) = (2k-1)!!; an n-point rule integrates polynomials of degree 2n-1 exactly.
  for (std::size_t n : {7, 12, 41, 61, 81, 121}) {
    auto r = n == 121 ? quadrature::gh_rule_121() : must(n);
    // The highest power is 12, within the degree 13 that the smallest rule here, n = 7, integrates
    // exactly. A larger k would need a larger minimum n.
    for (int k = 1; k <= 6; ++k) {
      double m = 0.0, odd = 0.0, expect = 1.0;
      // Builds the double factorial: k = 3 multiplies 5 and 3 to give 15, and k = 1 skips the loop
      // and leaves 1.
      for (int j = 2 * k - 1; j > 1; j -= 2) expect *= j;
      for (std::size_t i = 0; i < n; ++i) {
        m += r.weights[i] * std::pow(r.nodes[i], 2 * k);
        odd += r.weights[i] * std::pow(r.nodes[i], 2 * k - 1);
      }
      EXPECT_NEAR(m, expect, 1e-12 * expect) << "n=" << n << " k=" << k;
      // Odd moments cancel between mirrored nodes. The tolerance scales with the even moment
      // because the cancelling terms grow with the power as well.
      EXPECT_NEAR(odd, 0.0, 1e-12 * expect) << "n=" << n << " k=" << k;
    }
  }
}

TEST(Quadrature, StoredRulesAgreeWithComputedRule) {
  for (std::size_t n : {7, 11, 15, 21, 31, 41, 61, 81, 121}) {
    auto stored = n == 121 ? quadrature::gh_rule_121() : must(n);
    auto computed = quadrature::gauss_hermite_probabilists(n);
    ASSERT_TRUE(computed.ok());
    for (std::size_t i = 0; i < n; ++i) {
      // The tolerance is absolute for nodes within 1 of zero and relative beyond that, so the node
      // at zero does not demand a zero error.
      EXPECT_NEAR(stored.nodes[i], computed->nodes[i], 1e-14 * std::fmax(1.0, std::fabs(stored.nodes[i]))) << n;
      EXPECT_NEAR(stored.weights[i], computed->weights[i], 1e-12 * stored.weights[i] + 1e-15) << n;
    }
  }
}

TEST(Quadrature, Failures) {
  struct Case {
    std::size_t n;
    const char* message;
  };
  // The overflow check comes before the cap. 4294967296 is 2^32, whose square no longer fits in 64
  // bits, while the square of 4294967295 still fits and so gets the cap message.
  const Case cases[] = {
      {0, "quadrature node count must be >= 1"},
      {4294967296u, "quadrature node count 4294967296 is too large: q * q overflows usize"},
      {static_cast<std::size_t>(-1), "quadrature node count 18446744073709551615 is too large: q * q overflows usize"},
      {1001, "quadrature node count 1001 exceeds the cap 1000"},
      {4294967295u, "quadrature node count 4294967295 exceeds the cap 1000"},
  };
  for (const auto& c : cases) {
    auto r = quadrature::resolve_gh_rule(c.n);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
    // The optional-returning lookup refuses the same sizes but carries no message.
    EXPECT_FALSE(quadrature::gh_rule(c.n).has_value());
  }
  auto q = quadrature::require_gh_rule(0, "q_theta");
  ASSERT_FALSE(q.ok());
  // The require functions put the caller's label and the requested size in front of the underlying
  // message.
  EXPECT_EQ(q.error(), "q_theta 0: quadrature node count must be >= 1");
  auto u = quadrature::require_gh_rule_unidim(4294967296u, "quadrature size");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(),
            "quadrature size 4294967296: quadrature node count 4294967296 is too large: q * q overflows usize");
  // The cap is inclusive: 1000 is accepted and 1001, above, is not.
  EXPECT_EQ(quadrature::resolve_gh_rule(1000)->size(), 1000u);
  auto c = quadrature::gauss_hermite_probabilists(0);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "quadrature node count must be >= 1");
}

// Two rules alive at once with equal data pointers show that a rule refers to shared arrays and
// does not own a copy.
TEST(Quadrature, RepeatedRequestsShareStorage) {
  for (std::size_t n : {1, 7, 41, 61, 81, 121, 33}) {
    auto a = must(n);
    auto b = must(n);
    EXPECT_EQ(a.nodes.data(), b.nodes.data()) << n;
    EXPECT_EQ(a.weights.data(), b.weights.data()) << n;
    auto o = quadrature::gh_rule(n);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->nodes.data(), a.nodes.data());
  }
  EXPECT_EQ(quadrature::gh_rule_121().nodes.data(), quadrature::gh_rule_121().nodes.data());
}

TEST(Quadrature, Unidim121IsTheTableRuleNotTheCachedOne) {
  auto table = quadrature::require_gh_rule_unidim(121, "q_theta");
  auto cached = quadrature::require_gh_rule(121, "q_theta");
  ASSERT_TRUE(table.ok());
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(table->nodes.data(), quadrature::gh_rule_121().nodes.data());
  // Both rules have 121 points but live in different arrays, and their values are only required to
  // agree to 1e-13. Swapping one for the other could therefore change low-order digits of results
  // built on them.
  EXPECT_NE(table->nodes.data(), cached->nodes.data());
  EXPECT_EQ(cached->nodes.data(), must(121).nodes.data());
  for (std::size_t i = 0; i < 121; ++i) {
    EXPECT_NEAR(table->nodes[i], cached->nodes[i], 1e-13 * std::fmax(1.0, std::fabs(table->nodes[i])));
    EXPECT_NEAR(table->weights[i], cached->weights[i], 1e-13);
  }
  // Other sizes go the ordinary way.
  EXPECT_EQ(quadrature::require_gh_rule_unidim(61, "q_theta")->nodes.data(), must(61).nodes.data());
}

TEST(Quadrature, ConcurrentRequestsForANewSizeGetOneRule) {
  constexpr int kThreads = 8;
  // A size already requested elsewhere would be in the cache, and the threads would then only test
  // lookup, not simultaneous creation.
  for (std::size_t n : {257, 263}) {  // sizes no other test asks for
    std::vector<const double*> seen(kThreads, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        // Each thread spins until all eight have arrived, so the requests start as close together
        // as possible.
        while (ready.load() < kThreads) {
        }
        auto r = quadrature::resolve_gh_rule(n);
        // Each thread writes only its own slot and the main thread reads after the joins, so the
        // vector needs no lock. A failed request leaves a null, which the checks below catch.
        seen[t] = r.ok() ? r->nodes.data() : nullptr;
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_NE(seen[0], nullptr);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << n;
    expect_rule_shape(must(n), n);
  }
}

// The two exception kinds have different effects: bad_alloc leaves the cache working, while
// InternalError makes later cache requests throw. Exit codes 2 to 5 identify the step that failed,
// and 0 means all of them held.
TEST(QuadratureDeathTest, FailureUnderTheLockPoisonsTheCache) {
  // Runs in a child process so that the poisoned cache does not leak into other tests.
  EXPECT_EXIT(
      {
        // An allocation failure leaves the cache usable.
        try {
          // The exception has to reach the caller as well as leave the cache usable; the request
          // for size 5 that follows checks the latter and also puts that size in the cache.
          quadrature::detail::run_under_cache_lock([] { throw std::bad_alloc(); });
        } catch (const std::bad_alloc&) {
        }
        if (!quadrature::resolve_gh_rule(5).ok()) std::exit(2);
        try {
          quadrature::detail::run_under_cache_lock([] { throw InternalError("broken"); });
        } catch (const InternalError&) {
        }
        // Tabulated sizes never reach the cache.
        if (!quadrature::resolve_gh_rule(7).ok() || !quadrature::resolve_gh_rule(61).ok()) std::exit(3);
        for (std::size_t n : {5, 6}) {  // cached and uncached sizes alike
          try {
            (void)quadrature::resolve_gh_rule(n);
            // Reached only if the request returned instead of throwing, which would mean the
            // poisoned state was ignored.
            std::exit(4);
          } catch (const InternalError& e) {
            // The text must be the cache's own message; seeing "broken" here would mean the first
            // exception had been passed on again.
            if (std::string(e.what()) != "gauss-hermite cache poisoned") std::exit(5);
          }
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
