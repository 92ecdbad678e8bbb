#pragma once

// What the drive commands print: one line per delegate call (the JSON text, or
// a readable line), the pass reports as JSON lines, and the counters of the
// closing summary. Shared by the commands that run the receiver over a drive.

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vellble/platform/paths.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/receiver/http_pass_report_sender.hpp"
#include "vellble/receiver/pass_report_queue.hpp"
#include "vellble/receiver/pass_report_sender.hpp"
#include "vellble/receiver/receiver.hpp"
#include "vellble/receiver/receiver_delegate.hpp"
#include "vellble/replay/replay.hpp"

namespace vellble {
class Console;
class SaboBLEDecoderDelegate;
}  // namespace vellble

namespace vellble::cli {

// Writes every delivered result to `out` as the delegate receives it: the JSON
// text, or with `pretty` one readable line (time of day, unit, guess, travel
// time, speeds, events). Times of day are in `utcOffset` when given, else in
// the local time zone.
class ResultPrinter final : public VellBLEReceiverDelegate {
  public:
    ResultPrinter(std::ostream& out, bool pretty, SaboBLEDecoderDelegate& store,
                  std::optional<std::chrono::minutes> utcOffset);
    // The receiver whose latest result the readable line shows.
    void attach(const VellBLE::Receiver& receiver) { receiver_ = &receiver; }

    void didReceiveNewSet(const std::string& json) override;

  private:
    std::ostream& out_;
    bool pretty_;
    SaboBLEDecoderDelegate& store_;
    std::optional<std::chrono::minutes> utcOffset_;
    const VellBLE::Receiver* receiver_ = nullptr;
};

// The readable line of one delivered result.
std::string prettyLine(const VellBLE::Result& delivered, SaboBLEDecoderDelegate& store,
                       std::optional<std::chrono::minutes> utcOffset);

// Where the pass reports go: each report's JSON body on a line of `reports`
// (none: not written), in sending order, and to `upload` when given.
class ReportWriter final : public VellBLE::PassReportSender {
  public:
    ReportWriter(std::ostream* reports, std::shared_ptr<VellBLE::PassReportSender> upload)
        : reports_(reports), upload_(std::move(upload)) {}

    void send(const CKEntry::Sighting& request) override;
    std::uint64_t sent() const { return sent_; }
    // Distinct units with a report sent.
    std::size_t units() const { return units_.size(); }

  private:
    std::ostream* reports_;
    std::shared_ptr<VellBLE::PassReportSender> upload_;
    std::uint64_t sent_ = 0;
    std::set<std::int64_t> units_;
};

// What became of the uploaded pass reports.
struct UploadCounts {
    std::uint64_t accepted = 0;    // answered with a data_id
    std::uint64_t failed = 0;      // refused, an HTTP error, an answer without data_id
    std::uint64_t unanswered = 0;  // on their way when the wait ended: no answer in time
    std::uint64_t notSent = 0;     // still waiting for their turn when the wait ended
    std::uint64_t dropped = 0;     // dropped from the full backlog while the server was slow
    // The failed ones by cause (CKEntry::failureCause): "without data_id" 74.
    std::map<std::string, std::uint64_t> failures;
};

// How long the drive commands wait at the end for the upload's answers (and the
// queue's), in all: what is not answered by then is counted, and the command
// ends.
inline constexpr std::chrono::milliseconds defaultUploadWait = std::chrono::seconds(35);

// --upload: the pass reports go to the configured server on an HTTP session of
// their own (VellBLE::HTTPPassReportSender: a few on their way at once, a
// bounded backlog), whose answers come back through `post` (onto the drive's run
// loop, the thread that sends) and are counted. The session lives as long as the
// sender does: whoever holds the sender lets go of it before the loop that
// `post` reaches is gone.
class PassReportUpload {
  public:
    PassReportUpload(std::function<void(std::function<void()>)> post, Console& console,
                     VellBLE::HTTPPassReportSender::Settings settings = {});

    std::shared_ptr<VellBLE::PassReportSender> sender() const { return sender_; }
    // Nothing on its way and nothing waiting: every report sent so far was
    // answered or dropped.
    bool isIdle() const { return sender_->isIdle(); }
    // The counts for `sent` reports: those on their way now are unanswered, those
    // waiting not sent.
    UploadCounts counts(std::uint64_t sent) const;

  private:
    struct Answers {
        std::uint64_t accepted = 0;
        std::uint64_t failed = 0;
        std::uint64_t dropped = 0;
        std::map<std::string, std::uint64_t> failures;
    };
    std::shared_ptr<Answers> answers_;
    std::shared_ptr<VellBLE::HTTPPassReportSender> sender_;
};

// --upload --queue: the persistent pass-report queue of the documents folder
// (PassReportQueue::folderIn), on an HTTP session of its own whose answers come
// back through `loop`, sending to the configured server. It starts sending what
// an earlier run left at once. Throws std::runtime_error without a documents
// folder, or when the queue cannot be opened.
std::shared_ptr<VellBLE::PassReportQueue> openPassReportQueue(RunLoop& loop, Console& console,
                                                              const Paths& paths);

// "queue: 70 accepted, 4 waiting"; then, when there were any, the failed
// attempts with their causes, the reports dropped and those not written:
// "queue: 0 accepted, 74 waiting, 3 attempts failed (3 HTTP 503)"
std::string queueNote(const VellBLE::PassReportQueue& queue);

// The queue's counts for the summary JSON: accepted, waiting, failedAttempts,
// dropped, notWritten, and failures by cause when some attempts failed.
nlohmann::ordered_json queueJson(const VellBLE::PassReportQueue& queue);
// The summary JSON's "upload": {"accepted","failed","unanswered"}, with
// "notSent" and "dropped" when there were any, and "failures" by cause when
// something failed.
nlohmann::ordered_json uploadJson(const UploadCounts& counts);

// True when every report reached the queue; otherwise says on `err` how many
// could not be written and returns false. Also says where the reports that
// wait are and how to send them.
bool allReportsQueued(std::ostream& err, std::string_view command,
                      const VellBLE::PassReportQueue& queue);

// " (3 HTTP 503, 1 without data_id)", the count of each cause; empty without any.
std::string causesText(const std::map<std::string, std::uint64_t>& failures);

// "uploaded: 24 accepted, 0 failed, 0 unanswered"; with failures, their causes:
// "uploaded: 0 accepted, 74 failed (74 without data_id), 0 unanswered"; then,
// when there were any, those not sent and dropped: ", 12 not sent, 960 dropped"
std::string uploadNote(const UploadCounts& counts);

// True when every one of `sent` reports was accepted; otherwise says so on
// `err` ("vellble scan: 3 of 5 pass reports were not accepted ..."), with a hint
// when no server is configured, and returns false.
bool allUploadsAccepted(std::ostream& err, std::string_view command, const UploadCounts& counts,
                        std::uint64_t sent);

// The options of the commands that run a drive: --reports FILE, --upload with
// --server URL and --upload-wait SECONDS (into `uploadWait`), --pretty.
void addReportsOption(CLI::App& command, std::optional<std::string>& reports);
void addUploadOptions(CLI::App& command, bool& upload, std::optional<std::string>& server,
                      std::chrono::milliseconds& uploadWait);
// --queue, which needs --upload: the reports go through the persistent queue.
void addQueueFlag(CLI::App& command, bool& queue);
// A UsageError for --queue without --upload.
void requireUploadForQueue(bool upload, bool queue);
void addPrettyFlag(CLI::App& command, bool& pretty);
// --plausibility mark|hold: what the receiver does with a message implausible
// where the vehicle is (mark, the default, delivers it as any other).
void addPlausibilityOption(CLI::App& command, VellBLE::PlausibilitySettings::Action& action);

// --server without --upload: the drive commands send nothing to a server then,
// so the option has no effect; says so on `err` (the command goes on).
void warnIfServerUnused(std::ostream& err, bool upload, const std::optional<std::string>& server);

// The summary's note on where --reports went: "written to FILE", or "written to
// standard output" for "-".
std::string reportsNote(const std::string& name);

// "12.0 s"
std::string secondsText(std::chrono::microseconds t);

// The summary's counter lines, from "  advertisements" to "  pass reports N";
// `notes` (when not empty) follows the last in parentheses. Ends with a line
// break.
void writeCounters(std::ostream& err, const ReplaySummary& summary, const std::string& notes);

// The receiver's part of those lines, from "  payloads" on, with `unitsHeard`
// distinct units with a pass report; for a drive whose advertisements are
// counted elsewhere (the live scan).
void writeReceiverCounters(std::ostream& err, const VellBLE::Receiver::Counters& c,
                           std::size_t unitsHeard, const std::string& notes);

}  // namespace vellble::cli
