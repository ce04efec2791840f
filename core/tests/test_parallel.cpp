#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#include <atomic>

#include "lib/interrupt.hpp"
#include "parallel.hpp"
#include "result.hpp"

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

// A worker's failure is re-raised on the calling thread: running out of memory as std::bad_alloc
// (what the same work on one thread would raise), anything else as the internal error. The first
// failing chunk decides.
TEST(RunChunks, WorkerFailuresReachTheCaller) {
  auto run = [](std::size_t failing, bool memory) {
    ortavel_core::for_chunks(
        4, 4,
        [&](std::size_t first, std::size_t) {
          if (first == failing) {
            if (memory) throw std::bad_alloc();
            throw std::runtime_error("no");
          }
          if (first == 3) throw std::runtime_error("later chunk");
        },
        "worker failed");
  };
  EXPECT_THROW(run(0, true), std::bad_alloc);
  EXPECT_THROW(run(0, false), ortavel_core::InternalError);
  EXPECT_THROW(run(9, false), ortavel_core::InternalError);  // only the last chunk fails
}

}  // namespace

namespace {

// A hook that asks to stop from its `after`-th poll on.
struct CountingHook {
  int polls = 0;
  int after = 0;
  static bool poll(void* self) {
    auto* h = static_cast<CountingHook*>(self);
    return ++h->polls >= h->after;
  }
};

}  // namespace

TEST(Interrupt, WithoutHookNothingHappens) {
  EXPECT_NO_THROW(ortavel_core::check_interrupt());
  unsigned counter = 0;
  for (int i = 0; i < 10000; ++i) ortavel_core::check_interrupt_every(counter);
}

TEST(Interrupt, EnteringThreadStopsAndScopesNest) {
  CountingHook hook{0, 1};
  {
    ortavel_core::interrupt::Scope scope({&CountingHook::poll, &hook});
    EXPECT_THROW(
        {
          for (;;) ortavel_core::check_interrupt();
        },
        ortavel_core::Interrupted);
    EXPECT_EQ(hook.polls, 1);
    {
      // A nested call has a state of its own; the outer one is back afterwards (still stopped).
      CountingHook never{0, 1 << 30};
      ortavel_core::interrupt::Scope inner({&CountingHook::poll, &never});
      EXPECT_NO_THROW(ortavel_core::check_interrupt());
    }
    EXPECT_THROW(ortavel_core::check_interrupt(), ortavel_core::Interrupted);
  }
  EXPECT_NO_THROW(ortavel_core::check_interrupt());
}

TEST(Interrupt, WorkersStopWhenTheCallerIsAskedTo) {
  // The workers would spin for ever; the caller's poll while it waits stops them at their next check.
  CountingHook hook{0, 2};
  ortavel_core::interrupt::Scope scope({&CountingHook::poll, &hook});
  std::atomic<int> stopped{0};
  EXPECT_THROW(ortavel_core::run_chunks(
                   4, 4,
                   [&](std::size_t, std::size_t) {
                     try {
                       for (;;) ortavel_core::check_interrupt();
                     } catch (const ortavel_core::Interrupted&) {
                       ++stopped;
                       throw;
                     }
                     return 0;
                   },
                   "worker failed"),
               ortavel_core::Interrupted);
  EXPECT_EQ(stopped.load(), 4);
  EXPECT_GE(hook.polls, 2);
}
