// Timings of the shared numerics: Gauss-Hermite rule construction and latent node sets.
#include <cstdio>

#include "bench_timing.hpp"
#include "nodes.hpp"
#include "quadrature.hpp"

using namespace ortavel_core;

using ortavel_bench::time_ms;

// Times Gauss-Hermite rules and latent node sets, adding one value from each result to a checksum
// whose final print keeps the optimizer from dropping the work. The cold request has to come
// before the warm loop, which relies on the cached rule.
int main() {
  // 121 nodes through resolve_gh_rule: computed and cached on the first request.
  double checksum = 0.0;
  const double cold = time_ms([&] { checksum += quadrature::resolve_gh_rule(121)->nodes[120]; });
  constexpr int kWarm = 100000;
  const double warm = time_ms([&] {
    for (int i = 0; i < kWarm; ++i) checksum += quadrature::resolve_gh_rule(121)->weights[60];
  });
  std::printf("gh rule 121 cold (Golub-Welsch, cached): %.3f ms\n", cold);
  // Total milliseconds times 1e6 gives nanoseconds, so 5 ms over 100,000 requests prints 50 ns.
  std::printf("gh rule 121 warm (cache hit):            %.1f ns/request\n", warm * 1e6 / kWarm);
  const double direct = time_ms([&] { checksum += quadrature::gauss_hermite_probabilists(1001)->nodes[0]; });
  std::printf("gh rule 1001 computed (uncached):        %.3f ms\n", direct);

  // Tensor grid q = 41, latent_dim = 2 (1681 points).
  constexpr int kReps = 200;
  const double tensor = time_ms([&] {
    for (int i = 0; i < kReps; ++i) checksum += nodes::build_xi_nodes(XiRule::gauss_hermite(41), 2)->log_weights[7];
  });
  // The 200 sets hold 336,200 points; dividing by microseconds gives millions per second, so 100
  // ms in total prints 3.4.
  std::printf("tensor gh 41^2 points:                   %.3f ms/set (%.1f Mpoints/s)\n", tensor / kReps,
              41.0 * 41.0 * kReps / (tensor * 1e3));

  // 1,000,000-point sets in two dimensions.
  for (auto [name, rule] : {std::pair{"halton", XiRule::halton(1000000, 0)},
                            std::pair{"halton shifted", XiRule::halton(1000000, 42)},
                            std::pair{"monte-carlo", XiRule::monte_carlo(1000000, 42)}}) {
    const double t = time_ms([&] { checksum += nodes::build_xi_nodes(rule, 2)->points[12345]; });
    // The 1.0 stands for one million points and must follow the counts above: 20 ms prints 50
    // Mpoints/s.
    std::printf("%-15s 1e6 x 2 points:          %.2f ms (%.1f Mpoints/s)\n", name, t, 1.0 / (t * 1e-3));
  }
  std::printf("(checksum %.6g)\n", checksum);
  return 0;
}
