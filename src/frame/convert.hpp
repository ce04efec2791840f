// Converters of entry arguments that use the interpreter (Unicode case mapping), plus the shared
// interpreter-free converters.
#pragma once

#include <string>
#include <string_view>

#include "lib/convert.hpp"

namespace vozo_ortavel_core {

// Whole text upper-cased by the Unicode case mapping (Python's str.upper()), untrimmed.
Result<ModelType> parse_model_type(std::string_view text);
// Whole text lower-cased by the Unicode case mapping, untrimmed: "grm" or "gpcm".
Result<PolyModel> parse_poly_model(std::string_view text);

// Python's str.upper() / str.lower() of UTF-8 text (needs the interpreter lock).
std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);

}  // namespace vozo_ortavel_core
