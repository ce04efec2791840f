/*
 * Turns user names into a criterion and mode, and rotates a loading matrix from several starting
 * transforms, keeping the best result. A rotation checks its options and input, optionally scales
 * rows to unit length, builds all starts, and optimizes them in chunks across workers. The
 * outcomes are put back in start order before one is chosen, so the choice doesn't depend on how
 * the starts were divided. The winner's columns are then reordered and sign-flipped into a
 * standard form, the row scaling is undone, and statistics over the successful starts are added.
 */
#include "rotation/mod.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "parallel.hpp"

namespace ortavel_core::rotation {

namespace {

// The Unicode white-space characters. A stray byte that decode passes through as itself is tested
// too, so a lone 0x85 or 0xA0 counts as a space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decode one UTF-8 code point at s[i]; returns its length (1 for invalid bytes).
std::size_t decode(std::string_view s, std::size_t i, char32_t& c) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte's high bits. A continuation byte or any other lead pattern
  // falls through to 1, so the callers' loops always advance.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the string is read as a single byte, which keeps s[i + k]
  // below in range.
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    c = b;
    return 1;
  }
  // Keeps the lead byte's payload bits, then adds six bits per following byte. For E2 80 83, n = 3
  // and the mask is 0x0F, giving 2, then 0x80, then 0x2003, which is a space.
  c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// perm[j] is the source column that lands in output column j. sign[j] also belongs to output
// position j, not to the source column.
struct Canon {
  std::vector<std::size_t> perm;
  std::vector<double> sign;
};

// Column order and sign are arbitrary for most criteria, so equal solutions from different starts
// could look different. Columns are sorted by the row of their largest absolute loading, then by
// descending sum of squares, and flipped to make that loading positive. Tops {4, 1, 1} with sums
// {2.0, 0.9, 1.5} give perm {2, 1, 0}.
Canon canonical_order(const Matrix& l, std::size_t p, std::size_t m, CriterionKind kind) {
  Canon c;
  c.perm.resize(m);
  std::iota(c.perm.begin(), c.perm.end(), std::size_t{0});
  c.sign.assign(m, 1.0);
  // With these kinds the target or weights are laid out per column, so moving or flipping a column
  // would break the match; the identity order is returned.
  if (kind == CriterionKind::Target || kind == CriterionKind::LpWls) return c;
  std::vector<std::size_t> top(m, 0);
  std::vector<double> ss(m, 0.0);
  const unsigned column_period = interrupt_period(2 * p);
  unsigned tick = 0;
  for (std::size_t j = 0; j < m; ++j) {
    check_interrupt_every(tick, column_period);
    double best = std::fabs(l[j]);
    for (std::size_t r = 0; r < p; ++r) {
      const double v = std::fabs(l[r * m + j]);
      // Strict comparison: with tied loadings the first row wins.
      if (v > best) {
        best = v;
        top[j] = r;
      }
      ss[j] += l[r * m + j] * l[r * m + j];
    }
  }
  // Column 0 plays a special role for these two kinds and keeps its place; only the columns after
  // it are sorted. Its sign is still adjusted.
  const std::size_t fixed = (kind == CriterionKind::Bifactor || kind == CriterionKind::Bigeomin) ? 1 : 0;
  std::stable_sort(c.perm.begin() + static_cast<std::ptrdiff_t>(fixed), c.perm.end(),
                   [&](std::size_t a, std::size_t b) {
                     if (top[a] != top[b]) return top[a] < top[b];
                     return ss[a] > ss[b];
                   });
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t o = c.perm[j];
    c.sign[j] = l[top[o] * m + o] < 0.0 ? -1.0 : 1.0;
  }
  return c;
}

}  // namespace

