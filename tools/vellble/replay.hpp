#pragma once

// Replays a recorded drive through the whole library: the receiver with its
// scanner, location tracker and pass tracker on a virtual run loop, the
// simulated central and location source fed from the capture.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "receiving.hpp"

namespace vellble::cli {

struct ReplaySettings {
    std::filesystem::path capture;  // "-" reads stdin
    ReceivingSettings receiving;
    bool progress = false;  // progress on stderr
    bool quiet = false;     // drop the library's console lines
};

// Replays the capture: delegate JSON (or readable lines) on `out`, the summary
// on `err`. Returns the exit code; throws CaptureError for a malformed capture
// and std::runtime_error for files that cannot be read or written.
int replay(const ReplaySettings& settings, std::ostream& out, std::ostream& err);

}  // namespace vellble::cli
