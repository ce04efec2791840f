// Arguments shared by the marginal estimator and its standard errors.
#pragma once

#include "frame/args.hpp"
#include "marginal/settings.hpp"

namespace vozo_ortavel_core {

// `pop_id` converted to sizes (a negative id fails whatever `pop_kind` says), then `pop_kind` matched
// exactly against "single", "singlefree", "multigroup" and "multilevel".
ortavel_core::marginal::PopulationSpec take_population(const frame::Args& a);

}  // namespace vozo_ortavel_core
