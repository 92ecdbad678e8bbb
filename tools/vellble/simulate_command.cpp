// vellble simulate: turns a drive scenario into a capture on stdout.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands.hpp"
#include "data_options.hpp"
#include "output.hpp"
#include "stop_signals.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/simulator/scenario.hpp"

namespace vellble::cli {
namespace {

// Registers the simulate subcommand, which loads a scenario file, resolves it against the
// reference data and writes the resulting capture to a file or stdout. Parsing fills Options and
// stores a closure in the caller's action; run() does the work when that action is invoked. It
// checks the paths first, loads the whole scenario next and opens the output last, so a mistake in
// the scenario is reported before any output is begun.
struct Options {
    DataOptions data;
    std::string scenario;
    std::string output = "-";
};

int run(const Options& options) {
    requireReadable("scenario", options.scenario);
    // Compares the output with the input, since writing the capture to the scenario's own path
    // would destroy the scenario.
    refuseClashingFiles({options.output}, {options.scenario});
    StopSignals signals;
    SaboBLEDecoderDelegate store(options.data.paths());
    // Optional so that it can be filled inside the try block and still be used after it.
    std::optional<Scenario> scenario;
    try {
        // The store is passed in because unit positions, message defaults and signing keys come
        // from the reference data.
        scenario = Scenario::load(options.scenario, store);
    } catch (const ScenarioError& e) {
        std::cerr << "vellble simulate: " << e.what() << "\n";
        return 1;
    }
    // Opened only once the scenario has loaded, so a ScenarioError returns 1 without touching an
    // existing output file.
    OutputFile output(options.output, OutputFile::OnSignal::stop);
    scenario->write(output.stream());
    output.commit();  // throws "NAME: reason" when a write failed
    return 0;
}

}  // namespace

void addSimulateCommand(CLI::App& app, Action& action) {
    // Shared between CLI11's references and the stored action, both of which are used after this
    // function returns.
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "simulate",
        "Write a capture of a simulated drive to stdout (or to --output FILE).\n"
        "SCENARIO describes the route of roadside units, what each broadcasts and how\n"
        "the drive past them is heard. Positions and message defaults come from the\n"
        "reference data, and every message is signed with the private key (key_d) of its\n"
        "encryption record; reference data without one is refused. A scenario error names\n"
        "the file and the place in it (a key's path, or the line and column of bad JSON).");
    command->footer(
        "Scenario format (one JSON object): \"route\" is the list of units passed, each\n"
        "  {\"unit\":8} with optional \"at\" (seconds from the start of its pass; by default\n"
        "  derived from the distance and \"speed\"), what it broadcasts and how strongly;\n"
        "  optional top-level keys: \"start\", \"direction\", \"speed\", \"leadIn\", \"tail\",\n"
        "  \"broadcast\", \"rssi\", \"location\", \"adapter\", \"faint\".\n"
        "The output is a capture as `vellble replay` reads it (JSON Lines: a start line, then\n"
        "positions, advertisements and adapter states with \"t\" in seconds from the start).\n"
        "Examples:\n"
        "  vellble simulate trip.json > trip.jsonl\n"
        "  vellble simulate trip.json -o trip.jsonl --resources ./resources/demo\n"
        "  vellble simulate trip.json | vellble replay -\n"
        "Environment: VELLBLE_DOCUMENTS and VELLBLE_RESOURCES (the folders --documents DIR\n"
        "and --resources DIR override). Both formats in full: the README.");
    options->data.addTo(*command);
    // Marked required, so the parser refuses a command line without it and run() can count on a
    // value.
    command->add_option("SCENARIO", options->scenario, "Scenario file (JSON)")
        ->required()
        ->type_name("FILE");
    command
        ->add_option("-o,--output", options->output,
                     "Write the capture to FILE instead of stdout (\"-\": stdout)")
        ->type_name("FILE");
    // Parsing only records what to do; the scenario is read when the caller runs action, which
    // must outlive the parse because it is captured by reference.
    command->callback([options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli
