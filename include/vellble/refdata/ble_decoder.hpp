#pragma once

#include <memory>

#include "vellble/refdata/store.hpp"

namespace vellble::BLEDecoder {

// The decoder's shared instance, which holds the reference data store that
// every part of the library reaches as BLEDecoder::default_().delegate.
struct Decoder {
    std::shared_ptr<SaboBLEDecoderDelegate> delegate = std::make_shared<SaboBLEDecoderDelegate>();
};

// Created on first use (thread-safe) and kept for the life of the process. Its
// first store uses the default Paths; a program that sets other directories
// assigns a new store before it reads any data.
Decoder& default_();

}  // namespace vellble::BLEDecoder
