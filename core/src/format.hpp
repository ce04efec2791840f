// Number formatting for messages, and a small "{}" substitution helper.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace ortavel_core {

// "{}" form of a real: the shortest decimal that reads back to the same double, never in exponent
// notation; integral values without a fractional part ("2"); "NaN", "inf", "-inf"; -0.0 is "-0".
std::string fmt_real(double v);

// Exponent form with `precision` digits after the point, lower-case and with an unpadded exponent
// that carries a sign only when negative: fmt_exp(1.5e-7, 6) = "1.500000e-7", fmt_exp(-4, 3) = "-4.000e0".
std::string fmt_exp(double v, int precision);

// Exponent form with the shortest round-trip mantissa: "7.105427357601002e-15", "1e0".
std::string fmt_exp_shortest(double v);

namespace detail {
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return std::string(s); }
inline std::string to_text(char c) { return std::string(1, c); }
inline std::string to_text(bool b) { return b ? "true" : "false"; }
template <std::floating_point F>
std::string to_text(F v) { return fmt_real(static_cast<double>(v)); }
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
std::string to_text(I v) { return std::to_string(v); }
std::string substitute(std::string_view pattern, const std::string* args, std::size_t n);
}  // namespace detail

// Replace each "{}" of `pattern`, left to right, by the next argument in its message form.
template <class... A>
std::string format(std::string_view pattern, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string(pattern);
  } else {
    const std::string texts[] = {detail::to_text(args)...};
    return detail::substitute(pattern, texts, sizeof...(A));
  }
}

// Lists of units or groups in messages name at most this many members and count the rest, so that a
// refusal about ten thousand units stays a line long.
inline constexpr std::size_t kListedMembers = 10;

// The texts of members 0..n-1 joined by ", ": all of them up to kListedMembers, else the first
// kListedMembers then ", ... and N more". `text(k)` gives member k's text (called for those shown only).
template <class F>
std::string listed(std::size_t n, F&& text) {
  std::string out;
  const std::size_t shown = n > kListedMembers ? kListedMembers : n;
  for (std::size_t k = 0; k < shown; ++k) {
    if (k > 0) out += ", ";
    out += text(k);
  }
  if (shown < n) out += format(", ... and {} more", n - shown);
  return out;
}

// listed over indices: "2, 5, 7".
std::string index_list(std::span<const std::size_t> v);

}  // namespace ortavel_core
