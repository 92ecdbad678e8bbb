/*
 * Turns a Central::State into a word spelled like its enumerator. A value outside the listed
 * enumerators matches no case, falls out of the switch and also reads as "unknown".
 */
#include "vellble/ble/central.hpp"

namespace vellble {

std::string_view description(Central::State state) {
    switch (state) {
        case Central::State::unknown:
            return "unknown";
        case Central::State::resetting:
            return "resetting";
        case Central::State::unsupported:
            return "unsupported";
        case Central::State::unauthorized:
            return "unauthorized";
        case Central::State::poweredOff:
            return "poweredOff";
        case Central::State::poweredOn:
            return "poweredOn";
    }
    return "unknown";
}

}  // namespace vellble
