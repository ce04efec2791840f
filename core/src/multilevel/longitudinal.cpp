/*
 * Fits a simple state model to each respondent's series of values and joins the results into one
 * state vector with an overall RMSE. Inputs are flat arrays cut into respondents by row_offsets,
 * and the whole input is validated before any fit because the later steps index it without further
 * checks. Each respondent gets either a least-squares line over time or an autoregressive
 * prediction from the last observed value. Chunks of respondents run on workers, and their results
 * are put back in respondent order before they are summed. A NaN value marks a missing occasion,
 * which gets a prediction where one exists but adds nothing to the residuals.
 */
#include "multilevel/longitudinal.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "format.hpp"
#include "parallel.hpp"

namespace ortavel_core::longitudinal {

namespace {

// The largest gap that fits the signed 32-bit exponent taken by powi.
constexpr std::size_t kMaxGap = 2147483647;
constexpr const char* kRis = "random_intercept_slope";
constexpr const char* kAr = "stationary_autoregressive";

// Exact integer-exponent power by repeated squaring.
double powi(double base, std::int32_t exp) {
  double result = 1.0;
  double b = base;
  // Widening before the negation lets the most negative 32-bit exponent be negated without
  // overflow.
  std::uint32_t e = static_cast<std::uint32_t>(exp < 0 ? -static_cast<std::int64_t>(exp) : exp);
  while (e) {
    // Each set bit of the exponent multiplies in the matching power. Exponent 5 is binary 101, so
    // the result takes b and b^4 and skips b^2. Exponent 0 skips the loop and gives 1.
    if (e & 1u) result *= b;
    e >>= 1;
    // Squaring stops once no bits remain, which avoids an unneeded overflow or underflow of `b`.
    if (e) b *= b;
  }
  return exp < 0 ? 1.0 / result : result;
}

Status validate_inputs(std::span<const std::size_t> row_offsets, std::span<const std::size_t> seq,
                       std::span<const std::int64_t> times, std::span<const double> values,
                       const std::string& state_kind, std::optional<double> coef, std::size_t worker_count) {
  if (worker_count == 0) return fail("worker_count must be at least one");
  if (state_kind != kRis && state_kind != kAr)
    return fail("state_kind must be random_intercept_slope or stationary_autoregressive");
  if (seq.size() != values.size()) return fail("sequence_indices and values must have equal length");
  if (times.size() != values.size()) return fail("time_offsets_milliseconds and values must have equal length");
  // Together with the ordering and end checks below, this guarantees that each pair of
  // neighbouring offsets is a valid, possibly empty, range of the value arrays.
  if (row_offsets.empty() || row_offsets[0] != 0) return fail("row_offsets must be non-empty and start at zero");
  unsigned tick = 0;
  for (std::size_t r = 1; r < row_offsets.size(); ++r) {
    check_interrupt_every(tick, interrupt_period(1));
    if (row_offsets[r] < row_offsets[r - 1]) return fail("row_offsets must be non-decreasing");
  }
  if (row_offsets.back() != values.size()) return fail("row_offsets must end at the value count");
  for (std::size_t r = 0; r + 1 < row_offsets.size(); ++r) {
    const std::size_t a = row_offsets[r], e = row_offsets[r + 1];
    check_interrupt_every(tick, interrupt_period(e - a + 1));
    // The order test comes first because the difference is unsigned and would wrap to a huge
    // number if the sequence went backwards.
    for (std::size_t k = a + 1; k < e; ++k)
      if (!(seq[k] > seq[k - 1]) || seq[k] - seq[k - 1] > kMaxGap)
        return fail(format("sequence indices must increase within the supported AR gap (respondent {}, occasion {})",
                           r, k - a));
    // fit_ar measures gaps from the last observed value, which may lie many missing occasions
    // back, so the whole span has to fit and not just each single step.
    if (e > a && seq[e - 1] - seq[a] > kMaxGap) return fail("accumulated AR occasion gap exceeds the supported range");
    for (std::size_t k = a + 1; k < e; ++k)
      if (!(times[k] > times[k - 1]))
        return fail(format("time offsets must increase strictly within each respondent (respondent {}, occasion {})",
                           r, k - a));
  }
  if (state_kind == kAr) {
    if (!coef) return fail("stationary_autoregressive requires an AR coefficient");
    if (!std::isfinite(*coef) || !(std::fabs(*coef) < 1.0))
      return fail("AR coefficient must be finite and strictly between -1 and 1");
  } else if (coef) {
    return fail("random_intercept_slope does not accept an AR coefficient");
  }
  // NaN passes this test on purpose, as it is the missing marker; only infinities are refused.
  for (double v : values) {
    check_interrupt_every(tick, interrupt_period(1));
    if (std::isinf(v)) return fail("values must be finite or NaN for missing observations");
  }
  for (std::int64_t t : times) {
    check_interrupt_every(tick, interrupt_period(1));
    const double days = static_cast<double>(t) / kMsPerDay;
    if (!std::isfinite(days) || std::fabs(days) > kMaxAbsDays) return fail("time offsets exceed the supported finite range");
  }
  return {};
}

}  // namespace

Result<RespondentFit> fit_intercept_slope(std::span<const std::int64_t> time_offsets, std::span<const double> values) {
  const std::size_t n = values.size();
  RespondentFit fit;
  fit.predicted.assign(n, 0.0);
  if (n == 0) return fit;
  // Days are counted from the first observed occasion, so that the line through the observed values keeps
  // their resolution when an earlier missing occasion lies far away; the intercept is carried back to the
  // first occasion (day 0) at the end.
  std::size_t first = 0;
  while (first < n && !std::isfinite(values[first])) ++first;
  // With nothing observed, the predictions stay zero and observed_count keeps its initial value.
  if (first == n) return fit;
  const std::int64_t origin = time_offsets[first];
  std::vector<double> days(n);
  for (std::size_t k = 0; k < n; ++k) days[k] = static_cast<double>(time_offsets[k] - origin) / kMsPerDay;
  std::size_t m = 0;
  double tsum = 0.0, ysum = 0.0;
  // The means come first so that the next pass can work with centred sums, which lose less
  // precision than raw sums of squares. Days 0, 1, 2 with values 1, 3, 5 give tbar = 1 and ybar =
  // 3, then sxx = 2, sxy = 4, slope 2 and intercept 1.
  for (std::size_t k = 0; k < n; ++k)
    if (std::isfinite(values[k])) {
      ++m;
      tsum += days[k];
      ysum += values[k];
    }
  if (m == 0) return fit;
  const double tbar = tsum / static_cast<double>(m), ybar = ysum / static_cast<double>(m);
  double sxx = 0.0, sxy = 0.0, dmax = 0.0;
  for (std::size_t k = 0; k < n; ++k)
    if (std::isfinite(values[k])) {
      const double dt = days[k] - tbar;
      sxx += dt * dt;
      sxy += dt * (values[k] - ybar);
      dmax = std::max(dmax, std::fabs(dt));
    }
  // A single observed value leaves the slope at 0, so the line is flat at that value.
  double slope = 0.0;
  if (m > 1) {
    // If all observed times coincide, both sides are 0 and the fit fails here instead of dividing
    // by zero.
    if (sxx <= dmax * (dmax * 0x1.0p-52)) return fail("OLS slope is degenerate relative to the time scale");
    slope = sxy / sxx;
  }
  const double intercept = ybar - tbar * slope;
  double rss = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    // Missing occasions also get the value of the line, including those before the first observed
    // one, whose day count is negative.
    fit.predicted[k] = intercept + slope * days[k];
    if (std::isfinite(values[k])) {
      const double r = values[k] - (intercept + slope * days[k]);
      rss += r * r;
    }
  }
  // If the first observation comes 3 days after the first occasion, an intercept of 10 there with
  // slope 2 is reported as 10 - 2 x 3 = 4.
  fit.intercept = first == 0 ? intercept
                             : intercept - slope * (static_cast<double>(origin - time_offsets[0]) / kMsPerDay);
  fit.slope = slope;
  fit.residual_sum = rss;
  fit.observed_count = m;
  return fit;
}

Result<RespondentFit> fit_ar(std::span<const std::size_t> seq, std::span<const double> values, double phi) {
  const std::size_t n = values.size();
  RespondentFit fit;
  fit.predicted.assign(n, 0.0);
  for (double v : values)
    if (std::isfinite(v)) ++fit.observed_count;
  std::size_t first = n;
  for (std::size_t k = 0; k < n; ++k)
    if (std::isfinite(values[k])) {
      first = k;
      break;
    }
  if (first == n) return fit;
  // The first observed value is its own prediction and adds no residual. Occasions before it keep
  // a prediction of zero, because there is nothing to predict from.
  fit.predicted[first] = values[first];
  std::size_t last = first;
  for (std::size_t j = first + 1; j < n; ++j) {
    // The gap counts sequence steps, not elapsed time. The cast is exact because validation has
    // bounded each respondent's whole span.
    const auto gap = static_cast<std::int32_t>(seq[j] - seq[last]);
    // The prediction decays toward zero: a last value of 8 with phi = 0.5 and a gap of 3 gives 1.
    // Adding 0.0 turns a negative zero into a positive one.
    const double pred = values[last] * powi(phi, gap) + 0.0;
    fit.predicted[j] = pred;
    // A missing occasion leaves `last` where it is, so the next prediction spans a longer gap from
    // the same observed value.
    if (std::isfinite(values[j])) {
      const double r = values[j] - pred;
      fit.residual_sum += r * r;
      ++fit.transition_count;
      last = j;
    }
  }
  return fit;
}