// Trims white space by code point and lowers ASCII letters only; bytes of multibyte characters
// pass through unchanged. Input made up of spaces gives an empty string.
std::string normalize_word(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    char32_t c;
    const std::size_t n = decode(s, begin, c);
    if (!is_unicode_space(c)) break;
    begin += n;
  }
  // Scan forward to find the end of the last non-space code point.
  std::size_t last = begin;
  for (std::size_t i = begin; i < end;) {
    char32_t c;
    const std::size_t n = decode(s, i, c);
    i += n;
    // Set after i has advanced, so last is the byte offset just past the character and inner
    // spaces are kept.
    if (!is_unicode_space(c)) last = i;
  }
  std::string out(s.substr(begin, last - begin));
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Case and outer spaces don't matter, so " Orth " is accepted; an unknown word gives nullopt and
// the caller must report it.
std::optional<RotationMode> parse_mode(std::string_view text) {
  const std::string w = normalize_word(text);
  if (w == "orthogonal" || w == "orth" || w == "t") return RotationMode::Orthogonal;
  if (w == "oblique" || w == "oblq" || w == "q") return RotationMode::Oblique;
  return std::nullopt;
}

const char* mode_name(RotationMode mode) { return mode == RotationMode::Orthogonal ? "orthogonal" : "oblique"; }

// Works on its own sorted copy, so the caller's order survives. Each group is measured from its
// smallest value, not from the previous one, so close values cannot chain: with tol 0.1, the
// values 0, 0.08 and 0.16 count as 2.
std::size_t count_distinct_minima(std::vector<double> values, double tol) {
  if (values.empty()) return 0;
  std::stable_sort(values.begin(), values.end(), [](double a, double b) { return a < b; });
  std::size_t count = 1;
  double ref = values[0];
  for (std::size_t k = 1; k < values.size(); ++k)
    if (std::fabs(values[k] - ref) > tol * (std::fabs(ref) + 1.0)) {
      ++count;
      ref = values[k];
    }
  return count;
}

Status check_rotation_options(std::size_t p, std::size_t m, const RotationOptions& o) {
  // The later code relies on these sizes: canonical_order reads row 0, and the starts are m x m
  // transforms of at least two factors.
  if (p < m || p < 2 || m < 2) return fail("rotation requires rows >= factors >= 2");
  if (o.n_starts == 0 || o.max_iter == 0 || o.function_window == 0)
    return fail("n_starts, max_iter, and function_window must be positive");
  if (o.max_line_search == 0) return fail("max_line_search must be positive");
  // Starts are independent searches of the same surface; more than this only repeats them.
  OV_CHECK(check_cap(o.n_starts, 1000, "n_starts"));
  OV_CHECK(check_cap(o.max_iter, kMaxIterations, "max_iter"));
  // Each line-search step halves the step; past about a thousand halvings it is zero.
  OV_CHECK(check_cap(o.max_line_search, 1000, "max_line_search"));
  if (!std::isfinite(o.tolerance) || !(o.tolerance > 0.0)) return fail("tolerance must be finite and positive");
  if (!std::isfinite(o.basin_tolerance) || !(o.basin_tolerance > 0.0))
    return fail("basin_tolerance must be finite and positive");
  return {};
}

