#include "vellble/receiver/http_pass_report_sender.hpp"

#include "vellble/receiver/pass_report_endpoint.hpp"

namespace vellble::VellBLE {

HTTPPassReportSender::HTTPPassReportSender(std::shared_ptr<Session> session, std::string base,
                                           std::function<void(bool accepted)> answered)
    : session_(std::move(session)), base_(std::move(base)), answered_(std::move(answered)) {}

void HTTPPassReportSender::send(const CKEntry::TravelTime::Request& request) {
    if (!answered_) {
        CKEntry::TravelTime(request, base_, session_)
            .reqSucceeding({}, [](const CKEntry::TravelTime::Response&) {});
        return;
    }
    CKEntry::TravelTime(request, base_, session_)
        .reqSucceeding(
            [answered = answered_](const DataResponse&) { answered(false); },
            [answered = answered_](const CKEntry::TravelTime::Response&) { answered(true); });
}

}  // namespace vellble::VellBLE
