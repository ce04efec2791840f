/*
 * Scans parameter arrays for entries that a test flags and words the first one found as a fragment
 * to append to a message. An empty string means nothing was flagged, and the two Status checks
 * turn any other result into a failure of the caller's message plus that fragment. The other array
 * scans go through first_flagged, so they share its order: unit, then array, then entry.
 */
#include "lib/finite.hpp"

#include <cmath>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core {

namespace {

// Lower-case as the messages write them: "inf", "-inf", "nan".
std::string_view nonfinite_word(double v) {
  // NaN is tested first because v > 0 is false for it, which would word it as "-inf".
  if (std::isnan(v)) return "nan";
  return v > 0 ? "inf" : "-inf";
}

// A flagged value as the messages write it: fixed notation at ordinary magnitudes, else exponent form.
std::string value_text(double v) {
  if (!std::isfinite(v)) return std::string(nonfinite_word(v));
  const double m = std::fabs(v);
  // Zero is named apart because it lies below the 1e-4 bound; 0.25 stays fixed, 0.00002 takes the
  // exponent form.
  return m == 0.0 || (m >= 1e-4 && m < 1e15) ? fmt_real(v) : fmt_exp_shortest(v);
}

}  // namespace

std::string first_flagged(std::size_t n_units, std::initializer_list<UnitValues> arrays, bool (*bad)(double),
                          std::span<const std::uint8_t> only, std::string_view unit) {
  // Guards the divisions by n_units below.
  if (n_units == 0) return {};
  std::size_t per_unit = 0;
  for (const UnitValues& a : arrays) per_unit += a.values.size() / n_units;
  unsigned tick = 0;
  const unsigned period = interrupt_period(per_unit + 1);
  for (std::size_t j = 0; j < n_units; ++j) {
    check_interrupt_every(tick, period);
    // A mask shorter than n_units leaves out the units past its end.
    if (!only.empty() && (j >= only.size() || only[j] == 0)) continue;
    for (const UnitValues& a : arrays) {
      const std::size_t m = a.values.size() / n_units;
      for (std::size_t k = 0; k < m; ++k) {
        // Six values over three units give m = 2, so unit 2, entry 1 is values[5].
        const double v = a.values[j * m + k];
        if (!bad(v)) continue;
        return format(" ({} {}: {} {})", unit, j, format(a.name, k), value_text(v));
      }
    }
  }
  return {};
}

std::string first_nonfinite(std::size_t n_units, std::initializer_list<UnitValues> arrays,
                            std::span<const std::uint8_t> only, std::string_view unit) {
  return first_flagged(n_units, arrays, [](double v) { return !std::isfinite(v); }, only, unit);
}

std::string nonfinite_scalar(std::string_view name, double v) {
  if (std::isfinite(v)) return {};
  return format(" ({} {})", name, nonfinite_word(v));
}

std::string bank_nonfinite(std::span<const double> alpha, std::span<const double> b, std::span<const double> zeta,
                           std::size_t latent_dim, const double* tau, std::string_view suffix,
                           std::span<const std::uint8_t> only) {
  // The last argument puts a literal "{}" back into zeta's name for first_flagged to fill: suffix
  // "_old" gives "zeta_old {}", then "zeta_old 1". The strings are named locals because UnitValues
  // only views them.
  const std::string a_name = format("alpha{}", suffix), b_name = format("b{}", suffix),
                    z_name = format(latent_dim > 1 ? "zeta{} {}" : "zeta{}", suffix, "{}");
  std::string where = first_nonfinite(b.size(), {{alpha, a_name}, {b, b_name}, {zeta, z_name}}, only);
  if (where.empty() && tau) where = nonfinite_scalar(format("tau{}", suffix), *tau);
  return where;
}

Status check_finite_units(std::string_view message, std::size_t n_units, std::initializer_list<UnitValues> arrays,
                          std::span<const std::uint8_t> only, std::string_view unit) {
  const std::string where = first_nonfinite(n_units, arrays, only, unit);
  if (where.empty()) return {};
  return fail(std::string(message) + where);
}

Status check_flagged_units(std::string_view message, std::size_t n_units, std::initializer_list<UnitValues> arrays,
                           bool (*bad)(double)) {
  const std::string where = first_flagged(n_units, arrays, bad);
  if (where.empty()) return {};
  return fail(std::string(message) + where);
}

}  // namespace ortavel_core
