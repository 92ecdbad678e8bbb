#pragma once

#include <memory>
#include <string>

#include "vellble/export.hpp"
#include "vellble/receiver/pass_report_endpoint.hpp"
#include "vellble/receiver/pass_report_sender.hpp"

namespace vellble::VellBLE {

// Sends each pass report as a CKEntry::TravelTime request and forgets it: the
// answer is not awaited or read, and a failed report is not retried (the request
// layer prints its failure line).
class VELLBLE_EXPORT HTTPPassReportSender final : public PassReportSender {
  public:
    // By default the shared pass-report session and CKEntry::base().
    explicit HTTPPassReportSender(std::shared_ptr<Session> session = CKEntry::sharedSession(),
                                  std::string base = CKEntry::base());

    void send(const CKEntry::TravelTime::Request& request) override;

  private:
    std::shared_ptr<Session> session_;
    std::string base_;
};

}  // namespace vellble::VellBLE
