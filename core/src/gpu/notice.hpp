// The one-line GPU fallback notices on standard error (written only for device "gpu").
#pragma once

#include <string_view>

namespace ortavel_core::gpu {

inline constexpr std::string_view kDeviceFallbackNotice =
    "vozo-ortavel: GPU device requested but no usable GPU adapter was found; falling back to the CPU "
    "implementation.";

// Writes `line` and a newline to standard error and flushes it; nothing once the process has begun to
// exit.
void write_notice(std::string_view line);

}  // namespace ortavel_core::gpu
