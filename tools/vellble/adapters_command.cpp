// vellble adapters: the Bluetooth adapters bluetoothd knows, as a table or as
// JSON lines.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "table.hpp"
#include "vellble/ble/bluez_adapters.hpp"

namespace vellble::cli {
namespace {

// Filled by the command-line parser and read later, when the action runs.
struct Options {
    bool json = false;
};

const char* yesNo(bool value) {
    return value ? "yes" : "no";
}

// Returns 0 when at least one adapter was printed, and 1 when bluetoothd cannot be asked, has no
// adapter, or standard output failed.
int run(const Options& options) {
    std::vector<BlueZAdapter> adapters;
    try {
        // The list is complete before anything is printed, so an error leaves standard output
        // empty.
        adapters = listBlueZAdapters();
    } catch (const BlueZUnavailable& error) {
        std::cerr << "vellble adapters: " << error.what() << '\n';
        return 1;
    }
    if (options.json) {
        // jsonText takes an ordered object, so the keys come out in the order written here, which
        // is also the order the help of --json gives.
        for (const auto& adapter : adapters)
            std::cout << jsonText({{"name", adapter.name},
                                   {"address", adapter.address},
                                   {"alias", adapter.alias},
                                   {"powered", adapter.powered},
                                   {"discovering", adapter.discovering},
                                   {"monitors", adapter.monitors}})
                      << '\n';
    } else {
        // The widths here and in the rows below must stay the same for the columns to line up. An
        // address such as 00:11:22:33:44:55 has 17 characters, so 19 leaves a gap of two.
        std::cout << cell("name", 7) << cell("address", 19) << cell("alias", 20)
                  << cell("powered", 9) << cell("discovering", 13) << "monitors\n";
        for (const auto& adapter : adapters)
            std::cout << cell(adapter.name, 7) << cell(adapter.address, 19)
                      << cell(adapter.alias, 20) << cell(yesNo(adapter.powered), 9)
                      << cell(yesNo(adapter.discovering), 13) << yesNo(adapter.monitors) << '\n';
    }
    // Flushed before the stream's state is read at the end, as a write error may only show once
    // the buffer goes out.
    std::cout.flush();
    // By now the table's heading is printed, while --json has printed nothing.
    if (adapters.empty()) {
        std::cerr << "vellble adapters: bluetoothd has no adapter (none plugged in, or "
                     "blocked: rfkill list bluetooth)\n";
        return 1;
    }
    return std::cout ? 0 : 1;
}

}  // namespace

void addAdaptersCommand(CLI::App& app, Action& action) {
    // Shared, because the parser writes into it after this function has returned and the action
    // reads it later still.
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "adapters",
        "List the Bluetooth adapters bluetoothd knows (the system D-Bus,\n"
        "DBUS_SYSTEM_BUS_ADDRESS when set): name, address, alias, whether it is powered\n"
        "and discovering, and whether bluetoothd offers advertisement monitors on it\n"
        "(passive scanning; bluetoothd's experimental interfaces). `vellble scan\n"
        "--adapter` takes the name or the address. Exits 1 when bluetoothd cannot be\n"
        "asked or has no adapter, saying why on stderr.");
    command->footer(
        "Examples:\n"
        "  vellble adapters\n"
        "  vellble adapters --json\n"
        "Environment: DBUS_SYSTEM_BUS_ADDRESS (the system D-Bus).");
    command->add_flag("--json", options->json,
                      "One JSON object per adapter and line: {\"name\",\"address\",\"alias\","
                      "\"powered\",\"discovering\",\"monitors\"}");
    // Choosing the command only stores the action. The options are captured by value to keep them
    // alive; action is a reference and must outlive the parsing.
    command->callback([options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli
