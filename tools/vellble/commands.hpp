#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace vellble::cli {

// What a parsed subcommand does; returns the process's exit code.
using Action = std::function<int()>;

// A command-line mistake found after parsing (a bad id, a value that is not
// hexadecimal): the message goes to stderr and the tool exits with 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Compact JSON text for a line of output. Texts from the command line or the
// data may hold any bytes: invalid UTF-8 is written with replacement characters
// instead of failing.
inline std::string jsonText(const nlohmann::ordered_json& json) {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Routes the library's console lines to stderr, or drops them after
// setQuiet(true) (--quiet).
void restoreConsole();
void setQuiet(bool quiet);
bool isQuiet();

// --server URL: vellble::setServer(), the scheme and host of the reference-data
// server (and of the pass reports), for the commands that talk to it; throws
// UsageError for anything but http(s).
void setServer(const std::string& url);
// Whether the server is still the library's placeholder (nobody configured one).
bool isPlaceholderServer();
// For the commands that cannot work without a server: takes --server URL when
// given, then says on stderr that none is configured and returns false when
// the server is still the placeholder.
bool requireServer(const std::optional<std::string>& url);

// Each command adds its subcommand to the app; when the subcommand is chosen,
// its parse callback stores the command's action in `action`.
void addDecodeCommand(CLI::App& app, Action& action);
void addDirectionCommand(CLI::App& app, Action& action);
void addExportCommand(CLI::App& app, Action& action);
void addImportCommand(CLI::App& app, Action& action);
void addReplayCommand(CLI::App& app, Action& action);
// Only in a build with the drive report (VELLBLE_WITH_REPORT).
void addReportCommand(CLI::App& app, Action& action);
// Only in a build with the BlueZ central (VELLBLE_WITH_BLUEZ).
void addAdaptersCommand(CLI::App& app, Action& action);
void addScanCommand(CLI::App& app, Action& action);
void addWatchCommand(CLI::App& app, Action& action);
void addSimulateCommand(CLI::App& app, Action& action);
void addUnitsCommand(CLI::App& app, Action& action);
void addUpdateCommand(CLI::App& app, Action& action);
void addUploadCommand(CLI::App& app, Action& action);
void addCompletionCommand(CLI::App& app, Action& action);

}  // namespace vellble::cli
