#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <vector>

#include "parallel.hpp"

namespace {

using ortavel_core::block_accumulate;

// Sums of values whose order matters in floating point: the result must not depend on the number
// of processors the process may use.
std::vector<double> sums(std::size_t n, std::size_t block) {
  std::vector<double> out(3), partial;
  block_accumulate(
      n, block, std::span<double>(out), partial, [] { return 0; },
      [](int&, std::size_t first, std::size_t end, double* seg) {
        for (std::size_t i = first; i < end; ++i) {
          const double v = std::sin(static_cast<double>(i)) * 1e10 + 1.0 / (1.0 + i);
          seg[0] += v;
          seg[1] += v * v;
          seg[2] += 1.0;
        }
      },
      "worker failed");
  return out;
}

TEST(BlockAccumulate, SameBitsForEveryThreadCount) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const auto all = sums(100003, 997);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const auto single = sums(100003, 997);
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(all, single);
  EXPECT_EQ(all[2], 100003.0);
}

TEST(BlockAccumulate, OneBlockWritesOutDirectlyAndEmptyIsZero) {
  const auto one = sums(10, 256);
  double s = 0.0;
  for (int i = 0; i < 10; ++i) s += std::sin(static_cast<double>(i)) * 1e10 + 1.0 / (1.0 + i);
  EXPECT_EQ(one[0], s);
  EXPECT_EQ(sums(0, 256), (std::vector<double>{0.0, 0.0, 0.0}));
}

}  // namespace
