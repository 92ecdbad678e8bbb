#pragma once

#include <functional>

#include "vellble/export.hpp"

namespace vellble {

// Receives the outcome of a data update: true when every request completed and
// every resource that changed was saved with its validator (304 counts as
// success).
using UpdateHandler = std::function<void(bool)>;

// Refreshes the reference data with the shared updater; returns at once and
// calls `handler` (may be empty) on the run loop with the outcome.
VELLBLE_EXPORT void updateData(UpdateHandler handler = {});

}  // namespace vellble
