/*
 * Sends reports with a cap on how many are under way and on how many wait behind them. A report
 * joins the queue, next moves it into a free slot, and its completion frees the slot and calls
 * next again. When too many wait, the oldest is given up and its handler told. The state has no
 * lock, so posting and completions must not run at the same time.
 */
#include "vellble/receiver/pass_report_poster.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>

#include "vellble/receiver/pass_report_endpoint.hpp"

namespace vellble::VellBLE {

struct PassReportPoster::State : std::enable_shared_from_this<State> {
    std::shared_ptr<Session> session;
    std::string base;
    std::size_t maximumInFlight = 1;
    std::size_t maximumWaiting = 0;
    std::size_t inFlight = 0;
    std::uint64_t dropped = 0;
    std::deque<std::pair<Parameters, Handler>> waiting;

    static void tell(const Handler& handler, const Outcome& outcome) {
        // A handler's failure must not leave the session's completion, nor post().
        try {
            if (handler) handler(outcome);
        } catch (const std::exception&) {
        }
    }

    void post(Parameters body, Handler handler) {
        waiting.emplace_back(std::move(body), std::move(handler));
        // Starting comes before trimming, so even with a waiting limit of 0 a report goes out when
        // a slot is free.
        next();
        while (waiting.size() > maximumWaiting) {
            // The handler is moved out before its entry is removed, and told only once the queue
            // and the count are up to date, so it may itself post again.
            Handler oldest = std::move(waiting.front().second);
            waiting.pop_front();
            ++dropped;
            tell(oldest, Outcome{std::nullopt, "dropped", true});
        }
    }

    void start(Parameters body, Handler handler) {
        // Counted before the request is made, so that a completion arriving at once has something
        // to take off.
        ++inFlight;
        // A pending request does not keep the state alive. Once the poster is gone, a late
        // completion does nothing and its handler is not called.
        const std::weak_ptr<State> weak = weak_from_this();
        const auto done = [weak, handler = std::move(handler)](const Outcome& outcome) {
            const auto state = weak.lock();
            if (!state) return;
            // The slot is freed before the handler runs, so the handler sees the current count and
            // a report it posts can use the slot.
            --state->inFlight;
            tell(handler, outcome);
            state->next();
        };
        CKEntry::RawRecord(std::move(body), base, session)
            .reqSucceeding(
                [done](const DataResponse& failed) {
                    done(Outcome{std::nullopt, CKEntry::failureCause(failed)});
                },
                [done](const CKEntry::TravelTime::Response& answer) {
                    done(Outcome{answer.data_id, {}});
                });
    }

    void next() {
        while (inFlight < maximumInFlight && !waiting.empty()) {
            auto [body, handler] = std::move(waiting.front());
            waiting.pop_front();
            start(std::move(body), std::move(handler));
        }
    }
};

PassReportPoster::PassReportPoster(std::shared_ptr<Session> session, std::string base,
                                   std::size_t maximumInFlight, std::size_t maximumWaiting)
    : state_(std::make_shared<State>()) {
    state_->session = std::move(session);
    state_->base = std::move(base);
    // With a limit of 0 nothing would ever start, so at least one is allowed.
    state_->maximumInFlight = std::max<std::size_t>(maximumInFlight, 1);
    state_->maximumWaiting = maximumWaiting;
}

PassReportPoster::~PassReportPoster() = default;

void PassReportPoster::post(Parameters body, Handler handler) {
    state_->post(std::move(body), std::move(handler));
}

std::size_t PassReportPoster::inFlight() const {
    return state_->inFlight;
}

std::size_t PassReportPoster::waiting() const {
    return state_->waiting.size();
}

std::size_t PassReportPoster::maximumInFlight() const {
    return state_->maximumInFlight;
}

std::size_t PassReportPoster::maximumWaiting() const {
    return state_->maximumWaiting;
}

std::uint64_t PassReportPoster::dropped() const {
    return state_->dropped;
}

}  // namespace vellble::VellBLE