// Failures of single starts are tolerated as long as one succeeds; bad options, bad input or a
// start matrix that cannot be built end the call.
Result<RotationSolution> rotate_factor_loadings(const std::vector<double>& a, std::size_t p, std::size_t m,
                                                const RotationCriterion& criterion, const RotationOptions& o) {
  OV_CHECK(check_rotation_options(p, m, o));
  // A wrong size skips the scan, since the loop runs only while finite holds, and ends in the same
  // error.
  bool finite = a.size() == p * m;
  unsigned tick = 0;
  double largest = 0.0;
  for (std::size_t k = 0; finite && k < a.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    finite = std::isfinite(a[k]);
    largest = std::max(largest, std::fabs(a[k]));
  }
  if (!finite) return fail("loadings must be a finite rows x factors matrix");
  const bool orth = o.mode == RotationMode::Orthogonal;
  if (orth ? !supports_orthogonal(criterion.kind) : !supports_oblique(criterion.kind))
    return fail(format("{} does not support {} rotation", criterion_name(criterion.kind), mode_name(o.mode)));
  if (auto s = validate(criterion, p, m); !s) return std::move(s).failure();
  if (!orth) {
    // A factor with no loadings (within rounding of the largest) can turn into any other: an oblique
    // criterion then falls as its correlation with that factor goes to 1 and has no minimum to report.
    std::vector<double> col(m, 0.0);
    for (std::size_t i = 0; i < p; ++i) {
      check_interrupt_every(tick, interrupt_period(m));
      for (std::size_t j = 0; j < m; ++j) col[j] = std::max(col[j], std::fabs(a[i * m + j]));
    }
    for (std::size_t j = 0; j < m; ++j) {
      // Relative to the largest loading: at 0.8 the limit is about 1.4e-15. For an all-zero matrix
      // both sides are 0, so column 0 is reported.
      if (col[j] <= 8.0 * std::numeric_limits<double>::epsilon() * largest)
        return fail(format("loading column {} is zero: an oblique rotation has no minimum with it (a factor "
                           "correlation goes to 1); leave the factor out",
                           j));
    }
  }

  Matrix an = a;
  // Row lengths, left at 1 without normalization so that the final multiplication by h[i] needs no
  // branch.
  std::vector<double> h(p, 1.0);
  const unsigned row_period = interrupt_period(2 * m);
  if (o.normalize)
    for (std::size_t i = 0; i < p; ++i) {
      check_interrupt_every(tick, row_period);
      double s = 0.0;
      for (std::size_t j = 0; j < m; ++j) s += an[i * m + j] * an[i * m + j];
      if (s <= 1e-24 || !std::isfinite(s)) return fail(format("Kaiser normalization cannot scale zero row {}", i));
      // Row (0.3, 0.4) has length 0.5 and becomes (0.6, 0.8); the pattern is multiplied by 0.5
      // again at the end.
      h[i] = std::sqrt(s);
      for (std::size_t j = 0; j < m; ++j) an[i * m + j] /= h[i];
    }

  std::vector<Matrix> starts;
  starts.reserve(o.n_starts);
  // Start 0 is the unrotated solution, so a single-start run uses no random numbers.
  starts.push_back(identity(m));
  for (std::size_t k = 1; k < o.n_starts; ++k) {
    // The seed depends only on the user's seed and k, so raising n_starts adds starts without
    // changing the earlier ones.
    const std::uint64_t sk = (o.seed ^ 0xA0761D6478BD642FULL) ^ (static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ULL);
    OV_TRY(Matrix t, orth ? random_orthogonal(m, sk) : random_oblique(m, sk));
    starts.push_back(std::move(t));
  }

  // Real threads never exceed the processors (the chunk results come back in start order either way).
  std::size_t w = o.max_threads != 0 ? std::min(o.max_threads, available_processors()) : available_processors();
  if (w < 1) w = 1;
  // More workers than starts would have nothing to do.
  if (w > o.n_starts) w = o.n_starts;
  const OptimizerOptions opt{o.max_iter, o.tolerance, o.function_window, o.max_line_search};
  // Holds either a solution or an error text, so a failed start travels back as data and doesn't
  // stop its chunk.
  struct Outcome {
    std::optional<StartSolution> solution;
    std::string error;
  };
  auto chunks = run_chunks(
      o.n_starts, w,
      [&](std::size_t first, std::size_t end) {
        std::vector<Outcome> out;
        try {
          out.reserve(end - first);
          for (std::size_t k = first; k < end; ++k)
          {
            auto r = optimize_start(an, p, m, criterion, o.mode, starts[k], opt, k);
            Outcome oc;
            if (r)
              oc.solution = std::move(r.value());
            else
              oc.error = r.error();
            out.push_back(std::move(oc));
          }
        } catch (const Interrupted&) {
          throw;  // the call stops; the interrupt is no worker failure
        } catch (...) {
          // Drops the chunk's finished starts as well; one error entry stands for the whole chunk,
          // while other chunks still count.
          out.clear();
          out.push_back(Outcome{std::nullopt, "rotation worker panicked"});
        }
        return out;
      },
      "rotation worker panicked");

  std::vector<StartSolution> ok;
  std::string first_failure;
  bool any_failure = false;
  for (auto& chunk : chunks)
    for (auto& r : chunk) {
      if (r.solution)
        ok.push_back(std::move(*r.solution));
      else if (!any_failure) {
        any_failure = true;
        // Only the first error is kept, and it is shown only when no start succeeded.
        first_failure = r.error;
      }
    }
  if (ok.empty()) return fail(format("all rotation starts failed: {}", first_failure));
  // Start order matters twice below: ties go to the lowest index, and start_values is filled in
  // this order.
  std::stable_sort(ok.begin(), ok.end(),
                   [](const StartSolution& x, const StartSolution& y) { return x.start_index < y.start_index; });

  const bool any_converged = std::any_of(ok.begin(), ok.end(), [](const StartSolution& s) { return s.converged; });
  std::size_t best = ok.size();
  for (std::size_t k = 0; k < ok.size(); ++k) {
    // Unconverged starts compete only if none converged, even when one of them has a lower
    // criterion value.
    if (any_converged && !ok[k].converged) continue;
    // ok.size() marks that nothing has been chosen yet; the strict comparison keeps the earlier
    // start on a tie.
    if (best == ok.size() || ok[k].criterion_value < ok[best].criterion_value) best = k;
  }
  const StartSolution& b = ok[best];

  const Canon cn = canonical_order(b.loadings, p, m, criterion.kind);
  RotationSolution sol;
  sol.pattern_matrix.resize(p * m);
  sol.transform_matrix.resize(m * m);
  sol.factor_correlation.resize(m * m);
  // Applies the column order and sign and undoes the row scaling in one pass.
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < m; ++j)
      sol.pattern_matrix[i * m + j] = cn.sign[j] * b.loadings[i * m + cn.perm[j]] * h[i];
  }
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      // Only the columns are permuted and signed; the rows refer to the original factors, which
      // haven't moved.
      sol.transform_matrix[i * m + j] = cn.sign[j] * b.rotation[i * m + cn.perm[j]];
      // Both indices refer to rotated factors, so both are permuted and signed. Flipping one
      // factor turns a correlation of 0.3 into -0.3; flipping both leaves it.
      sol.factor_correlation[i * m + j] =
          cn.sign[i] * cn.sign[j] * b.factor_correlation[cn.perm[i] * m + cn.perm[j]] + 0.0;  // no -0
    }
  // Uses the reordered and unscaled pattern, so it has to come after the loops above.
  sol.structure_matrix = matmul(sol.pattern_matrix, p, m, sol.factor_correlation, m);
  sol.n_rows = p;
  sol.n_factors = m;
  sol.criterion = criterion_name(criterion.kind);
  sol.mode = o.mode;
  sol.criterion_value = b.criterion_value;
  sol.gradient_norm = b.gradient_norm;
  sol.iterations = b.iterations;
  sol.converged = b.converged;
  sol.termination_reason = b.termination_reason;
  sol.best_start_index = b.start_index;
  // The requested number; starts that failed are counted here but have no entry in start_values.
  sol.n_starts = o.n_starts;
  const double v = b.criterion_value, tau = o.basin_tolerance;
  for (const auto& s : ok) {
    sol.converged_starts += s.converged ? 1 : 0;
    // Counts successful starts whose value lies close to the chosen one, converged or not, and
    // includes the chosen start itself.
    sol.basin_support += std::fabs(s.criterion_value - v) <= tau * (std::fabs(v) + 1.0) ? 1 : 0;
    sol.start_values.push_back(s.criterion_value);
    sol.start_converged.push_back(s.converged);
  }
  sol.distinct_minima = count_distinct_minima(sol.start_values, tau);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      const double x = std::fabs(sol.factor_correlation[i * m + j]);
      // The diagonal is skipped, as a factor's correlation with itself would hide the others.
      if (i != j && x > sol.max_factor_correlation) sol.max_factor_correlation = x;
    }
  sol.normalized = o.normalize;
  sol.worker_count = w;
  sol.backend = kRotationBackend;
  return sol;
}

