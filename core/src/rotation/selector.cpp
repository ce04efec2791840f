/*
 * Rotates one loading matrix under several criteria, gathers evidence on each result and picks the
 * criterion that scores best under a policy. Evidence comes from the pattern itself, the share of
 * starts that agree, optional bootstrap matrices rotated the same way, and an optional target.
 * Columns are paired by a minimum-cost assignment before patterns are compared, as factor order
 * and sign carry no meaning. Measures become ranks from 0 (best) to 1 (worst) only after all
 * candidates have been rotated, and the policy weights are applied to those ranks.
 */
#include "rotation/selector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::rotation {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// For these criteria column 0 is treated as the general factor: it keeps its place in every
// alignment and is left out of the complexity and balance measures.
bool general_factor(CriterionKind k) { return k == CriterionKind::Bifactor || k == CriterionKind::Bigeomin; }

// Cosine between two columns without centring, with its sign kept. A sum of squares of 1e-24 or
// less counts as a collapsed column and is an error, which also prevents a division by zero.
Result<double> raw_column_congruence(const Matrix& a1, const Matrix& a2, std::size_t p, std::size_t m,
                                     std::size_t j1, std::size_t j2) {
  double xy = 0.0, xx = 0.0, yy = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    const double x = a1[i * m + j1], y = a2[i * m + j2];
    xy += x * y;
    xx += x * x;
    yy += y * y;
  }
  if (p == 0 || xx <= 1e-24 || yy <= 1e-24) return fail("factor alignment encountered a collapsed column");
  return xy / std::sqrt(xx * yy);
}

// (mean, min) absolute congruence of Q aligned to P.
Result<std::pair<double, double>> aligned_congruence(const Matrix& pm, const Matrix& q, std::size_t p,
                                                     std::size_t m, std::size_t g) {
  const std::size_t k = m - g;
  std::vector<std::size_t> perm(m);
  // The value is not needed here; the call reports a collapsed general column before the pairwise
  // costs are computed.
  if (g == 1) {
    OV_TRY(double phi0, raw_column_congruence(pm, q, p, m, 0, 0));
    (void)phi0;
    perm[0] = 0;
  }
  std::vector<double> cost(k * k);
  const unsigned column_period = interrupt_period(3 * p);  // a pair of columns
  unsigned tick = 0;
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t c = 0; c < k; ++c) {
      check_interrupt_every(tick, column_period);
      double xy = 0.0, xx = 0.0, yy = 0.0;
      for (std::size_t i = 0; i < p; ++i) {
        const double x = pm[i * m + g + a], y = q[i * m + g + c];
        xy += x * y;
        xx += x * x;
        yy += y * y;
      }
      // Written as a negated comparison so that a NaN sum is refused as well.
      if (!(xx > 1e-24) || !(yy > 1e-24)) return fail("factor alignment encountered a collapsed column");
      // Factor signs are arbitrary, so a congruence of -0.9 costs 0.1, the same as +0.9.
      cost[a * k + c] = 1.0 - std::fabs(xy / std::sqrt(xx * yy));
    }
  // The assignment refuses an empty matrix, so m must be larger than g.
  OV_TRY(std::vector<std::size_t> asg, minimum_cost_assignment(cost, k));
  for (std::size_t a = 0; a < k; ++a) perm[g + a] = g + asg[a];
  double sum = 0.0, mn = 1.0;
  for (std::size_t j = 0; j < m; ++j) {
    OV_TRY(double phi, raw_column_congruence(pm, q, p, m, j, perm[j]));
    phi = std::fabs(phi);
    sum += phi;
    if (phi < mn) mn = phi;
  }
  return std::pair<double, double>{sum / static_cast<double>(m), mn};
}

// Root mean square error against the target after choosing the best column order and signs. Target
// cells that are NaN are unspecified and count neither in the error nor in the divisor, but each
// target column needs at least one specified cell.
Result<double> target_rmse(const Matrix& pm, const std::vector<double>& t, std::size_t p, std::size_t m,
                           std::size_t g) {
  std::vector<double> cost(m * m), sign(m * m);
  const unsigned column_period = interrupt_period(4 * p);  // a pair of columns
  unsigned tick = 0;
  for (std::size_t a = 0; a < m; ++a) {
    bool any = false;
    for (std::size_t i = 0; i < p; ++i) any = any || !std::isnan(t[i * m + a]);
    if (!any) return fail(format("theory_target column {} has no specified cells", a));
    for (std::size_t c = 0; c < m; ++c) {
      check_interrupt_every(tick, column_period);
      // Squared error with the column as it is (ep) and reflected (en). For target (0.8, 0) and
      // loadings (-0.7, 0.1), ep is 2.26 and en is 0.02, so the column is reflected at a cost of
      // 0.02.
      double ep = 0.0, en = 0.0;
      for (std::size_t i = 0; i < p; ++i) {
        const double tv = t[i * m + a];
        if (std::isnan(tv)) continue;
        const double x = pm[i * m + c];
        ep += (x - tv) * (x - tv);
        en += (-x - tv) * (-x - tv);
      }
      if (ep <= en) {
        cost[a * m + c] = ep;
        sign[a * m + c] = 1.0;
      } else {
        cost[a * m + c] = en;
        sign[a * m + c] = -1.0;
      }
    }
  }
  const std::size_t k = m - g;
  // Only the columns after the general factor may be permuted. perm[0] stays 0 when g is 1, though
  // that column may still be reflected through its stored sign.
  std::vector<double> block(k * k);
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t c = 0; c < k; ++c) block[a * k + c] = cost[(g + a) * m + g + c];
  OV_TRY(std::vector<std::size_t> asg, minimum_cost_assignment(block, k));
  std::vector<std::size_t> perm(m, 0);
  for (std::size_t a = 0; a < k; ++a) perm[g + a] = g + asg[a];
  double ss = 0.0;
  std::size_t n = 0;
  for (std::size_t a = 0; a < m; ++a) {
    const std::size_t c = perm[a];
    const double s = sign[a * m + c];
    for (std::size_t i = 0; i < p; ++i) {
      const double tv = t[i * m + a];
      if (std::isnan(tv)) continue;
      const double d = s * pm[i * m + c] - tv;
      ss += d * d;
      ++n;
    }
  }
  if (n == 0) return fail("theory_target contains no specified cells");
  return std::sqrt(ss / static_cast<double>(n));
}

// Pairs an evidence field with its better direction, so the dominance test can treat all measures
// in one loop.
struct Measure {
  double RotationCandidateEvidence::*field;
  bool higher_better;
};

}  // namespace

// Case, outer white space and the choice of dash or underscore do not matter: " Theory-Guided "
// matches theory_guided. The loop bound must equal the number of names in policy_name.
std::optional<RotationSelectionPolicy> parse_policy(std::string_view text) {
  std::string w = normalize_word(text);
  for (char& c : w) {
    if (c == '-') c = '_';
  }
  for (unsigned k = 0; k < 7; ++k) {
    const auto pol = static_cast<RotationSelectionPolicy>(k);
    if (w == policy_name(pol)) return pol;
  }
  return std::nullopt;
}

const char* policy_name(RotationSelectionPolicy policy) {
  // Indexed by the numeric value of the policy, so the order here must follow the enumerators.
  static const char* const names[] = {"interpretability_first", "stability_first",        "theory_guided",
                                      "fully_exploratory",      "recovery_first",         "sparse_simple_structure",
                                      "bifactor_discovery"};
  return names[static_cast<unsigned>(policy)];
}

// Gives each value its position in sorted order scaled to 0 (best) through 1 (worst), with ties
// sharing their mean position. For {3, 1, 1} with lower better, the two ones share position 0.5 of
// 2 and the result is {1, 0.25, 0.25}.
std::vector<double> ranks(const std::vector<double>& v, bool higher_is_better) {
  const std::size_t n = v.size();
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(),
                   [&](std::size_t a, std::size_t b) { return higher_is_better ? v[a] > v[b] : v[a] < v[b]; });
  std::vector<double> out(n, 0.0);
  // Taking at least 2 keeps the divisor at 1 for a single value.
  const double denom = static_cast<double>(std::max<std::size_t>(n, 2) - 1);
  for (std::size_t l = 0; l < n;) {
    // Ties are measured from the first value of the group, not from the neighbour, so a chain of
    // tiny differences cannot join distant values.
    const double first = v[idx[l]];
    std::size_t i = l;
    while (i + 1 < n && std::fabs(v[idx[i + 1]] - first) <= (std::fabs(first) + 1.0) * 1e-12) ++i;
    const double score = (static_cast<double>(l + i) / 2.0) / denom;
    for (std::size_t t = l; t <= i; ++t) out[idx[t]] = score;
    l = i + 1;
  }
  return out;
}

// Hungarian method with row and column potentials, adding one row at a time along a cheapest
// augmenting path. The result gives the column for each row. For costs {1, 2; 1, 5} row 0 first
// takes column 0, then row 1 pushes it to column 1, giving {1, 0} at a total of 3 instead of 6.
Result<std::vector<std::size_t>> minimum_cost_assignment(const std::vector<double>& a, std::size_t k) {
  bool ok = k != 0 && a.size() == k * k;
  for (std::size_t t = 0; ok && t < a.size(); ++t) ok = std::isfinite(a[t]);
  if (!ok) return fail("assignment cost matrix must be finite and square");
  std::vector<double> u(k + 1, 0.0), v(k + 1, 0.0), minv(k + 1);
  // Rows and columns count from 1 here: pm[j] is the row matched to column j, with 0 for a free
  // column, and way[j] is the column before j on the path. Column 0 is a dummy that holds the row
  // being added.
  std::vector<std::size_t> pm(k + 1, 0), way(k + 1, 0);
  std::vector<char> used(k + 1);
  const unsigned step_period = interrupt_period(3 * k);  // one augmenting step scans every column
  unsigned tick = 0;
  for (std::size_t i = 1; i <= k; ++i) {
    pm[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), kInf);
    std::fill(used.begin(), used.end(), 0);
    do {
      check_interrupt_every(tick, step_period);
      used[j0] = 1;
      const std::size_t i0 = pm[j0];
      double delta = kInf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= k; ++j) {
        if (used[j]) continue;
        const double cur = a[(i0 - 1) * k + (j - 1)] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      if (!std::isfinite(delta)) return fail("assignment matrix has no finite perfect matching");
      // Shifting the potentials by delta keeps matched pairs at zero reduced cost and makes the
      // edge to j1 tight, so the path can grow without losing optimality.
      for (std::size_t j = 0; j <= k; ++j) {
        if (used[j]) {
          u[pm[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (pm[j0] != 0);
    // Walks back from the free column to the dummy, handing each column the row of the one before
    // it; this frees a place for the new row.
    do {
      const std::size_t j1 = way[j0];
      pm[j0] = pm[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  // k is not a valid column, so it marks rows still without a match.
  std::vector<std::size_t> out(k, k);
  for (std::size_t j = 1; j <= k; ++j)
    if (pm[j] != 0) out[pm[j] - 1] = j - 1;
  for (std::size_t r = 0; r < k; ++r)
    if (out[r] == k) return fail("assignment algorithm did not produce a perfect matching");
  return out;
}

// Checks all inputs first, since each candidate costs a full rotation plus one per bootstrap
// matrix. Any failed rotation or alignment then fails the whole selection; no candidate is
// skipped.
Result<RotationSelection> select_rotation_criterion(const std::vector<double>& a, std::size_t p, std::size_t m,
                                                    const std::vector<RotationCriterion>& candidates,
                                                    const RotationOptions& options, RotationSelectionPolicy policy,
                                                    const std::vector<std::vector<double>>& bootstrap,
                                                    const std::optional<std::vector<double>>& theory) {
  using P = RotationSelectionPolicy;
  if (candidates.size() < 2) return fail("criterion selection requires at least two candidates");
  if (!theory && policy == P::TheoryGuided) return fail("theory_guided selection requires theory_target");
  if (m < 3 && policy == P::BifactorDiscovery) return fail("bifactor_discovery requires at least three factors");
  OV_CHECK(check_rotation_options(p, m, options));
  if (theory) {
    bool ok = theory->size() == p * m;
    bool any = false;
    // NaN is allowed as an unspecified cell, but infinity is not. The stricter need for a
    // specified cell in each column is tested later, in target_rmse.
    for (std::size_t k = 0; ok && k < theory->size(); ++k) {
      ok = !std::isinf((*theory)[k]);
      any = any || !std::isnan((*theory)[k]);
    }
    if (!ok) return fail("theory_target must match the loading shape and contain finite values or NaN");
    if (!any) return fail("theory_target must specify at least one cell");
  }
  unsigned tick = 0;
  for (const auto& b : bootstrap) {
    bool ok = b.size() == p * m;
    for (std::size_t k = 0; ok && k < b.size(); ++k) {
      check_interrupt_every(tick, 1u << 16);
      ok = std::isfinite(b[k]);
    }
    if (!ok) return fail("every bootstrap loading matrix must be finite and match the reference shape");
  }

  RotationSelection sel;
  sel.policy = policy;
  sel.bootstrap_replicates = bootstrap.size();
  const double bn = static_cast<double>(bootstrap.size());
  for (const auto& cand : candidates) {
    RotationCandidateEvidence ev;
    ev.criterion = criterion_name(cand.kind);
    OV_TRY(ev.solution, rotate_factor_loadings(a, p, m, cand, options));
    const Matrix& pm = ev.solution.pattern_matrix;
    const std::size_t g = general_factor(cand.kind) ? 1 : 0;
    // num sums the products of squared loadings over pairs of different columns in a row, and den
    // the squared row totals. A row (0.6, 0.6) gives 0.2592 / 0.5184 = 0.5, while a row with one
    // nonzero loading gives 0. Rows with larger loadings weigh more in the pooled ratio.
    double num = 0.0, den = 0.0, cmin = kInf, cmax = 0.0;
    for (std::size_t i = 0; i < p; ++i) {
      check_interrupt_every(tick, interrupt_period(2 * m));
      double s2 = 0.0, s4 = 0.0;
      for (std::size_t j = g; j < m; ++j) {
        const double q = pm[i * m + j] * pm[i * m + j];
        s2 += q;
        s4 += q * q;
      }
      num += s2 * s2 - s4;
      den += s2 * s2;
    }
    // A pattern with no loadings outside the general factor gets 1, the worst value, instead of 0
    // / 0.
    ev.row_complexity = den <= 0.0 ? 1.0 : num / den;
    for (std::size_t j = g; j < m; ++j) {
      check_interrupt_every(tick, interrupt_period(p));
      double c = 0.0;
      for (std::size_t i = 0; i < p; ++i) c += pm[i * m + j] * pm[i * m + j];
      if (c < cmin) cmin = c;
      if (c > cmax) cmax = c;
    }
    // Smallest over largest column sum of squares, so sums of 1.2 and 2.0 give 0.6 and equal
    // columns give 1.
    ev.factor_balance = cmax <= 0.0 ? 0.0 : cmin / cmax;
    ev.max_factor_correlation = ev.solution.max_factor_correlation;
    const double ns = static_cast<double>(ev.solution.n_starts);
    ev.convergence_rate = static_cast<double>(ev.solution.converged_starts) / ns;
    ev.basin_support_rate = static_cast<double>(ev.solution.basin_support) / ns;
    if (bootstrap.empty()) {
      // NaN marks evidence that was not supplied; such measures are kept out of both the dominance
      // test and the ranks.
      ev.bootstrap_congruence = ev.bootstrap_min_congruence = kNaN;
    } else {
      double sm = 0.0, smin = 0.0;
      for (const auto& b : bootstrap) {
        // The replicate uses the same criterion and options as the reference, so differences in
        // congruence come from the loadings and not from the settings.
        OV_TRY(RotationSolution rb, rotate_factor_loadings(b, p, m, cand, options));
        OV_TRY(auto cg, aligned_congruence(pm, rb.pattern_matrix, p, m, g));
        sm += cg.first;
        smin += cg.second;
      }
      ev.bootstrap_congruence = sm / bn;
      ev.bootstrap_min_congruence = smin / bn;
    }
    if (theory) {
      OV_TRY(ev.target_rmse, target_rmse(pm, *theory, p, m, g));
    } else {
      ev.target_rmse = kNaN;
    }
    ev.policy_score = kNaN;
    sel.candidates.push_back(std::move(ev));
  }

  auto& cs = sel.candidates;
  const std::size_t n = cs.size();
  const bool boot = !bootstrap.empty(), tgt = theory.has_value();
  std::vector<Measure> measures{{&RotationCandidateEvidence::row_complexity, false},
                                {&RotationCandidateEvidence::factor_balance, true},
                                {&RotationCandidateEvidence::max_factor_correlation, false},
                                {&RotationCandidateEvidence::convergence_rate, true},
                                {&RotationCandidateEvidence::basin_support_rate, true}};
  if (boot) {
    measures.push_back({&RotationCandidateEvidence::bootstrap_congruence, true});
    measures.push_back({&RotationCandidateEvidence::bootstrap_min_congruence, true});
  }
  if (tgt) measures.push_back({&RotationCandidateEvidence::target_rmse, false});
  // A candidate is dominated when another is at least as good on every measure and better on one.
  // Two candidates with identical evidence do not dominate each other, so both can stay Pareto
  // optimal.
  for (std::size_t i = 0; i < n; ++i) {
    bool dominated = false;
    for (std::size_t j = 0; j < n && !dominated; ++j) {
      if (j == i) continue;
      bool all = true, strict = false;
      for (const auto& ms : measures) {
        const double vi = cs[i].*ms.field, vj = cs[j].*ms.field;
        const bool ge = ms.higher_better ? vj >= vi : vj <= vi;
        const bool gt = ms.higher_better ? vj > vi : vj < vi;
        all = all && ge;
        strict = strict || gt;
      }
      dominated = all && strict;
    }
    cs[i].pareto_optimal = !dominated;
  }

  auto column = [&](double RotationCandidateEvidence::*f) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = cs[i].*f;
    return v;
  };
  // Stands in for the ranks of absent evidence, so those terms add nothing to a score.
  const std::vector<double> zeros(n, 0.0);
  const auto r_rc = ranks(column(&RotationCandidateEvidence::row_complexity), false);
  const auto r_fb = ranks(column(&RotationCandidateEvidence::factor_balance), true);
  const auto r_mfc = ranks(column(&RotationCandidateEvidence::max_factor_correlation), false);
  const auto r_conv = ranks(column(&RotationCandidateEvidence::convergence_rate), true);
  const auto r_basin = ranks(column(&RotationCandidateEvidence::basin_support_rate), true);
  const auto r_bc = boot ? ranks(column(&RotationCandidateEvidence::bootstrap_congruence), true) : zeros;
  const auto r_bmc = boot ? ranks(column(&RotationCandidateEvidence::bootstrap_min_congruence), true) : zeros;
  const auto r_t = tgt ? ranks(column(&RotationCandidateEvidence::target_rmse), false) : zeros;
  for (std::size_t i = 0; i < n; ++i) {
    // Combined stability rank, again from 0 (best) to 1. Both sets of weights sum to 1, so the
    // term keeps its scale with or without bootstrap data: without it, a basin rank of 0 and a
    // convergence rank of 1 give 0.45.
    const double u = boot ? 0.45 * r_bc[i] + 0.30 * r_bmc[i] + 0.15 * r_basin[i] + 0.10 * r_conv[i]
                          : 0.55 * r_basin[i] + 0.45 * r_conv[i];
    double s = 0.0;
    switch (policy) {
      case P::InterpretabilityFirst: s = 0.50 * r_rc[i] + 0.18 * r_fb[i] + 0.17 * r_mfc[i] + 0.15 * u; break;
      case P::StabilityFirst: s = 0.65 * u + 0.20 * r_mfc[i] + 0.15 * r_rc[i]; break;
      case P::TheoryGuided: s = 0.25 * u + 0.60 * r_t[i] + 0.15 * r_rc[i]; break;
      case P::FullyExploratory: s = 0.30 * u + 0.35 * r_rc[i] + 0.20 * r_mfc[i] + 0.15 * r_fb[i]; break;
      case P::RecoveryFirst:
        // Without a target its 0.65 weight goes to the stability term, and the row complexity rank
        // comes in at 0.25.
        s = tgt ? 0.25 * u + 0.65 * r_t[i] + 0.10 * r_mfc[i] : 0.65 * u + 0.25 * r_rc[i] + 0.10 * r_mfc[i];
        break;
      case P::SparseSimpleStructure: s = 0.10 * r_mfc[i] + (0.65 * r_rc[i] + 0.15 * r_fb[i] + 0.10 * u); break;
      case P::BifactorDiscovery: {
        // The ranks below carry weights of 0.90 in total; the remaining 0.10 is a fixed penalty
        // for criteria without a general factor.
        const double b = general_factor(candidates[i].kind) ? 0.0 : 0.10;
        s = b + (0.10 * r_mfc[i] + (0.15 * u + (0.45 * r_rc[i] + 0.20 * r_fb[i])));
        break;
      }
    }
    cs[i].policy_score = s;
  }

  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const double si = cs[i].policy_score, sb = cs[best].policy_score;
    // The lowest score wins. On an exact tie a Pareto optimal candidate replaces one that is not;
    // otherwise the earlier candidate stays, so the order of the input matters.
    if (si < sb || (!(si > sb) && cs[i].pareto_optimal && !cs[best].pareto_optimal)) best = i;
  }
  sel.selected_index = best;
  sel.selected_criterion = cs[best].criterion;
  if (!boot) {
    sel.evidence_grade = "single_sample_diagnostic";
    sel.warning =
        "Selection is conditional on the requested policy and one loading matrix; provide bootstrap loading "
        "matrices before treating the result as stability evidence.";
  } else {
    // The grade depends on the number of replicates alone, not on how well they agree: 19 are
    // exploratory and 20 are supported.
    sel.evidence_grade = bootstrap.size() >= 20 ? "bootstrap_supported" : "bootstrap_exploratory";
    sel.warning =
        "Selection is conditional on the candidate set, extraction model, bootstrap design, and requested policy; "
        "it is not a universal or mathematically proven global optimum.";
  }
  // Extends the warning chosen above, so it has to run after that text is set.
  if (policy == P::RecoveryFirst && !tgt)
    sel.warning = format("{} recovery_first received no theory target and therefore used its documented stability "
                         "fallback.",
                         sel.warning);
  return sel;
}

}  // namespace ortavel_core::rotation