Result<LongitudinalStateFit> fit_longitudinal_state(std::span<const std::size_t> row_offsets,
                                                    std::span<const std::size_t> seq,
                                                    std::span<const std::int64_t> times,
                                                    std::span<const double> values, const std::string& state_kind,
                                                    std::optional<double> ar_coefficient, std::size_t worker_count) {
  OV_CHECK(validate_inputs(row_offsets, seq, times, values, state_kind, ar_coefficient, worker_count));
  const bool ar = state_kind == kAr;
  // A line fit reports 0 as its coefficient, since validation refuses one for that state kind.
  const double phi = ar ? *ar_coefficient : 0.0;
  const std::size_t n_resp = row_offsets.size() - 1;
  // An empty slot marks a respondent without a result, which the final loop turns into a failure.
  std::vector<std::optional<RespondentFit>> slots(n_resp);
  if (n_resp > 0) {
    const std::size_t workers = std::min(n_resp, worker_count);
    using Chunk = Result<std::vector<std::pair<std::size_t, RespondentFit>>>;
    std::vector<Chunk> chunks;
    try {
      chunks = run_chunks(
          n_resp, workers,
          [&](std::size_t first, std::size_t end) -> Chunk {
            std::vector<std::pair<std::size_t, RespondentFit>> out;
            out.reserve(end - first);
            unsigned tick = 0;
            for (std::size_t r = first; r < end; ++r) {
              const std::size_t a = row_offsets[r], e = row_offsets[r + 1];
              // The period is scaled by the length of the series, so that long series are checked
              // for interrupts after fewer respondents.
              check_interrupt_every(tick, interrupt_period(16 * (e - a) + 1));
              auto fit = ar ? fit_ar(seq.subspan(a, e - a), values.subspan(a, e - a), phi)
                            : fit_intercept_slope(times.subspan(a, e - a), values.subspan(a, e - a));
              // The first failing respondent ends its chunk, and the fits already gathered there
              // are discarded.
              if (!fit) return std::move(fit).failure();
              out.emplace_back(r, std::move(fit).value());
            }
            return out;
          },
          "longitudinal worker failed");
    } catch (const InternalError& e) {
      // A failed worker is reported as this routine's failure message; other defects propagate.
      if (std::string_view(e.what()) != "longitudinal worker failed") throw;
      // This is reached only when the exception text equals the label passed to run_chunks, so the
      // two strings have to change together.
      return fail(e.what());
    }
    for (auto& c : chunks) {
      if (!c) return std::move(c).failure();
      for (auto& [r, fit] : c.value()) slots[r] = std::move(fit);
    }
  }
  LongitudinalStateFit out;
  out.ar_coefficient = phi;
  out.state.reserve(values.size());
  double rss = 0.0;
  // Walking the slots by respondent makes out.state line up element by element with `values`,
  // however the work was split.
  for (auto& s : slots) {
    if (!s) return fail("a respondent state fit is missing");
    out.state.insert(out.state.end(), s->predicted.begin(), s->predicted.end());
    out.intercepts.push_back(s->intercept);
    out.slopes.push_back(s->slope);
    rss += s->residual_sum;
    out.observed_count += s->observed_count;
    out.transition_count += s->transition_count;
  }
  // The divisor is the number of residuals: every observed value for the line, but only
  // transitions for the autoregressive model, where the first observation has none.
  const std::size_t d = ar ? out.transition_count : out.observed_count;
  // A residual sum of 8 over 2 terms gives an RMSE of 2; with no terms it is reported as 0.
  out.rmse = d == 0 ? 0.0 : std::sqrt(rss / static_cast<double>(d));
  return out;
}

}  // namespace ortavel_core::longitudinal
