// vellbled: the receiver as a service. Reads its configuration (the file, then
// the command line over it), sets up the journal's console and hands over to
// the service's run; --check-config only reads and prints the settings.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "daemon.hpp"
#include "daemon_config.hpp"
#include "journal_console.hpp"
#include "output.hpp"
#include "systemd_notifier.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/version.hpp"

namespace {

using namespace vellble;
using namespace vellble::daemon;

constexpr const char* kDefaultConfig = "/etc/vellble/vellbled.conf";

// The exit codes and the --KEY / --no-KEY forms promised here are carried out by main's return
// statements and its option loop, so a change on either side has to be made on both.
constexpr const char* kFooter =
    "The settings are read from the configuration file (TOML, `man vellbled.conf`), then\n"
    "from the command line over it: --KEY VALUE takes a value as the file's KEY = VALUE\n"
    "does (\"6h\", \"2 GiB\"), a switch is --KEY or --no-KEY. A missing default file means\n"
    "the defaults; a file named by --config must exist.\n"
    "\n"
    "Exit codes:\n"
    "  0  stopped by SIGTERM or SIGINT after a clean shutdown (--check-config: the\n"
    "     configuration is valid)\n"
    "  1  the service failed to start or to run\n"
    "  2  the command line or the configuration is wrong: nothing was started\n"
    "\n"
    "Environment: NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (set by systemd: the\n"
    "service's readiness, state and watchdog), JOURNAL_STREAM (standard error is the\n"
    "journal: each line gets its priority), TZ (local times, the daily recordings).\n"
    "\n"
    "Examples:\n"
    "  vellbled --check-config\n"
    "  vellbled --config /etc/vellble/vellbled.conf --log-level debug\n"
    "  vellbled --bus session --documents /tmp/vellble --gpsd none --no-upload";

// A setting given on the command line, applied over the file's in order.
struct Override {
    // The setting's name without dashes. --no-upload is stored as key "upload" with value "false",
    // so applySetting gets one spelling for both flags of a switch.
    std::string key;
    std::string value;
};

// Error is the lowest LogLevel, so a line printed here passes the sink's filter whatever log level
// is configured.
void printError(const Console& console, const std::string& line) {
    console.print("vellbled: " + line, Console::Priority::error);
}

}  // namespace

// Parsing only collects the overrides; they are applied after the file is read, because the file's
// values have to be in place before the command line can replace them. A wrong option, file or
// value returns 2 before the notifier or the service exists.
int main(int argc, char** argv) {
    // Errors before the configuration is known go where the service's lines go.
    Console errors(daemonConsoleSink(LogLevel::error, stderrIsJournal()));

    CLI::App app(
        "The roadside-unit broadcast receiver as a service: scans, decodes and hands "
        "each result to the D-Bus interface org.vellble.Receiver1",
        "vellbled");
    app.footer(kFooter);
    app.set_version_flag("--version", std::string(versionString),
                         "Print the library's version and exit");
    // Optional, so that "not given" differs from "given": naming the default path explicitly still
    // makes the file mandatory.
    std::optional<std::string> configFile;
    bool checkConfig = false;
    app.add_option("--config", configFile,
                   std::string("The configuration FILE (default ") + kDefaultConfig + ")")
        ->type_name("FILE");
    app.add_flag("--check-config", checkConfig,
                 "Read the configuration, print the settings in effect and exit (2 when it is "
                 "wrong)");
    std::vector<Override> overrides;
    for (const auto& setting : daemonSettings()) {
        // The callbacks run during app.parse, after this loop has ended, so each lambda keeps its
        // own copy of the key. They hold overrides by reference, which works because it lives
        // until main returns.
        const std::string key(setting.key);
        if (setting.flag) {
            // Two flags rather than one negatable one, whose help would show
            // CLI11's "{false}" after the names.
            app.add_flag_callback(
                   "--" + key,
                   [key, &overrides] {
                       overrides.push_back({key, "true"});
                   },
                   std::string(setting.help))
                ->group("Settings (over the file's)");
            app.add_flag_callback(
                   "--no-" + key,
                   [key, &overrides] {
                       overrides.push_back({key, "false"});
                   },
                   "The opposite of --" + key)
                ->group("Settings (over the file's)");
        } else {
            app.add_option_function<std::string>(
                   "--" + key,
                   [key, &overrides](const std::string& value) {
                       overrides.push_back({key, value});
                   },
                   std::string(setting.help))
                ->type_name(std::string(setting.valueName))
                ->group("Settings (over the file's)");
        }
    }
    // Help and version requests are exceptions derived from CLI::ParseError, so their handlers
    // have to come first. Otherwise --help would be printed as an error and return 2; app.exit
    // prints the text and gives the success code.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        printError(errors, e.what());
        return 2;
    }

    DaemonConfig config;
    const std::filesystem::path file = configFile ? *configFile : kDefaultConfig;
    std::error_code missing;
    // exists() leaves the error code clear when the file is simply absent, so only that case
    // without --config falls back to the defaults. If the lookup itself fails, for example on a
    // folder that may not be searched, `missing` is set and the file is read anyway: the problem
    // is then reported instead of silently ignoring the configuration.
    const bool useFile = configFile || std::filesystem::exists(file, missing) || missing;
    try {
        if (useFile) config = readDaemonConfig(file, config);
    } catch (const ConfigError& e) {
        printError(errors, e.what());
        return 2;
    }
    for (const auto& override : overrides) {
        try {
            applySetting(config, override.key, override.value);
        } catch (const std::invalid_argument& e) {
            // File errors carry their file and line; these name the option instead, so a bad scan
            // mode reads "--scan-mode: " and then the reason.
            printError(errors, "--" + override.key + ": " + e.what());
            return 2;
        }
    }

    // Placed after the overrides so that the listing shows the merged values. Reaching this point
    // also means that the file and each override were accepted.
    if (checkConfig) {
        std::cout << "# "
                  << (useFile ? file.string()
                              : "the defaults (" + file.string() + " does not exist)")
                  << (overrides.empty() ? "" : ", with the command line's settings over it") << "\n"
                  << effectiveSettings(config);
        // A write that failed (a full disk, a closed pipe) says why.
        try {
            // Buffered output may fail only when it is flushed. Without this step a listing that
            // never reached its destination would still return 0.
            cli::finishStandardOutput();
        } catch (const std::exception& e) {
            printError(errors, e.what());
            return 1;
        }
        return 0;
    }

    // A second console is needed because `errors` was built before the log level was known and
    // drops everything below error.
    Console console(daemonConsoleSink(config.logLevel, stderrIsJournal()));
    // The library's parts that reach for the shared console log the same way.
    Console::default_().setSink(daemonConsoleSink(config.logLevel, stderrIsJournal()));
    // Declared outside the try so that the handler can still use it. Without NOTIFY_SOCKET its
    // calls do nothing, so a start from a shell needs no special case.
    SystemdNotifier notifier;
    try {
        return runDaemon(config, notifier, console);
    } catch (const std::exception& e) {
        printError(console, e.what());
        // Tells systemd that the service is going down, after the reason has been printed.
        notifier.stopping();
        return 1;
    }
}
