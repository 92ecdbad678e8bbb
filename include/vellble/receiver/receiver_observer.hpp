#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vellble/common/service_uuid.hpp"
#include "vellble/export.hpp"
#include "vellble/receiver/plausibility.hpp"
#include "vellble/receiver/result.hpp"

namespace vellble::VellBLE {

// Told what became of every complete message the receiver handled, beside the
// receiver's counters (each call goes with one count), for tools that show a
// drive. The host does not need it: its results come through the delegate.
// Called on the receiver's thread; a call must not throw.
class VELLBLE_EXPORT ReceiverObserver {
  public:
    // Why a complete message was dropped before the gates. `mixedFrames`: it
    // did not decode or verify and holds frames of two messages
    // (Receiver::mixedFramesAge).
    enum class Rejection { undecodable, invalidSignature, unknownOrInactiveUnit, mixedFrames };
    // Why the gates held a new message back.
    enum class HoldBack { noDirection, wrongDirection, roadStatus, offRampRange, implausible };

    virtual ~ReceiverObserver() = default;

    // A message of the set of `uuid` dropped: `unit` is the sending unit when
    // its information part reads (for mixed frames the unit its information
    // frame names, which need not have sent the rest), `detail` what failed to
    // decode (empty for the other rejections).
    virtual void rejected(ServiceUUID /*uuid*/, Rejection /*why*/,
                          std::optional<std::int64_t> /*unit*/, const std::string& /*detail*/) {}
    // A verified message equal to one handled before.
    virtual void repeated(const BLEDecoder::DecodeResult& /*message*/) {}
    // A new message found implausible (Receiver::setPlausibility), before it is
    // delivered or held back: `distance` in metres, as the verdict has it.
    virtual void implausible(const Result& /*candidate*/, Implausibility /*why*/,
                             double /*distance*/) {}
    // A new message the gates did not let through, with the guess made for it.
    virtual void heldBack(const Result& /*candidate*/, HoldBack /*why*/) {}
    // A result delivered (stored and handed to the delegate).
    virtual void delivered(const Result& /*result*/) {}
};

}  // namespace vellble::VellBLE
