/*
 * Names a direction from its stored value, in Chinese through description() and in English through
 * name(). In both, a value outside the enumerators passes the switch and gets the text of unknown.
 */
#include "vellble/common/direction.hpp"

namespace vellble::BLEDecoder {

std::string_view Direction::description() const {
    switch (value_) {
        case Value::south:
            return "往南";
        case Value::north:
            return "往北";
        case Value::unknown:
            return "未知";
        case Value::both:
            return "北南";
    }
    return "未知";
}

std::string_view Direction::name() const {
    switch (value_) {
        case Value::south:
            return "south";
        case Value::north:
            return "north";
        case Value::unknown:
            return "unknown";
        case Value::both:
            return "both";
    }
    return "unknown";
}

}  // namespace vellble::BLEDecoder
