#include "systemd_notifier.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace vellble::daemon {

namespace {

// One state line: the protocol separates its assignments by line breaks.
std::string oneLine(std::string_view text) {
    std::string line(text);
    for (auto& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

}  // namespace

SystemdNotifier::SystemdNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    enabled_ = socket && *socket;
    if (!enabled_) return;
    // sd_watchdog_enabled checks WATCHDOG_PID against this process too; it
    // leaves the variables in place for the calls of sd_notify.
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        watchdogPingInterval_ = std::chrono::microseconds(usec / 2);
}

bool SystemdNotifier::enabled() const noexcept {
    return enabled_;
}

std::optional<std::chrono::microseconds> SystemdNotifier::watchdogPingInterval() const noexcept {
    return watchdogPingInterval_;
}

// A failed notification changes nothing for the service: the manager then
// acts on its own time-outs, which is all a notification could change.
void SystemdNotifier::ready() {
    if (enabled_) sd_notify(0, "READY=1");
}

void SystemdNotifier::status(std::string_view line) {
    if (enabled_) sd_notify(0, ("STATUS=" + oneLine(line)).c_str());
}

void SystemdNotifier::watchdog() {
    if (enabled_) sd_notify(0, "WATCHDOG=1");
}

void SystemdNotifier::stopping() {
    if (enabled_) sd_notify(0, "STOPPING=1");
}

}  // namespace vellble::daemon
