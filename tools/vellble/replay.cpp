#include "replay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "commands.hpp"
#include "data_options.hpp"
#include "drive_output.hpp"
#include "output.hpp"
#include "stop_signals.hpp"
#include "vellble/config.hpp"
#include "vellble/refdata/ble_decoder.hpp"
#include "vellble/replay/capture.hpp"
#include "vellble/replay/replay.hpp"
#if VELLBLE_WITH_REPORT
#include "vellble/report/drive_report.hpp"
#endif
#include "vellble/platform/console.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/replay/summary_table.hpp"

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

// Captures count t from their start line; a first t beyond this is most likely
// an absolute (Unix) time written by mistake.
constexpr auto absoluteTimeHint = hours(24 * 30);

nlohmann::ordered_json summaryJson(const std::string& capture, const ReplaySummary& summary,
                                   const std::optional<UploadCounts>& upload,
                                   const VellBLE::PassReportQueue* queue) {
    nlohmann::ordered_json json;
    json["capture"] = capture;
    json["drivenSeconds"] = static_cast<double>(summary.driven.count()) / 1e6;
    for (const auto& row : summaryTable(summary)) {
        json[std::string(row.count.key)] = row.count.value;
        for (const auto& part : row.parts) json[std::string(part.key)] = part.value;
    }
    if (upload) json["upload"] = uploadJson(*upload);
    if (queue) json["queue"] = queueJson(*queue);
    return json;
}

}  // namespace

std::filesystem::path captureOrSample(const std::optional<std::string>& capture, Paths& paths,
                                      bool resourcesGiven) {
    if (capture) return *capture;
    auto sample = paths.resources() / "sample-drive.jsonl";
    if (!resourcesGiven) paths.setResources(paths.resources() / "demo");
    return sample;
}

int replay(const ReplaySettings& settings, std::ostream& out, std::ostream& err) {
    const bool fromStdin = settings.capture == "-";
    const std::string name = fromStdin ? "<stdin>" : settings.capture.string();
    std::vector<std::string> outputs;
    if (settings.reports) outputs.push_back(settings.reports->string());
    if (settings.summaryJson) outputs.push_back(settings.summaryJson->string());
    if (settings.html) outputs.push_back(settings.html->string());
    refuseClashingFiles(outputs, {settings.capture.string()});
    // SIGINT and SIGTERM stop the drive between two lines.
    StopSignals signals;

    // A regular file is read as it is; stdin and pipes through a reader that a
    // signal ends, since a read there may wait for its writer.
    std::ifstream file;
    struct Descriptor {
        int fd = -1;
        ~Descriptor() {
            if (fd > STDERR_FILENO) ::close(fd);
        }
    } piped;
    std::optional<InterruptibleInput> pipedBuffer;
    if (fromStdin) {
        piped.fd = STDIN_FILENO;
    } else {
        requireReadable("capture", name);
        struct stat status {};
        if (::stat(name.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            piped.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (piped.fd < 0)
                throw std::runtime_error("cannot read the capture " + name + ": " +
                                         std::strerror(errno));
        } else {
            file.open(settings.capture, std::ios::binary);
            if (!file)
                throw std::runtime_error("cannot read the capture " + name + ": " +
                                         std::strerror(errno ? errno : EIO));
        }
    }
    if (piped.fd >= 0) pipedBuffer.emplace(piped.fd, signals);
    std::istream pipedStream(pipedBuffer ? &*pipedBuffer : nullptr);
    std::istream& in = pipedBuffer ? pipedStream : file;
    CaptureReader reader(in, name);
    // One event read into again and again: the lines are read without allocating.
    CaptureEvent event;
    bool more = reader.next(event);
    StopSignals::throwIfReceived();
    if (!more && !reader.start()) throw std::runtime_error(name + ": no lines");
    if (more && event.t > absoluteTimeHint)
        err << "vellble replay: warning: " << name << ": the first t is " << secondsText(event.t)
            << ": t looks like absolute time: t counts seconds from the start\n";

    std::optional<OutputFile> reportsFile;
    if (settings.reports) reportsFile.emplace(settings.reports->string());
    std::optional<OutputFile> summaryFile;
    if (settings.summaryJson) summaryFile.emplace(settings.summaryJson->string());
    std::optional<OutputFile> htmlFile;
    if (settings.html) {
#if VELLBLE_WITH_REPORT
        htmlFile.emplace(settings.html->string());
#else
        throw std::runtime_error("this vellble was built without the drive report");
#endif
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
    DataOptions::warnIfMissing(*store, DataOptions::Needs::unitsAndKey);
    BLEDecoder::default_().delegate = store;
    // A capture with a start line writes the pass reports' times in its own UTC
    // offset; one without, in the machine's time zone.
    std::optional<Replay> replayed;
    if (reader.start())
        replayed.emplace(store, console, *reader.start());
    else
        replayed.emplace(store, console, start);
    Replay& drive = *replayed;
    auto& loop = drive.wiring().loop();
    // The upload session posts its answers to the drive's loop from a thread of
    // its own, so it must be gone (that thread joined) before the drive and its
    // loop are: on the way out the drive lets go of the reports' sender first,
    // and with it the session.
    struct ReleaseReports {
        Replay& drive;
        ~ReleaseReports() { drive.forwardReportsTo(nullptr); }
    } releaseReports{drive};

    // With --upload the answers come back on the virtual loop, so the replay can
    // wait for them at the end.
    // With the queue they go through the queue of the documents folder, whose
    // retries wait on the virtual clock too.
    std::optional<PassReportUpload> upload;
    std::shared_ptr<VellBLE::PassReportQueue> queue;
    if (settings.upload && settings.queue)
        queue = openPassReportQueue(loop, console, settings.paths);
    else if (settings.upload)
        upload.emplace([&loop](std::function<void()> work) { loop.post(std::move(work)); },
                       console);
    auto sender = std::make_shared<ReportWriter>(reportsFile ? &reportsFile->stream() : nullptr,
                                                 queue    ? queue
                                                 : upload ? upload->sender()
                                                          : nullptr);
#if VELLBLE_WITH_REPORT
    std::optional<DriveReport> report;
    if (htmlFile) report.emplace(drive, start, reader.start(), name);
    drive.forwardReportsTo(report ? report->passReports(sender) : sender);
#else
    drive.forwardReportsTo(sender);
#endif

    auto output = std::make_shared<ResultPrinter>(
        out, settings.pretty, *store,
        reader.start() ? std::optional(reader.start()->utcOffset) : std::nullopt);
    output->attach(drive.receiver());
    drive.receiver().setDelegate(output);
    VellBLE::PlausibilitySettings plausibility = drive.receiver().plausibility();
    plausibility.action = settings.plausibility;
    drive.receiver().setPlausibility(plausibility);
    drive.begin(more ? std::optional<CaptureEvent>(event) : std::nullopt);
    std::size_t lastLine = 0;
    for (; more && !StopSignals::received(); more = reader.next(event)) {
        drive.play(event);
#if VELLBLE_WITH_REPORT
        if (report) report->played(event);
#endif
        progress.update(event.t);
        lastLine = event.line;
    }
    const auto stoppedBy = StopSignals::received();
    if (!stoppedBy) drive.end();
    // (Input that a signal ended may end mid-line: that is no cut recording.)
    if (const auto cut = reader.cutLine(); cut && !stoppedBy) {
        progress.clear();
        err << "vellble replay: warning: " << name << ":" << *cut
            << ": the last line is cut off (the recording was interrupted); replayed up to it\n";
    }
    // The answers of the reports on their way; the clock stands still, so the
    // queue's retries wait for a later run.
    const auto uploadDeadline = steady_clock::now() + settings.uploadWait;
    if (queue) loop.runUntil([&] { return queue->isIdle(); }, settings.uploadWait);
    out.flush();
    // The reports are whole once the drive has ended: kept even when the wait
    // for the upload's answers is interrupted.
    if (reportsFile && !stoppedBy) reportsFile->commit();

    std::optional<UploadCounts> uploaded;
    if (upload && !stoppedBy) {
        // In short steps, so that a signal ends the wait; the deadline is for
        // the whole wait, however many reports still wait their turn.
        const auto idle = [&] { return upload->isIdle(); };
        while (!idle() && !StopSignals::received()) {
            const auto left = uploadDeadline - steady_clock::now();
            if (left <= steady_clock::duration::zero()) break;
            loop.runUntil(idle, std::min<steady_clock::duration>(left, milliseconds(50)));
        }
        uploaded = upload->counts(sender->sent());
    }

    progress.clear();
    const ReplaySummary summary = drive.summary();
    err << "replay of " << name << ": " << secondsText(summary.driven) << " of driving from "
        << (reader.start() ? reader.start()->text() : std::string("now")) << "\n";
    std::string notes;
    if (settings.reports && reportsFile->committed())
        notes = reportsNote(settings.reports->string());
    if (uploaded) notes += (notes.empty() ? "" : "; ") + uploadNote(*uploaded);
    if (queue) notes += (notes.empty() ? "" : "; ") + queueNote(*queue);
    writeCounters(err, summary, notes);
    if (const auto stopped = StopSignals::received()) {
        // What was done is said above; the outputs not complete stay unwritten.
        throw Interrupted{*stopped, stoppedBy ? name + ":" + std::to_string(lastLine) : ""};
    }

    if (summaryFile) {
        summaryFile->stream() << jsonText(summaryJson(name, summary, uploaded, queue.get()))
                              << '\n';
        summaryFile->commit();
    }
#if VELLBLE_WITH_REPORT
    if (report) {
        writeReportHtml(htmlFile->stream(), report->model(summary));
        htmlFile->commit();
        if (settings.html->string() != "-")
            err << "report written to " << settings.html->string() << "\n";
    }
#endif

    if (uploaded && !allUploadsAccepted(err, "vellble replay", *uploaded, sender->sent())) return 1;
    if (queue && !allReportsQueued(err, "vellble replay", *queue)) return 1;
    return 0;
}

}  // namespace vellble::cli
