// vellble simulate: turns a drive scenario into a capture on stdout.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>

#include "commands.hpp"
#include "data_options.hpp"
#include "vellble/drive/scenario.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble::cli {
namespace {

struct Options {
    DataOptions data;
    std::string scenario;
};

int run(const Options& options) {
    SaboBLEDecoderDelegate store(options.data.paths());
    try {
        const Scenario scenario = Scenario::load(options.scenario, store);
        scenario.write(std::cout);
    } catch (const ScenarioError& e) {
        std::cerr << "vellble simulate: " << e.what() << "\n";
        return 1;
    }
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "vellble simulate: cannot write the capture\n";
        return 1;
    }
    return 0;
}

}  // namespace

void addSimulateCommand(CLI::App& app, Action& action) {
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "simulate",
        "Write a capture of a simulated drive to stdout.\n"
        "SCENARIO describes the route of roadside units, what each broadcasts and how\n"
        "the drive past them is heard (see the README, \"Scenario format\"). Positions\n"
        "and message defaults come from the reference data, and every message is\n"
        "signed with the private key (key_d) of its encryption record; reference data\n"
        "without one is refused.");
    options->data.addTo(*command);
    command->add_option("SCENARIO", options->scenario, "Scenario file (JSON)")->required();
    command->callback([options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli
