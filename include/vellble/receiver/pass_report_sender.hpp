#pragma once

#include "vellble/receiver/ck_entry.hpp"

namespace vellble::VellBLE {

// Sends the pass reports of the pass tracker. A report is started and not awaited:
// its outcome never comes back to the tracker, and a failed report is dropped.
class PassReportSender {
  public:
    virtual ~PassReportSender() = default;
    virtual void send(const CKEntry::TravelTime::Request& request) = 0;
};

}  // namespace vellble::VellBLE
