#include "drive_output.hpp"

#include <cstdio>
#include <ostream>
#include <sstream>

#include "vellble/common/date_formatter.hpp"
#include "vellble/receiver/pass_report_endpoint.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble::cli {

namespace {

using namespace std::chrono;

// The time of day: in the capture's UTC offset when it has a start line, else
// in the local time zone.
std::string timeOfDay(system_clock::time_point time, std::optional<minutes> utcOffset) {
    if (!utcOffset) return taiwanFormatter("HH:mm:ss").string(time);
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
    for (std::size_t i = 0; i < speeds.size();) {
        std::size_t run = 1;
        while (i + run < speeds.size() && speeds[i + run] == speeds[i]) ++run;
        text += (text.empty() ? "" : " ") + std::to_string(speeds[i]) +
                (run > 1 ? "x" + std::to_string(run) : "");
        i += run;
    }
    return text;
}

}  // namespace

std::string prettyLine(const VellBLE::Result& delivered, SaboBLEDecoderDelegate& store,
                       std::optional<minutes> utcOffset) {
    const auto& result = delivered.result();
    std::ostringstream line;
    line << timeOfDay(result.receiveTime(), utcOffset) << "  unit " << result.tcInfo().bttcID();
    if (const auto tc = store.search(result.tcInfo().bttcID())) line << " " << tc->name;
    line << "  guess " << delivered.guess().name();
    if (const auto& travel = result.travelTime())
        line << "  travel " << travel->travelDelay() << " min \"" << travel->text().value_or("")
             << "\"";
    if (const auto& road = result.roadSegment()) line << "  speeds " << speedsText(road->_speeds());
    for (const auto& event : result.events())
        line << "  event " << static_cast<int>(event.content().graph) << " \""
             << event.text().value_or("") << "\"";
    return line.str();
}

ResultPrinter::ResultPrinter(std::ostream& out, bool pretty, SaboBLEDecoderDelegate& store,
                             std::optional<minutes> utcOffset)
    : out_(out), pretty_(pretty), store_(store), utcOffset_(utcOffset) {}

void ResultPrinter::didReceiveNewSet(const std::string& json) {
    // The receiver has stored the result before telling its delegate.
    if (pretty_ && receiver_ && !receiver_->results.empty())
        out_ << prettyLine(receiver_->results.back(), store_, utcOffset_) << '\n';
    else
        out_ << json << '\n';
}

void ReportWriter::send(const CKEntry::Sighting& request) {
    ++sent_;
    units_.insert(request.btID);
    if (reports_) *reports_ << request.parameters(CKEntry::deviceID()).dump() << '\n';
    if (upload_) upload_->send(request);
}

std::string secondsText(microseconds t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(t.count()) / 1e6);
    return text;
}

void writeCounters(std::ostream& err, const ReplaySummary& summary, const std::string& notes) {
    err << "  advertisements     " << summary.advertisements << " (" << summary.notReceived
        << " not received: adapter off, not scanning or not scanned for)\n";
    writeReceiverCounters(err, summary.counters, summary.unitsHeard, notes);
}

void writeReceiverCounters(std::ostream& err, const VellBLE::Receiver::Counters& c,
                           std::size_t unitsHeard, const std::string& notes) {
    const auto verified = c.setsCompleted - c.decodingFailures - c.invalidSignatures;
    err << "  payloads           " << c.payloadsReceived << "\n"
        << "  units heard        " << unitsHeard << "\n"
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
    if (!notes.empty()) err << " (" << notes << ")";
    err << "\n";
}

}  // namespace vellble::cli
