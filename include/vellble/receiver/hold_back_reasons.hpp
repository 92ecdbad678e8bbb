#pragma once

// Why the gates held a new message back, each reason with every name it goes
// by: the receiver's counter of it, that counter's key and words in a drive's
// summary (text, JSON and report alike), and the reason's name and words in the
// drive report's rows. Every place that names a reason reads it here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vellble/receiver/receiver.hpp"
#include "vellble/receiver/receiver_observer.hpp"

namespace vellble::VellBLE {

struct HoldBackReason {
    ReceiverObserver::HoldBack why;
    std::uint64_t Receiver::Counters::*counter;  // counted there, besides Counters::heldBack
    std::string_view key;                        // the counter's key: "heldBackNoDirection"
    std::string_view label;                      // after its count: "without a direction guess"
    std::string_view name;                       // the report's reason: "no-direction"
    std::string_view text;                       // the report's words: "no direction guess"
    bool quiet = false;  // left out of the summary's texts while zero (SummaryCount::quiet)
};

// In the order of HoldBack, which is also the order the summary lists them in.
inline constexpr std::array<HoldBackReason, 5> holdBackReasons{{
    {ReceiverObserver::HoldBack::noDirection, &Receiver::Counters::heldBackNoDirection,
     "heldBackNoDirection", "without a direction guess", "no-direction", "no direction guess"},
    {ReceiverObserver::HoldBack::wrongDirection, &Receiver::Counters::heldBackWrongDirection,
     "heldBackWrongDirection", "of the other direction", "other-direction",
     "a mainline unit of the other direction"},
    {ReceiverObserver::HoldBack::roadStatus, &Receiver::Counters::heldBackRoadStatus,
     "heldBackRoadStatus", "for their road status", "road-status",
     "its road status (off-ramp, not enabled or unknown)"},
    {ReceiverObserver::HoldBack::offRampRange, &Receiver::Counters::heldBackOffRampRange,
     "heldBackOffRampRange", "within the off-ramp range", "off-ramp-range",
     "still within the off-ramp range"},
    {ReceiverObserver::HoldBack::implausible, &Receiver::Counters::heldBackImplausible,
     "heldBackImplausible", "implausible", "implausible", "implausible where the vehicle is", true},
}};

static_assert(
    [] {
        for (std::size_t i = 0; i < holdBackReasons.size(); ++i)
            if (static_cast<std::size_t>(holdBackReasons[i].why) != i) return false;
        return true;
    }(),
    "holdBackReasons is indexed by HoldBack");

constexpr const HoldBackReason& holdBackReason(ReceiverObserver::HoldBack why) {
    return holdBackReasons[static_cast<std::size_t>(why)];
}

}  // namespace vellble::VellBLE
