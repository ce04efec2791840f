#include "gpu/notice.hpp"

#include <cstdio>

namespace ortavel_core::gpu {

void write_notice(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace ortavel_core::gpu
