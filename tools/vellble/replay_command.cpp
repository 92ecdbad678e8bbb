// vellble replay: a recorded drive through the whole library.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands.hpp"
#include "data_options.hpp"
#include "replay.hpp"
#include "vellble/drive/capture.hpp"

namespace vellble::cli {
namespace {

struct Options {
    DataOptions data;
    std::optional<std::string> capture;
    ReceivingOptions receiving;
};

int run(const Options& options) {
    ReplaySettings settings;
    settings.receiving = options.receiving.settings(options.data.paths());
    settings.capture = options.capture
                           ? std::filesystem::path(*options.capture)
                           : settings.receiving.paths.resources() / "sample-drive.jsonl";
    settings.progress = ::isatty(STDERR_FILENO) == 1;
    settings.quiet = isQuiet();
    try {
        return replay(settings, std::cout, std::cerr);
    } catch (const CaptureError& e) {
        std::cout.flush();
        std::cerr << e.what() << "\n";
        return 1;
    }
}

}  // namespace

void addReplayCommand(CLI::App& app, Action& action) {
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "replay",
        "Replay a recorded drive through the whole library.\n"
        "CAPTURE is a capture file (JSON Lines, see the README; \"-\" reads stdin); without\n"
        "it the bundled sample drive is replayed. The receiver, its scanner and its\n"
        "location and pass trackers run on a virtual clock fed from the capture.\n"
        "stdout gets one line per delegate call, the JSON text as the delegate received it;\n"
        "the library's console lines and a closing summary go to stderr. A malformed\n"
        "capture line stops the replay with FILE:LINE: what is wrong (exit 1).");
    options->data.addTo(*command);
    command->add_option("CAPTURE", options->capture, "Capture file to replay");
    options->receiving.addTo(*command);
    command->callback([options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli
