/*
 * Turns the outcome of a run into output: a line per delivered result, pass reports that are
 * written, uploaded or queued, and counts and summary rows for the end. ResultPrinter and
 * ReportWriter are called as results and reports arrive, while PassReportUpload tallies the
 * server's answers in a shared block that counts later reads. The text and JSON builders only read
 * such figures; allReportsQueued and allUploadsAccepted also explain a shortfall on a stream and
 * return whether the run succeeded. The option helpers bind variables of the caller, which must
 * outlive parsing.
 */
#include "drive_output.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "commands.hpp"
#include "vellble/common/date_formatter.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/receiver/pass_report_endpoint.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/replay/summary_table.hpp"
#include "vellble/request/session.hpp"

namespace vellble::cli {

namespace {

using namespace std::chrono;

// The time of day: in the capture's UTC offset when it has a start line, else
// in the local time zone.
std::string timeOfDay(system_clock::time_point time, std::optional<minutes> utcOffset) {
    if (!utcOffset) return taiwanFormatter("HH:mm:ss").string(time);
    // Shifting the time by the offset makes the remainder within the day the wall clock of the
    // capture: 23:30:00 UTC with 480 minutes becomes 07:30:00. floor rounds towards the earlier
    // time even before 1970, so the remainder is not negative, as it could be with a truncating
    // cast.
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
        // Counts the equal neighbours starting at i, and adding run to i then lands on the next
        // different value. 9 9 9 8 8 6 gives "9x3 8x2 6", but 9 8 9 stays as it is because only
        // adjacent values are folded.
        std::size_t run = 1;
        while (i + run < speeds.size() && speeds[i + run] == speeds[i]) ++run;
        text += (text.empty() ? "" : " ") + std::to_string(speeds[i]) +
                (run > 1 ? "x" + std::to_string(run) : "");
        i += run;
    }
    return text;
}

}  // namespace

// The time, unit identifier and guess are printed for each result. The unit's name appears only if
// the store finds it, and travel time, speeds and events only if the result has them; a travel
// time or event without text shows empty quotes.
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

// The readable line is built from the receiver's last stored result and not from json, so this
// must be called once per result, right after it is stored. Without a receiver, or while it holds
// no results, the JSON is printed even in pretty mode.
void ResultPrinter::didReceiveNewSet(const std::string& json) {
    // The receiver has stored the result before telling its delegate.
    if (pretty_ && receiver_ && !receiver_->results.empty())
        out_ << prettyLine(receiver_->results.back(), store_, utcOffset_) << '\n';
    else
        out_ << json << '\n';
}

// Counts the report and notes its unit first, whether or not it goes anywhere: the file and the
// upload are independent, and either may be absent.
void ReportWriter::send(const CKEntry::Sighting& request) {
    ++sent_;
    units_.insert(request.btID);
    if (reports_) *reports_ << request.parameters(CKEntry::deviceID()).dump() << '\n';
    if (upload_) upload_->send(request);
}

// The sender's callback captures a share of answers_ instead of this object, so an answer that
// arrives after the object is gone still has somewhere to be counted. console is captured by
// reference and must outlive the session that logs to it.
PassReportUpload::PassReportUpload(std::function<void(std::function<void()>)> post,
                                   Console& console,
                                   VellBLE::HTTPPassReportSender::Settings settings)
    : answers_(std::make_shared<Answers>()) {
    auto session = std::make_shared<Session>(CKEntry::passReportSessionConfiguration(
        std::move(post), [&console](std::string_view line) { console.print(line); }));
    sender_ = std::make_shared<VellBLE::HTTPPassReportSender>(
        std::move(session), CKEntry::base(),
        [answers = answers_](const VellBLE::PassReportPoster::Outcome& outcome) {
            // Each outcome lands in exactly one of the three tallies. Causes are noted only for
            // failures, so the numbers in the failures map add up to failed.
            if (outcome.accepted()) {
                ++answers->accepted;
            } else if (outcome.dropped) {
                ++answers->dropped;
            } else {
                ++answers->failed;
                ++answers->failures[outcome.failureCause];
            }
        },
        settings);
}

