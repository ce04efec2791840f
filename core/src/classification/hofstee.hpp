// Hofstee compromise standard setting: the judges' box diagonal against the cumulative score curve.
#pragma once

#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::standard_setting {

struct HofsteeResult {
  double cut_score = 0.0;
  double fail_rate = 0.0;
  bool failed = false;
  std::vector<double> cum_freq_percent;  // 101 values
};

Result<HofsteeResult> hofstee(std::span<const double> scores, double min_cut, double max_cut, double min_fail,
                              double max_fail);

}  // namespace ortavel_core::standard_setting
