// Profile E-step of the diagnosis models and the item sides shared by their estimators.
#include "cdm/estep.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "lanes.hpp"
#include "lib/rows.hpp"
#include "parallel.hpp"

namespace ortavel_core::cdm::detail {

namespace {

// Also bounds how many distinct codes a group can show for an item, which the number of slots in
// pass relies on.
constexpr std::size_t kGroup = 16;     // persons whose rows are formed together
// A power of two, as is the number of profiles, so a tile covers all patterns of the low bits
// while the high bits stay fixed. scatter depends on that.
constexpr std::size_t kTile = 512;     // profiles per tile
constexpr std::size_t kMinBlock = 64;  // persons per accumulation block, at least
// A block holds at least this much work (persons x items x profiles), so that small problems do not
// pay for starting threads.
constexpr std::size_t kMinBlockWork = std::size_t{1} << 18;

// The elementwise kernels: IEEE adds, divides and copies, so every build gives the same values.
struct AddInto {
  template <class V>
  static OV_FORCE_INLINE void run(double* d, const double* s, std::size_t n) {
    rows::add(d, s, n);
  }
};
void add_into(double* d, const double* s, std::size_t n) { lanes::dispatch<AddInto>(d, s, n); }

struct DivideBy {
  template <class V>
  static OV_FORCE_INLINE void run(double* d, double v, std::size_t n) {
    rows::divide(d, n, v);
  }
};
void divide_by(double* d, double v, std::size_t n) { lanes::dispatch<DivideBy>(d, v, n); }

// Expands an item's per-group table into one value per profile. The caller passes tab already
// advanced to the wanted code, so with stride 2 and tab at code 1, group 3 reads entry 6 from
// there, which is cell 3 * 2 + 1 of the item.
struct Gather {
  template <class V>
  static OV_FORCE_INLINE void run(double* __restrict out, const double* __restrict tab,
                                  const std::uint16_t* __restrict g, std::uint32_t stride, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = tab[std::uint32_t{g[i]} * stride];
  }
};
void gather(double* __restrict out, const double* __restrict tab, const std::uint16_t* __restrict g,
            std::uint32_t stride, std::size_t n) {
  lanes::dispatch<Gather>(out, tab, g, stride, n);
}

// dst[o + i] = src[b + i] + src[b + h + i]: the pairs of entries that differ in the bit of weight h.
struct FoldPairs {
  template <class V>
  static OV_FORCE_INLINE void run(double* __restrict dst, const double* __restrict src, std::size_t n, std::size_t h) {
    // Adjacent pairs get their own loop, as the general one would run its inner loop for a single
    // element each time. For n = 8 and h = 2 the general loop yields s0 + s2, s1 + s3, s4 + s6, s5
    // + s7.
    if (h == 1) {
      for (std::size_t o = 0; o < n / 2; ++o) dst[o] = src[2 * o] + src[2 * o + 1];
      return;
    }
    for (std::size_t b = 0, o = 0; b < n; b += 2 * h, o += h) {
      for (std::size_t i = 0; i < h; ++i) dst[o + i] = src[b + i] + src[b + h + i];
    }
  }
};
void fold_pairs(double* __restrict dst, const double* __restrict src, std::size_t n, std::size_t h) {
  lanes::dispatch<FoldPairs>(dst, src, n, h);
}

// Adds the values v of a tile of n profiles (starting at a multiple of n) to the cells of their groups:
// acc[(g0 + r) * stride] for the tile's first group g0 and r = the mask's bits of the profile within
// the tile. The values are first summed over the bits outside the mask, so one cell add remains per
// group of the tile. `buf` holds n values.
void scatter(double* acc, const double* v, std::size_t n, std::uint64_t mask, std::size_t g0, std::uint32_t stride,
             double* buf) {
  // src starts at the caller's values, which are read but not changed; when the mask covers all
  // bits of the tile, nothing is folded and they are added directly.
  const double* src = v;
  double* dst = buf;
  std::size_t removed = 0;
  for (std::size_t b = 0; (std::size_t{1} << b) < n; ++b) {
    if ((mask >> b) & 1U) continue;
    // Each fold halves the length and moves the higher bits down by one, hence the shift by b -
    // removed. With n = 8 and mask 010, bit 0 is folded at weight 1, bit 1 is kept, and bit 2 is
    // then folded at weight 2, leaving two sums for bit 1 clear and set.
    fold_pairs(dst, src, n >> removed, std::size_t{1} << (b - removed));
    src = dst;
    // The first fold fills n / 2 values at buf and the next at most n / 4 from buf + n / 2, so
    // alternating keeps source and destination apart, as __restrict demands, within n values in
    // total.
    dst = (dst == buf) ? buf + n / 2 : buf;
    ++removed;
  }
  const std::size_t len = n >> removed;
  // Required bits inside the tile are the low bits of the group index, so its groups are
  // consecutive from g0. The stride steps over the other codes of the same group.
  for (std::size_t r = 0; r < len; ++r) acc[(g0 + r) * stride] += src[r];
}

// Largest of m and the values, ignoring NaN.
struct MaxOf {
  template <class V>
  static OV_FORCE_INLINE double run(const double* v, std::size_t n, double m) {
    return rows::max_skip_nan(v, n, m);
  }
};
double max_of(const double* v, std::size_t n, double m) { return lanes::dispatch<MaxOf>(v, n, m); }

// Starts a new generation of the code stamps: a code whose stamp differs has no slot yet.
void new_generation(ProfileEStep::Scratch& sc) {
  // Bumping one counter replaces clearing 256 stamps for each item. When it wraps to 0, old stamps
  // could match again, so they are cleared once and counting restarts at 1.
  if (++sc.gen == 0) {
    std::fill(sc.stamp.begin(), sc.stamp.end(), 0);
    sc.gen = 1;
  }
}

}  // namespace

// Expects validated responses: the cast to a byte drops fractions, and converting NaN or a value
// out of range would be undefined. Unobserved cells take kUnobserved without their y being
// converted.
std::vector<std::uint8_t> response_codes(Reals y, Bools observed) {
  std::vector<std::uint8_t> codes(y.size());
  constexpr std::size_t kSlice = std::size_t{1} << 16;
  for (std::size_t c0 = 0; c0 < y.size(); c0 += kSlice) {
    check_interrupt();
    const std::size_t c1 = std::min(y.size(), c0 + kSlice);
    for (std::size_t c = c0; c < c1; ++c) codes[c] = observed[c] ? static_cast<std::uint8_t>(y[c]) : kUnobserved;
  }
  return codes;
}

// Collects for each item a bit set of the codes that occur: an item with answers 0 and 1 gives 3,
// one with nothing but 1 gives 2. The item constructors pass it to constant_response to find items
// without variation.
std::vector<std::uint64_t> codes_seen(std::span<const std::uint8_t> codes, std::size_t n_persons, std::size_t n_items) {
  std::vector<std::uint64_t> seen(n_items, 0);
  unsigned tick = 0;
  const unsigned period = interrupt_period(n_items);
  for (std::size_t i = 0; i < n_persons; ++i) {
    check_interrupt_every(tick, period);
    const std::uint8_t* row = codes.data() + i * n_items;
    for (std::size_t j = 0; j < n_items; ++j) {
      // The bound keeps the shift within 64 bits, since a larger shift would be undefined; codes
      // from 64 up leave no trace in the set.
      if (row[j] < 64) seen[j] |= std::uint64_t{1} << row[j];
    }
  }
  return seen;
}

// Lays the cells out by item, then group, then code, so code x of group h of item j is at base[j]
// + h * codes + x. Two items requiring one and two attributes with 2 codes get bases 0, 4 and a
// total of 12.
ItemCells group_cells(std::span<const std::uint32_t> k_required, std::uint32_t codes) {
  ItemCells cells;
  cells.base.assign(k_required.size() + 1, 0);
  cells.n_codes.assign(k_required.size(), codes);
  for (std::size_t j = 0; j < k_required.size(); ++j) {
    cells.base[j + 1] = cells.base[j] + codes * (std::size_t{1} << k_required[j]);
  }
  return cells;
}

ProfileEStep::ProfileEStep(std::span<const std::uint8_t> codes, std::size_t n_persons, std::size_t n_items,
                           std::size_t n_profiles, const std::uint16_t* group, std::span<const std::uint64_t> masks,
                           ItemCells cells)
    : codes_(codes), n_persons_(n_persons), n_items_(n_items), n_profiles_(n_profiles), group_(group), masks_(masks),
      cells_(std::move(cells)) {
  // The largest code count over all items sets how many slots a scratch space needs in pass.
  for (const auto c : cells_.n_codes) max_codes_ = std::max(max_codes_, c);
}

// One pass over the persons fills a single vector: C cell counts, then L profile masses, then the
// log-likelihood. In the counts, code 0 of a group holds the mass of everyone who answered the
// item, not of those who answered 0; codes above 0 hold their own mass. The M-steps and tally read
// it that way as n and r.
double ProfileEStep::run(Reals log_table, Reals log_prior, std::span<double> counts, std::span<double> profile_mass) {
  const std::size_t C = cells_.size(), L = n_profiles_;
  out_.resize(C + L + 1);
  pass(log_table.data(), log_prior.data(), out_, nullptr);
  std::copy(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(C), counts.begin());
  std::copy(out_.begin() + static_cast<std::ptrdiff_t>(C), out_.begin() + static_cast<std::ptrdiff_t>(C + L),
            profile_mass.begin());
  return out_[C + L];
}

// Same log-joint computation as run, but posteriors go to the visitor and just the log-likelihood
// is accumulated. With several workers, visit is called concurrently and in no fixed order of
// persons, so the visitor must cope with that. The row it receives is scratch memory reused by the
// next group; anything to be kept has to be copied.
double ProfileEStep::score(Reals log_table, Reals log_prior, RowVisitor& rows) {
  double ll = 0.0;
  pass(log_table.data(), log_prior.data(), std::span<double>(&ll, 1), &rows);
  return ll;
}

double ProfileEStep::pass(const double* tab, const double* lp, std::span<double> out, RowVisitor* rows) {
  const std::size_t per_person = std::max<std::size_t>(1, n_items_ * n_profiles_);
  // With 20 items and 32 profiles a person costs 640 units, so a block has at least 262144 / 640 =
  // 409 persons. With 30 items and 1024 profiles the quotient is 8 and the minimum of 64 applies.
  const std::size_t block_size =
      accumulation_block_size(n_persons_, out.size(), std::max(kMinBlock, kMinBlockWork / per_person));
  const std::size_t n_blocks = n_persons_ / block_size + (n_persons_ % block_size != 0);
  const std::size_t workers = n_blocks <= 1 ? 1 : worker_count(n_blocks);
  // The pool is rebuilt when it is too small and otherwise kept, so the buffers survive from one
  // EM iteration to the next.
  if (pool_.size() < workers) pool_ = std::vector<Scratch>(workers);
  // Restarts the hand-out of scratch indices; without it the second pass would run past the pool
  // and throw.
  next_.store(0);
  const std::size_t L = n_profiles_, T = std::min(kTile, L);
  // A group of 16 persons shows at most 16 distinct codes, and no more than the item has. The
  // extra slot is slot 0 of the counting stage, which holds the respondents' sum.
  const std::size_t n_slots = std::min<std::size_t>(kGroup, max_codes_) + 1;
  auto make_scratch = [&]() -> Scratch* {
    // The atomic increment gives each worker an index of its own, so no two share buffers.
    const std::size_t index = next_.fetch_add(1);
    if (index >= pool_.size()) throw InternalError("diagnosis-model E-step: more workers than scratch spaces");
    Scratch* sc = &pool_[index];
    // Buffers are allocated on first use. The stamp and slot tables have 256 entries so that a
    // byte-sized code can index them directly.
    if (sc->rows.empty()) {
      sc->rows.resize(kGroup * L);
      sc->slots.resize(n_slots * T);
      sc->tot.resize(T);
      sc->fold.resize(T);
      sc->top.resize(kGroup);
      sc->total.resize(kGroup);
      sc->stamp.assign(256, 0);
      sc->slot_of.assign(256, 0);
      sc->slot_code.assign(n_slots, 0);
    }
    return sc;
  };
  auto body = [&](Scratch* sc, std::size_t first, std::size_t end, double* seg) {
    block(*sc, first, end, seg, tab, lp, rows);
  };
  block_accumulate(n_persons_, block_size, out, partial_, make_scratch, body, "diagnosis-model E-step worker failed",
                   workers);
  return rows != nullptr ? out[0] : out[out.size() - 1];
}

void ProfileEStep::block(Scratch& sc, std::size_t first, std::size_t end, double* seg, const double* tab,
                         const double* lp, RowVisitor* rows) const {
  const std::size_t J = n_items_, L = n_profiles_, T = std::min(kTile, L), C = cells_.size();
  double* counts = seg;
  double* mass = seg + C;
  // The segment holds just the log-likelihood when rows are visited; otherwise it lies behind the
  // C counts and L masses, in the layout that run unpacks.
  double* ll = rows != nullptr ? seg : seg + C + L;
  auto row = [&](std::size_t p) { return sc.rows.data() + p * L; };
  auto slot = [&](std::size_t s) { return sc.slots.data() + s * T; };
  for (std::size_t g0 = first; g0 < end; g0 += kGroup) {
    const std::size_t np = std::min(kGroup, end - g0);
    const std::uint8_t* code = codes_.data() + g0 * J;
    // Log-joint rows: log prior, then every answered item in increasing order.
    std::fill(sc.top.begin(), sc.top.end(), -std::numeric_limits<double>::infinity());
    for (std::size_t l0 = 0; l0 < L; l0 += T) {
      check_interrupt();  // a tile costs the group's answered cells times T
      const std::size_t nt = std::min(T, L - l0);
      for (std::size_t p = 0; p < np; ++p) std::memcpy(row(p) + l0, lp + l0, nt * sizeof(double));
      for (std::size_t j = 0; j < J; ++j) {
        const std::uint16_t* gj = group_ + j * L + l0;
        const std::uint32_t nc = cells_.n_codes[j];
        const double* tj = tab + cells_.base[j];
        new_generation(sc);
        std::size_t used = 0;
        for (std::size_t p = 0; p < np; ++p) {
          const std::uint8_t x = code[p * J + j];
          if (x == kUnobserved) continue;
          // The item's table is expanded once per distinct code and shared by all persons of the
          // group who gave it: for a 0/1 item and 16 persons that is at most two gathers and up to
          // 16 row additions.
          if (sc.stamp[x] != sc.gen) {
            sc.stamp[x] = sc.gen;
            sc.slot_of[x] = static_cast<std::uint8_t>(used);
            gather(slot(used), tj + x, gj, nc, nt);
            ++used;
          }
          add_into(row(p) + l0, slot(sc.slot_of[x]), nt);
        }
      }
      // The maximum is carried across tiles, so it covers the whole row when the last tile is
      // done.
      for (std::size_t p = 0; p < np; ++p) sc.top[p] = max_of(row(p) + l0, nt, sc.top[p]);
    }
    // Posteriors: exp(s - max) summed in increasing profile order.
    for (std::size_t p = 0; p < np; ++p) {
      double* r = row(p);
      // Subtracting the row's maximum before exp keeps long tests from underflowing. Log-joints
      // -1000 and -1001 would both give 0 directly; shifted, they sum to 1 + 0.368 = 1.368, and
      // the log-likelihood is -1000 + ln 1.368, about -999.69.
      const double m = sc.top[p];
      const double total = rows::exp_shift_sum(r, L, m);
      sc.total[p] = total;
      *ll += m + std::log(total);
    }
    if (rows != nullptr) {
      for (std::size_t p = 0; p < np; ++p) {
        divide_by(row(p), sc.total[p], L);
        rows->visit(g0 + p, std::span<const double>(row(p), L));
      }
      continue;
    }
    // Counts, tile by tile: profile masses, then per item the respondents' mass and each code's mass.
    for (std::size_t l0 = 0; l0 < L; l0 += T) {
      check_interrupt();
      const std::size_t nt = std::min(T, L - l0);
      // Normalises by the total of the whole row, so it has to follow the posterior loop above.
      // From here on, the tile holds probabilities.
      for (std::size_t p = 0; p < np; ++p) divide_by(row(p) + l0, sc.total[p], nt);
      double* tot = sc.tot.data();
      std::memcpy(tot, row(0) + l0, nt * sizeof(double));
      for (std::size_t p = 1; p < np; ++p) add_into(tot, row(p) + l0, nt);
      // Persons count here whether or not they answered a given item, so the masses add up to the
      // number of persons, which is what update_prior divides by.
      add_into(mass + l0, tot, nt);
      for (std::size_t j = 0; j < J; ++j) {
        const std::uint64_t mask = masks_[j];
        // A group index, the group of the tile's first profile; it hides the person index g0 of
        // the outer loop.
        const std::size_t g0 = group_[j * L + l0];
        const std::uint32_t nc = cells_.n_codes[j];
        double* cj = counts + cells_.base[j];
        double* buf = sc.fold.data();
        std::size_t answered = 0;
        for (std::size_t p = 0; p < np; ++p) answered += code[p * J + j] != kUnobserved;
        // When the whole group answered, the tile's total already is the respondents' mass and is
        // reused. Otherwise the rows of those who answered are summed into slot 0, and an item
        // nobody in the group answered adds nothing.
        if (answered == np) {
          scatter(cj, tot, nt, mask, g0, nc, buf);
        } else if (answered > 0) {
          bool started = false;
          for (std::size_t p = 0; p < np; ++p) {
            if (code[p * J + j] == kUnobserved) continue;
            if (started) {
              add_into(slot(0), row(p) + l0, nt);
            } else {
              std::memcpy(slot(0), row(p) + l0, nt * sizeof(double));
              started = true;
            }
          }
          scatter(cj, slot(0), nt, mask, g0, nc, buf);
        }
        new_generation(sc);
        // Slot 0 is left to the respondents' sum, so codes take slots from 1.
        std::size_t used = 1;
        for (std::size_t p = 0; p < np; ++p) {
          const std::uint8_t x = code[p * J + j];
          // Code 0 gets no sum of its own: its cell holds the respondents' total, from which the
          // mass of the zeros follows by subtracting the other codes.
          if (x == kUnobserved || x == 0) continue;
          if (sc.stamp[x] != sc.gen) {
            sc.stamp[x] = sc.gen;
            sc.slot_of[x] = static_cast<std::uint8_t>(used);
            sc.slot_code[used] = x;
            std::memcpy(slot(used), row(p) + l0, nt * sizeof(double));
            ++used;
          } else {
            add_into(slot(sc.slot_of[x]), row(p) + l0, nt);
          }
        }
        // Advancing cj by the code directs the sums to that code's cells. Summing persons first
        // means one scatter per distinct code instead of one per person.
        for (std::size_t s = 1; s < used; ++s) scatter(cj + sc.slot_code[s], slot(s), nt, mask, g0, nc, buf);
      }
    }
  }
}

// Starts all items at the configured slip and guess, except those whose answers are all alike.
// These get one success probability for both groups, since slip = 1 - guess means 1 - slip =
// guess, so they do not separate profiles; project and m_step leave them as set here.
SlipGuessItems::SlipGuessItems(const std::vector<std::uint64_t>& masks, std::span<const std::uint64_t> seen,
                               bool dino_, const CdmConfig& config)
    : dino(dino_), slip(masks.size(), config.init_slip), guess(masks.size(), config.init_guess), n1(masks.size()),
      r1(masks.size()), n0(masks.size()), r0(masks.size()), constant(masks.size()) {
  k_required.resize(masks.size());
  for (std::size_t j = 0; j < masks.size(); ++j) {
    k_required[j] = static_cast<std::uint32_t>(std::popcount(masks[j]));
    constant[j] = constant_response(seen[j]);
    if (constant[j] >= 0) {
      guess[j] = bound_prob(constant[j], config.eps);
      slip[j] = 1.0 - guess[j];
    }
  }
  cells = group_cells(k_required, 2);
}

void SlipGuessItems::log_table(std::span<double> tab, double eps) const {
  for (std::size_t j = 0; j < slip.size(); ++j) {
    check_interrupt();  // an item holds up to 2^15 groups
    // Clamped before the logarithms, so that neither a probability nor its complement can reach 0
    // and give minus infinity.
    const double s = clamp_prob(slip[j], eps), g = clamp_prob(guess[j], eps);
    // Indexed by the ideal response: entry 0 uses guess, entry 1 uses slip. With slip 0.1 and
    // guess 0.2 a correct answer has probability 0.2 in the groups without the ideal response and
    // 0.9 in those with it.
    const double fail[2] = {std::log(1.0 - g), std::log(s)}, pass[2] = {std::log(g), std::log(1.0 - s)};
    for (std::size_t h = 0; h < (std::size_t{1} << k_required[j]); ++h) {
      const bool e = ideal(j, h);
      tab[cells.base[j] + 2 * h] = fail[e];
      tab[cells.base[j] + 2 * h + 1] = pass[e];
    }
  }
}

// Reduces the 2^k groups of an item to the two that slip and guess distinguish. The first count of
// a group is the mass of all respondents and the second that of correct answers, hence the
// assignment to n and r.
void SlipGuessItems::tally(std::span<const double> counts) {
  for (std::size_t j = 0; j < slip.size(); ++j) {
    check_interrupt();
    double sums[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
    for (std::size_t h = 0; h < (std::size_t{1} << k_required[j]); ++h) {
      const bool e = ideal(j, h);
      sums[e][0] += counts[cells.base[j] + 2 * h];
      sums[e][1] += counts[cells.base[j] + 2 * h + 1];
    }
    n0[j] = sums[0][0];
    r0[j] = sums[0][1];
    n1[j] = sums[1][0];
    r1[j] = sums[1][1];
  }
}

void SlipGuessItems::m_step(std::span<const double> counts, const CdmConfig& config) {
  // Has to come first, as update_item reads the n and r vectors filled here.
  tally(counts);
  for (std::size_t j = 0; j < slip.size(); ++j) {
    if (constant[j] < 0) update_item(j, n1, r1, n0, r0, slip, guess, config);
  }
}

// Rises linearly with the number of required attributes mastered, from init_guess to 1 -
// init_slip. With 0.2 for both and k = 2 the groups start at 0.2, 0.5, 0.5 and 0.8. k must be at
// least 1, as it is the divisor.
double start_prob(std::size_t g, std::uint32_t k, const CdmConfig& config) {
  return config.init_guess + (1.0 - config.init_slip - config.init_guess) *
                                 static_cast<double>(std::popcount(g)) / static_cast<double>(k);
}

GdinaItems::GdinaItems(const std::vector<std::uint64_t>& masks, std::span<const std::uint64_t> seen,
                       const CdmConfig& config) {
  k_required.resize(masks.size());
  for (std::size_t j = 0; j < masks.size(); ++j) k_required[j] = static_cast<std::uint32_t>(std::popcount(masks[j]));
  item_off = item_offsets(k_required);
  prob.resize(item_off.back());
  for (std::size_t j = 0; j < masks.size(); ++j) {
    check_interrupt();
    const int constant = constant_response(seen[j]);
    for (std::size_t g = 0; g < (std::size_t{1} << k_required[j]); ++g) {
      // An item with a constant response starts at one and the same bounded probability in all its
      // groups.
      prob[item_off[j] + g] = constant >= 0 ? bound_prob(constant, config.eps) : start_prob(g, k_required[j], config);
    }
  }
}

// Indexes 2 * c without looking at items, which works because both layouts list the same groups in
// the same order: offsets 0, 2, 6 here match the bases 0, 4, 12 of group_cells with 2 codes.
void GdinaItems::log_table(std::span<double> tab, double eps) const {
  unsigned tick = 0;
  for (std::size_t c = 0; c < prob.size(); ++c) {
    check_interrupt_every(tick, interrupt_period(32));
    const double p = clamp_prob(prob[c], eps);
    tab[2 * c] = std::log(1.0 - p);
    tab[2 * c + 1] = std::log(p);
  }
}

// Each group's success rate is estimated on its own, with no ordering imposed between groups. A
// group with 40 expected respondents and 30 expected correct answers gets 0.75.
void GdinaItems::m_step(std::span<const double> counts, const CdmConfig& config) {
  unsigned tick = 0;
  for (std::size_t c = 0; c < prob.size(); ++c) {
    check_interrupt_every(tick, interrupt_period(1));
    const double n = counts[2 * c], r = counts[2 * c + 1];
    // A group at or below the count floor keeps its previous probability, which avoids 0 / 0 for
    // groups that no posterior mass reaches.
    if (n > config.count_floor) prob[c] = clamp_prob(r / n, config.eps);
  }
}

}  // namespace ortavel_core::cdm::detail
