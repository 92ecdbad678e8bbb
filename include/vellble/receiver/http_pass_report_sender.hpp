#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vellble/export.hpp"
#include "vellble/receiver/pass_report_endpoint.hpp"
#include "vellble/receiver/pass_report_poster.hpp"
#include "vellble/receiver/pass_report_sender.hpp"

namespace vellble::VellBLE {

// Sends each pass report as a CKEntry::TravelTime request and forgets it: a
// failed report is not retried (the request layer prints its failure line).
// Reports go through a PassReportPoster: at most `Settings::maximumInFlight` on
// their way at once, at most `Settings::maximumWaiting` waiting in memory for
// their turn; beyond that the oldest waiting report is dropped and counted (one
// console line says so, on the session's console, once per stretch of drops).
// So however many units a sender of frames makes up, the upload holds a bounded
// number of connections and bodies. When `answered` is set, it is called once
// per report with its outcome: accepted, failed or dropped.
//
// Lives on the thread the session's completions are posted to (for the library:
// the run loop's); takes no locks. Destroying the sender drops the reports that
// wait, and the answers of those on their way are not handed on.
class VELLBLE_EXPORT HTTPPassReportSender final : public PassReportSender {
  public:
    struct Settings {
        std::size_t maximumInFlight = PassReportPoster::defaultMaximumInFlight;
        std::size_t maximumWaiting = PassReportPoster::defaultMaximumWaiting;
    };
    using Answered = std::function<void(const PassReportPoster::Outcome&)>;

    // By default the shared pass-report session and CKEntry::base().
    explicit HTTPPassReportSender(std::shared_ptr<Session> session = CKEntry::sharedSession(),
                                  std::string base = CKEntry::base(), Answered answered = {});
    HTTPPassReportSender(std::shared_ptr<Session> session, std::string base, Answered answered,
                         Settings settings);

    void send(const CKEntry::TravelTime::Request& request) override;

    // Reports on their way, and waiting for their turn.
    std::size_t inFlight() const { return poster_.inFlight(); }
    std::size_t waiting() const { return poster_.waiting(); }
    // Reports dropped from the full backlog so far.
    std::uint64_t dropped() const { return poster_.dropped(); }
    // Nothing on its way and nothing waiting: every report sent was answered or dropped.
    bool isIdle() const { return poster_.isIdle(); }

  private:
    void answer(const PassReportPoster::Outcome& outcome);

    LineSink console_;
    Answered answered_;
    PassReportPoster poster_;
    bool dropSaid_ = false;
};

}  // namespace vellble::VellBLE
