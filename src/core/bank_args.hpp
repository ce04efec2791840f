// Arguments shared by the scoring and adaptive-testing entries: the frozen bank, the prior and the
// device, read in the order the entries give them.
#pragma once

#include <cstddef>
#include <vector>

#include "frame/args.hpp"
#include "lib/options.hpp"
#include "scoring/frame.hpp"

namespace vozo_ortavel_core {

inline constexpr const char* kScoringDeviceMessage = "device must be one of ['cpu', 'gpu', 'auto']";

// factor_id converted against n_dims, alpha, b and zeta borrowed, the model parsed. The view
// borrows `factor_id` and the caller's arrays for the call.
struct BankArgs {
  BankArgs() = default;
  BankArgs(const BankArgs&) = delete;  // the view points into factor_id
  BankArgs(BankArgs&&) = default;
  std::vector<std::size_t> factor_id;
  ortavel_core::scoring::BankView view;
};

BankArgs take_bank(const frame::Args& a);
ortavel_core::scoring::PriorSpec take_prior(const frame::Args& a);
ortavel_core::Device take_device(const frame::Args& a);

}  // namespace vozo_ortavel_core
