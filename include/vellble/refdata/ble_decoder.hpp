#pragma once

#include <memory>

#include "vellble/decoder/reference_data.hpp"
#include "vellble/export.hpp"

namespace vellble {
class SaboBLEDecoderDelegate;
}

namespace vellble::BLEDecoder {

// The decoder's shared instance, which holds the reference data store that
// every part of the library reaches as BLEDecoder::default_().delegate; the
// decoder's own calls without a store reach it as sharedReferenceData().
struct VELLBLE_EXPORT Decoder {
    // The store; a new one (with the default Paths) until a program assigns
    // another, which it does before it reads any data.
    std::shared_ptr<SaboBLEDecoderDelegate> delegate;

    // The same store as the decoder reads it.
    ReferenceData& referenceData() const;
};

// Created on first use (thread-safe) and kept for the life of the process.
VELLBLE_EXPORT Decoder& default_();

}  // namespace vellble::BLEDecoder
