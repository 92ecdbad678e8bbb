#pragma once
#include "daemon_config.hpp"
#include "systemd_notifier.hpp"
#include "vellble/platform/console.hpp"
namespace vellble::daemon {
// Runs the receiver service until SIGTERM/SIGINT; returns the exit code.
int runDaemon(const DaemonConfig& config, SystemdNotifier& notifier, Console& console);
}  // namespace vellble::daemon
