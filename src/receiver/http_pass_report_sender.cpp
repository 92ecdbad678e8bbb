/*
 * Passes each report request to a poster as JSON parameters and forwards every outcome to the
 * owner's callback, printing one console line for each stretch of dropped reports.
 */
#include "vellble/receiver/http_pass_report_sender.hpp"

#include <exception>
#include <utility>

namespace vellble::VellBLE {

HTTPPassReportSender::HTTPPassReportSender(std::shared_ptr<Session> session, std::string base,
                                           Answered answered)
    : HTTPPassReportSender(std::move(session), std::move(base), std::move(answered), Settings{}) {}

// The console is taken from the session before the session is moved into the poster, which relies
// on console_ being declared ahead of poster_. A null session leaves the console empty.
HTTPPassReportSender::HTTPPassReportSender(std::shared_ptr<Session> session, std::string base,
                                           Answered answered, Settings settings)
    : console_(session ? session->configuration().console : LineSink{}),
      answered_(std::move(answered)),
      poster_(std::move(session), std::move(base), settings.maximumInFlight,
              settings.maximumWaiting) {}

void HTTPPassReportSender::send(const CKEntry::TravelTime::Request& request) {
    // The sender outlives neither its poster nor the handlers the poster holds.
    poster_.post(request.parameters(CKEntry::deviceID()),
                 [this](const PassReportPoster::Outcome& outcome) { answer(outcome); });
}

// Can run inside send, because the poster reports a drop before its post returns. Three drops in a
// row print one line; the flag clears only at an undropped outcome that finds nothing waiting.
void HTTPPassReportSender::answer(const PassReportPoster::Outcome& outcome) {
    if (outcome.dropped && !dropSaid_) {
        dropSaid_ = true;
        if (console_)
            console_("Pass reports dropped: more than " + std::to_string(poster_.maximumWaiting()) +
                     " wait for the server; the oldest waiting ones are not sent");
    } else if (!outcome.dropped && poster_.waiting() == 0) {
        // The backlog has drained: the next drop starts a new stretch.
        dropSaid_ = false;
    }
    if (answered_) answered_(outcome);
}

}  // namespace vellble::VellBLE
