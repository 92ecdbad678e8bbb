#pragma once

#include <stdexcept>
#include <vector>

#include "vellble/receiver/pass_report_endpoint.hpp"
#include "vellble/receiver/pass_report_sender.hpp"

namespace vellble::test {

// Keeps every pass report it is given; throws instead while `fail` is set.
class RecordingSender : public VellBLE::PassReportSender {
  public:
    void send(const CKEntry::TravelTime::Request& request) override {
        if (fail) throw std::runtime_error("no session");
        sent.push_back(request);
    }
    std::vector<CKEntry::TravelTime::Request> sent;
    bool fail = false;
};

}  // namespace vellble::test
