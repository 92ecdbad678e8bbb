#pragma once

#include "vellble/export.hpp"
#include "vellble/receiver/pass_sighting.hpp"

namespace vellble::VellBLE {

// Sends the pass reports of the pass tracker. A report is started and not awaited:
// its outcome never comes back to the tracker, and a failed report is dropped.
class VELLBLE_EXPORT PassReportSender {
  public:
    virtual ~PassReportSender() = default;
    virtual void send(const CKEntry::Sighting& request) = 0;
};

}  // namespace vellble::VellBLE
