// Rating engines over game schedules (Elo, FIDE, Glicko), multiplayer Elo, predictions from fitted
// ratings and forecast metrics.
#include <cstdio>
#include <string>

#include "core/schedule_args.hpp"
#include "format.hpp"
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "rating/elo.hpp"
#include "rating/elom.hpp"
#include "rating/glicko.hpp"
#include "rating/metrics.hpp"
#include "rating/schedule.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace oc = ortavel_core;
namespace rs = ortavel_core::scaling;

namespace {

// Returns the same Dict it was given, so a caller can go on chaining, as fide_rating does when it
// adds elite and opponent after the counters. The key names are shared by the three two-player
// engines, and renaming one here changes the result of all three.
Dict& set_counters(Dict& d, const rs::PlayerCounters& c) {
  return d.set("games", array_u64(c.games))
      .set("wins", array_u64(c.wins))
      .set("draws", array_u64(c.draws))
      .set("losses", array_u64(c.losses))
      .set("lag", array_u64(c.lag));
}

// A text in double quotes with backslash escapes for quotes, backslashes and control characters
// (C0, DEL and the UTF-8-encoded C1 range as \u{hex}).
std::string quoted(const std::string& s) {
  // The longest possible output is the three characters before the digits, eight hex digits and
  // the closing brace, 12 characters plus the terminating zero, so 16 bytes are enough for any
  // 32-bit code.
  auto hex_escape = [](unsigned code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    return std::string(buf);
  };
  std::string out = "\"";
  for (std::size_t k = 0; k < s.size(); ++k) {
    // Plain char may be signed. Without the cast a byte such as 0xC3 could be negative, and the
    // test c < 0x20 below would then take it for a control character.
    const auto c = static_cast<unsigned char>(s[k]);
    if (c == 0xC2 && k + 1 < s.size()) {
      const auto c2 = static_cast<unsigned char>(s[k + 1]);
      if (c2 >= 0x80 && c2 <= 0x9F) {
        out += hex_escape(c2);
        // Skips the second byte of the pair; the loop's own increment then moves past the first.
        ++k;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += hex_escape(c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

// The schedule is kept in a named local because the engine reads it through s.view. The Python
// dict is started only after unwrap has delivered the result.
static PyObject* elo_rating(const Args& a) {
  const rs::OwnedSchedule s = take_schedule(a, "elo_rating", a.usize("n"), false);
  const rs::EloResult r = unwrap(rs::elo_rating(s.view, a.usize("n"), a.f64("init"), a.f64("kfac")));
  Dict out;
  out.set("ratings", array_f64(r.ratings));
  set_counters(out, r.counters);
  return out.release();
}

static PyObject* fide_rating(const Args& a) {
  const rs::OwnedSchedule s = take_schedule(a, "fide_rating", a.usize("n"), true);
  const rs::FideResult r = unwrap(
      rs::fide_rating(s.view, a.usize("n"), a.f64("init"), {a.f64("kv0"), a.f64("kv1"), a.f64("kv2")}));
  // Converts the flags element by element to 64-bit integers so that they leave through array_u64
  // like the counters.
  const std::vector<std::uint64_t> elite(r.elite.begin(), r.elite.end());
  Dict out;
  out.set("ratings", array_f64(r.ratings));
  set_counters(out, r.counters).set("elite", array_u64(elite)).set("opponent", array_f64(r.opponent));
  return out.release();
}

// There is no n parameter here: the number of players is the length of init_rating, and
// take_schedule gets that same number. init_dev is passed with its own length.
static PyObject* glicko_rating(const Args& a) {
  const rs::OwnedSchedule s = take_schedule(a, "glicko_rating", a.array("init_rating").size(), false);
  const rs::GlickoResult r =
      unwrap(rs::glicko_rating(s.view, a.array("init_rating").slice<double>(), a.array("init_dev").slice<double>(),
                               a.f64("cval"), a.f64("rdmax")));
  Dict out;
  out.set("ratings", array_f64(r.ratings)).set("deviations", array_f64(r.deviations));
  set_counters(out, r.counters);
  return out.release();
}

// Optional inputs stay as empty optionals instead of being replaced by default numbers, so the
// engine can tell an absent value from a given one.
static PyObject* predict_rating_two(const Args& a) {
  std::optional<std::span<const double>> deviations;
  if (const ArrayArg* d = a.opt_array("deviations")) deviations = d->slice<double>();
  std::optional<rs::TwoPlayerReplacement> trat;
  // trat_rating decides whether a replacement exists at all; trat_deviation is read only when it
  // is present. A rating of 2200 without a deviation gives the pair {2200, NaN}, with NaN marking
  // the deviation as not given.
  if (const auto rating = a.opt_f64("trat_rating")) {
    trat = rs::TwoPlayerReplacement{*rating, a.opt_f64("trat_deviation").value_or(std::nan(""))};
  }
  return array_f64(unwrap(rs::predict_rating_two(
      a.array("ratings").slice<double>(), deviations, a.array("games").slice<std::uint64_t>(),
      a.array("white").slice<std::int64_t>(), a.array("black").slice<std::int64_t>(),
      a.array("gamma").slice<double>(), a.u64("tng"), trat, a.opt_f64("thresh"))));
}

static PyObject* elom_rating(const Args& a) {
  // Only the fields belonging to the chosen mode are filled in; the others keep what ElomKFactor
  // starts with. The caller still passes kfac_k, kfac_gv and kfac_kv together, since they are
  // declared without opt or a default.
  const std::string& mode = a.str("kfac_mode");
  rs::ElomKFactor kfac;
  if (mode == "scalar") {
    kfac.mode = rs::ElomKFactor::Mode::Scalar;
    kfac.k = a.f64("kfac_k");
  } else if (mode == "kriichi") {
    kfac.mode = rs::ElomKFactor::Mode::Kriichi;
    kfac.gv = a.f64("kfac_gv");
    kfac.kv = a.f64("kfac_kv");
  } else {
    // The rejected text goes through quoted, so a line break or control character in it shows up
    // as an escape and cannot break up the message.
    throw_value_error(oc::format("elom_rating: kfac_mode {} must be \"scalar\" or \"kriichi\"", quoted(mode)));
  }
  // Both groups are filled by position, so the order of the slices must follow the fields of
  // ElomSchedule and ElomInit. Several neighbours in init share the type uint64, and the compiler
  // would not notice if init_games and init_lag were swapped.
  const rs::ElomSchedule sched{a.array("periods").slice<std::uint64_t>(), a.array("players").slice<std::int64_t>(),
                               a.array("scores").slice<double>()};
  const rs::ElomInit init{a.array("init_ratings").slice<double>(), a.array("init_games").slice<std::uint64_t>(),
                          a.array("init_lag").slice<std::uint64_t>(), a.array("init_places").slice<std::uint64_t>()};
  const rs::ElomResult r =
      unwrap(rs::elom_rating(sched, a.array("base").slice<double>(), init, kfac, a.boolean("placing")));
  Dict out;
  out.set("ratings", array_f64(r.ratings))
      .set("games", array_u64(r.games))
      .set("places", array_u64(r.places))
      .set("lag", array_u64(r.lag));
  return out.release();
}

// players arrives as a flat array, so its shape travels separately as nr and np; seat j of event i
// belongs to the pair (i, j), not to a dimension of the array itself.
static PyObject* predict_rating_multi(const Args& a) {
  return array_f64(unwrap(rs::predict_rating_multi(
      a.array("ratings").slice<double>(), a.array("games").slice<std::uint64_t>(),
      a.array("players").slice<std::int64_t>(), a.usize("nr"), a.usize("np"), a.u64("tng"), a.opt_f64("trat"),
      a.boolean("placing"))));
}

static PyObject* metrics_rating(const Args& a) {
  return array_f64(unwrap(rs::metrics_rating(a.array("act").slice<double>(), a.array("pred").slice<double>(),
                                             a.usize("nr"), a.usize("np"), a.f64("cap_lo"), a.f64("cap_hi"),
                                             a.boolean("scale"))));
}

// Common leading parameters of elo_rating, fide_rating and glicko_rating. Those functions do not
// read these names themselves but hand the whole Args to take_schedule. Player indices are
// unsigned here, whereas predict_rating_two takes white and black as signed 64-bit arrays.
#define OV_SCHEDULE_PARAMS \
  {"periods", u64_1d}, {"white", u64_1d}, {"black", u64_1d}, {"score", f64_1d}, {"gamma", f64_1d}

// The wrapper looks its arguments up by these strings, so a name or type changed here must be
// changed in the matching a.usize or a.f64 call as well.
OV_FUNCTION("_core", elo_rating, elo_rating,
            "Elo ratings with one constant K-factor from a schedule of two-player games rated period by period.",
            OV_SCHEDULE_PARAMS, {"n", usize}, {"init", f64}, {"kfac", f64});

OV_FUNCTION("_core", fide_rating, fide_rating,
            "Elo ratings with the K-factor kv0 (elite, 2400 reached), kv1 (30 games) or kv2 (others) per player\n"
            "and period, with elite flags and the running mean of the opponents' ratings.",
            OV_SCHEDULE_PARAMS, {"n", usize}, {"init", f64}, {"kv0", f64}, {"kv1", f64}, {"kv2", f64});

OV_FUNCTION("_core", glicko_rating, glicko_rating,
            "Glicko ratings and deviations from a schedule of two-player games rated period by period.",
            OV_SCHEDULE_PARAMS, {"init_rating", f64_1d}, {"init_dev", f64_1d}, {"cval", f64}, {"rdmax", f64});

// Parameters marked opt are the ones the wrapper reads with opt_array or opt_f64; the two have to
// stay paired.
OV_FUNCTION("_core", predict_rating_two, predict_rating_two,
            "White's expected score per game row from fitted ratings (and deviations); NaN where no\n"
            "prediction is made, 0/1 forecasts with thresh.",
            {"ratings", f64_1d}, {"deviations", f64_1d.opt()}, {"games", u64_1d}, {"white", i64_1d},
            {"black", i64_1d}, {"gamma", f64_1d}, {"tng", u64}, {"trat_rating", f64.opt()},
            {"trat_deviation", f64.opt()}, {"thresh", f64.opt()});

OV_FUNCTION("_core", elom_rating, elom_rating,
            "Multiplayer Elo ratings from events of up to len(base) seats (player -1 marks an empty seat).",
            {"periods", u64_1d}, {"players", i64_1d}, {"scores", f64_1d}, {"base", f64_1d},
            {"init_ratings", f64_1d}, {"init_games", u64_1d}, {"init_lag", u64_1d}, {"init_places", u64_1d},
            {"kfac_mode", str}, {"kfac_k", f64}, {"kfac_gv", f64}, {"kfac_kv", f64}, {"placing", boolean});

OV_FUNCTION("_core", predict_rating_multi, predict_rating_multi,
            "Expected scores (rating - row mean) / 40 per seat of nr event rows of np seats, or their\n"
            "min-tie ranks with placing.",
            {"ratings", f64_1d}, {"games", u64_1d}, {"players", i64_1d}, {"nr", usize}, {"np", usize},
            {"tng", u64}, {"trat", f64.opt()}, {"placing", boolean});

// In the flat result, metric m of forecast column j is at index 3 * j + m. With np = 2 the values
// 0 to 2 belong to the first column and 3 to 5 to the second.
OV_FUNCTION("_core", metrics_rating, metrics_rating,
            "Binomial deviance, root mean squared error and mean absolute error (x 100) of each forecast\n"
            "column, optionally relative to the constant 0.5 forecast; np x 3 values, row-major.",
            {"act", f64_1d}, {"pred", f64_1d}, {"nr", usize}, {"np", usize}, {"cap_lo", f64}, {"cap_hi", f64},
            {"scale", boolean});

}  // namespace vozo_ortavel_core
