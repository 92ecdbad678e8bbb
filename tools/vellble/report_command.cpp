// vellble report: a recorded drive replayed into one self-contained HTML page.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

#include "commands.hpp"
#include "data_options.hpp"
#include "replay.hpp"
#include "vellble/replay/capture.hpp"

namespace vellble::cli {
namespace {

// Registers the report subcommand and carries it out by driving the shared replay with an HTML
// output set. CLI11 fills Options while it parses, and the subcommand's callback then stores a
// closure in the caller's action, so the replay runs when the caller invokes that action and not
// during parsing. run() turns the options into ReplaySettings, gives replay() a stream that
// discards the results, and returns its status as the command's own.
struct Options {
    DataOptions data;
    std::optional<std::string> capture;
    std::optional<std::string> output;
};

// Drops what it is given: the report holds the results, stdout does not.
class NullBuffer final : public std::streambuf {
  protected:
    // not_eof() turns even the eof value into something else, so the stream never takes a dropped
    // character for a failed write.
    int overflow(int c) override { return traits_type::not_eof(c); }
    // Claiming all n characters keeps the stream good; a smaller count would set badbit on it.
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// CAPTURE's name with .html in the working folder: drive.jsonl gives drive.html.
std::string defaultOutput(const std::filesystem::path& capture) {
    // Standard input has no name to borrow; without this case the page would be called "-.html".
    if (capture == "-") return "drive-report.html";
    // Only the last extension is replaced and the folder is dropped: /data/trip.1.jsonl gives
    // trip.1.html, and a name without an extension gains .html.
    return capture.filename().replace_extension(".html").string();
}

int run(const Options& options) {
    ReplaySettings settings;
    settings.paths = options.data.paths();
    settings.capture =
        captureOrSample(options.capture, settings.paths, options.data.resources.has_value());
    // settings.capture has to be settled before this line, because the default name is built from
    // it, also when captureOrSample() chose the capture.
    settings.html = options.output.value_or(defaultOutput(settings.capture));
    settings.quiet = true;
    NullBuffer discard;
    std::ostream results(&discard);
    try {
        // Only a CaptureError becomes a message and status 1 here; other exceptions pass through
        // to whoever runs the action.
        return replay(settings, results, std::cerr);
    } catch (const CaptureError& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

}  // namespace

void addReportCommand(CLI::App& app, Action& action) {
    // Shared, because CLI11 keeps references to the fields and the closures run after this
    // function has returned; each closure holds its own pointer.
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "report",
        "Replay a recorded drive and write what it did as one HTML page.\n"
        "CAPTURE is replayed exactly as `vellble replay` replays it (without it, the bundled\n"
        "sample drive with the demo data). The page holds everything it shows and loads nothing, "
        "so it opens\n"
        "offline from a file: the summary with the replay's counters and the reference\n"
        "data used; a map of the track with every unit heard, coloured by what became of\n"
        "its messages; a timeline (drag to zoom, wheel to zoom, shift+wheel to pan,\n"
        "double-click to reset) of each unit's signal strength, deliveries, hold-backs,\n"
        "the direction guess, adapter-off periods and speed; every delivered result as\n"
        "the host would show it (speed bar, travel time, events with their pictograms,\n"
        "the raw JSON); and every message held back or rejected with the reason.\n"
        "A long drive's page stays small: it holds the first 2000 results and the first\n"
        "2000 held-back, rejected and implausible messages of each kind, says how many\n"
        "more there were (the counts stay whole), and thins the signal strength and the\n"
        "track for drawing, keeping their peaks.\n"
        "The closing summary goes to stderr, as with replay; the library's console lines\n"
        "are left out.");
    command->footer(
        "Examples:\n"
        "  vellble report drive.jsonl -o drive.html\n"
        "  vellble simulate trip.json | vellble report - -o trip.html\n"
        "  vellble replay drive.jsonl --html drive.html   (the same page, with replay's output)");
    options->data.addTo(*command);
    command->add_option("CAPTURE", options->capture, "Capture file to replay (\"-\": stdin)")
        ->type_name("FILE");
    command
        ->add_option("-o,--output", options->output,
                     "Write the page to FILE (\"-\": stdout; default: CAPTURE's name with .html, "
                     "in the working folder)")
        ->type_name("FILE");
    // action is captured by reference and assigned during parsing, so the caller's variable must
    // outlive the parse.
    command->callback([options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli
