#include "daemon.hpp"

namespace vellble::daemon {

// Stands in for the receiver service until its run is built.
int runDaemon(const DaemonConfig&, SystemdNotifier&, Console& console) {
    console.print("vellbled: not built yet");
    return 1;
}

}  // namespace vellble::daemon
