#include "replay.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "drive_output.hpp"
#include "vellble/decoder/ble_decoder.hpp"
#include "vellble/drive/capture.hpp"
#include "vellble/drive/replay.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/receiver/http_pass_report_sender.hpp"
#include "vellble/receiver/pass_report_endpoint.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/request/session.hpp"

namespace vellble::cli {

namespace {

using namespace std::chrono;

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
    // The library's console lines go to `err` as they are, each on a line of its
    // own even while the progress is shown.
    Progress progress(settings.progress && !fromStdin, in, err);
    Console console;
    console.setSink([&](std::string_view line) {
        if (settings.quiet) return;
        progress.clear();
        err << line << '\n';
    });

    auto store = std::make_shared<SaboBLEDecoderDelegate>(settings.paths);
    BLEDecoder::default_().delegate = store;
    Replay drive(store, console, start);
    auto& loop = drive.wiring().loop();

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
    auto sender = std::make_shared<ReportWriter>(settings.reports ? &reportsFile : nullptr, upload);
    drive.forwardReportsTo(sender);

    auto output = std::make_shared<ResultPrinter>(
        out, settings.pretty, *store,
        reader.start() ? std::optional(reader.start()->utcOffset) : std::nullopt);
    output->attach(drive.receiver());
    drive.receiver().setDelegate(output);
    drive.begin(more ? std::optional<CaptureEvent>(event) : std::nullopt);
    for (; more; more = reader.next(event)) {
        drive.play(event);
        progress.update(event.t);
    }
    drive.end();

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
    const ReplaySummary summary = drive.summary();
    err << "replay of " << name << ": " << secondsText(summary.driven) << " of driving from "
        << (reader.start() ? reader.start()->text() : std::string("now")) << "\n";
    std::string notes;
    if (settings.reports) notes = "written to " + settings.reports->string();
    if (settings.upload)
        notes += (notes.empty() ? "" : "; ") + std::string("uploaded, ") +
                 std::to_string(unanswered) + " unanswered";
    writeCounters(err, summary, notes);
    return 0;
}

}  // namespace vellble::cli
