/*
 * Translates between the text that names an item model and its MixedItemKind, both ways, from one
 * constant table. parse_kind searches the table's words and, when none matches, returns an error
 * quoting the input; kind_name indexes the table by enum value, so row order matters.
 */
#include "special/mixed_kinds.hpp"

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "format.hpp"
#include "lib/options.hpp"

namespace ortavel_core::mixed {

namespace {

using K_ = MixedItemKind;

struct KindInfo {
  MixedItemKind kind;
  const char* name;
  // Matched exactly against the folded input. A word repeated in two rows would resolve to the
  // earlier row.
  std::initializer_list<const char*> words;
};

// In the order of MixedItemKind: the kind's name, then every word that names it.
const KindInfo kKinds[] = {
    {K_::Rasch, "rasch", {"rasch", "1pl"}},
    {K_::TwoPl, "2pl", {"2pl", "binary", "dichotomous"}},
    {K_::ThreePl, "3pl", {"3pl"}},
    {K_::ThreePlu, "3plu", {"3plu", "upper_3pl"}},
    {K_::FourPl, "4pl", {"4pl"}},
    {K_::Cll, "cll", {"cll", "complementary_log_log"}},
    {K_::Grm, "grm", {"grm", "graded"}},
    {K_::Pcm, "pcm", {"pcm", "partial_credit"}},
    {K_::Gpcm, "gpcm", {"gpcm"}},
    {K_::Sequential, "sequential", {"sequential"}},
    {K_::Tutz, "tutz", {"tutz"}},
    {K_::Nominal, "nominal", {"nominal", "nrm"}},
    {K_::Ideal, "ideal", {"ideal", "ideal_point"}},
    {K_::Ggum, "ggum", {"ggum"}},
    {K_::Lsirm, "lsirm", {"lsirm", "lsirm_2pl"}},
    {K_::LsirmGrm, "lsirm_grm", {"lsirm_grm"}},
    {K_::LsirmGpcm, "lsirm_gpcm", {"lsirm_gpcm"}},
};

// s in double quotes, its quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Unsigned, so that where char is signed, UTF-8 bytes from 0x80 up don't turn negative and
    // pass the c < 0x20 test; they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace

Result<MixedItemKind> parse_kind(std::string_view text) {
  const std::string word = trim_fold_ascii(text);
  for (const KindInfo& info : kKinds) {
    for (const char* w : info.words) {
      if (word == w) return info.kind;
    }
  }
  // Shows the folded word, not the raw text. The list is written by hand, so a new kind must be
  // added here too.
  return fail(format("unsupported mixed item model {}; expected one of: rasch, 2pl, 3pl, 3plu, 4pl, cll, grm, pcm, "
                     "gpcm, sequential, tutz, nominal, ideal, ggum, lsirm, lsirm_grm, lsirm_gpcm",
                     quoted(word)));
}

const char* kind_name(MixedItemKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

}  // namespace ortavel_core::mixed
