// vellble scan: the whole library on the live BlueZ central.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands.hpp"
#include "data_options.hpp"
#include "drive_output.hpp"
#include "live_wiring.hpp"
#include "output.hpp"
#include "stop_signals.hpp"
#include "vellble/ble/bluez_central.hpp"
#include "vellble/common/date_formatter.hpp"
#include "vellble/config.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/refdata/ble_decoder.hpp"
#include "vellble/replay/capture.hpp"
#include "vellble/replay/recording_central.hpp"
#include "vellble/replay/summary_table.hpp"
#if VELLBLE_WITH_GPSD
#include "vellble/platform/gpsd_location_source.hpp"
#endif
#include "vellble/platform/location_source.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/receiver/live_receiver.hpp"
#include "vellble/receiver/receiver.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble::cli {
namespace {

using namespace std::chrono;

// Registers the scan subcommand and runs the receiver on a live Bluetooth adapter until a signal
// or a time limit stops it. run() first refuses option combinations that make no sense, then
// builds one event loop and hangs the central, the location source, the report sender and the
// timers on it. Advertisements pass from the BlueZ central through a recording wrapper into the
// receiver, whose results go to stdout, while console lines and the status line share stderr. Once
// the loop ends, the open passes are reported, uploads are waited for, files are committed, and
// the summary and exit status follow.
struct Options {
    DataOptions data;
    std::optional<std::string> adapter;
    std::string scanMode = "active";
    std::optional<double> seconds;
    std::optional<std::string> record;
#if VELLBLE_WITH_GPSD
    std::string location = "gpsd";
#else
    std::string location = "none";
#endif
    std::optional<std::string> gpsd;
    std::string simulatedFixes = "use";
    // Needed because simulatedFixes already holds "use" by default, so its value cannot show
    // whether the option was typed. run() uses this flag to refuse --simulated-fixes without gpsd.
    bool simulatedFixesGiven = false;
    std::optional<std::string> reports;
    std::optional<std::string> summaryJson;
    std::optional<std::string> server;
    bool upload = false;
    bool queue = false;
    std::chrono::milliseconds uploadWait = defaultUploadWait;
    bool pretty = false;
    VellBLE::PlausibilitySettings::Action plausibility =
        VellBLE::PlausibilitySettings::Action::mark;
};

// The longest --for: 10^7 seconds.
constexpr double kLongestScan = 1e7;

// A number of seconds as the command line may have given it: 1e+09, 0.5, 10000000.
std::string numberText(double value) {
    // Ten significant digits print kLongestScan as 10000000, where plain %g would give 1e+07, and
    // 0.5 stays 0.5 without trailing zeros.
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

#if VELLBLE_WITH_GPSD
// The gpsd source's line of the summary.
void writeLocationCounters(std::ostream& err, const GpsdLocationSource::Counters& c) {
    err << "  gpsd fixes         " << c.fixes << " (" << c.delivered
        << " delivered after the distance filter, " << c.outOfRange << " out of range, " << c.stale
        << " stale, " << c.otherDevice << " of another device, " << c.simulated
        << " simulated refused"
        << (c.timeBeyondClock > 0
                ? ", " + std::to_string(c.timeBeyondClock) + " with a time beyond the clock"
                : std::string())
        << "; " << c.malformed << " unreadable reports, " << c.outages
        << (c.outages == 1 ? " outage)" : " outages)") << "\n";
}

// The same counters for the summary JSON.
nlohmann::ordered_json locationJson(const GpsdLocationSource::Counters& c) {
    // Unlike the text line, which leaves out timeBeyondClock at zero, this object carries the same
    // keys whatever the counts are.
    return {{"fixes", c.fixes},
            {"delivered", c.delivered},
            {"outOfRange", c.outOfRange},
            {"stale", c.stale},
            {"otherDevice", c.otherDevice},
            {"simulatedRefused", c.simulated},
            {"timeBeyondClock", c.timeBeyondClock},
            {"unreadable", c.malformed},
            {"outages", c.outages}};
}
#endif

// One line on stderr when it is a terminal, redrawn in place once a second:
// what the scan hears. Every other line for stderr goes through print(), which
// clears the status line first and draws it again after. Nothing is drawn
// when stderr is no terminal or with --quiet.
class StatusLine {
  public:
    // When disabled, text_ stays empty for good, so print() writes plain lines without escape
    // sequences and clear() does nothing.
    explicit StatusLine(bool enabled) : enabled_(enabled) {}
    // Also covers an exception leaving run(): the half-drawn line is erased before anything else
    // is written to the terminal.
    ~StatusLine() { clear(); }
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    void show(std::string text) {
        if (!enabled_) return;
        // Cut to the terminal's width: a wrapped line could not be redrawn.
        struct winsize size {};
        // One column is left free so the cursor does not wrap: at 80 columns, a text of 80 bytes
        // or more is cut to 79. The length is counted in bytes. If the width cannot be read or is
        // reported as 0, the text stays whole.
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
            text.size() >= size.ws_col)
            text.resize(size.ws_col - 1);
        // Kept so that print() can draw the same text again below the line it inserts.
        text_ = std::move(text);
        // The carriage return goes back to column 0 and the escape sequence erases to the end of
        // the line, so a shorter text leaves no remains of a longer one. No newline follows, hence
        // the flush.
        std::cerr << "\r\033[K" << text_ << std::flush;
    }
    // The line takes the place of the status text and its newline moves the cursor down, where the
    // status is drawn again. With no status showing, this is an ordinary line of output.
    void print(std::string_view line) {
        if (!text_.empty()) std::cerr << "\r\033[K";
        std::cerr << line << '\n';
        if (!text_.empty()) std::cerr << text_;
        std::cerr << std::flush;
    }
    void clear() {
        if (text_.empty()) return;
        std::cerr << "\r\033[K" << std::flush;
        // Forgetting the text matters as much as erasing it: otherwise the next print() would
        // bring the old status back.
        text_.clear();
    }

  private:
    bool enabled_;
    std::string text_;
};

// Why nothing could be heard, from the state the adapter stayed in.
std::string whyNeverPowered(Central::State state) {
    // run() asks this at the end of a scan in which the adapter was never powered on, so any state
    // without its own case gets the general answer.
    switch (state) {
        case Central::State::poweredOff:
            return "the adapter is off: bluetoothctl power on, or rfkill unblock bluetooth";
        case Central::State::unauthorized:
            return "not allowed to use the adapter: root, or the D-Bus policy of org.bluez";
        case Central::State::unsupported:
            return "no adapter, no bluetoothd or no system bus: the BlueZ lines above say which";
        default:
            return "bluetoothd did not tell the adapter's state";
    }
}

// The central's line of the summary and its counters for the summary JSON.
void writeCentralCounters(std::ostream& err, const BlueZCentral::Statistics& s, bool passive) {
    err << "  central            " << (passive ? "passive" : "active") << "; "
        << s.discoveryRestarts << " discovery restarts, " << s.watchdogRestarts
        << " watchdog restarts, " << s.powerCycles << " power cycles\n";
}

nlohmann::ordered_json centralJson(const std::string& scanMode, bool passive,
                                   const BlueZCentral::Statistics& s) {
    // scanMode is what was asked for and passive is what was seen to happen; they can differ, for
    // instance when passive mode falls back to active.
    return {{"scanMode", scanMode},
            {"passive", passive},
            {"discoveryRestarts", s.discoveryRestarts},
            {"watchdogRestarts", s.watchdogRestarts},
            {"powerCycles", s.powerCycles}};
}

// The summary as one JSON object: the receiver's counters under the replay's
// keys, and the gpsd source's counters under "location" (when it was used).
nlohmann::ordered_json scanSummaryJson(const std::optional<std::string>& adapter,
                                       microseconds scanned, std::uint64_t advertisements,
                                       const VellBLE::Receiver::Counters& counters,
                                       std::size_t unitsHeard,
                                       const nlohmann::ordered_json& location) {
    nlohmann::ordered_json json;
    // Without an adapter name the key is still written, with null as its value.
    json["adapter"] = adapter ? nlohmann::ordered_json(*adapter) : nlohmann::ordered_json();
    // Microseconds to seconds, keeping the fraction: 1500000 becomes 1.5.
    json["scannedSeconds"] = static_cast<double>(scanned.count()) / 1e6;
    json["advertisements"] = advertisements;
    // Rows and their parts are flattened into the same object, so their keys must differ from each
    // other and from those above; a repeated key would overwrite the earlier value.
    for (const auto& row : receiverSummaryTable(counters, unitsHeard)) {
        json[std::string(row.count.key)] = row.count.value;
        for (const auto& part : row.parts) json[std::string(part.key)] = part.value;
    }
    if (!location.is_null()) json["location"] = location;
    return json;
}

// The checks come first and throw UsageError, before the output files and the central are set up.
// Later objects hold references to earlier ones, so the order of the declarations is also the
// order of lifetimes: the loop is built first and destroyed last.
int run(const Options& options) {
    if (options.server) setServer(*options.server);
    warnIfServerUnused(std::cerr, options.upload, options.server);
    requireUploadForQueue(options.upload, options.queue);
#if VELLBLE_WITH_GPSD
    // Stays empty unless the location comes from gpsd; further down, its presence decides whether
    // a gpsd source is created.
    std::optional<GpsdServer> gpsdServer;
    if (options.location == "gpsd") {
        try {
            gpsdServer =
                options.gpsd ? GpsdServer::parse(*options.gpsd) : GpsdServer::fromEnvironment();
        } catch (const std::invalid_argument& error) {
            throw UsageError(std::string("--gpsd: ") + error.what());
        }
    }
#else
    // The option's own check accepts gpsd in this build too, so that the user gets this
    // explanation and not just a list of allowed values.
    if (options.location == "gpsd")
        throw UsageError("--location gpsd is not available in this build; use --location none");
#endif
    if (options.record && *options.record == "-")
        throw UsageError(
            "--record: name a file (\"-\" is not allowed: stdout carries the results)");
    if (options.gpsd && options.location != "gpsd")
        throw UsageError("--gpsd needs --location gpsd");
    if (options.simulatedFixesGiven && options.location != "gpsd")
        throw UsageError("--simulated-fixes needs --location gpsd");
    // Written as a negated range so that NaN and infinity are refused together with 0, negative
    // numbers and anything above the limit. The limit also keeps the later conversion to an
    // integer duration in range: 10^7 seconds are 10^16 nanoseconds, which fits in 64 bits.
    if (options.seconds && !(std::isfinite(*options.seconds) && *options.seconds > 0 &&
                             *options.seconds <= kLongestScan))
        throw UsageError("--for needs a number of seconds above 0 and at most " +
                         numberText(kLongestScan) + " (about 115 days), not " +
                         numberText(*options.seconds));
    // Only a value from --adapter is checked here. The message quotes at most its first 32
    // characters, so a very long argument does not flood the terminal.
    if (options.adapter && !BlueZCentral::isAdapterName(*options.adapter) &&
        !BlueZCentral::isAdapterAddress(*options.adapter))
        throw UsageError(
            "--adapter needs an adapter name such as hci0 or an address such as "
            "00:1A:7D:DA:71:13, not \"" +
            options.adapter->substr(0, 32) + "\"");

    // The output names are compared together before any of the files is opened. A scan reads no
    // input file, so the second list is empty.
    std::vector<std::string> outputs;
    if (options.reports) outputs.push_back(*options.reports);
    if (options.record) outputs.push_back(*options.record);
    if (options.summaryJson) outputs.push_back(*options.summaryJson);
    refuseClashingFiles(outputs, {});

    AsioRunLoop loop;
    StatusLine status(::isatty(STDERR_FILENO) == 1 && !isQuiet());
    // Console lines go through the status line, so a message does not end up in the middle of it.
    // The callback keeps a reference to status, which must therefore be declared before the
    // console and outlive it.
    Console console([&status](std::string_view line) {
        if (!isQuiet()) status.print(line);
    });

    // The reports are written aside and moved into place at the end; the
    // recording is written as it happens, to FILE.part, and renamed at the end.
    std::optional<OutputFile> reportsFile;
    if (options.reports) reportsFile.emplace(*options.reports);
    std::optional<RecordingFile> captureFile;
    if (options.record) captureFile.emplace(*options.record, loop);
    std::optional<OutputFile> summaryFile;
    if (options.summaryJson) summaryFile.emplace(*options.summaryJson);

    // With --upload the answers come back on the loop, so that the scan can wait
    // for them at the end.
    // With --queue they go through the queue of the documents folder instead.
    std::optional<PassReportUpload> upload;
    std::shared_ptr<VellBLE::PassReportQueue> queue;
    // The queue takes precedence: with both --upload and --queue only the queue is created and
    // upload stays empty. At most one of the two is set, and the code after the scan relies on
    // that.
    if (options.queue)
        queue = openPassReportQueue(loop, console, options.data.paths());
    else if (options.upload)
        upload.emplace([&loop](std::function<void()> work) { loop.post(std::move(work)); },
                       console);
    // Created even without --reports or --upload, with null for both targets, because the status
    // line and the summary take their number of units from it. The file stream is passed as a
    // plain pointer, so reportsFile has to outlive the sender's last write.
    auto sender = std::make_shared<ReportWriter>(reportsFile ? &reportsFile->stream() : nullptr,
                                                 queue    ? queue
                                                 : upload ? upload->sender()
                                                          : nullptr);

    // The clock is read once, so the start time and the UTC offset belong to the same instant.
    // This start is also what the scan's length is measured from at the end.
    const auto now = system_clock::now();
    const CaptureStart start{floor<microseconds>(now), localUtcOffset(now)};
    // Kept under its own name beside the wrapper below, because the adapter name, the passive
    // state, the device count and the statistics are read from it directly.
    auto bluez = std::make_shared<BlueZCentral>(loop, console,
                                                bluezSettings(options.adapter, options.scanMode));
    // The wrapper is in place without --record too, then with a null stream: it supplies the
    // advertisement count and everPoweredOn() for the summary and the exit status.
    auto central = std::make_shared<RecordingCentral>(
        bluez, loop, start, captureFile ? &captureFile->stream() : nullptr);
    std::shared_ptr<LocationSource> source;
#if VELLBLE_WITH_GPSD
    // Keeps the concrete type, since source only exposes the common interface and is moved away
    // later, while the counters are needed after the scan.
    std::shared_ptr<GpsdLocationSource> gpsdSource;
    if (gpsdServer) {
        GpsdSettings settings;
        settings.useSimulatedFixes = options.simulatedFixes == "use";
        gpsdSource = std::make_shared<GpsdLocationSource>(loop, console, *gpsdServer, settings);
        source = gpsdSource;
    }
#endif
    if (!source) source = std::make_shared<SimulatedLocationSource>();  // --location none
    // Wrapped after the source has been chosen, so the recorder sits in front of whichever one it
    // is.
    if (options.record) source = std::make_shared<RecordingLocationSource>(source, *central);

    auto store = std::make_shared<SaboBLEDecoderDelegate>(options.data.paths());
    BLEDecoder::default_().delegate = store;
    LiveReceiver live(loop, store, console, sender, central, std::move(source));
    VellBLE::Receiver& receiver = live.receiver();
    auto output =
        std::make_shared<ResultPrinter>(std::cout, options.pretty, *store, start.utcOffset);
    // The printer is attached and set as the delegate before receiver.start(), so the first
    // results already reach it.
    output->attach(receiver);
    receiver.setDelegate(output);
    // The settings are read, changed and written back, so only the action follows the command line
    // and the receiver's other plausibility values stay as they are.
    VellBLE::PlausibilitySettings plausibility = receiver.plausibility();
    plausibility.action = options.plausibility;
    receiver.setPlausibility(plausibility);

    // A signal is the scan's normal end: it stops the loop, and the scan ends
    // as after --for.
    StopSignals signals;
    // The stop arrives as an event on the loop, like the timers, so it ends the scan between two
    // pieces of work.
    FdWatch stopWatch = watchStopSignals(loop, signals, [&loop] { loop.stop(); });
    // Declared outside the if so that the handle is still alive while the loop runs.
    Timer stopTimer;
    // Going through a floating-point duration keeps fractions until the final cast: --for 0.5
    // becomes half a second, truncated to the loop's own unit.
    if (options.seconds)
        stopTimer =
            loop.oneShotTimer(duration_cast<RunLoop::Duration>(duration<double>(*options.seconds)),
                              [&loop] { loop.stop(); });
    // Once a second: the status line, and whether the monitors ran.
    bool ranPassive = false;
    // Runs even when no status line is drawn, because ranPassive is sampled here as well; show()
    // then simply ignores the text.
    Timer statusTimer = loop.repeatingTimer(seconds(1), [&] {
        // Once true it stays true, so a scan that was passive for a while is still summarised as
        // passive after the monitors have stopped.
        ranPassive = ranPassive || bluez->isScanningPassively();
        const auto counters = receiver.counters();
        status.show(bluez->adapterName().value_or("no adapter") + " " +
                    std::string(description(central->state())) +
                    (bluez->isScanningPassively() ? " (passive)" : "") + ": " +
                    std::to_string(central->advertisementCount()) + " advertisements, " +
                    std::to_string(bluez->devicesKnown()) + " devices, " +
                    std::to_string(sender->units()) + " units, " +
                    std::to_string(counters.setsCompleted) + " messages, " +
                    std::to_string(counters.delivered) + " delivered");
    });
    // Comes after the delegate, the plausibility settings and the stop conditions are in place,
    // since events are handled as soon as the loop runs.
    receiver.start();
    loop.run();
    // The loop may run again below to wait for answers; a live timer would then draw the status
    // line over the closing output.
    statusTimer.cancel();
    status.clear();
    // A last sample before the receiver is stopped, which also covers a scan shorter than the
    // timer's first second.
    ranPassive = ranPassive || bluez->isScanningPassively();
    // Taken before the stop and the wait for uploads, so neither counts towards the reported scan
    // time.
    const auto end = system_clock::now();
    receiver.stop();
    // The units still in range are reported as if they had gone out of range
    // now, as the replay of the recording reports them after its tail.
    receiver.reportOpenPasses();

    if (upload || queue) {
        // The answers of reports still on their way or waiting, for --upload-wait
        // in all; the queue keeps what is not answered by then.
        const auto deadline = steady_clock::now() + options.uploadWait;
        const auto idle = [&] { return upload ? upload->isIdle() : queue->isIdle(); };
        // Polls every 20 ms and ends the wait at the first tick that finds nothing outstanding or
        // the deadline passed. With a deadline of 5 seconds and an answer after 1.01 seconds, the
        // loop stops at about 1.02.
        Timer check = loop.repeatingTimer(milliseconds(20), [&] {
            if (idle() || steady_clock::now() >= deadline) loop.stop();
        });
        // Skipped when nothing is outstanding, which saves waiting for the first tick.
        if (!idle()) loop.run();
    }
    StopSignals::clear();
    // Puts the results out ahead of the summary when both streams share a terminal, and brings a
    // failed write to light for the check of std::cout at the end.
    std::cout.flush();
    if (reportsFile) reportsFile->commit();
    if (captureFile) captureFile->commit();

    std::cerr << "scan of " << bluez->adapterName().value_or("no adapter") << ": "
              << secondsText(duration_cast<microseconds>(end - start.time)) << " from "
              << start.text() << "\n"
              << "  advertisements     " << central->advertisementCount()
              << " (handed on by the central)\n";
    std::string notes;
    if (options.reports) notes = reportsNote(*options.reports);
    // Counted once after the wait, so the printed note, the JSON and the exit status work from the
    // same numbers. Empty means that nothing was uploaded directly.
    std::optional<UploadCounts> uploaded;
    if (upload) {
        uploaded = upload->counts(sender->sent());
        notes += (notes.empty() ? "" : "; ") + uploadNote(*uploaded);
    }
    if (queue) notes += (notes.empty() ? "" : "; ") + queueNote(*queue);
    writeReceiverCounters(std::cerr, receiver.counters(), sender->units(), notes);
    writeCentralCounters(std::cerr, bluez->statistics(), ranPassive);
    nlohmann::ordered_json location;  // null without gpsd
#if VELLBLE_WITH_GPSD
    if (gpsdSource) {
        const auto counters = gpsdSource->counters();
        writeLocationCounters(std::cerr, counters);
        location = locationJson(counters);
    }
#endif
    // Written before the checks that can return 1, so a scan with refused uploads or no powered
    // adapter still leaves its summary.
    if (summaryFile) {
        auto json = scanSummaryJson(
            bluez->adapterName(), duration_cast<microseconds>(end - start.time),
            central->advertisementCount(), receiver.counters(), sender->units(), location);
        json["central"] = centralJson(options.scanMode, ranPassive, bluez->statistics());
        if (uploaded) json["upload"] = uploadJson(*uploaded);
        if (queue) json["queue"] = queueJson(*queue);
        summaryFile->stream() << jsonText(json) << '\n';
        summaryFile->commit();
    }
    // The first check that fails decides the message and the status. By now the files are
    // committed and the summary is printed, so a status of 1 does not mean that the results are
    // lost.
    if (uploaded && !allUploadsAccepted(std::cerr, "vellble scan", *uploaded, sender->sent()))
        return 1;
    if (queue && !allReportsQueued(std::cerr, "vellble scan", *queue)) return 1;
    // Asks whether the adapter was ever on, not whether it is on now: one that is switched off
    // halfway through does not make the scan a failure.
    if (!central->everPoweredOn()) {
        std::cerr << "vellble scan: no powered adapter was reached, nothing could be heard ("
                  << whyNeverPowered(central->state()) << ")\n";
        return 1;
    }
    // A write to stdout that failed at any point, for example on a full disk, leaves the stream
    // bad and gives status 1.
    return std::cout ? 0 : 1;
}

}  // namespace

void addScanCommand(CLI::App& app, Action& action) {
    // CLI11 writes into these fields through references and the action reads them later, so the
    // closures share ownership.
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "scan",
        "Receive live: scan with the Bluetooth adapter and run the whole library.\n"
        "The adapter is reached through BlueZ (the system D-Bus, DBUS_SYSTEM_BUS_ADDRESS\n"
        "when set). stdout gets one line per delegate call, as `vellble replay` prints\n"
        "them; the library's console lines and a closing summary go to stderr, and on a\n"
        "terminal (without --quiet) a status line of what is heard, once a second. Runs\n"
        "until SIGINT or SIGTERM (or --for), then stops the scan, reports the units still\n"
        "in range as passed, closes the capture and exits 0; 1 when the adapter was never\n"
        "powered on (no adapter, no bluetoothd, switched off: the last line says which),\n"
        "when --upload was given and the server did not accept every pass report, or with\n"
        "--upload --queue when a report could not be written to the queue.\n"
        "Needs bluetoothd running (Debian: bluez; systemctl start bluetooth), the adapter\n"
        "unblocked (rfkill unblock bluetooth) and the rights the D-Bus policy of org.bluez\n"
        "asks for. --scan-mode passive listens through BlueZ's advertisement\n"
        "monitors instead of sending scan requests; it needs bluetoothd with\n"
        "Experimental = true in /etc/bluetooth/main.conf (or bluetoothd -E), BlueZ 5.72\n"
        "and Linux 5.12 or later, and costs RSSI precision (only changes of 8 dBm or more\n"
        "arrive) and frames repeated back to back (each arrives once).");
    command->footer(
        "Examples:\n"
        "  vellble scan --location none --for 60\n"
        "  vellble scan --adapter hci1 --record drive.jsonl --pretty\n"
        "  vellble scan --scan-mode auto --location none\n"
        "  vellble scan --gpsd 127.0.0.1:2947 --reports reports.jsonl --upload\n"
        "  vellble scan --upload --queue\n"
        "Environment: VELLBLE_ADAPTER (the adapter; --adapter overrides it), VELLBLE_GPSD\n"
        "(the gpsd, HOST:PORT[:DEVICE]; --gpsd overrides it), VELLBLE_SERVER (the server --upload\n"
        "sends to; --server overrides it), DBUS_SYSTEM_BUS_ADDRESS (the system D-Bus),\n"
        "VELLBLE_DOCUMENTS and VELLBLE_RESOURCES (the folders --documents DIR and\n"
        "--resources DIR override), TZ (the start line's UTC offset).");
    options->data.addTo(*command);
    command
        ->add_option("--adapter", options->adapter,
                     "Adapter to scan with, by name (hci0, hci1, ...) or address; default "
                     "VELLBLE_ADAPTER, else the first powered one (`vellble adapters` lists them)")
        ->type_name("ADAPTER");
    command
        ->add_option("--scan-mode", options->scanMode,
                     "How to scan: active (discovery, the default), passive (BlueZ's "
                     "advertisement monitors: no scan requests; needs bluetoothd with "
                     "Experimental, and falls back to active with a line saying why) or auto "
                     "(passive where bluetoothd offers it, else active)")
        ->check(CLI::IsMember({"active", "passive", "auto"}))
        ->type_name("MODE");
    // CLI11 only converts the number; the range is enforced in run(). The limit in this help text
    // repeats kLongestScan and has to change with it.
    command->add_option("--for", options->seconds, "Stop after SECONDS (above 0, at most 10000000)")
        ->type_name("SECONDS");
    command
        ->add_option("--record", options->record,
                     "Also write the session to FILE as a capture that `vellble replay` reads "
                     "(the locations too): whole lines to FILE.part, pushed to the disk every "
                     "second, renamed to FILE at the end")
        ->type_name("FILE");
#if VELLBLE_WITH_GPSD
    command
        ->add_option("--location", options->location, "Location SOURCE: gpsd (the default) or none")
        ->check(CLI::IsMember({"none", "gpsd"}))
        ->type_name("SOURCE");
#else
    command
        ->add_option("--location", options->location,
                     "Location SOURCE: none (this build has no gpsd)")
        ->check(CLI::IsMember({"none", "gpsd"}))
        ->type_name("SOURCE");
#endif
    // Offered in builds without gpsd too, where run() then answers with a usage error that says
    // what is missing.
    command
        ->add_option("--gpsd", options->gpsd,
                     "The gpsd to ask for the location, HOST:PORT, and with :DEVICE the one "
                     "receiver of it to use (gpsd's own form); default VELLBLE_GPSD, else "
                     "localhost:2947")
        ->type_name("HOST:PORT[:DEVICE]");
    command
        ->add_option("--simulated-fixes", options->simulatedFixes,
                     "Fixes gpsd marks simulated or dead reckoning only: use (the default, said "
                     "once) or refuse")
        ->check(CLI::IsMember({"use", "refuse"}))
        ->type_name("use|refuse")
        ->each([options](const std::string&) { options->simulatedFixesGiven = true; });
    // Here "-" is allowed, unlike for --record: the summary is a single object written after the
    // last result, so it does not mix with the result lines.
    command
        ->add_option("--summary-json", options->summaryJson,
                     "Also write the summary to FILE as one JSON object (- is stdout)")
        ->type_name("FILE");
    addReportsOption(*command, options->reports);
    addUploadOptions(*command, options->upload, options->server, options->uploadWait);
    addQueueFlag(*command, options->queue);
    addPrettyFlag(*command, options->pretty);
    addPlausibilityOption(*command, options->plausibility);
    command->callback([options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli
