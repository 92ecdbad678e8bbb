#include "vellble/refdata/ble_decoder.hpp"

#include "vellble/refdata/store.hpp"

namespace vellble::BLEDecoder {

Decoder& default_() {
    static Decoder instance{std::make_shared<SaboBLEDecoderDelegate>()};
    return instance;
}

ReferenceData& Decoder::referenceData() const {
    return *delegate;
}

namespace {

// The decoder's calls without a store read the shared instance's: this hands
// it the way there when the library is loaded.
const bool sharedStoreInstalled = [] {
    setSharedReferenceData([]() -> ReferenceData& { return default_().referenceData(); });
    return true;
}();

}  // namespace

}  // namespace vellble::BLEDecoder
