#include "replay.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "vellble/ble/ble_manager.hpp"
#include "vellble/ble/config.hpp"
#include "vellble/ble/simulated_central.hpp"
#include "vellble/common/date_formatter.hpp"
#include "vellble/decoder/ble_decoder.hpp"
#include "vellble/drive/capture.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/location_source.hpp"
#include "vellble/platform/virtual_run_loop.hpp"
#include "vellble/receiver/http_pass_report_sender.hpp"
#include "vellble/receiver/pass_report_endpoint.hpp"
#include "vellble/receiver/receiver.hpp"
#include "vellble/receiver/receiver_delegate.hpp"
#include "vellble/receiver/sabo_location_manager.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/request/session.hpp"

namespace vellble::cli {

namespace {

using namespace std::chrono;

// After the last line the drive goes on this long, so that the pass tracker
// (10 s of silence, checked every 2 s) reports the last passes.
constexpr seconds kTail{12};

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

// One readable line per delivered result: time, unit, guess, travel time,
// speeds, events.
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

// Writes every delivered result to stdout as the delegate receives it.
class Output final : public VellBLEReceiverDelegate {
  public:
    Output(std::ostream& out, bool pretty, SaboBLEDecoderDelegate& store,
           std::optional<minutes> utcOffset)
        : out_(out), pretty_(pretty), store_(store), utcOffset_(utcOffset) {}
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

// Shows how far the replay is, on a terminal, at most five times a second.
class Progress {
  public:
    Progress(bool enabled, std::istream& in, std::ostream& err)
        : enabled_(enabled), in_(in), err_(err) {
        if (!enabled_) return;
        const auto here = in_.tellg();
        in_.seekg(0, std::ios::end);
        size_ = in_.tellg();
        in_.seekg(here);
        if (size_ <= 0 || !in_) {
            enabled_ = false;
            in_.clear();
            in_.seekg(here);
        }
    }

    void update(microseconds t) {
        if (!enabled_ || ++lines_ % 4096 != 0) return;
        const auto now = steady_clock::now();
        if (now - shown_ < milliseconds(200)) return;
        shown_ = now;
        const auto done = static_cast<double>(in_.tellg()) / static_cast<double>(size_);
        char text[96];
        std::snprintf(text, sizeof text, "\rvellble replay: %3.0f%%, %.0f s of the drive",
                      done * 100, static_cast<double>(t.count()) / 1e6);
        err_ << text << std::flush;
        visible_ = true;
    }

    ~Progress() { clear(); }

    // Takes the progress line away, before another line or at the end.
    void clear() {
        if (visible_) err_ << "\r\033[K" << std::flush;
        visible_ = false;
    }

  private:
    bool enabled_;
    std::istream& in_;
    std::ostream& err_;
    std::streamoff size_ = 0;
    std::uint64_t lines_ = 0;
    steady_clock::time_point shown_{};
    bool visible_ = false;
};

void handle(const CaptureEvent& event, VirtualRunLoop& loop, SimulatedCentral& central,
            SimulatedLocationSource& source) {
    std::visit(
        [&](const auto& what) {
            using T = std::decay_t<decltype(what)>;
            if constexpr (std::is_same_v<T, Central::State>) {
                central.setState(what);
            } else if constexpr (std::is_same_v<T, Location>) {
                Location location = what;
                location.timestamp = loop.now();
                source.deliver({location});
            } else {
                central.deliver(what.serviceData, what.rssi);
            }
        },
        event.what);
}

std::string secondsText(microseconds t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(t.count()) / 1e6);
    return text;
}

}  // namespace

int replay(const ReplaySettings& settings, std::ostream& out, std::ostream& err) {
    const bool fromStdin = settings.capture == "-";
    const std::string name = fromStdin ? "<stdin>" : settings.capture.string();
    std::ifstream file;
    if (!fromStdin) {
        if (std::filesystem::is_directory(settings.capture))
            throw std::runtime_error("cannot read the capture " + name + ": it is a directory");
        file.open(settings.capture, std::ios::binary);
        if (!file) throw std::runtime_error("cannot read the capture " + name);
    }
    std::istream& in = fromStdin ? std::cin : file;
    CaptureReader reader(in, name);
    // One event read into again and again: the lines are read without allocating.
    CaptureEvent event;
    bool more = reader.next(event);

    std::ofstream reportsFile;
    if (settings.reports) {
        reportsFile.open(*settings.reports, std::ios::binary | std::ios::trunc);
        if (!reportsFile)
            throw std::runtime_error("cannot write the pass reports to " +
                                     settings.reports->string());
    }

    const auto start = reader.start() ? reader.start()->time : system_clock::now();
    VirtualRunLoop loop(start);
    // The library's console lines go to `err` as they are, each on a line of its
    // own even while the progress is shown.
    Progress progress(settings.progress && !fromStdin, in, err);
    Console console;
    console.setSink([&](std::string_view line) {
        progress.clear();
        err << line << '\n';
    });

    // With --upload the reports travel on a session of their own whose answers
    // come back on the virtual loop, so the replay can wait for them at the end.
    std::atomic<std::uint64_t> answers{0};
    std::shared_ptr<Session> session;
    std::shared_ptr<VellBLE::PassReportSender> upload;
    if (settings.upload) {
        session = std::make_shared<Session>(sharedSessionConfiguration(
            [&loop, &answers](std::function<void()> work) {
                ++answers;
                loop.post(std::move(work));
            },
            [&console](std::string_view line) { console.print(line); }));
        upload = std::make_shared<VellBLE::HTTPPassReportSender>(session, CKEntry::base());
    }
    auto sender = std::make_shared<ReportSender>(settings.reports ? &reportsFile : nullptr, upload);

    auto store = std::make_shared<SaboBLEDecoderDelegate>(settings.paths);
    BLEDecoder::default_().delegate = store;
    auto central = std::make_shared<SimulatedCentral>();
    auto source = std::make_shared<SimulatedLocationSource>();
    SaboLocationManager locationManager(source);
    BLEManager scanner(std::vector<ServiceUUID>(Config::BT::uuids.begin(), Config::BT::uuids.end()),
                       central, loop, console);

    // t = 0: the receiver (its pass check first fires at t = 2), its delegate,
    // start() while the adapter state is unknown, then poweredOn unless the
    // capture says otherwise at t = 0.
    VellBLE::Receiver receiver(store, loop, scanner, locationManager, console, sender);
    auto output = std::make_shared<Output>(
        out, settings.pretty, *store,
        reader.start() ? std::optional(reader.start()->utcOffset) : std::nullopt);
    output->attach(receiver);
    receiver.setDelegate(output);
    receiver.start();
    const bool firstIsStateAtZero =
        more && event.t == microseconds(0) && std::holds_alternative<Central::State>(event.what);
    if (!firstIsStateAtZero) central->setState(Central::State::poweredOn);

    microseconds last{0};
    for (; more; more = reader.next(event)) {
        loop.advance(start + event.t);
        handle(event, loop, *central, *source);
        last = event.t;
        progress.update(last);
    }
    loop.advance(start + last + kTail);

    std::uint64_t unanswered = 0;
    if (session) {
        loop.runUntil([&] { return answers.load() >= sender->sent(); }, seconds(35));
        unanswered = sender->sent() - std::min<std::uint64_t>(answers.load(), sender->sent());
    }
    out.flush();
    if (reportsFile.is_open()) {
        reportsFile.flush();
        if (!reportsFile)
            throw std::runtime_error("cannot write the pass reports to " +
                                     settings.reports->string());
    }

    progress.clear();
    const auto c = receiver.counters();
    const auto verified = c.setsCompleted - c.decodingFailures - c.invalidSignatures;
    err << "replay of " << name << ": " << secondsText(last + kTail) << " of driving from "
        << (reader.start() ? reader.start()->text() : std::string("now")) << "\n"
        << "  advertisements     " << central->deliveredCount() + central->undeliveredCount()
        << " (" << central->undeliveredCount()
        << " not received: adapter off, not scanning or not scanned for)\n"
        << "  payloads           " << c.payloadsReceived << "\n"
        << "  units heard        " << sender->units() << "\n"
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
    if (settings.reports) notes = "written to " + settings.reports->string();
    if (settings.upload)
        notes += (notes.empty() ? "" : "; ") + std::string("uploaded, ") +
                 std::to_string(unanswered) + " unanswered";
    if (!notes.empty()) err << " (" << notes << ")";
    err << "\n";
    return 0;
}

}  // namespace vellble::cli
