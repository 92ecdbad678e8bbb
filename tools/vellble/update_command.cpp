// vellble update: refreshes the reference data from the server, as a host
// program's updateData() call does, and tells what happened to each resource.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands.hpp"
#include "data_options.hpp"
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
            return "failed: " + resource.detail;
        case ResourceUpdate::Outcome::notSaved:
            return "not saved: another resource failed";
        case ResourceUpdate::Outcome::notRequested:
            return "not requested: an earlier request failed";
    }
    return {};
}

int run(const Options& options) {
    if (options.server) {
        const std::string& server = *options.server;
        if (server.rfind("http://", 0) != 0 && server.rfind("https://", 0) != 0)
            throw UsageError("--server must be an http:// or https:// URL: \"" + server + "\"");
        std::string scheme_and_host = server;
        while (scheme_and_host.back() == '/') scheme_and_host.pop_back();
        Entry::setBase(scheme_and_host + "/api/v1");
    }
    options.data.installStore();

    // The shared updater, on the shared store just installed, run on the real
    // run loop until its handler is called.
    AsioRunLoop& loop = RunLoop::default_();
    bool result = false;
    DataUpdater::default_().update(
        [&](bool ok) {
            result = ok;
            std::cout << "result: " << (ok ? "true" : "false") << std::endl;
            loop.stop();
        },
        [](const std::vector<ResourceUpdate>& resources) {
            for (const auto& resource : resources)
                std::cout << resource.resource << ": " << describe(resource) << "\n";
        });
    loop.run();
    return result ? 0 : 1;
}

}  // namespace

void addUpdateCommand(CLI::App& app, Action& action) {
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "update",
        "Refresh the reference data from the server: the six resources are asked for with\n"
        "the validators of their last download and saved when they changed. Prints one\n"
        "line per resource (saved with its new validator, not modified, or failed and why),\n"
        "then \"result: true\" or \"result: false\"; exits with 0 when the update succeeded.");
    command->add_option("--server", options->server,
                        "Scheme and host of the reference-data server (default: the "
                        "VELLBLE_SERVER setting)");
    options->data.addTo(*command);
    command->parse_complete_callback(
        [options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli
