/*
 * Tests how consistent paired comparisons are, both between judges and within one judge. Each
 * entry point validates the whole n x n matrix before computing, so the formulas can rely on whole
 * counts, a zero diagonal and complete pairs. Agreement is built from the pairs of judges who made
 * the same choice and tested by chi-square. Circular triads are counted from how often each object
 * lost, then tested against stored exact counts for up to 10 objects and by a chi-square
 * approximation beyond that.
 */
#include "ranking/consistency.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/interrupt.hpp"
#include "ranking/worths.hpp"

namespace ortavel_core::scaling {

namespace {

// Together with the judge limit this keeps the integer arithmetic in range: n * (n - 1) * (n - 2)
// stays below 1e12.
constexpr std::size_t kMaxObjects = 10000;
constexpr double kMaxJudges = 1000000.0;

// Number of tournaments on n labelled objects with exactly k circular triads, n = 3..10.
constexpr std::uint64_t kF3[] = {6, 2};
// The index is the number of triads, so the last index is the maximum for that n. Here 24 + 16 +
// 24 = 64 = 2^6, one for each way to decide the 6 pairs of 4 objects.
constexpr std::uint64_t kF4[] = {24, 16, 24};
constexpr std::uint64_t kF5[] = {120, 120, 240, 240, 280, 24};
constexpr std::uint64_t kF6[] = {720, 960, 2240, 2880, 6240, 3648, 8640, 4800, 2640};
constexpr std::uint64_t kF7[] = {5040,   8400,   21840,  33600,  75600,  90384,  179760, 188160,
                                 277200, 280560, 384048, 244160, 233520, 72240,  2640};
constexpr std::uint64_t kF8[] = {40320,    80640,    228480,   403200,   954240,   1304576,  3042816,
                                 3870720,  6926080,  8332800,  15821568, 14755328, 24487680, 24514560,
                                 34762240, 29288448, 37188480, 24487680, 24312960, 10402560, 3230080};
constexpr std::uint64_t kF9[] = {
    362880,     846720,     2580480,    5093760,    12579840,   19958400,   44698752,   70785792,
    130032000,  190834560,  361525248,  443931264,  779950080,  1043763840, 1529101440, 1916619264,
    2912257152, 3078407808, 4506485760, 4946417280, 6068256768, 6160876416, 7730384256, 6292581120,
    6900969600, 5479802496, 4327787520, 2399241600, 1197020160, 163094400,  3230080};
constexpr std::uint64_t kF10[] = {
    3628800,       9676800,       31449600,      68275200,      175392000,     311592960,     711728640,
    1193794560,    2393475840,    3784596480,    7444104192,    10526745600,   19533696000,   27610168320,
    47107169280,   64016040960,   107446832640,  134470425600,  218941470720,  272302894080,  417512148480,
    494080834560,  743278970880,  829743344640,  1202317401600, 1334577484800, 1773862272000, 1878824586240,
    2496636103680, 2406981104640, 3032021672960, 2841072675840, 3166378709760, 2743311191040, 2877794035200,
    2109852702720, 1840136336640, 1109253196800, 689719564800,  230683084800,  48251508480};

// Requires 3 <= n <= 10; the default branch hands out the n = 10 table for any other value.
// circular_triads checks both bounds before calling.
std::span<const std::uint64_t> triad_counts(std::size_t n) {
  switch (n) {
    case 3: return kF3;
    case 4: return kF4;
    case 5: return kF5;
    case 6: return kF6;
    case 7: return kF7;
    case 8: return kF8;
    case 9: return kF9;
    default: return kF10;
  }
}

std::uint64_t choose2(std::uint64_t x) { return x == 0 ? 0 : x * (x - 1) / 2; }

}  // namespace

// For n = 3 and m = 4, unanimous judges give C(4,2) = 6 per pair, so sigma = 18 and u = 2 * 18 /
// (3 * 6) - 1 = 1. An even 2-2 split gives 2 per pair, sigma = 6 and u = -1/3, which is min_u for
// m = 4.
Result<KendallUResult> kendall_u(std::span<const double> mat, std::size_t n, bool correct) {
  if (n < 2) return fail("kendall_u needs at least 2 objects");
  if (n > kMaxObjects) return fail(format("kendall_u: n = {} exceeds the 10000-object cap", n));
  if (mat.size() != n * n) return fail(format("kendall_u: mat has {} entries, expected n*n = {}", mat.size(), n * n));
  std::vector<std::uint64_t> counts(n * n, 0);
  // The passes below walk the n x n table: one check per row of it.
  unsigned tick = 0;
  const unsigned row_period = interrupt_period(n);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    // Written as a negated equality so that NaN is rejected as well.
    if (!(mat[i * n + i] == 0.0)) return fail(format("kendall_u: diagonal entry ({},{}) must be 0", i, i));
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const double x = mat[i * n + j];
      // The range and whole-number tests come before the cast, so the conversion to an integer is
      // exact.
      if (!std::isfinite(x) || x < 0.0 || x > kMaxJudges || x != std::floor(x))
        return fail(format("kendall_u: entries must be nonnegative integers <= 1000000 (entry ({},{}))", i, j));
      counts[i * n + j] = static_cast<std::uint64_t>(x);
    }
  }
  // Pair (0,1) sets the expected total: counts[1] is row 0, column 1 and counts[n] is row 1,
  // column 0. Both exist because n >= 2.
  const std::uint64_t m = counts[1] + counts[n];
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::uint64_t s = counts[i * n + j] + counts[j * n + i];
      if (s != m)
        return fail(format("kendall_u: unequal observations per pair (pair ({},{}) has {}, expected {})", i, j, s, m));
    }
  }
  // m - 2 is a divisor in both chi2 and df, so two judges per pair cannot be tested.
  if (m < 3) return fail(format("kendall_u: needs at least 3 judges per pair, got {}", m));

  // Summed in 128 bits so that no realistic table wraps.
  unsigned __int128 sigma_sum = 0;
  for (std::uint64_t c : counts) {
    check_interrupt_every(tick);
    sigma_sum += choose2(c);
  }
  KendallUResult r;
  r.sigma = static_cast<double>(sigma_sum);
  const double n2 = static_cast<double>(choose2(n));
  const double m2 = static_cast<double>(choose2(m));
  const double mf = static_cast<double>(m);
  r.u = 2.0 * r.sigma / (n2 * m2) - 1.0;
  // The most even split is possible only for even m; an odd m always leaves a majority of one,
  // which gives the different bound.
  r.min_u = (m % 2 == 1) ? -1.0 / mf : -1.0 / (mf - 1.0);
  const double c = correct ? 1.0 : 0.0;
  // The correction takes 1 off sigma before it is compared with its reference value. For n = 3, m
  // = 4 and sigma = 18 without correction, this is 2 * (18 - 4.5) = 27 with df = 9.
  r.chi2 = (4.0 / (mf - 2.0)) * ((r.sigma - c) + ((mf - 3.0) * ((n2 * (-0.5)) * m2)) / (mf - 2.0));
  r.df = ((n2 * mf) * (mf - 1.0)) / ((mf - 2.0) * (mf - 2.0));
  r.p_value = fitstats::chi2_sf(r.chi2, r.df);
  return r;
}

std::optional<Alternative> AlternativeParser::parse(std::string_view s) {
  if (s == "two.sided") return Alternative::TwoSided;
  if (s == "less") return Alternative::Less;
  if (s == "greater") return Alternative::Greater;
  return std::nullopt;
}

Result<CircularTriadsResult> circular_triads(std::span<const double> mat, std::size_t n, std::string_view alternative,
                                             bool correct) {
  const auto alt = AlternativeParser::parse(alternative);
  if (!alt) return fail(format("alternative must be one of 'two.sided', 'less', 'greater'; got '{}'", alternative));
  if (n < 3) return fail("circular_triads needs at least 3 objects (n = 2 has T_max = 0)");
  if (n > kMaxObjects) return fail(format("circular_triads: n = {} exceeds the 10000-object cap", n));
  if (mat.size() != n * n)
    return fail(format("circular_triads: mat has {} entries, expected n*n = {}", mat.size(), n * n));
  // NaN fails both comparisons, so it is rejected along with fractions.
  const auto binary = [](double x) { return x == 0.0 || x == 1.0; };
  unsigned tick = 0;
  const unsigned row_period = interrupt_period(n);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    if (!(mat[i * n + i] == 0.0)) return fail(format("circular_triads: diagonal entry ({},{}) must be 0", i, i));
    for (std::size_t j = i + 1; j < n; ++j) {
      const double a = mat[i * n + j], b = mat[j * n + i];
      if (!binary(a) || !binary(b))
        return fail(format("circular_triads: off-diagonal entries must be 0 or 1 (pair ({},{}))", i, j));
      if (a + b != 1.0)
        return fail(format("circular_triads: incomplete tournament, mat[{},{}] + mat[{},{}] != 1", i, j, j, i));
    }
  }

  // t = C(n, 3) minus the pairs of objects that beat a common object.
  std::vector<std::uint64_t> beaten(n, 0);
  for (std::size_t r = 0; r < n; ++r) {
    check_interrupt_every(tick, row_period);
    for (std::size_t c = 0; c < n; ++c) {
      if (r != c && mat[r * n + c] == 1.0) ++beaten[c];
    }
  }
  const std::uint64_t nn = n;
  const std::uint64_t triples = ((nn - 1) * nn * (nn - 2)) / 6;
  std::uint64_t transitive = 0;
  for (std::uint64_t a : beaten) transitive += choose2(a);
  const std::uint64_t t = triples > transitive ? triples - transitive : 0;
  // Gives 5 for n = 5 and 2 for n = 4, matching the last indexes of kF5 and kF4. It is at least 1
  // for n >= 3, so the division in zeta is defined.
  const std::uint64_t t_max = (nn % 2 == 1) ? nn * (nn * nn - 1) / 24 : nn * (nn * nn - 4) / 24;

  CircularTriadsResult r;
  r.t = static_cast<double>(t);
  r.t_max = static_cast<double>(t_max);
  // Under random choice a triple is circular in 2 of its 8 outcomes, hence one quarter.
  r.t_exp = static_cast<double>(triples) / 4.0;
  r.zeta = 1.0 - r.t / r.t_max;
  const bool above = r.t > r.t_exp;
  if (n <= 10) {
    const auto f = triad_counts(n);
    std::uint64_t total = 0, lower = 0, upper = 0;
    // The observed count belongs to both tails: for n = 4 and t = 1, lower and upper are both 40
    // out of 64.
    for (std::size_t k = 0; k < f.size(); ++k) {
      total += f[k];
      if (k <= t) lower += f[k];
      if (k >= t) upper += f[k];
    }
    const auto ratio = [total](std::uint64_t x) { return static_cast<double>(x) / static_cast<double>(total); };
    r.exact = true;
    r.chi2 = std::numeric_limits<double>::quiet_NaN();
    r.df = std::numeric_limits<double>::quiet_NaN();
    switch (*alt) {
      case Alternative::Less: r.p_value = ratio(lower); break;
      case Alternative::Greater: r.p_value = ratio(upper); break;
      // For n = 5 and t = 5 the tail is 24; the far end starts with 120, which is too much, so p =
      // 24/1024. For n = 4 and t = 1 the tail is 40 and the far end also adds up to 40, counting t
      // twice, so the sum is capped at the total of 64.
      case Alternative::TwoSided: {
        // Opposite tail: the largest run from the far end whose mass stays within the observed tail.
        const std::uint64_t tail = above ? upper : lower;
        std::uint64_t opp = 0;
        for (std::size_t step = 0; step < f.size(); ++step) {
          const std::uint64_t v = above ? f[step] : f[f.size() - 1 - step];
          if (opp + v > tail) break;
          opp += v;
        }
        r.p_value = ratio(std::min(total, tail + opp));
        break;
      }
    }
    return r;
  }
  const double nf = static_cast<double>(n);
  r.exact = false;
  // n is at least 11 here, so n - 4 is positive; n = 11 gives 990 / 49, about 20.2.
  r.df = ((nf - 2.0) * ((nf - 1.0) * nf)) / ((nf - 4.0) * (nf - 4.0));
  // Each correction moves chi2 towards the centre of the tail being tested, which makes the
  // p-value larger and not smaller.
  double cc = 0.0;
  if (correct) {
    switch (*alt) {
      case Alternative::Less: cc = -0.5; break;
      case Alternative::Greater: cc = 0.5; break;
      case Alternative::TwoSided: cc = above ? 0.5 : -0.5; break;
    }
  }
  // chi2 falls as triads increase, so few triads mean a large chi2. That is why Less takes the
  // upper tail q and Greater takes 1 - q.
  r.chi2 = r.df + (8.0 / (nf - 4.0)) * ((r.t_exp - r.t) + cc);
  const double q = fitstats::chi2_sf(r.chi2, r.df);
  switch (*alt) {
    case Alternative::Less: r.p_value = q; break;
    case Alternative::Greater: r.p_value = 1.0 - q; break;
    case Alternative::TwoSided: r.p_value = std::min(1.0, 2.0 * std::min(q, 1.0 - q)); break;
  }
  return r;
}

}  // namespace ortavel_core::scaling
