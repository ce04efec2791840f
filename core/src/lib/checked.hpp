// Overflow-checked size arithmetic: the caller supplies the complete failure message.
#pragma once

#include <cstddef>
#include <string>

#include "result.hpp"

namespace ortavel_core {

Result<std::size_t> checked_add_usize(std::size_t a, std::size_t b, const std::string& message);
Result<std::size_t> checked_mul_usize(std::size_t a, std::size_t b, const std::string& message);

}  // namespace ortavel_core
