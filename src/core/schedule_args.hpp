// The game schedule shared by the period-based rating entries (Elo, FIDE, Glicko, Glicko-2, Stephenson).
#pragma once

#include <cstddef>

#include "frame/args.hpp"
#include "rating/schedule.hpp"

namespace vozo_ortavel_core {

// The five schedule arrays with white and black read into owned player indices (with the platform check
// when `checked`). The lengths and the player count n are checked first, before any array is borrowed.
ortavel_core::scaling::OwnedSchedule take_schedule(const frame::Args& a, const char* engine, std::size_t n,
                                                   bool checked);

}  // namespace vozo_ortavel_core
