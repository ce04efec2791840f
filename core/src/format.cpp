/*
 * Turns numbers into message text with std::to_chars and fills "{}" patterns. Non-finite values
 * branch off to one shared speller, and both exponent forms end in the same exponent trimming.
 */
#include "format.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace ortavel_core {

namespace {

std::string special(double v) {
  // NaN must be tested first: it fails v > 0 and would otherwise come out as "-inf".
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

// Rewrite a "e+07" / "e-07" exponent as "e7" / "e-7".
std::string tidy_exponent(const char* first, const char* last) {
  std::string s(first, last);
  const auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = false;
  // i passes the sign, then leading zeros, but stops at the last digit: "+00" leaves "0" and "-07"
  // leaves "7".
  std::size_t i = 0;
  if (i < exp.size() && (exp[i] == '+' || exp[i] == '-')) {
    neg = exp[i] == '-';
    ++i;
  }
  while (i + 1 < exp.size() && exp[i] == '0') ++i;
  return mant + "e" + (neg ? "-" : "") + exp.substr(i);
}

}  // namespace

std::string fmt_real(double v) {
  if (!std::isfinite(v)) return special(v);
  // Fixed notation can be long: 5e-324 takes 326 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string fmt_exp(double v, int precision) {
  if (!std::isfinite(v)) return special(v);
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision);
  return tidy_exponent(buf, r.ptr);
}

std::string fmt_exp_shortest(double v) {
  if (!std::isfinite(v)) return special(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return tidy_exponent(buf, r.ptr);
}

std::string index_list(std::span<const std::size_t> v) {
  return listed(v.size(), [&](std::size_t k) { return std::to_string(v[k]); });
}

namespace detail {
std::string substitute(std::string_view pattern, const std::string* args, std::size_t n) {
  std::string out;
  out.reserve(pattern.size() + 16 * n);
  std::size_t k = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Once the arguments run out, a further "{}" is copied as text: "{} of {}" with the single
    // argument "3" gives "3 of {}". Inserted text is not scanned again, so an argument may itself
    // contain "{}".
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && k < n) {
      out += args[k++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}
}  // namespace detail

}  // namespace ortavel_core
