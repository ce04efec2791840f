/*
 * Turns option text into enum values and model codes back into names. The device and node-rule
 * parsers pass their input through the same trimming and ASCII folding, so padding and letter case
 * do not matter there, while model codes must match exactly. Unknown text gives an empty optional,
 * which leaves the error message to the caller.
 */
#include "lib/options.hpp"

namespace ortavel_core {

namespace {

// Expects a decoded code point, not a raw byte: 0x85 and 0xA0 also occur as trailing bytes of
// longer UTF-8 sequences.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decode one UTF-8 code point at s[i]; returns its length (1 for a malformed byte).
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xE3 >> 4 is 0xE, so three bytes.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, which keeps the loop below
  // inside s.
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    out = b;
    return 1;
  }
  // The mask keeps the payload bits of the lead byte. E3 80 80 gives 0x3, then 0xC0, then 0x3000,
  // the ideographic space.
  char32_t c = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = c;
  return len;
}

}  // namespace

std::string trim_fold_ascii(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const std::size_t len = decode(text, begin, c);
    if (!is_white_space(c)) break;
    begin += len;
  }
  // Find the end of the last non-white code point.
  std::size_t end = begin;
  // Scanning forward keeps decoding aligned on lead bytes. Inner white space stays, since end
  // moves past it at the next non-white code point; all-white text leaves end at begin and gives
  // an empty string.
  for (std::size_t i = begin; i < text.size();) {
    char32_t c;
    const std::size_t len = decode(text, i, c);
    i += len;
    if (!is_white_space(c)) end = i;
  }
  std::string out(text.substr(begin, end - begin));
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::optional<Device> DeviceParser::parse(std::string_view text) {
  const std::string t = trim_fold_ascii(text);
  if (t == "cpu") return Device::Cpu;
  if (t == "gpu") return Device::Gpu;
  if (t == "auto") return Device::Auto;
  return std::nullopt;
}

const char* model_name(ModelType m) {
  switch (m) {
    case ModelType::MIRT: return "MIRT";
    case ModelType::KVD2PLM: return "KVD2PLM";
    case ModelType::KVDRM: return "KVDRM";
    case ModelType::ULS2PLM: return "ULS2PLM";
    case ModelType::ULSRM: return "ULSRM";
    case ModelType::BIFAC2PLM: return "BIFAC2PLM";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::optional<ModelType> model_from_upper(std::string_view u) {
  if (u == "MIRT") return ModelType::MIRT;
  if (u == "KVD2PLM") return ModelType::KVD2PLM;
  if (u == "KVDRM") return ModelType::KVDRM;
  if (u == "ULS2PLM") return ModelType::ULS2PLM;
  if (u == "ULSRM") return ModelType::ULSRM;
  if (u == "BIFAC2PLM") return ModelType::BIFAC2PLM;
  return std::nullopt;
}

namespace marginal {
std::optional<XiRuleKind> XiRuleKindParser::parse(std::string_view text) {
  const std::string t = trim_fold_ascii(text);
  if (t == "gh" || t == "gausshermite" || t == "gauss-hermite") return XiRuleKind::GaussHermite;
  if (t == "qmc" || t == "halton") return XiRuleKind::Halton;
  if (t == "mc" || t == "montecarlo" || t == "monte-carlo") return XiRuleKind::MonteCarlo;
  return std::nullopt;
}
}  // namespace marginal

XiRule XiRule::from_kind(marginal::XiRuleKind kind, std::size_t q, std::size_t points,
                         std::uint64_t seed) {
  switch (kind) {
    case marginal::XiRuleKind::GaussHermite: return gauss_hermite(q);
    case marginal::XiRuleKind::Halton: return halton(points, seed);
    case marginal::XiRuleKind::MonteCarlo: return monte_carlo(points, seed);
  }
  return gauss_hermite(q);
}

}  // namespace ortavel_core
