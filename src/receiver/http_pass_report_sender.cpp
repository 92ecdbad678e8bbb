#include "vellble/receiver/http_pass_report_sender.hpp"

#include "vellble/receiver/pass_report_endpoint.hpp"

namespace vellble::VellBLE {

HTTPPassReportSender::HTTPPassReportSender(std::shared_ptr<Session> session, std::string base)
    : session_(std::move(session)), base_(std::move(base)) {}

void HTTPPassReportSender::send(const CKEntry::TravelTime::Request& request) {
    CKEntry::TravelTime(request, base_, session_).req({}, [](const CKEntry::TravelTime::Response&) {
    });
}

}  // namespace vellble::VellBLE
