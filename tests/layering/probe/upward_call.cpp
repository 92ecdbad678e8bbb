// Code of the decoder layer that calls the receiver, a layer above it: its link
// check must fail with the receiver's function undefined.
#include "vellble/receiver/receiver.hpp"

namespace vellble::layering_probe {

VELLBLE_EXPORT void callUpwards() {
    vellble::VellBLE::Receiver::default_().start();
}

}  // namespace vellble::layering_probe
