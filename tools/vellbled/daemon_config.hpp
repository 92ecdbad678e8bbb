#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
namespace vellble::daemon {
enum class LogLevel { error, warning, info, debug };
enum class RecordingPeriod { start, day };  // a new capture per start, or per day
struct DaemonConfig {
    std::string adapter;                  // "" = the first powered adapter
    std::string scanMode = "active";      // active | passive | auto
    std::string gpsd = "localhost:2947";  // HOST:PORT[:DEVICE], or "none"
    std::string server;                   // "" = the built-in default server
    bool upload = false;                  // pass reports (through the persistent queue)
    std::filesystem::path documents = "/var/lib/vellble";  // reference data, queue
    std::optional<std::filesystem::path>
        resources;  // fallback data folder, if not the installed one
    std::chrono::seconds updateInterval{6 * 3600};    // 0 = only at start
    std::optional<std::filesystem::path> recordings;  // absent = do not record
    std::uint64_t recordingBudget = 1ull << 30;       // bytes kept in `recordings`
    RecordingPeriod recordingPeriod = RecordingPeriod::start;
    LogLevel logLevel = LogLevel::info;
    std::string plausibility = "mark";  // mark | hold
    bool powerCycle = true;             // the BlueZ watchdog may power-cycle the adapter
    std::string bus = "system";         // system | session: where the D-Bus API is served
};
// A bad configuration: what() is "FILE:LINE: KEY: what is wrong".
class ConfigError : public std::runtime_error {
  public:
    ConfigError(std::filesystem::path file, int line, std::string key, const std::string& message);
    const std::filesystem::path& file() const noexcept;
    int line() const noexcept;
    const std::string& key() const noexcept;

  private:
    std::filesystem::path file_;
    int line_;
    std::string key_;
};
// One setting of the file; the command line offers each as --KEY VALUE (a
// switch as --KEY and --no-KEY).
struct Setting {
    std::string_view key;        // "scan-mode"
    std::string_view valueName;  // "MODE"; empty for a switch
    std::string_view help;
    bool flag = false;  // a switch: true or false
};
// The settings in the order the file example and --check-config list them.
std::span<const Setting> daemonSettings();
// Sets `key` from its text as the command line gives it (a switch: "true" or
// "false"), by the rules of the file; throws std::invalid_argument saying what
// is wrong with the value.
void applySetting(DaemonConfig& config, std::string_view key, std::string_view text);
// Reads a configuration file over the defaults; throws ConfigError.
DaemonConfig readDaemonConfig(const std::filesystem::path& file, DaemonConfig base = {});
// The effective settings as the file would say them, one `key = value` line each.
std::string effectiveSettings(const DaemonConfig& config);
}  // namespace vellble::daemon
