#pragma once

// The drive report: what a replayed drive did, per unit and over time, gathered
// while the replay runs and written as one self-contained HTML page (its styles,
// scripts, chart library, pictograms and data inside it; it loads nothing).
//
// The page's data is one JSON object, the report's model:
// - "capture", "start" (the start line's text or null), "startEpoch" (seconds
//   since 1970 at t = 0), "utcOffsetMinutes", "drivenSeconds", "distanceMetres";
// - "counters": the rows of summaryTable(), the replay's summary;
// - "referenceData": the counts of the reference data and the key's fingerprint;
// - "track": the positions, thinned for drawing ("t", "lat", "lng", "speed" in
//   km/h or null); "adapterOff": [from, to] spans while the adapter was not on
//   (in a drive with very many, near ones joined: "adapterOffJoined" says
//   within how many seconds);
// - "units": every unit heard, with its outcome, where it stands, how often each
//   thing happened to it, its signal strength over time (thinned for drawing:
//   the counts are never thinned) and its pass reports; with rows left out,
//   "leftOutMarks": [t, "delivered" | "held-back" | "rejected", reason text]
//   for the timeline, thinned;
// - "guesses": the direction guess from each gated message on, as [t, name];
// - "results", "heldBack", "rejected": the delivered results (the host JSON,
//   its scenes and events), the messages held back and those rejected;
// - "images": the event pictograms used, as data URIs by graph number;
// - "leftOut", only when the drive had more than the limits let the page hold:
//   how many "results", "heldBack", "rejected", "implausible" rows, "guesses"
//   and "passReports" are not in the model (the first ones of each are), and
//   "guessesUntil", the time of the first guess left out.
// Times are seconds from t = 0. What the report keeps while the drive plays
// is bounded by its Limits for each unit heard (ids are 16 bits), whatever the
// length of the drive; the counts are always exact.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vellble/receiver/pass_report_sender.hpp"
#include "vellble/replay/capture.hpp"
#include "vellble/replay/replay.hpp"

namespace vellble {

class DriveReport {
  public:
    // What became of a unit, the most telling first: a unit is shown with the
    // first of these that happened to one of its messages, except that a unit
    // with complete messages that the reference data does not hold as active is
    // shown as unknownOrInactive unless something of it was delivered or held back
    // (its frames mixed into another unit's set can fail a signature check).
    enum class Outcome {
        delivered,
        heldBack,
        invalidSignature,
        undecodable,
        unknownOrInactive,
        silent
    };
    // The outcome's name in the model: "delivered", "held-back", "invalid-signature",
    // "undecodable", "unknown-or-inactive", "silent".
    static std::string_view name(Outcome outcome);

    // The most signal-strength points drawn per unit; denser series are thinned
    // to the weakest and strongest point of each time slot.
    static constexpr std::size_t maxPointsPerUnit = 1500;
    // The most track points drawn; a denser track keeps the slowest and fastest
    // position of each time slot.
    static constexpr std::size_t maxTrackPoints = 4000;

    // What the report keeps at most; beyond it the first ones are kept and the
    // rest counted.
    struct Limits {
        std::size_t pointsPerUnit = maxPointsPerUnit;
        std::size_t trackPoints = maxTrackPoints;
        std::size_t results = 2000;      // result cards
        std::size_t rows = 2000;         // of each: held back, rejected, implausible
        std::size_t guesses = 4000;      // direction guess changes
        std::size_t passReports = 1000;  // per unit (a pass's reports kept together)
        std::size_t adapterOff = 1000;   // adapter-off spans, near ones joined beyond
        // Per unit and kind (delivered, held back, rejected): the timeline's
        // marks of the messages whose rows were left out, thinned like a series.
        std::size_t marksPerUnit = 301;
    };

    // Watches `drive` from now on (create it before drive.begin()): t = 0 is
    // `origin`, the capture's start line `start`, its name `capture`. The
    // report must live as long as the drive is played; it hears what the
    // drive's receiver hears.
    DriveReport(Replay& drive, RunLoop::TimePoint origin, std::optional<CaptureStart> start,
                std::string capture);
    // The same, keeping at most `limits`.
    DriveReport(Replay& drive, RunLoop::TimePoint origin, std::optional<CaptureStart> start,
                std::string capture, const Limits& limits);
    DriveReport(const DriveReport&) = delete;
    DriveReport& operator=(const DriveReport&) = delete;
    ~DriveReport();

    // A sender that notes each pass report and hands it on to `next` (none: only
    // noted), for Replay::forwardReportsTo.
    std::shared_ptr<VellBLE::PassReportSender> passReports(
        std::shared_ptr<VellBLE::PassReportSender> next);

    // Each line, after the drive has played it.
    void played(const CaptureEvent& event);

    // The model, after the drive has ended, with its summary.
    nlohmann::ordered_json model(const ReplaySummary& summary) const;

  private:
    class Watcher;
    std::shared_ptr<Watcher> watcher_;
};

// The page of a model: the template with the model inlined as JSON in which
// every "<", ">" and "&" is written as a `\u` escape, so no text of the model can
// end the script element that holds it.
void writeReportHtml(std::ostream& out, const nlohmann::ordered_json& model);

// The model as the page holds it (the escaped JSON text).
std::string reportDataText(const nlohmann::ordered_json& model);

}  // namespace vellble
