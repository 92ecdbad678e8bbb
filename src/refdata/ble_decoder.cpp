#include "vellble/refdata/ble_decoder.hpp"

namespace vellble::BLEDecoder {

Decoder& default_() {
    static Decoder instance;
    return instance;
}

}  // namespace vellble::BLEDecoder
