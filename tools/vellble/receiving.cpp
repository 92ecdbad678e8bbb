/*
 * Wires one receiver onto the caller's run loop and turns what it yields into text. The central
 * and the location source feed the scanner and the location manager, the receiver works on both,
 * its results go to Output as lines, and its pass reports go to ReportSender, which counts, writes
 * and uploads them. One reference data store serves the decoder, the receiver and the readable
 * lines. After the loop has run, finish flushes the outputs and reports a failed write, and
 * summary joins the receiver's counters with the sender's.
 */
#include "receiving.hpp"

#include <cstdio>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vellble/ble/config.hpp"
#include "vellble/common/date_formatter.hpp"
#include "vellble/decoder/ble_decoder.hpp"
#include "vellble/receiver/http_pass_report_sender.hpp"
#include "vellble/receiver/pass_report_endpoint.hpp"
#include "vellble/receiver/receiver_delegate.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble::cli {

using namespace std::chrono;

namespace {

// The time of day: in the capture's UTC offset when it has a start line, else
// in the local time zone.
std::string timeOfDay(system_clock::time_point time, std::optional<minutes> utcOffset) {
    if (!utcOffset) return taiwanFormatter("HH:mm:ss").string(time);
    // Shifting the UTC instant by the offset moves local midnight onto a day boundary, so cutting
    // off whole days leaves the local clock time. With +480 minutes, 23:30:05 UTC becomes 07:30:05
    // of the next day and prints as 07:30:05.
    const auto local = floor<seconds>(time + *utcOffset);
    const hh_mm_ss clock(local - floor<days>(local));
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

// Speed cells with runs folded: 9x3 8x2 6 4.
std::string speedsText(const std::vector<std::int64_t>& speeds) {
    std::string text;
    // Steps by whole runs: run counts the equal neighbours from i, then i jumps past them. For 9 9
    // 9 8 8 6 4 the runs start at i = 0, 3, 5 and 6. A run is at least 1 long, so the loop ends;
    // an empty list gives an empty string.
    for (std::size_t i = 0; i < speeds.size();) {
        std::size_t run = 1;
        while (i + run < speeds.size() && speeds[i + run] == speeds[i]) ++run;
        text += (text.empty() ? "" : " ") + std::to_string(speeds[i]) +
                (run > 1 ? "x" + std::to_string(run) : "");
        i += run;
    }
    return text;
}

// One readable line per delivered result: time, unit, guess, travel time,
// speeds, events.
std::string prettyLine(const VellBLE::Result& delivered, SaboBLEDecoderDelegate& store,
                       std::optional<minutes> utcOffset) {
    const auto& result = delivered.result();
    std::ostringstream line;
    line << timeOfDay(result.receiveTime(), utcOffset) << "  unit " << result.tcInfo().bttcID();
    // A unit the store does not find is shown by its number alone.
    if (const auto tc = store.search(result.tcInfo().bttcID())) line << " " << tc->name;
    line << "  guess " << delivered.guess().name();
    // Travel time and speeds are left out when the result has none, while a missing text still
    // prints as an empty pair of quotes.
    if (const auto& travel = result.travelTime())
        line << "  travel " << travel->travelDelay() << " min \"" << travel->text().value_or("")
             << "\"";
    if (const auto& road = result.roadSegment()) line << "  speeds " << speedsText(road->_speeds());
    for (const auto& event : result.events())
        line << "  event " << static_cast<int>(event.content().graph) << " \""
             << event.text().value_or("") << "\"";
    return line.str();
}

}  // namespace

// Writes every delivered result to stdout as the delegate receives it.
class Output final : public VellBLEReceiverDelegate {
  public:
    // Holds references to the stream and the store, so both must outlive this object.
    Output(std::ostream& out, bool pretty, SaboBLEDecoderDelegate& store,
           std::optional<minutes> utcOffset)
        : out_(out), pretty_(pretty), store_(store), utcOffset_(utcOffset) {}
    // The receiver is not owned. Until this is called, pretty output falls back to the JSON line.
    void attach(const VellBLE::Receiver& receiver) { receiver_ = &receiver; }

    void didReceiveNewSet(const std::string& json) override {
        // The receiver has stored the result before telling its delegate.
        if (pretty_ && receiver_ && !receiver_->results.empty())
            out_ << prettyLine(receiver_->results.back(), store_, utcOffset_) << '\n';
        else
            out_ << json << '\n';
    }

  private:
    std::ostream& out_;
    bool pretty_;
    SaboBLEDecoderDelegate& store_;
    std::optional<minutes> utcOffset_;
    const VellBLE::Receiver* receiver_ = nullptr;
};

// Where the pass reports go: the --reports file (each report's JSON body on a
// line, in sending order) and, with --upload, the pass-report server.
class ReportSender final : public VellBLE::PassReportSender {
  public:
    ReportSender(std::ostream* reports, std::shared_ptr<VellBLE::PassReportSender> upload)
        : reports_(reports), upload_(std::move(upload)) {}

    // Counts before passing the report on, so the totals hold even with neither a file nor an
    // upload. Reports for units 7, 7 and 9 give sent() 3 and units() 2. dump() without an indent
    // keeps the body on one line, as the file's format needs.
    void send(const CKEntry::TravelTime::Request& request) override {
        units_.insert(request.btID);
        ++sent_;
        if (reports_) *reports_ << request.parameters(CKEntry::deviceID()).dump() << '\n';
        if (upload_) upload_->send(request);
    }

    std::size_t units() const { return units_.size(); }
    std::uint64_t sent() const { return sent_; }

  private:
    std::ostream* reports_;
    std::shared_ptr<VellBLE::PassReportSender> upload_;
    std::set<std::int64_t> units_;
    std::uint64_t sent_ = 0;
};

// CLI11 keeps references to these members and fills them while parsing, so this object must still
// be alive then.
void ReceivingOptions::addTo(CLI::App& command) {
    command.add_option(
        "--reports", reports,
        "Write each pass report's JSON body to FILE, one per line, in sending order");
    command.add_flag("--upload", upload, "Also send the pass reports to the configured server");
    command.add_flag(
        "--pretty", pretty,
        "One readable line per result instead of the JSON: time, unit, direction guess, travel "
        "time, speeds, events");
}

ReceivingSettings ReceivingOptions::settings(Paths paths) const {
    ReceivingSettings result;
    result.paths = std::move(paths);
    if (reports) result.reports = *reports;
    result.upload = upload;
    result.pretty = pretty;
    return result;
}

Receiving::Receiving(const ReceivingSettings& settings, RunLoop& loop,
                     std::shared_ptr<Central> central, std::shared_ptr<LocationSource> source,
                     Console& console, std::ostream& out, std::optional<minutes> utcOffset)
    : settings_(settings) {
    if (settings_.reports) {
        // Opening truncates, so reports from an earlier run are lost here. A failure throws before
        // the rest is built.
        reportsFile_.open(*settings_.reports, std::ios::binary | std::ios::trunc);
        if (!reportsFile_)
            throw std::runtime_error("cannot write the pass reports to " +
                                     settings_.reports->string());
    }

    // With --upload the reports travel on a session of their own whose answers
    // come back on the loop, so that the command can wait for them at the end.
    std::shared_ptr<VellBLE::PassReportSender> upload;
    if (settings_.upload) {
        session_ = std::make_shared<Session>(sharedSessionConfiguration(
            [&loop, this](std::function<void()> work) {
                // Counted when the answer is handed over, before the loop runs its work, so
                // answers() can be ahead of the handlers. The callback holds `this` and the loop,
                // and both must outlive the session's last answer.
                ++answers_;
                loop.post(std::move(work));
            },
            [&console](std::string_view line) { console.print(line); }));
        upload = std::make_shared<VellBLE::HTTPPassReportSender>(session_, CKEntry::base());
    }
    // Made even without --reports and --upload, since reportsSent and summary read their counts
    // from it.
    sender_ = std::make_shared<ReportSender>(settings_.reports ? &reportsFile_ : nullptr, upload);

    store_ = std::make_shared<SaboBLEDecoderDelegate>(settings_.paths);
    // The default decoder gets the same store as the receiver below. Building another Receiving
    // puts its own store in this place.
    BLEDecoder::default_().delegate = store_;
    locationManager_ = std::make_unique<SaboLocationManager>(std::move(source));
    scanner_ = std::make_unique<BLEManager>(
        std::vector<ServiceUUID>(Config::BT::uuids.begin(), Config::BT::uuids.end()),
        std::move(central), loop, console);
    // Built after the scanner and the location manager because it works on both.
    receiver_ = std::make_unique<VellBLE::Receiver>(store_, loop, *scanner_, *locationManager_,
                                                    console, sender_);
    output_ = std::make_shared<Output>(out, settings_.pretty, *store_, utcOffset);
    // Attached before it becomes the delegate, so the first result can already be printed as a
    // readable line.
    output_->attach(*receiver_);
    receiver_->setDelegate(output_);
}

// Members go in reverse order of declaration: the receiver before the scanner and location manager
// it uses, and the reports file after this object's hold on the sender that writes to it.
Receiving::~Receiving() = default;

std::uint64_t Receiving::reportsSent() const {
    return sender_->sent();
}

void Receiving::finish(std::ostream& out) {
    out.flush();
    // Open only with --reports. A stream keeps its error state, so this one check after the flush
    // also catches a write that failed earlier in the run.
    if (reportsFile_.is_open()) {
        reportsFile_.flush();
        if (!reportsFile_)
            throw std::runtime_error("cannot write the pass reports to " +
                                     settings_.reports->string());
    }
}

void Receiving::summary(std::ostream& err) const {
    const auto c = receiver_->counters();
    // Both failure counts are parts of setsCompleted: 10 complete, 2 undecodable and 1 badly
    // signed leave 7 verified.
    const auto verified = c.setsCompleted - c.decodingFailures - c.invalidSignatures;
    err << "  payloads           " << c.payloadsReceived << "\n"
        << "  units heard        " << sender_->units() << "\n"
        << "  complete messages  " << c.setsCompleted << " (" << c.decodingFailures
        << " undecodable, " << c.invalidSignatures << " with an invalid signature)\n"
        << "  messages verified  " << verified << " (" << c.unknownOrInactiveUnits
        << " from a unit unknown or not active, " << c.repeats << " repeats)\n"
        << "  delivered          " << c.delivered << "\n"
        << "  held back          " << c.heldBack << " (" << c.heldBackNoDirection
        << " without a direction guess, " << c.heldBackWrongDirection << " of the other direction, "
        << c.heldBackRoadStatus << " for their road status, " << c.heldBackOffRampRange
        << " within the off-ramp range)\n"
        << "  fast-path exits    " << c.fastPathFrames
        << " (off-ramp information frames ending the freeway drive)\n"
        << "  pass reports       " << c.passReportsSent;
    std::string notes;
    if (settings_.reports) notes = "written to " + settings_.reports->string();
    if (settings_.upload) {
        const auto sent = sender_->sent();
        // The cap at sent keeps the unsigned subtraction from wrapping: 5 sent and 3 answers give
        // 2 unanswered, and an answer count above 5 gives 0.
        const auto unanswered = sent - std::min<std::uint64_t>(answers_.load(), sent);
        notes += (notes.empty() ? "" : "; ") + std::string("uploaded, ") +
                 std::to_string(unanswered) + " unanswered";
    }
    // With both options the note reads like "written to r.jsonl; uploaded, 2 unanswered"; with
    // neither, the line ends at the number.
    if (!notes.empty()) err << " (" << notes << ")";
    err << "\n";
}

}  // namespace vellble::cli
