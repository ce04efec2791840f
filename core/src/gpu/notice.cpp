#include "gpu/notice.hpp"

#include <cstdio>

#include "gpu/runtime.hpp"

namespace ortavel_core::gpu {

void write_notice(std::string_view line) {
  // Passes decline as the process ends (see stop_for_exit); that is no news to the caller.
  if (exit_begun()) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace ortavel_core::gpu
