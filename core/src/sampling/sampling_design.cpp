// Sampling designs for a finite-population proportion. Every result is sealed by SHA-256 digests
// of canonical byte encodings; the artifact digests also bind the digest of this very file, whose
// bytes are embedded at build time (sampling_design_source.inc).
#include "sampling/sampling_design.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "format.hpp"
#include "lib/interrupt.hpp"
#include "nodes.hpp"

namespace ortavel_core::sampling_design {

namespace {

#include "sampling/sampling_design_source.inc"

constexpr std::uint64_t kMaxPopulation = std::uint64_t{1} << 53;
constexpr std::size_t kMaxStrata = 100000;
constexpr std::uint64_t kMaxSampleSpan = 2000000;

using Bytes = std::vector<std::uint8_t>;

}  // namespace

const char* allocation_name(AllocationRule rule) {
  return rule == AllocationRule::Proportional ? "proportional" : "neyman";
}

void put_u64(Bytes& buf, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) buf.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Hashes the exact bit pattern, not a decimal rendering, so a difference in the last bit shows in
// the digest.
void put_real(Bytes& buf, double v) { put_u64(buf, std::bit_cast<std::uint64_t>(v)); }

// The length prefix keeps neighbouring texts apart: without it, "ab" then "c" would give the same
// bytes as "a" then "bc".
void put_text(Bytes& buf, std::string_view s) {
  put_u64(buf, s.size());
  buf.insert(buf.end(), s.begin(), s.end());
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw InternalError("SHA-256 digest failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (unsigned int i = 0; i < 32; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0x0F];
  }
  return out;
}

std::string source_sha256() {
  return sha256_hex({reinterpret_cast<const std::uint8_t*>(kSourceBytes), sizeof(kSourceBytes)});
}

namespace {

using CapProbe = void (*)(std::size_t stratum, std::uint64_t remaining, double weight_left);

// Splits n over the strata in two phases. Strata whose quota reaches their whole population are
// taken in full; the rest of n is shared among the others by weight, and units lost to rounding
// down go to the largest fractions. With sizes 10 and 90, proportions 0.5 and 0.1 and the Neyman
// rule, the weights are 5 and 27; n = 20 gives quotas 3.125 and 16.875, floors 3 and 16, and the
// last unit goes to the second stratum: 3 and 17.
Result<std::vector<std::uint64_t>> allocate_strata_with_cap_probe(std::uint64_t n,
                                                                  std::span<const SamplingStratum> strata,
                                                                  AllocationRule rule, CapProbe probe) {
  const std::size_t H = strata.size();
  std::vector<double> w(H);
  double W = 0.0;
  for (std::size_t h = 0; h < H; ++h) {
    const double Nh = static_cast<double>(strata[h].population_size);
    const double p = strata[h].expected_proportion;
    w[h] = rule == AllocationRule::Proportional ? Nh : Nh * std::sqrt(p * (1.0 - p));
    W += w[h];
  }
  if (!(std::isfinite(W) && W > 0.0)) return fail("stratum allocation has no positive finite weight");
  std::vector<std::size_t> order(H);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<double> threshold(H);
  // A quota r * w / W reaches Nh exactly when r / W reaches Nh / w, so visiting strata by
  // ascending threshold lets the first uncapped one end the search. Under the proportional rule
  // each threshold is 1 and the stable sort keeps the input order.
  for (std::size_t h = 0; h < H; ++h) threshold[h] = static_cast<double>(strata[h].population_size) / w[h];
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t i, std::size_t j) { return threshold[i] < threshold[j]; });

  std::vector<std::uint64_t> alloc(H, 0);
  std::vector<std::uint8_t> capped(H, 0);
  std::uint64_t r = n;
  for (std::size_t h : order) {
    const double Nh = static_cast<double>(strata[h].population_size);
    // r and W must be the values left after earlier caps, because a cap can raise the share of the
    // remaining strata. For n = 95 in the example above, the first quota is 14.84, so all 10 units
    // are taken; the second is then 85 * 27 / 27 = 85 instead of 80.16.
    const double quota = static_cast<double>(r) * w[h] / W;
    probe(h, r, W);
    if (quota < Nh) break;
    capped[h] = 1;
    alloc[h] = strata[h].population_size;
    // Stops at zero, since the unsigned subtraction would wrap if rounding let a quota reach Nh
    // while r is slightly smaller.
    r = strata[h].population_size > r ? 0 : r - strata[h].population_size;
    // Must come before the weight check: when the last stratum is capped exactly, as in a census,
    // W falls to about zero and would be reported as a failure.
    if (r == 0) break;
    W -= w[h];
    if (!(std::isfinite(W) && W > 0.0)) return fail("stratum allocation has no positive finite weight");
  }
  if (r > 0) {
    std::vector<double> frac(H, 0.0);
    std::vector<std::size_t> open;
    open.reserve(H);
    for (std::size_t h = 0; h < H; ++h) {
      if (capped[h]) continue;
      const double u = static_cast<double>(r) * w[h] / W;
      alloc[h] = static_cast<std::uint64_t>(std::floor(u));
      frac[h] = u - static_cast<double>(alloc[h]);
      open.push_back(h);
    }
    // Equal fractions keep their input order, so the earlier stratum gets the extra unit.
    std::stable_sort(open.begin(), open.end(), [&](std::size_t i, std::size_t j) { return frac[i] > frac[j]; });
    std::uint64_t total = 0;
    for (std::uint64_t v : alloc) total += v;
    for (std::size_t h : open) {
      if (total >= n) break;
      ++alloc[h];
      ++total;
    }
  }
  std::uint64_t total = 0;
  // A stratum without units is refused, not topped up. Sizes 1 and 99 with n = 10 under the
  // proportional rule give quotas 0.1 and 9.9, hence 0 and 10, and the call fails.
  for (std::uint64_t v : alloc)
    if (v < 1) return fail("the requested precision cannot allocate at least one unit to every stratum");
  for (std::uint64_t v : alloc) total += v;
  if (total != n) return fail("stratum allocation does not sum to the required sample size");
  return alloc;
}

void no_probe(std::size_t, std::uint64_t, double) {}

}  // namespace

Result<std::vector<std::uint64_t>> allocate_strata(std::uint64_t n, std::span<const SamplingStratum> strata,
                                                   AllocationRule rule) {
  return allocate_strata_with_cap_probe(n, strata, rule, no_probe);
}

Status check_design_settings(std::uint64_t N, double confidence_level, double margin_of_error,
                             std::size_t n_strata) {
  if (N < 1 || N > kMaxPopulation) return fail("population_size must be between 1 and 2^53");
  // Written as a negated conjunction so that NaN, which fails each comparison, is rejected too.
  if (!(confidence_level > 0.0 && confidence_level < 1.0))
    return fail("confidence_level must be strictly between zero and one");
  if (!(margin_of_error > 0.0 && margin_of_error < 1.0))
    return fail("margin_of_error must be strictly between zero and one");
  if (n_strata == 0 || n_strata > kMaxStrata)
    return fail(format("strata must contain between 1 and {} entries", kMaxStrata));
  return {};
}

Result<SamplingDesignRecord> finite_population_proportion_design(std::uint64_t N, double confidence_level,
                                                                 double margin_of_error,
                                                                 std::span<const SamplingStratum> strata,
                                                                 AllocationRule rule) {
  OV_CHECK(check_design_settings(N, confidence_level, margin_of_error, strata.size()));
  std::uint64_t sum = 0;
  double S = 0.0;
  for (const SamplingStratum& s : strata) {
    if (s.population_size == 0) return fail("every stratum population_size must be positive");
    if (!(s.expected_proportion > 0.0 && s.expected_proportion < 1.0))
      return fail("every expected_proportion must be finite and strictly between zero and one");
    // Tested before the addition, since an unsigned sum would wrap silently and could then match N
    // by accident.
    if (sum > std::numeric_limits<std::uint64_t>::max() - s.population_size)
      return fail("stratum population sum overflows");
    sum += s.population_size;
    S += s.expected_proportion * static_cast<double>(s.population_size);
  }
  if (sum != N) return fail("stratum population sizes must sum to population_size");

  const double Nr = static_cast<double>(N);
  // The size-weighted mean of the stratum proportions. The total sample size rests on this pooled
  // value; the allocation rule only affects how n is divided.
  const double p = S / Nr;
  const double z = nodes::inv_normal_cdf(confidence_level * 0.5 + 0.5);
  const double n0 = (z * z) * p * (1.0 - p) / (margin_of_error * margin_of_error);
  if (!(std::isfinite(n0) && n0 > 0.0)) return fail("sampling design did not produce a finite positive sample size");
  // Finite-population correction of n0. With N = 1000, p = 0.5, margin 0.05 and confidence 0.95,
  // n0 is about 384.1 and n* about 277.7, so n is 278 and fpc is sqrt(722 / 999), about 0.85.
  const double n_star = (Nr * n0) / ((Nr + n0) - 1.0);
  const double ceil_star = std::ceil(n_star);
  // ceil(n*) <= N always holds mathematically; the comparison in reals also guards conversion.
  const bool census = ceil_star >= Nr;
  const std::uint64_t n = census ? N : static_cast<std::uint64_t>(ceil_star);
  // N = 1 ends up in the census branch, because a positive n* rounds up to at least 1, so N - 1 is
  // not zero where it divides.
  const double fpc =
      census ? 0.0 : std::sqrt(static_cast<double>(N - n) / static_cast<double>(N - 1));

  OV_TRY(std::vector<std::uint64_t> alloc, allocate_strata(n, strata, rule));

  SamplingDesignRecord rec;
  rec.schema_version = kDesignSchema;
  rec.source_identity = kSourceIdentity;
  rec.source_sha256 = source_sha256();
  rec.algorithm_version = kDesignVersion;
  rec.population_size = N;
  rec.expected_proportion = p;
  rec.confidence_level = confidence_level;
  rec.critical_value = z;
  rec.margin_of_error = margin_of_error;
  rec.uncorrected_sample_size = n0;
  rec.sample_size = n;
  rec.finite_population_correction = fpc;
  rec.allocation = rule;
  rec.strata.assign(strata.begin(), strata.end());
  rec.inclusion_ratios.reserve(strata.size());
  // Stored as the integer pair (sampled, population), which keeps the ratio exact. It reads alloc,
  // so it must run before the move below.
  for (std::size_t h = 0; h < strata.size(); ++h) rec.inclusion_ratios.emplace_back(alloc[h], strata[h].population_size);
  rec.stratum_sample_sizes = std::move(alloc);

  Bytes buf;
  put_text(buf, kDesignSchema);
  put_text(buf, kSourceIdentity);
  put_text(buf, kDesignVersion);
  put_u64(buf, N);
  put_real(buf, confidence_level);
  put_real(buf, margin_of_error);
  put_text(buf, allocation_name(rule));
  put_u64(buf, strata.size());
  for (const SamplingStratum& s : strata) {
    put_u64(buf, s.population_size);
    put_real(buf, s.expected_proportion);
  }
  rec.input_sha256 = sha256_hex(buf);

  buf.clear();
  put_real(buf, p);
  put_real(buf, z);
  put_real(buf, n0);
  put_u64(buf, n);
  put_real(buf, fpc);
  put_u64(buf, rec.stratum_sample_sizes.size());
  for (std::uint64_t v : rec.stratum_sample_sizes) put_u64(buf, v);
  put_u64(buf, rec.inclusion_ratios.size());
  for (const auto& pr : rec.inclusion_ratios) {
    put_u64(buf, pr.first);
    put_u64(buf, pr.second);
  }
  rec.output_sha256 = sha256_hex(buf);

  // An edit to the source text that leaves versions and results alone changes source_sha256 and
  // this digest, but not input_sha256 or output_sha256.
  buf.clear();
  put_text(buf, kDesignSchema);
  put_text(buf, kSourceIdentity);
  put_text(buf, rec.source_sha256);
  put_text(buf, kDesignVersion);
  put_text(buf, rec.input_sha256);
  put_text(buf, rec.output_sha256);
  rec.artifact_sha256 = sha256_hex(buf);
  return rec;
}

namespace {

// Sums ln(a - s + i) - ln(i) for i = 1..s, with s the smaller of b and a - b to shorten the loop.
// C(5, 2) gives ln 4 - ln 1 + ln 5 - ln 2 = ln 10. An impossible choice, b > a, is ln 0, returned
// as minus infinity.
double ln_choose(std::uint64_t a, std::uint64_t b) {
  if (b > a) return -std::numeric_limits<double>::infinity();
  const std::uint64_t s = std::min(b, a - b);
  double sum = 0.0;
  unsigned tick = 0;  // a population of 2^64 means that many terms
  for (std::uint64_t i = 1; i <= s; ++i) {
    check_interrupt_every(tick);
    sum = (sum + std::log(static_cast<double>(a - s + i))) - std::log(static_cast<double>(i));
  }
  return sum;
}

// ln P(X <= cut) for the hypergeometric count: population N, M successes, sample n.
double hyper_log_cdf(std::uint64_t N, std::uint64_t M, std::uint64_t n, std::uint64_t cut) {
  // Smallest possible count: once the sample exceeds the N - M failures, the excess must be
  // successes. N = 10, M = 8, n = 5 gives J = 3.
  const std::uint64_t J = n > N - M ? n - (N - M) : 0;
  const std::uint64_t top = std::min(n, M);
  if (cut < J) return -std::numeric_limits<double>::infinity();
  if (cut >= top) return 0.0;
  // The first term comes from three binomials; each later one follows from its predecessor through
  // the ratio (M-j+1)(n-j+1) / (j(N-M-n+j)), so the loop needs no new binomials.
  double lf = (ln_choose(M, J) + ln_choose(N - M, n - J)) - ln_choose(N, n);
  double run = lf;
  unsigned tick = 0;
  for (std::uint64_t j = J + 1; j <= cut; ++j) {
    check_interrupt_every(tick);
    // N - M - n can wrap below zero in unsigned arithmetic, but adding j brings it back to at
    // least 1, since j > J: with the numbers above, j = 4 gives -3 + 4 = 1.
    lf = lf + (((std::log(static_cast<double>(M - j + 1)) + std::log(static_cast<double>(n - j + 1))) -
                std::log(static_cast<double>(j))) -
               std::log(static_cast<double>(N - M - n + j)));
    if (run == -std::numeric_limits<double>::infinity()) {
      run = lf;
    } else {
      // Factoring out the larger term makes one exponential exactly 1, so sums of very small
      // probabilities do not underflow to zero.
      const double m = std::max(run, lf);
      run = m + std::log(std::exp(run - m) + std::exp(lf - m));
    }
  }
  return std::min(run, 0.0);
}

}  // namespace

// Returns the smallest population success count M for which seeing k or more successes has
// probability above t. Requires k <= n <= N. The bisection works because P(X <= k - 1) does not
// increase as M grows. For N = 4, n = 2, k = 2, t = 0.25: M = 2 gives 0.833 >= 0.75, so lo = 3; M
// = 3 gives 0.5, so hi = 3, and the result is 3.
std::uint64_t wang_konijn_lower_bound(std::uint64_t N, std::uint64_t n, std::uint64_t k, double t) {
  if (k == 0) return 0;
  const double T = std::log(1.0 - t);
  std::uint64_t lo = k;
  std::uint64_t hi = N - n + k;
  if (lo >= hi) return k;
  while (lo < hi) {
    const std::uint64_t diff = hi - lo;
    // Midpoint rounded up: with hi = lo + 1, rounding down would give c = lo, and lo = c would
    // then loop without progress. Halving diff also avoids an overflow of lo + hi.
    const std::uint64_t c = lo + diff / 2 + diff % 2;
    const std::uint64_t M = c - 1;
    const double l = hyper_log_cdf(N, M, n, k - 1);
    if (l >= T)
      lo = c;
    else
      hi = M;
  }
  return lo;
}

Result<AchievedEstimateRecord> finite_population_achieved_proportion(std::string_view design, std::uint64_t N,
                                                                     std::uint64_t n, std::uint64_t x,
                                                                     double confidence_level) {
  // The length first: a digest of any other length is refused without reading it.
  const bool form_ok = design.size() == 64 && std::all_of(design.begin(), design.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
  });
  // Only the form is checked; the digest is then copied to the record and hashed, which ties the
  // estimate to that design.
  if (!form_ok) return fail("design_artifact_sha256 must be 64 lowercase hexadecimal characters");
  if (N < 1 || N > kMaxPopulation) return fail("population_size must be between 1 and 2^53");
  if (n < 1 || n > N) return fail("sample_size must be between 1 and population_size");
  if (x > n) return fail("success_count must be between zero and sample_size");
  if (!(confidence_level > 0.0 && confidence_level < 1.0))
    return fail("confidence_level must be strictly between zero and one");
  // The variance below divides by n - 1. A census of one unit passes, as its variance is set to 0
  // directly.
  if (n == 1 && N > 1) return fail("a non-census design variance requires at least two sampled units");
  // Each bisection step of the bound sums log terms over a range as long as the smaller of the sample
  // and its complement; that range is capped, not the population.
  if (const std::uint64_t span = std::min(n, N - n); span > kMaxSampleSpan)
    return fail(format("min(sample_size, population_size - sample_size) = {} exceeds the cap {}", span,
                       kMaxSampleSpan));

  AchievedEstimateRecord rec;
  rec.schema_version = kAchievedSchema;
  rec.source_identity = kSourceIdentity;
  rec.source_sha256 = source_sha256();
  rec.algorithm_version = kAchievedVersion;
  rec.design_artifact_sha256 = design;
  rec.population_size = N;
  rec.sample_size = n;
  rec.success_count = x;
  const double p = static_cast<double>(x) / static_cast<double>(n);
  rec.estimated_proportion = p;
  rec.design_variance = n == N ? 0.0
                               : (static_cast<double>(N - n) / static_cast<double>(N)) * p * (1.0 - p) /
                                     static_cast<double>(n - 1);
  rec.confidence_level = confidence_level;
  rec.interval_method = kIntervalMethod;
  const double t = (1.0 - confidence_level) * 0.5;
  rec.lower_success_count = wang_konijn_lower_bound(N, n, x, t);
  // The lower limit for failures, mirrored: n - x failures seen imply a minimum number of failures
  // in the population, and the rest may be successes. With x = n that minimum is 0, so the limit
  // is N.
  rec.upper_success_count = N - wang_konijn_lower_bound(N, n, n - x, t);
  rec.lower_proportion = static_cast<double>(rec.lower_success_count) / static_cast<double>(N);
  rec.upper_proportion = static_cast<double>(rec.upper_success_count) / static_cast<double>(N);

  Bytes buf;
  put_text(buf, kAchievedSchema);
  put_text(buf, kSourceIdentity);
  put_text(buf, kAchievedVersion);
  put_text(buf, design);
  put_u64(buf, N);
  put_u64(buf, n);
  put_u64(buf, x);
  put_real(buf, confidence_level);
  rec.input_sha256 = sha256_hex(buf);

  buf.clear();
  put_real(buf, rec.estimated_proportion);
  put_real(buf, rec.design_variance);
  put_text(buf, kIntervalMethod);
  put_u64(buf, rec.lower_success_count);
  put_u64(buf, rec.upper_success_count);
  put_real(buf, rec.lower_proportion);
  put_real(buf, rec.upper_proportion);
  rec.output_sha256 = sha256_hex(buf);

  buf.clear();
  put_text(buf, kAchievedSchema);
  put_text(buf, kSourceIdentity);
  put_text(buf, rec.source_sha256);
  put_text(buf, kAchievedVersion);
  put_text(buf, design);
  put_text(buf, rec.input_sha256);
  put_text(buf, rec.output_sha256);
  rec.artifact_sha256 = sha256_hex(buf);
  return rec;
}

}  // namespace ortavel_core::sampling_design
