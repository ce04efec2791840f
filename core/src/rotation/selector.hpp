// Ranking of candidate rotation criteria on one loading matrix under a declared selection policy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "rotation/mod.hpp"

namespace ortavel_core::rotation {

enum class RotationSelectionPolicy {
  InterpretabilityFirst,
  StabilityFirst,
  TheoryGuided,
  FullyExploratory,
  RecoveryFirst,
  SparseSimpleStructure,
  BifactorDiscovery,
};

std::optional<RotationSelectionPolicy> parse_policy(std::string_view text);
const char* policy_name(RotationSelectionPolicy policy);

struct RotationCandidateEvidence {
  const char* criterion = "";
  RotationSolution solution;
  double row_complexity = 0.0;
  double factor_balance = 0.0;
  double max_factor_correlation = 0.0;
  double convergence_rate = 0.0;
  double basin_support_rate = 0.0;
  double bootstrap_congruence = 0.0;
  double bootstrap_min_congruence = 0.0;
  double target_rmse = 0.0;
  double policy_score = 0.0;
  bool pareto_optimal = false;
};

struct RotationSelection {
  std::size_t selected_index = 0;
  const char* selected_criterion = "";
  RotationSelectionPolicy policy = RotationSelectionPolicy::InterpretabilityFirst;
  std::size_t bootstrap_replicates = 0;
  const char* evidence_grade = "";
  std::string warning;
  std::vector<RotationCandidateEvidence> candidates;
};

Result<RotationSelection> select_rotation_criterion(const std::vector<double>& a, std::size_t p, std::size_t m,
                                                    const std::vector<RotationCriterion>& candidates,
                                                    const RotationOptions& options, RotationSelectionPolicy policy,
                                                    const std::vector<std::vector<double>>& bootstrap,
                                                    const std::optional<std::vector<double>>& theory_target);

// Rank scores in [0, 1] (0 = best), ties within 1e-12 relative sharing their mean position.
std::vector<double> ranks(const std::vector<double>& values, bool higher_is_better);
// Hungarian method: the column assigned to each row of a k x k cost matrix.
Result<std::vector<std::size_t>> minimum_cost_assignment(const std::vector<double>& cost, std::size_t k);

}  // namespace ortavel_core::rotation