// Maps a name to a kind plus its parameters. Named special cases fix their parameter and ignore
// the caller's: quartimin sets gamma to 0 whatever gamma holds.
Result<RotationCriterion> rotation_criterion_from_name(std::string_view name, std::size_t p, std::size_t m,
                                                       std::optional<double> kappa, std::optional<double> gamma,
                                                       std::optional<double> delta,
                                                       std::optional<std::size_t> zeros,
                                                       std::optional<std::vector<double>> target,
                                                       std::optional<std::vector<double>> weights) {
  std::string key = normalize_word(name);
  // Hyphens and underscores are equal after this, so "Bi-Geomin" matches bi_geomin.
  std::replace(key.begin(), key.end(), '-', '_');
  const double pd = static_cast<double>(p), md = static_cast<double>(m);
  RotationCriterion c;
  using K = CriterionKind;
  auto set = [&](K k) { c.kind = k; };
  if (key == "cf" || key == "crawford_ferguson") {
    set(K::CrawfordFerguson);
    c.kappa = kappa.value_or(0.0);
  } else if (key == "equamax") {
    set(K::CrawfordFerguson);
    // For 10 rows and 4 factors this is 4 / 20 = 0.2; parsimax below gives 3 / 12 = 0.25.
    c.kappa = md / (2.0 * pd);
  } else if (key == "parsimax") {
    set(K::CrawfordFerguson);
    c.kappa = (md - 1.0) / (pd + md - 2.0);
  } else if (key == "factor_parsimony") {
    set(K::CrawfordFerguson);
    c.kappa = 1.0;
  } else if (key == "orthomax") {
    set(K::Orthomax);
    c.gamma = gamma.value_or(1.0);
  } else if (key == "varimax") {
    set(K::Varimax);
  } else if (key == "quartimax") {
    set(K::Quartimax);
  } else if (key == "varimin") {
    set(K::Varimin);
  } else if (key == "oblimin") {
    set(K::Oblimin);
    c.gamma = gamma.value_or(0.0);
  } else if (key == "quartimin") {
    set(K::Oblimin);
    c.gamma = 0.0;
  } else if (key == "biquartimin") {
    set(K::Oblimin);
    c.gamma = 0.5;
  } else if (key == "covarimin") {
    set(K::Oblimin);
    c.gamma = 1.0;
  } else if (key == "geomin") {
    set(K::Geomin);
    c.delta = delta.value_or(0.01);
  } else if (key == "bigeomin" || key == "bi_geomin") {
    set(K::Bigeomin);
    c.delta = delta.value_or(0.01);
  } else if (key == "target") {
    set(K::Target);
    // Checked before the optional is dereferenced.
    if (!target) return fail("target method requires target");
    c.target = std::move(*target);
    // Without weights all entries count equally; pst has no such default, because its weights say
    // which target entries matter.
    c.weights = weights ? std::move(*weights) : std::vector<double>(p * m, 1.0);
  } else if (key == "pst" || key == "partial_target") {
    set(K::Target);
    if (!target) return fail("pst method requires target");
    if (!weights) return fail("pst method requires weights");
    c.target = std::move(*target);
    c.weights = std::move(*weights);
  } else if (key == "lp_wls") {
    set(K::LpWls);
    if (!weights) return fail("lp_wls method requires weights");
    c.weights = std::move(*weights);
  } else if (key == "simplimax") {
    set(K::Simplimax);
    // Defaults to one zero per row on average.
    c.zeros = zeros.value_or(p);
  } else if (key == "entropy") {
    set(K::Entropy);
  } else if (key == "infomax") {
    set(K::Infomax);
  } else if (key == "mccammon") {
    set(K::Mccammon);
  } else if (key == "oblimax") {
    set(K::Oblimax);
  } else if (key == "bentler") {
    set(K::Bentler);
  } else if (key == "bifactor" || key == "biquartimin_bifactor") {
    set(K::Bifactor);
  } else if (key == "tandem_i" || key == "tandemi") {
    set(K::TandemI);
  } else if (key == "tandem_ii" || key == "tandemii") {
    set(K::TandemII);
  } else {
    return fail(format("unknown rotation criterion: {}", std::string(name)));
  }
  // Values from the caller have only been copied so far; their check against p and m happens here,
  // before the criterion is returned.
  if (auto s = validate(c, p, m); !s) return std::move(s).failure();
  return c;
}

}  // namespace ortavel_core::rotation
