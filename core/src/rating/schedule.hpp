// Two-player game schedules shared by the period-based rating engines (Elo, FIDE, Glicko,
// Glicko-2, Stephenson): validation, the stable ordering by period, the played flags, the
// per-player counters and the lag rule.
//
// An engine validates with check_schedule_shape, then its own parameters, then
// check_schedule_games; it then walks the periods:
//
//   PeriodSchedule sched(s, n);
//   const GameSchedule& g = sched.sorted();
//   PlayerCounters c(n);
//   for (std::size_t p = 0; p < sched.period_count(); ++p) {
//     sched.mark_period(p);                 // played flags of this period
//     ... start-of-period step, using sched.played() and the counters before the period ...
//     for (std::size_t k = sched.period_begin(p); k < sched.period_end(p); ++k) {
//       ...accumulate game k of g...; count_game(c, g.white[k], g.black[k], g.score[k]);
//     }
//     ... end-of-period update ...
//     advance_lag(c, sched.played());
//   }
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace ortavel_core::scaling {

// Largest number of players the engines accept.
inline constexpr std::size_t kMaxPlayers = 10000;

// Glicko scale: rating points to the natural logistic scale, its square, and the factor of the
// attenuation g(V) = 1 / sqrt(1 + kGlickoG3 * V) for a variance V in squared rating points.
inline constexpr double kGlickoQ = std::numbers::ln10 / 400.0;
inline constexpr double kGlickoQ2 = kGlickoQ * kGlickoQ;
inline constexpr double kGlickoG3 = 3.0 * (kGlickoQ / std::numbers::pi) * (kGlickoQ / std::numbers::pi);

// Borrowed views of the five parallel game sequences (white's score, white's advantage in points).
struct GameSchedule {
  std::span<const std::uint64_t> periods;
  std::span<const std::size_t> white;
  std::span<const std::size_t> black;
  std::span<const double> score;
  std::span<const double> gamma;
};

// Per-player counters every engine reports. Engines that take initial games/lag set them directly.
struct PlayerCounters {
  explicit PlayerCounters(std::size_t n) : games(n, 0), wins(n, 0), draws(n, 0), losses(n, 0), lag(n, 0) {}
  std::vector<std::uint64_t> games, wins, draws, losses, lag;
};

// Checks 1-4: at least one game, equal lengths, 2 <= n <= 10000. `engine` prefixes every message.
Status check_schedule_shape(std::string_view engine, const GameSchedule& s, std::size_t n);

// Per-game checks in input order (index range, self-play, score in [0, 1], finite gamma).
Status check_schedule_games(std::string_view engine, const GameSchedule& s, std::size_t n);

// Game indices stably sorted by period label, cut into periods (maximal runs of equal labels),
// plus one played flag per player. `sorted()` holds the games themselves in that order (copied
// once when the labels arrive unsorted), so a period's games can be read contiguously: positions
// period_begin(p)..period_end(p) of sorted() are the input games period_games(p).
class PeriodSchedule {
 public:
  PeriodSchedule(const GameSchedule& s, std::size_t n);

  std::size_t period_count() const { return bounds_.size() - 1; }
  // The input indices of the games of period p (0-based, ascending labels), in sorted order.
  std::span<const std::size_t> period_games(std::size_t p) const {
    return std::span<const std::size_t>(order_).subspan(bounds_[p], bounds_[p + 1] - bounds_[p]);
  }
  std::size_t period_begin(std::size_t p) const { return bounds_[p]; }
  std::size_t period_end(std::size_t p) const { return bounds_[p + 1]; }
  const GameSchedule& sorted() const { return sorted_; }

  // Clears every flag, then flags white and black of each of `games` (input indices).
  void mark_played(std::span<const std::size_t> games);
  // The same for the games of period p.
  void mark_period(std::size_t p);
  std::span<const std::uint8_t> played() const { return played_; }

 private:
  std::vector<std::size_t> order_;
  std::vector<std::size_t> bounds_;
  std::vector<std::uint8_t> played_;
  GameSchedule input_;
  GameSchedule sorted_;
  // Storage of sorted_ when the input is not already in period order.
  std::vector<std::uint64_t> periods_buf_;
  std::vector<std::size_t> white_buf_, black_buf_;
  std::vector<double> score_buf_, gamma_buf_;
};

// Counts one game: games for both, and a win/draw/loss when white's score is exactly 1, 0.5 or 0.
inline void count_game(PlayerCounters& c, std::size_t w, std::size_t b, double s) {
  ++c.games[w];
  ++c.games[b];
  if (s == 1.0) {
    ++c.wins[w];
    ++c.losses[b];
  } else if (s == 0.5) {
    ++c.draws[w];
    ++c.draws[b];
  } else if (s == 0.0) {
    ++c.losses[w];
    ++c.wins[b];
  }
}

// End of period: lag + 1 for every player with games, then lag = 0 for the players of the period.
void advance_lag(PlayerCounters& c, std::span<const std::uint8_t> played);

// Copies player indices into platform indices. The checked form fails with
// "{engine}: player index exceeds platform usize" for a value that does not fit.
std::vector<std::size_t> copy_indices(std::span<const std::uint64_t> v);
Result<std::vector<std::size_t>> convert_indices(std::string_view engine, std::span<const std::uint64_t> v);

// The five sequences as the entries receive them (player indices as unsigned 64-bit values).
struct InputSchedule {
  std::span<const std::uint64_t> periods, white, black;
  std::span<const double> score, gamma;
};

// The schedule with owned platform indices; `view` reads the owned vectors.
struct OwnedSchedule {
  OwnedSchedule() = default;
  OwnedSchedule(OwnedSchedule&&) = default;
  OwnedSchedule& operator=(OwnedSchedule&&) = default;
  OwnedSchedule(const OwnedSchedule&) = delete;  // a copy's view would read the source's vectors

  std::vector<std::size_t> white, black;
  GameSchedule view;
};

// Checks 1-4 from the five lengths and n alone: the entries make them before they borrow and copy the
// sequences, so that a schedule the caps refuse is never read.
Status check_schedule_lengths(std::string_view engine, std::size_t periods, std::size_t white, std::size_t black,
                              std::size_t score, std::size_t gamma, std::size_t n);

// The index copies, converted with the platform check when `checked` (once the lengths have passed).
Result<OwnedSchedule> own_schedule(std::string_view engine, const InputSchedule& in, bool checked);

}  // namespace ortavel_core::scaling
