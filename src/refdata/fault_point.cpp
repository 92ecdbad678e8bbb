#include "fault_point.hpp"

#include <csignal>
#include <cstdlib>
#include <string>

namespace vellble {

void faultPoint(std::string_view where) {
    static const std::string armed = [] {
        const char* value = std::getenv("VELLBLE_FAULT_POINT");
        return std::string(value ? value : "");
    }();
    if (!armed.empty() && armed == where) std::raise(SIGKILL);
}

}  // namespace vellble
