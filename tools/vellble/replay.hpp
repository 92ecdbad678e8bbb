#pragma once

// Replays a recorded drive through the whole library: the receiver with its
// scanner, location tracker and pass tracker on a virtual run loop, the
// simulated central and location source fed from the capture.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "drive_output.hpp"
#include "vellble/platform/paths.hpp"
#include "vellble/receiver/plausibility.hpp"

namespace vellble::cli {

struct ReplaySettings {
    std::filesystem::path capture;  // "-" reads stdin
    Paths paths;
    std::optional<std::filesystem::path> reports;      // one JSON body per pass report; "-" stdout
    std::optional<std::filesystem::path> summaryJson;  // the counters as JSON; "-" stdout
    std::optional<std::filesystem::path> html;         // the drive report; "-" stdout
    bool upload = false;                               // also send the reports to the server
    bool queue = false;     // with upload: through the pass-report queue of paths' documents
    bool pretty = false;    // readable lines instead of the delegate JSON
    bool progress = false;  // progress on stderr
    bool quiet = false;     // drop the library's console lines
    // With upload: the longest wait at the end for the answers, in all.
    std::chrono::milliseconds uploadWait = defaultUploadWait;
    VellBLE::PlausibilitySettings::Action plausibility =
        VellBLE::PlausibilitySettings::Action::mark;
};

// CAPTURE as the command line gives it, or without it the bundled sample drive
// (resources/sample-drive.jsonl), replayed with the demo reference data it was
// made for (resources/demo) unless `resourcesGiven`: the fallback resources hold
// no signing key.
std::filesystem::path captureOrSample(const std::optional<std::string>& capture, Paths& paths,
                                      bool resourcesGiven);

// Replays the capture: delegate JSON (or readable lines) on `out`, the summary
// on `err`. Returns the exit code (1 when an uploaded report was not accepted,
// or with the queue when one could not be written to it);
// throws CaptureError for a malformed capture and std::runtime_error for an
// empty capture and for files that cannot be read or written.
int replay(const ReplaySettings& settings, std::ostream& out, std::ostream& err);

}  // namespace vellble::cli
