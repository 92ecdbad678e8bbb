#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vellble/export.hpp"
#include "vellble/receiver/pass_report_endpoint.hpp"
#include "vellble/receiver/pass_report_sender.hpp"

namespace vellble::VellBLE {

// Sends each pass report as a CKEntry::TravelTime request and forgets it: the
// answer is not awaited, and a failed report is not retried (the request layer
// prints its failure line). When `answered` is set, it is called once per answer
// with true for a report the server accepted (an answer with `data_id`) and
// false for one that failed, on the session's completion executor.
class VELLBLE_EXPORT HTTPPassReportSender final : public PassReportSender {
  public:
    // By default the shared pass-report session and CKEntry::base().
    explicit HTTPPassReportSender(std::shared_ptr<Session> session = CKEntry::sharedSession(),
                                  std::string base = CKEntry::base(),
                                  std::function<void(bool accepted)> answered = {});

    void send(const CKEntry::TravelTime::Request& request) override;

  private:
    std::shared_ptr<Session> session_;
    std::string base_;
    std::function<void(bool)> answered_;
};

}  // namespace vellble::VellBLE
