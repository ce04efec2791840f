// The WGSL files shipped in the library, embedded by the build (see CMakeLists.txt).
#include <algorithm>

#include "gpu/runtime.hpp"
#include "gpu/wgsl_index.inc"

namespace ortavel_core::gpu {

std::span<const WgslFile> shipped_wgsl() { return shipped_table(); }

std::string_view wgsl_source(std::string_view name) {
  for (const WgslFile& f : shipped_table())
    if (f.name == name) return f.text;
  return {};
}

}  // namespace ortavel_core::gpu