UploadCounts PassReportUpload::counts(std::uint64_t sent) const {
    UploadCounts counts;
    counts.accepted = answers_->accepted;
    counts.failed = answers_->failed;
    counts.dropped = answers_->dropped;
    counts.failures = answers_->failures;
    counts.notSent = sender_->waiting();
    // Whatever the tallies and the waiting reports do not account for is unanswered: of 20 sent,
    // 15 accepted, 2 failed, none dropped and 1 waiting leave 2. The min caps the sum at sent,
    // since the unsigned subtraction would otherwise wrap to a huge number.
    const auto told = counts.accepted + counts.failed + counts.dropped + counts.notSent;
    counts.unanswered = sent - std::min<std::uint64_t>(told, sent);
    return counts;
}

std::shared_ptr<VellBLE::PassReportQueue> openPassReportQueue(RunLoop& loop, Console& console,
                                                              const Paths& paths) {
    // Has to come first, because the folder is dereferenced further down. The exception tells the
    // user both ways to name a folder.
    if (!paths.documents())
        throw std::runtime_error(
            "no documents folder for the pass-report queue (no home directory): pass "
            "--documents DIR or set VELLBLE_DOCUMENTS");
    // The session's work is posted to loop, and its log lines go to console. Both are captured by
    // reference, so they must live longer than the queue that is returned.
    auto session = std::make_shared<Session>(CKEntry::passReportSessionConfiguration(
        [&loop](std::function<void()> work) { loop.post(std::move(work)); },
        [&console](std::string_view line) { console.print(line); }));
    return std::make_shared<VellBLE::PassReportQueue>(
        VellBLE::PassReportQueue::folderIn(*paths.documents()), loop, std::move(session),
        CKEntry::base(), console);
}

// An empty map gives an empty string, so callers can append the result without a test. The leading
// space and bracket come with the first cause, and the map sorts by cause: 3 for "timeout" and 1
// for "refused" give " (1 refused, 3 timeout)".
std::string causesText(const std::map<std::string, std::uint64_t>& failures) {
    std::string causes;
    for (const auto& [cause, count] : failures)
        causes += (causes.empty() ? " (" : ", ") + std::to_string(count) + " " + cause;
    if (!causes.empty()) causes += ")";
    return causes;
}

// Accepted and waiting are given even at zero, the other figures only above it. Example: "queue:
// 12 accepted, 3 waiting, 1 attempt failed (1 timeout)". Failures here count attempts, not
// reports.
std::string queueNote(const VellBLE::PassReportQueue& queue) {
    const auto& counts = queue.counts();
    std::string note = "queue: " + std::to_string(counts.accepted) + " accepted, " +
                       std::to_string(queue.waiting()) + " waiting";
    if (counts.failedAttempts > 0)
        note += ", " + std::to_string(counts.failedAttempts) +
                (counts.failedAttempts == 1 ? " attempt" : " attempts") + " failed" +
                causesText(counts.failures);
    if (counts.dropped > 0) note += ", " + std::to_string(counts.dropped) + " dropped";
    if (counts.writeFailures > 0)
        note += ", " + std::to_string(counts.writeFailures) + " not written";
    return note;
}

// The first three keys are present in every object, so a reader can rely on them; the others are
// added only when there is something to tell.
nlohmann::ordered_json uploadJson(const UploadCounts& counts) {
    nlohmann::ordered_json json = {{"accepted", counts.accepted},
                                   {"failed", counts.failed},
                                   {"unanswered", counts.unanswered}};
    if (counts.notSent > 0) json["notSent"] = counts.notSent;
    if (counts.dropped > 0) json["dropped"] = counts.dropped;
    if (!counts.failures.empty()) json["failures"] = counts.failures;
    return json;
}

// Unlike uploadJson, this keeps dropped and notWritten even at zero. Only failures may be absent.
nlohmann::ordered_json queueJson(const VellBLE::PassReportQueue& queue) {
    const auto& counts = queue.counts();
    nlohmann::ordered_json json = {{"accepted", counts.accepted},
                                   {"waiting", queue.waiting()},
                                   {"failedAttempts", counts.failedAttempts},
                                   {"dropped", counts.dropped},
                                   {"notWritten", counts.writeFailures}};
    if (!counts.failures.empty()) json["failures"] = counts.failures;
    return json;
}

