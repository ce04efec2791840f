/*
 * Size arithmetic and limits that report failure through a Result or Status instead of wrapping.
 */
#include "lib/checked.hpp"

#include "format.hpp"

namespace ortavel_core {

Result<std::size_t> checked_add_usize(std::size_t a, std::size_t b, const std::string& message) {
  std::size_t r;
  // The builtin returns true when the exact sum does not fit, so a wrapped r never reaches the
  // caller.
  if (__builtin_add_overflow(a, b, &r)) return fail(message);
  return r;
}

Result<std::size_t> checked_mul_usize(std::size_t a, std::size_t b, const std::string& message) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) return fail(message);
  return r;
}

Status check_cap(std::size_t value, std::size_t limit, std::string_view name) {
  // A value equal to the limit passes.
  if (value > limit) return fail(format("{} {} exceeds the cap {}", name, value, limit));
  return {};
}

}  // namespace ortavel_core
