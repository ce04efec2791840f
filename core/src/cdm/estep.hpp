// The E-step over attribute profiles shared by the diagnosis estimators. A person's log-joint row is
// the log prior plus, item by item, a row gathered from the item's small log table through its
// profile-to-group map; rows are formed for a group of persons at a time, tile by tile over the
// profiles, turned into posteriors once per person, and their masses are scattered into per-cell
// counts. Persons are cut into fixed blocks whose partial sums are added in block order, so the
// results do not depend on the number of threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cdm/em.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::cdm::detail {

// Response code of a cell the person did not answer.
inline constexpr std::uint8_t kUnobserved = 0xFF;

// Person-major codes: the (validated, small whole) response of an observed cell, kUnobserved otherwise.
std::vector<std::uint8_t> response_codes(Reals y, Bools observed);

// Per item, the set of response codes its observed cells hold: bit x of entry j is set when some
// person answered item j with code x (codes below 64).
std::vector<std::uint64_t> codes_seen(std::span<const std::uint8_t> codes, std::size_t n_persons, std::size_t n_items);

// The response every observed person gave to a dichotomous item (0 or 1), or -1 when both occur.
inline int constant_response(std::uint64_t seen) { return seen == 1U ? 0 : (seen == 2U ? 1 : -1); }

// Success probability at the bound for an item (or step) every respondent answered with `response`:
// eps for 0, 1 - eps for 1. Started there, such an item adds the same term to every profile from the
// first E-step on and leaves the other items' fit as it is without it.
inline double bound_prob(int response, double eps) { return response == 1 ? 1.0 - eps : eps; }

// The cells of the items. Item j owns cells base[j] .. base[j+1] - 1; cell base[j] + g * n_codes[j] + x
// belongs to group g and response code x. A log table holds ln P(code x | group g) in every cell. The
// counts of an E-step hold, per cell, the posterior mass of the item's respondents with code x when
// x >= 1, and in the code-0 cell the mass of all of its respondents.
struct ItemCells {
  std::vector<std::size_t> base;
  std::vector<std::uint32_t> n_codes;
  std::size_t size() const { return base.back(); }
};

// Cells of items with 2^k_j groups (k_required) and `codes` response codes each.
ItemCells group_cells(std::span<const std::uint32_t> k_required, std::uint32_t codes);

// Receives the posterior row of every person in the scoring pass, from worker threads (each person
// once), so it may only write that person's outputs.
struct RowVisitor {
  virtual ~RowVisitor() = default;
  virtual void visit(std::size_t person, std::span<const double> row) = 0;
};

// Most probable profile and attribute mastery of every person.
struct ProfileScores final : RowVisitor {
  std::size_t n_attributes;
  std::vector<std::uint32_t> map_profile;
  std::vector<double> attr_prob;
  ProfileScores(std::size_t n_persons, std::size_t n_attributes_)
      : n_attributes(n_attributes_), map_profile(n_persons), attr_prob(n_persons * n_attributes_) {}
  void visit(std::size_t person, std::span<const double> row) override {
    map_profile[person] = score_row(row, n_attributes, attr_prob.data() + person * n_attributes);
  }
};

class ProfileEStep {
 public:
  // `group` is the reduced-group table (J x L, item-major) of the required-attribute `masks`.
  ProfileEStep(std::span<const std::uint8_t> codes, std::size_t n_persons, std::size_t n_items,
               std::size_t n_profiles, const std::uint16_t* group, std::span<const std::uint64_t> masks,
               ItemCells cells);
  ProfileEStep(const ProfileEStep&) = delete;
  ProfileEStep& operator=(const ProfileEStep&) = delete;

  std::size_t n_cells() const { return cells_.size(); }

  // One E-step from the cell log table and the log prior: counts (n_cells) and the posterior profile
  // masses (L) are overwritten; returns the log-likelihood.
  double run(Reals log_table, Reals log_prior, std::span<double> counts, std::span<double> profile_mass);

  // Every person's posterior row, handed to `rows`; returns the log-likelihood.
  double score(Reals log_table, Reals log_prior, RowVisitor& rows);

  struct Scratch {
    std::vector<double> rows, slots, tot, fold, top, total;
    std::vector<std::uint32_t> stamp;
    std::vector<std::uint8_t> slot_of, slot_code;
    std::uint32_t gen = 0;
  };

 private:
  double pass(const double* log_table, const double* log_prior, std::span<double> out, RowVisitor* rows);
  void block(Scratch& sc, std::size_t first, std::size_t end, double* seg, const double* tab, const double* lp,
             RowVisitor* rows) const;

  std::span<const std::uint8_t> codes_;
  std::size_t n_persons_, n_items_, n_profiles_;
  const std::uint16_t* group_;
  std::span<const std::uint64_t> masks_;
  ItemCells cells_;
  std::uint32_t max_codes_ = 1;
  std::vector<Scratch> pool_;
  std::atomic<std::size_t> next_{0};
  std::vector<double> out_, partial_;
};

// Result of the EM over a free profile distribution.
struct FreeFit {
  std::vector<double> profile_prob, loglik_trace, attr_prob, log_table;
  std::vector<std::uint32_t> map_profile;
  std::size_t n_iter = 0;
  bool converged = false;
};

// The EM of the estimators with a free profile distribution: `tables(log_table)` fills the cell log
// table from the current item parameters, `m_step(counts)` updates them; `item_params` are the vectors
// it updates and `project_items()` brings extrapolated values of them back into their box. Start 1/L,
// stop on an absolute log-likelihood change below tol checked by run_em, profile-prior update after the
// item M-step, final scoring pass.
template <class Tables, class MStep, class Project>
FreeFit run_free_em(ProfileEStep& estep, std::size_t n_persons, std::size_t n_attributes, const CdmConfig& config,
                    Tables&& tables, MStep&& m_step, std::vector<ParamBlock> item_params,
                    Project&& project_items) {
  const std::size_t L = std::size_t{1} << n_attributes;
  FreeFit out;
  out.profile_prob.assign(L, 1.0 / static_cast<double>(L));
  out.log_table.resize(estep.n_cells());
  std::vector<double> lp(L), counts(estep.n_cells()), mass(L);
  auto rebuild = [&] {
    tables(out.log_table);
    log_into(out.profile_prob, lp);
  };
  item_params.push_back({out.profile_prob});
  EmRun run;
  run_em(
      run, std::move(item_params), config,
      [&] {
        rebuild();
        return estep.run(out.log_table, lp, counts, mass);
      },
      [&] {
        m_step(std::span<const double>(counts));
        update_prior(out.profile_prob, mass, static_cast<double>(n_persons), config.eps);
      },
      [&](double ll, double previous) { return std::fabs(ll - previous) < config.tol; },
      [&] {
        project_items();
        update_prior(out.profile_prob, out.profile_prob, 1.0, config.eps);  // floor at eps, renormalise
      });
  out.loglik_trace = std::move(run.loglik_trace);
  out.n_iter = run.n_iter;
  out.converged = run.converged;
  rebuild();
  ProfileScores scores(n_persons, n_attributes);
  const double ll = estep.score(out.log_table, lp, scores);
  if (!out.converged) out.loglik_trace.push_back(ll);
  out.map_profile = std::move(scores.map_profile);
  out.attr_prob = std::move(scores.attr_prob);
  return out;
}

// Moves the fields every diagnosis result shares from an EM's outcome into the result record.
template <class R, class Fit>
void move_common(R& out, Fit& fit) {
  out.profile_prob = std::move(fit.profile_prob);
  out.map_profile = std::move(fit.map_profile);
  out.attr_prob = std::move(fit.attr_prob);
  out.loglik_trace = std::move(fit.loglik_trace);
  out.n_iter = fit.n_iter;
  out.converged = fit.converged;
}

// DINA/DINO items: one slip and one guess each. The E-step runs over the reduced groups (cells 2g + x
// of each item); a group's ideal response is 1 when all its attributes are mastered (DINA) or any
// one is (DINO). An item answered the same way by every respondent (`constant` 0 or 1, else -1) is
// its maximum at the bound, slip and guess both at the response's side (success probability eps or
// 1 - eps for every profile), from the start and throughout, so that it does not steer the E-step.
struct SlipGuessItems {
  bool dino;
  std::vector<std::uint32_t> k_required;
  ItemCells cells;
  std::vector<double> slip, guess;
  std::vector<double> n1, r1, n0, r0;
  std::vector<int> constant;
  SlipGuessItems(const std::vector<std::uint64_t>& masks, std::span<const std::uint64_t> seen, bool dino,
                 const CdmConfig& config);
  bool ideal(std::size_t j, std::size_t g) const {
    return dino ? g != 0 : g + 1 == (std::size_t{1} << k_required[j]);
  }
  void log_table(std::span<double> tab, double eps) const;
  // n1, r1, n0, r0 of every item from an E-step's cell counts.
  void tally(std::span<const double> counts);
  void m_step(std::span<const double> counts, const CdmConfig& config);
  std::vector<ParamBlock> params() { return {{slip}, {guess}}; }
  // Extrapolated slip and guess back into [eps, 1 - eps], a pair with slip + guess >= 1 first moved onto
  // the back-off line slip + guess = 1 - mono_backoff; constant items are left at their bound.
  void project(const CdmConfig& config);
};

// Saturated G-DINA items: one success probability per reduced group (cells item_off); E-step cells
// 2c + x. An item answered the same way by every respondent starts at its bound in every group (where
// its M-step keeps it).
struct GdinaItems {
  std::vector<std::uint32_t> k_required;
  std::vector<std::size_t> item_off;
  std::vector<double> prob;
  GdinaItems(const std::vector<std::uint64_t>& masks, std::span<const std::uint64_t> seen, const CdmConfig& config);
  ItemCells cells() const { return group_cells(k_required, 2); }
  void log_table(std::span<double> tab, double eps) const;
  void m_step(std::span<const double> counts, const CdmConfig& config);
  std::vector<ParamBlock> params() { return {{prob}}; }
  void project(double eps);
};

// Probabilities into [eps, 1 - eps] (a NaN stays NaN and fails the trial it is part of).
void clamp_all(std::span<double> p, double eps);

// Start values of a saturated item with k required attributes, group g: a straight line from
// init_guess to 1 - init_slip in the number of mastered attributes.
double start_prob(std::size_t g, std::uint32_t k, const CdmConfig& config);

}  // namespace ortavel_core::cdm::detail
