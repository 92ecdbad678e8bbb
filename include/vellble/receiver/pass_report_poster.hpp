#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vellble/export.hpp"
#include "vellble/request/http_types.hpp"
#include "vellble/request/session.hpp"

namespace vellble::VellBLE {

// Posts pass-report bodies to the raw-records endpoint (CKEntry::RawRecord), at
// most `maximumInFlight` at a time: a body posted while that many are on their
// way waits, in memory and in order, until one of them is answered. At most
// `maximumWaiting` bodies wait: beyond that the oldest waiting one is dropped,
// so that a server slower than the reports come in costs a bounded amount of
// memory and connections. Each body's outcome goes to its handler: accepted
// with the answer's data_id, failed with its cause (CKEntry::failureCause()),
// or dropped unsent.
//
// Handlers run through the session's executor, which must run them on the
// thread that calls post() (for the library: the run loop's); the poster takes
// no locks. Destroying the poster drops the bodies still waiting, and the
// answers of those on their way are not handed on.
class VELLBLE_EXPORT PassReportPoster {
  public:
    static constexpr std::size_t defaultMaximumInFlight = 4;
    static constexpr std::size_t defaultMaximumWaiting = 1000;

    struct Outcome {
        std::optional<std::int64_t> dataID;  // set when the server accepted the report
        std::string failureCause;            // otherwise why not: "HTTP 503", ...
        bool dropped = false;  // never sent: dropped from a full backlog (failureCause "dropped")
        bool accepted() const { return dataID.has_value(); }
    };
    using Handler = std::function<void(const Outcome&)>;

    // `maximumInFlight` 0 counts as 1; `maximumWaiting` 0 lets no body wait (one
    // posted while the poster is full is dropped at once).
    PassReportPoster(std::shared_ptr<Session> session, std::string base,
                     std::size_t maximumInFlight = defaultMaximumInFlight,
                     std::size_t maximumWaiting = defaultMaximumWaiting);
    ~PassReportPoster();
    PassReportPoster(const PassReportPoster&) = delete;
    PassReportPoster& operator=(const PassReportPoster&) = delete;

    // Starts the body, or queues it; when the backlog is full, the oldest waiting
    // body's handler is told it was dropped (before post() returns).
    void post(Parameters body, Handler handler);

    // Bodies on their way, and waiting for their turn.
    std::size_t inFlight() const;
    std::size_t waiting() const;
    std::size_t maximumInFlight() const;
    std::size_t maximumWaiting() const;
    // Bodies dropped from the full backlog so far.
    std::uint64_t dropped() const;
    // Nothing on its way and nothing waiting.
    bool isIdle() const { return inFlight() == 0 && waiting() == 0; }
    // True when a body posted now would start at once.
    bool hasRoom() const { return inFlight() < maximumInFlight() && waiting() == 0; }

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vellble::VellBLE
