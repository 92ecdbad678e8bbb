#pragma once

#include <string>

#include "vellble/export.hpp"

namespace vellble {

// Told of every result the receiver delivers. The host implements it; the
// receiver holds it weakly and calls it on the run loop's thread, after the
// receiver's results and latestData already hold the result.
class VELLBLE_EXPORT VellBLEReceiverDelegate {
  public:
    virtual ~VellBLEReceiverDelegate() = default;
    // `json` is the JSON array of host records of the result.
    virtual void didReceiveNewSet(const std::string& json) = 0;
};

}  // namespace vellble
