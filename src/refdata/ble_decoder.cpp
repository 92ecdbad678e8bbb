#include "vellble/decoder/ble_decoder.hpp"

#include "vellble/refdata/store.hpp"

namespace vellble::BLEDecoder {

Decoder& default_() {
    static Decoder instance{std::make_shared<SaboBLEDecoderDelegate>()};
    return instance;
}

ReferenceData& Decoder::referenceData() const {
    return *delegate;
}

}  // namespace vellble::BLEDecoder
