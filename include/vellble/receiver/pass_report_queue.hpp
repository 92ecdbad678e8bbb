#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/receiver/pass_report_poster.hpp"
#include "vellble/receiver/pass_report_sender.hpp"
#include "vellble/request/http_types.hpp"
#include "vellble/request/session.hpp"

namespace vellble::VellBLE {

// A pass-report sender that keeps every report until the server has accepted
// it, across failures and restarts: an alternative to HTTPPassReportSender (which
// sends once and forgets) for hosts that drive through tunnels and dead zones.
// Pass it to the receiver's wiring like any other sender.
//
// Each report is one file in `folder` (by default folderIn(documents)): its
// body exactly as the request posts it, written to a temporary file, flushed to
// the disk (file and folder) and renamed into place before its request starts.
// The file is removed only once the server's answer has been decoded (a
// `data_id`); so when the process dies at any point, a report is either still
// in the queue or was accepted (and, when it died between the answer and the
// removal, is sent again). Reports are sent oldest first, at most
// `Settings::maximumInFlight` at a time. After a failed request the queue waits
// before it starts another, 1 s at first, doubling up to 5 min, back to 1 s after
// an accepted one; the report that failed goes behind the others.
//
// The queue is bounded: beyond `maximumCount` reports the oldest is dropped, and
// a report older than `maximumAge` (counted from when it was queued) is dropped
// instead of sent; each drop is counted, and said on the console once per
// stretch of drops. The reports already in the folder (left by an earlier run)
// are loaded and sent when the queue is made; a file there that is not a queued
// report, or does not read as one, is skipped with one console line and left
// alone.
//
// One queue at a time uses a folder: it holds a lock on it (flock) while it
// lives. Lives on the run loop's thread; the session's completions must be
// posted to that loop. Takes no locks of its own.
class VELLBLE_EXPORT PassReportQueue final : public PassReportSender {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    struct Settings {
        std::size_t maximumCount = 10000;
        std::chrono::seconds maximumAge{std::chrono::hours(24 * 30)};
        std::chrono::milliseconds firstRetry{std::chrono::seconds(1)};
        std::chrono::milliseconds longestRetry{std::chrono::minutes(5)};
        std::size_t maximumInFlight = PassReportPoster::defaultMaximumInFlight;
        // The clock that stamps a report when it is queued and tells its age;
        // empty: the system clock. (Not the run loop's: a replay's clock is the
        // time of its recording.)
        std::function<TimePoint()> clock;
    };

    // What the queue did since it was made.
    struct Counts {
        std::uint64_t queued = 0;                       // reports added
        std::uint64_t loaded = 0;                       // reports found in the folder at the start
        std::uint64_t accepted = 0;                     // answered with a data_id, and removed
        std::uint64_t failedAttempts = 0;               // requests that failed (the report stays)
        std::map<std::string, std::uint64_t> failures;  // those by cause
        std::uint64_t dropped = 0;                      // over the bound or too old
        std::uint64_t skipped = 0;        // files in the folder that are not queued reports
        std::uint64_t writeFailures = 0;  // reports that could not be written: lost
    };

    // "pass-reports" in the documents folder.
    static std::filesystem::path folderIn(const std::filesystem::path& documents);

    // Makes `folder` (with its parents) when needed, locks it, loads the reports
    // in it and starts sending them to `base` (CKEntry::base() by default) over
    // `session`. Throws std::runtime_error naming the folder when it cannot be
    // made, read or locked (another queue uses it). `runLoop` and `console` must
    // outlive the queue.
    PassReportQueue(std::filesystem::path folder, RunLoop& runLoop,
                    std::shared_ptr<Session> session, std::string base, Console& console,
                    Settings settings);
    PassReportQueue(std::filesystem::path folder, RunLoop& runLoop,
                    std::shared_ptr<Session> session, std::string base, Console& console);
    ~PassReportQueue() override;
    PassReportQueue(const PassReportQueue&) = delete;
    PassReportQueue& operator=(const PassReportQueue&) = delete;

    // Queues the report's body (with CKEntry::deviceID() read now).
    void send(const CKEntry::Sighting& sighting) override;
    // Queues a body as it is to be posted. Throws std::runtime_error naming the
    // file when it cannot be written; the report is then not in the queue.
    void add(const Parameters& body);

    // Reports in the queue, those on their way included.
    std::size_t waiting() const;
    std::size_t inFlight() const;
    // Waiting after a failure before the next request.
    bool isBackingOff() const;
    // Nothing on its way, and nothing the queue would start now: it is empty or
    // backing off.
    bool isIdle() const;
    // The wait the next failure starts.
    std::chrono::milliseconds nextRetryDelay() const;

    const Counts& counts() const;
    const std::filesystem::path& folder() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vellble::VellBLE
