#include "fault_point.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

namespace vellble {

namespace {

const std::string& armed() {
    static const std::string point = [] {
        const char* value = std::getenv("VELLBLE_FAULT_POINT");
        return std::string(value ? value : "");
    }();
    return point;
}

}  // namespace

void faultPoint(std::string_view where) {
    if (!armed().empty() && armed() == where) std::raise(SIGKILL);
}

int faultError(std::string_view where) {
    // Read at each call: a test in the same process arms it for one update.
    const char* value = std::getenv("VELLBLE_FAULT_POINT");
    const std::string_view point = value ? value : "";
    return point.starts_with("full:") && point.substr(5) == where ? ENOSPC : 0;
}

}  // namespace vellble
