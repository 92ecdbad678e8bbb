// vellble watch: the results of the receiver service (vellbled) from its
// D-Bus API, one line each as `vellble replay` prints them.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "bus_connection.hpp"
#include "commands.hpp"
#include "drive_output.hpp"
#include "live_wiring.hpp"
#include "stop_signals.hpp"
#include "vellble/platform/run_loop.hpp"

namespace vellble::cli {
namespace {

struct Options {
    bool pretty = false;
    std::string bus = "system";
    // Empty means no limit.
    std::optional<std::uint64_t> count;
};

// Whether `name` has an owner on the bus of `connection`.
bool hasOwner(sdbus::IConnection& connection, const std::string& name) {
    // Asks the bus daemon itself, over the caller's connection. The call waits for the answer, and
    // a failed call throws sdbus::Error.
    auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    bus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name)
        .storeResultsTo(owned);
    return owned;
}

int run(const Options& options) {
    // Refused here because the count is compared after a line is printed: 0 would still let one
    // result through.
    if (options.count && *options.count == 0)
        throw UsageError("--count needs a number of results above 0");
    // The loop, the connection and the two counters come before the subscriptions, whose handlers
    // refer to them, and so outlive them.
    AsioRunLoop loop;
    auto connection = connectToBus(options.bus);
    int exitCode = 0;
    std::uint64_t printed = 0;
    // Subscribed before asking whether the service is there, so that nothing
    // it sends falls in between.
    std::vector<sdbus::Slot> slots;
    // The returned slot holds the subscription, and dropping it would end it; `slots` keeps both
    // until run() returns.
    slots.push_back(connection->addMatch(
        std::string("type='signal',sender='") + kReceiverBusName + "',path='" +
            kReceiverObjectPath + "',interface='" + kReceiverInterface + "',member='NewSet'",
        [&](sdbus::Message& message) {
            // Read in the order the signal carries them: first the JSON text, then the readable
            // line.
            std::string json;
            std::string line;
            try {
                message >> json >> line;
            } catch (const sdbus::Error& e) {
                std::cerr << "vellble watch: a NewSet signal of another form was ignored ("
                          << e.getMessage() << ")\n";
                // A signal of another form is neither printed nor counted towards --count, and the
                // watch goes on.
                return;
            }
            // The JSON text the service's delegate got, as `vellble replay`
            // prints a result line; with --pretty the readable line it made.
            std::cout << (options.pretty && !line.empty() ? line : json) << '\n' << std::flush;
            // `printed` moves only when a limit is set. With --count 3 the third result makes it 3
            // and stops the loop.
            if (options.count && ++printed >= *options.count) loop.stop();
        }));
    // The bus sends this signal whenever a name changes hands; the arg0 condition limits it to the
    // receiver's name.
    slots.push_back(connection->addMatch(
        std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                    "member='NameOwnerChanged',arg0='") +
            kReceiverBusName + "'",
        [&](sdbus::Message& message) {
            std::string name, before, after;
            message >> name >> before >> after;
            // The last argument is the new owner. It is empty when the name was given up;
            // otherwise the service has appeared or changed owner, and the watch goes on.
            if (!after.empty()) return;
            std::cerr << "vellble watch: the receiver service left the " << options.bus << " bus\n";
            exitCode = 1;
            loop.stop();
        }));
    // Returns before the stop signals are caught, so until here SIGINT acts as it did before the
    // command.
    if (!hasOwner(*connection, kReceiverBusName)) {
        std::cerr << "vellble watch: the receiver service (" << kReceiverBusName
                  << ") is not on the " << options.bus << " bus: is vellbled running?\n";
        return 1;
    }
    // Ties the connection to the loop, so that its messages reach the handlers above while
    // loop.run() runs. Losing the bus ends the watch with 1, as the service leaving does.
    BusConnectionDriver driver(loop, *connection, [&](const std::string& why) {
        std::cerr << "vellble watch: lost the " << options.bus << " bus (" << why << ")\n";
        exitCode = 1;
        loop.stop();
    });
    // A signal is the normal end of the watch.
    StopSignals signals;
    // Declared after `signals`, whose pipe it watches, so it is gone before that pipe closes.
    FdWatch stopWatch = watchStopSignals(loop, signals, [&loop] { loop.stop(); });
    std::cerr << "vellble watch: watching " << kReceiverBusName << " on the " << options.bus
              << " bus\n";
    loop.run();
    // Forgets the stop, so that a later received() finds nothing and the exit code below stands.
    StopSignals::clear();
    // A failed write to stdout, such as on a full disk, gives 1 even when the watch ended
    // normally.
    return std::cout ? exitCode : 1;
}

}  // namespace

// Registers the options and leaves the run in `action`; no bus is contacted while parsing.
void addWatchCommand(CLI::App& app, Action& action) {
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "watch",
        "Print the results of the receiver service as they come.\n"
        "Subscribes to the NewSet signal of vellbled (org.vellble.Receiver1 on the D-Bus),\n"
        "says on stderr that it watches, then prints each result on stdout as `vellble\n"
        "replay` prints it: the JSON text the service's delegate got, one line each, or\n"
        "with --pretty the readable line (its times in the service's time zone). Runs\n"
        "until SIGINT or SIGTERM (exit 0), --count results (exit 0) or the service\n"
        "leaving the bus (a line on stderr, exit 1); exits 1 at once, saying so, when\n"
        "the service is not on the bus.");
    command->footer(
        "Examples:\n"
        "  vellble watch\n"
        "  vellble watch --pretty\n"
        "  vellble watch --bus session --count 1\n"
        "Environment: DBUS_SYSTEM_BUS_ADDRESS (the system bus), DBUS_SESSION_BUS_ADDRESS\n"
        "(the session bus).");
    addPrettyFlag(*command, options->pretty);
    // Other names are refused while parsing, so connectToBus() gets "system" or "session" from
    // here.
    command
        ->add_option("--bus", options->bus,
                     "The bus the service is on: system (the default) or session, as its "
                     "configuration's bus says")
        ->check(CLI::IsMember({"system", "session"}))
        ->type_name("BUS");
    command->add_option("--count", options->count, "Stop after N results")->type_name("N");
    command->callback([options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli
