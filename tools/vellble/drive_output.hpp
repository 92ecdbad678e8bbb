#pragma once

// What the drive commands print: one line per delegate call (the JSON text, or
// a readable line), the pass reports as JSON lines, and the counters of the
// closing summary. Shared by the commands that run the receiver over a drive.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vellble/drive/replay.hpp"
#include "vellble/receiver/pass_report_sender.hpp"
#include "vellble/receiver/receiver.hpp"
#include "vellble/receiver/receiver_delegate.hpp"

namespace vellble {
class SaboBLEDecoderDelegate;
}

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
