// Code of the decoder layer that calls only what is below it: its link check
// links.
#include <string>

#include "vellble/common/service_uuid.hpp"

namespace vellble::layering_probe {

VELLBLE_EXPORT std::string callDownwards() {
    return ServiceUUID(0xFF01).uuidString();
}

}  // namespace vellble::layering_probe
