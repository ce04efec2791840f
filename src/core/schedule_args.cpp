/*
 * Turns five array arguments into an owned schedule: lengths are checked against n first, then
 * typed views go to own_schedule.
 */
#include "core/schedule_args.hpp"

#include <cstdint>

namespace vozo_ortavel_core {

using namespace frame;
namespace rs = ortavel_core::scaling;

rs::OwnedSchedule take_schedule(const Args& a, const char* engine, std::size_t n, bool checked) {
  unwrap(rs::check_schedule_lengths(engine, a.array("periods").size(), a.array("white").size(),
                                    a.array("black").size(), a.array("score").size(), a.array("gamma").size(), n));
  // Filled by position; periods, white and black share an element type, so a swap would still
  // compile.
  const rs::InputSchedule in{a.array("periods").slice<std::uint64_t>(), a.array("white").slice<std::uint64_t>(),
                             a.array("black").slice<std::uint64_t>(), a.array("score").slice<double>(),
                             a.array("gamma").slice<double>()};
  return unwrap(rs::own_schedule(engine, in, checked));
}

}  // namespace vozo_ortavel_core