// Waiting reports are announced but do not make the result false, because they remain in the queue
// for a later run. Only reports that could not be written do.
bool allReportsQueued(std::ostream& err, std::string_view command,
                      const VellBLE::PassReportQueue& queue) {
    if (queue.waiting() > 0)
        err << command << ": " << queue.waiting() << " pass report"
            << (queue.waiting() == 1 ? " waits" : "s wait") << " in the queue "
            << queue.folder().string() << ": `vellble upload` sends them\n";
    const auto notWritten = queue.counts().writeFailures;
    if (notWritten == 0) return true;
    err << command << ": " << notWritten << " pass report" << (notWritten == 1 ? "" : "s")
        << " could not be written to the queue " << queue.folder().string()
        << " and are lost (the lines above say why)\n";
    return false;
}

namespace {

// ", 12 not sent, 960 dropped": the reports that never reached the server, when any.
std::string unsentText(const UploadCounts& counts) {
    std::string text;
    if (counts.notSent > 0) text += ", " + std::to_string(counts.notSent) + " not sent";
    if (counts.dropped > 0) text += ", " + std::to_string(counts.dropped) + " dropped";
    return text;
}

}  // namespace

// Failure causes follow the failed count directly, and the unsent figures close the line, as in
// "uploaded: 15 accepted, 2 failed (2 timeout), 2 unanswered, 1 not sent".
std::string uploadNote(const UploadCounts& counts) {
    return "uploaded: " + std::to_string(counts.accepted) + " accepted, " +
           std::to_string(counts.failed) + " failed" + causesText(counts.failures) + ", " +
           std::to_string(counts.unanswered) + " unanswered" + unsentText(counts);
}

bool allUploadsAccepted(std::ostream& err, std::string_view command, const UploadCounts& counts,
                        std::uint64_t sent) {
    // Nothing sent counts as success, as 0 equals 0. Otherwise one report short is enough to fail:
    // 19 accepted of 20 sent is reported as "1 of 20".
    if (counts.accepted == sent) return true;
    err << command << ": " << (sent - counts.accepted) << " of " << sent
        << " pass reports were not accepted by the server (" << counts.failed << " failed, "
        << counts.unanswered << " unanswered" << unsentText(counts) << ")\n";
    if (isPlaceholderServer())
        err << "vellble: no reference-data server is configured: pass --server URL or set "
               "VELLBLE_SERVER\n";
    return false;
}

// reports stays empty when the option is absent, which callers can tell from a given name. "-" is
// stored unchanged, and reportsNote recognises it again.
void addReportsOption(CLI::App& command, std::optional<std::string>& reports) {
    command
        .add_option("--reports", reports,
                    "Write each pass report's JSON body to FILE, one per line, in sending order "
                    "(\"-\": stdout)")
        ->type_name("FILE");
}

void addUploadOptions(CLI::App& command, bool& upload, std::optional<std::string>& server,
                      milliseconds& uploadWait) {
    command.add_flag("--upload", upload,
                     "Also send the pass reports to the configured server; the exit code is 1 "
                     "unless it accepted every one");
    command
        .add_option("--server", server,
                    "Scheme and host of the server --upload sends to (default: the "
                    "VELLBLE_SERVER setting)")
        ->type_name("URL");
    command
        .add_option_function<double>(
            "--upload-wait",
            [&uploadWait](double seconds) {
                // Fractions of a second are accepted and cut to whole milliseconds: 1.5 gives 1500
                // and 0.0004 gives 0. The variable is written only if the option is given, so the
                // default is whatever the caller put there beforehand.
                uploadWait = duration_cast<milliseconds>(duration<double>(seconds));
            },
            "With --upload: how long to wait at the end, in all, for the answers of the reports "
            "still on their way or waiting (default 35); what is not answered by then is "
            "counted as unanswered or not sent (with --queue it stays in the queue)")
        ->check(CLI::Range(0.0, 3600.0))
        ->type_name("SECONDS");
}

void addQueueFlag(CLI::App& command, bool& queue) {
    command.add_flag("--queue", queue,
                     "With --upload: keep each pass report in the queue in the documents folder "
                     "(pass-reports/) until the server accepts it, retrying after failures and in "
                     "later runs; the exit code is 0 when every report was accepted or queued");
}

// Call this after parsing, when both flags have their final values. The combination is refused
// outright, whereas an unused --server only earns a warning from warnIfServerUnused.
void requireUploadForQueue(bool upload, bool queue) {
    if (queue && !upload)
        throw UsageError("--queue needs --upload: without it no pass report is sent");
}

void addPrettyFlag(CLI::App& command, bool& pretty) {
    command.add_flag(
        "--pretty", pretty,
        "One readable line per result instead of the JSON: time, unit, direction guess, travel "
        "time, speeds, events");
}

void addPlausibilityOption(CLI::App& command, VellBLE::PlausibilitySettings::Action& action) {
    command
        .add_option_function<std::string>(
            "--plausibility",
            [&action](const std::string& name) {
                // The result is dereferenced without a test because the check below has already
                // refused other names. A name added to that list must therefore also be known to
                // actionFromName.
                action = *VellBLE::PlausibilitySettings::actionFromName(name);
            },
            "What becomes of a verified message whose unit stands far from the vehicle: mark "
            "(the default: counted, named on stderr, delivered) or hold (held back instead)")
        ->check(CLI::IsMember({"mark", "hold"}))
        ->type_name("mark|hold");
}

void warnIfServerUnused(std::ostream& err, bool upload, const std::optional<std::string>& server) {
    if (server && !upload)
        err << "vellble: warning: --server has no effect without --upload: nothing is sent to "
               "a server\n";
}

std::string reportsNote(const std::string& name) {
    return name == "-" ? std::string("written to standard output") : "written to " + name;
}

// Converts microseconds to seconds with one decimal, so 12340000 becomes "12.3 s".
std::string secondsText(microseconds t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(t.count()) / 1e6);
    return text;
}

namespace {

// One summary line: the label padded to a column, the value, then the parts
// (or the note) in parentheses.
void writeRow(std::ostream& err, const SummaryRow& row) {
    std::string label(row.count.label);
    // Pads labels of up to 18 characters to 19 so that the values line up. A longer label gets one
    // space, 25 characters becoming 26, which keeps it apart from its value at the price of the
    // column.
    label.resize(std::max<std::size_t>(label.size() + 1, 19), ' ');
    err << "  " << label << row.count.value;
    // Parts take precedence: a row that has both parts and a note shows the parts only.
    if (!row.parts.empty()) {
        err << " (";
        for (std::size_t i = 0; i < row.parts.size(); ++i)
            err << (i > 0 ? ", " : "") << row.parts[i].value << " " << row.parts[i].label;
        err << ")";
    } else if (!row.note.empty()) {
        err << " (" << row.note << ")";
    }
}

void writeRows(std::ostream& err, const std::vector<SummaryRow>& table, const std::string& notes) {
    const auto rows = shownRows(table);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        writeRow(err, rows[i]);
        // The position is counted in the list from shownRows, so the notes follow the last row
        // really printed. They get brackets of their own even if that row already ends in a pair,
        // and they are not printed at all when there are no rows.
        if (i + 1 == rows.size() && !notes.empty()) err << " (" << notes << ")";
        err << "\n";
    }
}

}  // namespace

void writeCounters(std::ostream& err, const ReplaySummary& summary, const std::string& notes) {
    writeRows(err, summaryTable(summary), notes);
}

// Shares writeRows with writeCounters, so both summaries have the same layout and differ only in
// the table they start from.
void writeReceiverCounters(std::ostream& err, const VellBLE::Receiver::Counters& c,
                           std::size_t unitsHeard, const std::string& notes) {
    writeRows(err, receiverSummaryTable(c, unitsHeard), notes);
}

}  // namespace vellble::cli
