// vellble replay: a recorded drive through the whole library.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands.hpp"
#include "data_options.hpp"
#include "drive_output.hpp"
#include "replay.hpp"
#include "vellble/config.hpp"
#include "vellble/replay/capture.hpp"

namespace vellble::cli {
namespace {

// What parsing fills in. The optional strings stay empty when their option is not given, which run
// tells apart from a given value.
struct Options {
    DataOptions data;
    std::optional<std::string> capture;
    std::optional<std::string> reports;
    std::optional<std::string> summaryJson;
    std::optional<std::string> html;
    std::optional<std::string> server;
    bool upload = false;
    bool queue = false;
    std::chrono::milliseconds uploadWait = defaultUploadWait;
    bool pretty = false;
    // The same default as in ReplaySettings; run copies this one over it, so this is the value
    // that counts for the command.
    VellBLE::PlausibilitySettings::Action plausibility =
        VellBLE::PlausibilitySettings::Action::mark;
};

// Turns the parsed options into ReplaySettings and returns the exit code. Only a malformed capture
// is handled here; usage errors, file errors and an interrupt by a signal pass on to the caller as
// exceptions.
int run(const Options& options) {
    // Set before replay runs, because the upload's sender or queue is created in there.
    if (options.server) setServer(*options.server);
    warnIfServerUnused(std::cerr, options.upload, options.server);
    requireUploadForQueue(options.upload, options.queue);
    ReplaySettings settings;
    // The paths must be in place before the capture is chosen: captureOrSample takes them by
    // reference and may change them. With resources in R and no CAPTURE, it picks
    // R/sample-drive.jsonl and moves the resources to R/demo; with --resources the sample still
    // comes from R, but the resources stay at R.
    settings.paths = options.data.paths();
    settings.capture =
        captureOrSample(options.capture, settings.paths, options.data.resources.has_value());
    if (options.reports) settings.reports = *options.reports;
    if (options.summaryJson) settings.summaryJson = *options.summaryJson;
    // replay itself accepts "-" here, so this command has to refuse it. The reports and the JSON
    // summary are passed on without such a check.
    if (options.html) {
        // Standard output carries the results.
        if (*options.html == "-") throw UsageError("--html: name a file (\"-\" is not allowed)");
        settings.html = *options.html;
    }
    settings.upload = options.upload;
    settings.queue = options.queue;
    settings.uploadWait = options.uploadWait;
    settings.pretty = options.pretty;
    settings.plausibility = options.plausibility;
    // Drops the library's console lines; the closing summary is still written.
    settings.quiet = isQuiet();
    // The progress line redraws itself with a carriage return and an erase code, which would
    // clutter a log file. replay also turns it off when the capture comes from stdin.
    settings.progress = ::isatty(STDERR_FILENO) == 1;
    try {
        return replay(settings, std::cout, std::cerr);
    } catch (const CaptureError& e) {
        // The exception skips replay's own flush. Flushing first puts the results delivered so far
        // ahead of the message when both streams go to the same place.
        std::cout.flush();
        std::cerr << e.what() << "\n";
        return 1;
    }
}

}  // namespace

// Registers the subcommand, its help and its options. Nothing is replayed here: parsing fills the
// options, and the callback leaves the run in `action` for the caller.
void addReplayCommand(CLI::App& app, Action& action) {
    // Shared because the parser keeps references into this object after the function returns; the
    // callback's copy of the pointer keeps it alive.
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "replay",
        "Replay a recorded drive through the whole library.\n"
        "CAPTURE is a capture file (\"-\" reads stdin); without it the bundled sample drive\n"
        "is replayed, with the demo data set it was signed with (the demo folder of the\n"
        "resource directory) unless --resources is given: the fallback reference data holds\n"
        "no signing key, so without a downloaded key nothing is accepted. The receiver,\n"
        "its scanner and its location and pass trackers run on a virtual clock fed from\n"
        "the capture, as fast as the machine allows.\n"
        "stdout gets one line per delegate call, the JSON text as the delegate received it\n"
        "(or readable lines with --pretty); the library's console lines and a closing\n"
        "summary go to stderr. A malformed capture line stops the replay with\n"
        "FILE:LINE: what is wrong (exit 1); an empty capture is an error too. A last line\n"
        "cut off mid-line (a recording that was killed or lost power) is warned about and\n"
        "the lines before it are replayed. SIGINT or SIGTERM stop the replay: the summary\n"
        "of what was done is printed, unfinished outputs are not written (exit 130/143).");
    // The key lists repeat what summaryJson and its upload and queue parts write, so a counter
    // added or renamed there has to be changed here too.
    command->footer(
        "Capture format (JSON Lines, one object per line): an optional first line\n"
        "  {\"start\":\"2026-05-01T08:00:00+08:00\"} giving the wall-clock time of t = 0, then\n"
        "  events with \"t\" in seconds from the start, never decreasing:\n"
        "  {\"t\":0.5,\"lat\":24.9,\"lng\":121.7} a position (optional \"speed\"),\n"
        "  {\"t\":1,\"uuid\":\"FF01\",\"data\":\"0150...\",\"rssi\":-60} an advertisement (data in "
        "hex),\n"
        "  {\"t\":2,\"state\":\"poweredOff\"} an adapter state. `vellble simulate` writes "
        "captures.\n"
        "--summary-json FILE writes one JSON object: \"capture\" (its name), \"drivenSeconds\",\n"
        "  the counters of the summary as whole numbers (\"advertisements\", \"notReceived\",\n"
        "  \"payloadsReceived\", \"unitsHeard\", \"setsCompleted\", \"decodingFailures\",\n"
        "  \"invalidSignatures\", \"mixedFrames\", \"messagesVerified\",\n"
        "  \"unknownOrInactiveUnits\", \"repeats\",\n"
        "  \"delivered\", \"heldBack\", \"heldBackNoDirection\", \"heldBackWrongDirection\",\n"
        "  \"heldBackRoadStatus\", \"heldBackOffRampRange\", \"heldBackImplausible\",\n"
        "  \"implausible\", \"fastPathFrames\", \"unknownUnits\", \"passesEvicted\",\n"
        "  \"passReportsSent\") and, with --upload, \"upload\": {\"accepted\", \"failed\",\n"
        "  \"unanswered\"} (and, when there were any, \"notSent\" and \"dropped\"; when some\n"
        "  failed, \"failures\": the count of each cause); with --upload --queue instead\n"
        "  \"queue\": {\"accepted\", \"waiting\", \"failedAttempts\", \"dropped\",\n"
        "  \"notWritten\"} (and \"failures\" likewise).\n"
        "The first stderr line, \"BLE State : can't scan\", is the library's own: the scanner\n"
        "is started before the (simulated) adapter has reported its state. It is expected.\n"
        "With --upload the exit code is 1 unless the server accepted every pass report;\n"
        "with --upload --queue, 1 only when a report could not be written to the queue\n"
        "(the queue's retries run on the replay's clock, so a recorded drive exercises them).\n"
        "Examples:\n"
        "  vellble replay\n"
        "  vellble replay drive.jsonl --pretty --reports reports.jsonl\n"
        "  vellble simulate trip.json | vellble replay - --summary-json counts.json\n"
        "  vellble replay drive.jsonl --upload --server https://refdata.example.org\n"
        "  vellble replay drive.jsonl --upload --queue --documents /tmp/vellble\n"
        "Environment: VELLBLE_SERVER (the server --upload sends to; --server overrides it),\n"
        "VELLBLE_DOCUMENTS and VELLBLE_RESOURCES (the folders --documents DIR and\n"
        "--resources DIR override), TZ (the times of a capture without a start line;\n"
        "with one, its UTC offset is used). The formats in full: the README.");
    options->data.addTo(*command);
    // A name without dashes makes this a positional argument. It is not marked as required, so
    // leaving it out keeps `capture` empty and run falls back to the sample. The type name is a
    // label for the help and does not check that the file exists.
    command->add_option("CAPTURE", options->capture, "Capture file to replay (\"-\": stdin)")
        ->type_name("FILE");
    addReportsOption(*command, options->reports);
    command
        ->add_option("--summary-json", options->summaryJson,
                     "Write the summary's counters to FILE as one JSON object (\"-\": stdout)")
        ->type_name("FILE");
#if VELLBLE_WITH_REPORT
    // In a build without the drive report the option does not exist, so the parser rejects --html
    // before replay could.
    command
        ->add_option("--html", options->html,
                     "Also write the drive report, one self-contained HTML page, to FILE (as "
                     "`vellble report` does)")
        ->type_name("FILE");
#endif
    // The wait is bound here too; without the option it stays at defaultUploadWait.
    addUploadOptions(*command, options->upload, options->server, options->uploadWait);
    addQueueFlag(*command, options->queue);
    addPrettyFlag(*command, options->pretty);
    addPlausibilityOption(*command, options->plausibility);
    // The callback runs if `replay` was the subcommand given; otherwise `action` is left as it
    // was. It holds `action` by reference, so that must outlive the parsing, while the stored run
    // shares ownership of the options and can be called later.
    command->callback([options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli
