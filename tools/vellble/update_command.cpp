// vellble update: refreshes the reference data from the server, as a host
// program's updateData() call does, and tells what happened to each resource.
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "data_options.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/refdata/data_update.hpp"
#include "vellble/refdata/endpoints.hpp"

namespace vellble::cli {
namespace {

struct Options {
    DataOptions data;
    std::optional<std::string> server;
};

std::string describe(const ResourceUpdate& resource) {
    switch (resource.outcome) {
        case ResourceUpdate::Outcome::saved:
            return "saved, validator " +
                   (resource.detail.empty() ? std::string("(none)") : resource.detail);
        case ResourceUpdate::Outcome::notModified:
            return "not modified";
        case ResourceUpdate::Outcome::failed:
            return "failed";
        case ResourceUpdate::Outcome::notSaved:
            return "not saved: another resource failed";
        case ResourceUpdate::Outcome::notRequested:
            return "not requested: an earlier request failed";
    }
    return {};
}

int run(const Options& options) {
    // Nothing is contacted until a server is configured.
    if (!requireServer(options.server)) return 1;
    // The downloads and the images folder go into the documents folder: made
    // first, with its parents, so that a new one needs no step of its own.
    const Paths paths = options.data.paths();
    if (!paths.documents())
        throw std::runtime_error(
            "no documents folder (no home directory): pass --documents DIR or set "
            "VELLBLE_DOCUMENTS");
    std::error_code ec;
    std::filesystem::create_directories(*paths.documents(), ec);
    if (ec)
        throw std::runtime_error("cannot create the documents folder " +
                                 paths.documents()->string() + ": " + ec.message());
    options.data.installStore();

    // The library's console lines are held until the end, so that the cause
    // of a failure, which it also prints, is said once, in the failure line.
    std::vector<std::string> consoleLines;
    Console::default_().setSink([&](std::string_view line) { consoleLines.emplace_back(line); });

    // The shared updater, on the shared store just installed, run on the real
    // run loop until its handler is called.
    AsioRunLoop& loop = RunLoop::default_();
    bool result = false;
    std::optional<ResourceUpdate> failed;
    DataUpdater::default_().update(
        [&](bool ok) {
            result = ok;
            loop.stop();
        },
        [&](const std::vector<ResourceUpdate>& resources) {
            for (const auto& resource : resources) {
                std::cout << resource.resource << ": " << describe(resource) << "\n";
                if (resource.outcome == ResourceUpdate::Outcome::failed && !failed)
                    failed = resource;
            }
        });
    loop.run();
    std::cout << "result: " << (result ? "true" : "false") << std::endl;

    restoreConsole();
    for (const auto& line : consoleLines)
        if (!failed || line != failed->detail) Console::default_().print(line);
    if (failed) {
        std::cerr << "vellble: update failed: " << failed->resource << ": " << failed->detail
                  << "\n";
    } else if (!result) {
        std::cerr << "vellble: update failed: a resource could not be saved\n";
    }
    return result ? 0 : 1;
}

}  // namespace

void addUpdateCommand(CLI::App& app, Action& action) {
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "update",
        "Refresh the reference data from the server.\n"
        "The six resources are asked for with the validators of their last download and\n"
        "saved when they changed, as one set: the new set is written beside the current\n"
        "one (DIR/.sets) and made current in one step, so a failure or a kill leaves the\n"
        "current set whole. Prints one line per resource (saved with its new\n"
        "validator, not modified, or failed and why), then \"result: true\" or\n"
        "\"result: false\"; exits with 0 when the update succeeded.\n"
        "A failure is named on stderr in one line. Without a server (--server or\n"
        "VELLBLE_SERVER) nothing is contacted and the command exits with 1.");
    command->footer(
        "Examples:\n"
        "  vellble update --server https://refdata.example.org\n"
        "  VELLBLE_SERVER=http://127.0.0.1:8080 vellble update --documents /tmp/vellble\n"
        "Environment: VELLBLE_SERVER (scheme and host of the server; --server overrides it),\n"
        "VELLBLE_DOCUMENTS and VELLBLE_RESOURCES (the folders --documents DIR and\n"
        "--resources DIR override), CURL_CA_BUNDLE (a PEM file of the authorities an\n"
        "https server's certificate is verified against, in place of the system's store).");
    command
        ->add_option("--server", options->server,
                     "Scheme and host of the reference-data server (default: the "
                     "VELLBLE_SERVER setting)")
        ->type_name("URL");
    options->data.addTo(*command);
    command->parse_complete_callback(
        [options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli
