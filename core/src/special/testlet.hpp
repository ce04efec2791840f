// Testlet response model for binary items: Rasch or 2PL items with one random effect per person and
// testlet, marginal EM over theta x testlet-effect quadrature (through the EM driver).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace ortavel_core::testlet {

enum class TestletModel { Rasch, TwoPl };

struct TestletConfig {
  std::size_t max_iter = 500;
  double tol = 1e-6;
  std::size_t q_gamma = 21;
  double ridge_a = 0.001;
  double ridge_b = 0.001;
  std::size_t newton_iter = 25;
  bool estimate_sigma = true;
  double init_sigma2 = 0.5;
};

struct TestletFit {
  std::vector<double> a;
  std::vector<double> b;
  std::vector<double> beta;
  std::vector<double> sigma2;
  std::vector<double> theta;
  std::vector<double> loglik_trace;
  std::string termination_reason;
  std::size_t n_iter = 0;
  double final_loglik_change = 0.0;
  std::size_t n_parameters = 0;
  TestletModel model = TestletModel::Rasch;
  bool converged = false;
};

Result<TestletFit> fit_testlet(std::span<const double> y, std::span<const bool> observed,
                               std::span<const std::size_t> testlet_id, std::size_t n_persons, std::size_t n_items,
                               std::size_t n_testlets, TestletModel model, const TestletConfig& cfg);

}  // namespace ortavel_core::testlet
