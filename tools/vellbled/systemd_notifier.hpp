#pragma once
#include <chrono>
#include <optional>
#include <string_view>
namespace vellble::daemon {
// Talks to the service manager through sd_notify; every call does nothing when
// the process was not started with NOTIFY_SOCKET.
class SystemdNotifier {
  public:
    SystemdNotifier();  // reads NOTIFY_SOCKET and WATCHDOG_USEC/WATCHDOG_PID
    bool enabled() const noexcept;
    // Half the watchdog time the manager asks for, if it asks for one.
    std::optional<std::chrono::microseconds> watchdogPingInterval() const noexcept;
    void ready();                        // READY=1
    void status(std::string_view line);  // STATUS=<line>
    void watchdog();                     // WATCHDOG=1
    void stopping();                     // STOPPING=1

  private:
    bool enabled_ = false;
    std::optional<std::chrono::microseconds> watchdogPingInterval_;
};
}  // namespace vellble::daemon
