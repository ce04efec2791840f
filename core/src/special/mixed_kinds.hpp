// Item kinds of the mixed-format calibration: the kind table (each kind's name and the words a caller
// may give for it), the parsing of a caller's kind name, and the properties of each kind the fit reads.
#pragma once

#include <string_view>

#include "result.hpp"

namespace ortavel_core::mixed {

enum class MixedItemKind {
  Rasch, TwoPl, ThreePl, ThreePlu, FourPl, Cll, Grm, Pcm, Gpcm, Sequential, Tutz, Nominal, Ideal, Ggum, Lsirm,
  LsirmGrm, LsirmGpcm
};

Result<MixedItemKind> parse_kind(std::string_view text);
const char* kind_name(MixedItemKind kind);

inline bool is_binary(MixedItemKind k) {
  using K_ = MixedItemKind;
  return k == K_::Rasch || k == K_::TwoPl || k == K_::ThreePl || k == K_::ThreePlu || k == K_::FourPl ||
         k == K_::Cll || k == K_::Ideal || k == K_::Lsirm;
}
inline bool is_latent(MixedItemKind k) {
  using K_ = MixedItemKind;
  return k == K_::Lsirm || k == K_::LsirmGrm || k == K_::LsirmGpcm;
}
inline bool is_log_slope(MixedItemKind k) { return k == MixedItemKind::Ideal || k == MixedItemKind::Ggum; }
inline bool is_slope_free(MixedItemKind k) {
  using K_ = MixedItemKind;
  return k == K_::Rasch || k == K_::Cll || k == K_::Pcm || k == K_::Tutz || k == K_::Nominal;
}
inline bool is_free_slope(MixedItemKind k) { return !is_slope_free(k) && !is_log_slope(k); }

// Whether items of this kind carry a latent-space position (and so need the latent grid).
inline bool has_position(MixedItemKind kind) { return is_latent(kind); }

}  // namespace ortavel_core::mixed
