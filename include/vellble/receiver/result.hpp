#pragma once

#include <utility>

#include "vellble/decoder/decode_result.hpp"
#include "vellble/export.hpp"
#include "vellble/graph/direction_filter.hpp"

namespace vellble::VellBLE {

// One delivered result: the decoded message, its signature verified, and the
// direction guess made when it was accepted. The host reads it; only the
// receiver makes one.
class VELLBLE_EXPORT Result {
  public:
    // A result of `result` accepted with the direction guess `guess`.
    Result(BLEDecoder::DecodeResult result, GraphFilter2::Guess guess)
        : result_(std::move(result)), guess_(guess) {}

    // The decoded message.
    const BLEDecoder::DecodeResult& result() const { return result_; }
    // The direction guess made when the message was accepted.
    GraphFilter2::Guess guess() const { return guess_; }

    friend bool operator==(const Result&, const Result&) = default;

  private:
    BLEDecoder::DecodeResult result_;
    GraphFilter2::Guess guess_;
};

}  // namespace vellble::VellBLE
