#include "bus_connection.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vellble::cli {

using namespace std::chrono_literals;

std::unique_ptr<sdbus::IConnection> connectToBus(std::string_view bus) {
    if (bus != "system" && bus != "session")
        throw std::invalid_argument("no such bus: \"" + std::string(bus) +
                                    "\" (system or session)");
    try {
        return bus == "system" ? sdbus::createSystemBusConnection()
                               : sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
        throw std::runtime_error("cannot reach the " + std::string(bus) +
                                 " bus: " + e.getMessage());
    }
}

BusConnectionDriver::BusConnectionDriver(RunLoop& loop, sdbus::IConnection& connection,
                                         std::function<void(const std::string&)> lost)
    : loop_(loop), connection_(connection), lost_(std::move(lost)) {
    watch_ = loop_.watchReadable(connection_.getEventLoopPollData().fd, [this] { process(); });
    processSoon();
}

void BusConnectionDriver::processSoon() {
    if (failed_) return;
    pollTimer_ = loop_.oneShotTimer(0s, [this] { process(); });
}

void BusConnectionDriver::process() {
    if (failed_) return;
    try {
        // A bounded batch, so that a flood of messages does not starve the
        // loop's other work; the rest follows at once.
        for (int i = 0; i < 256; ++i) {
            if (!connection_.processPendingRequest()) {
                armPollTimer();
                return;
            }
        }
        processSoon();
    } catch (const std::exception& e) {
        failed_ = true;
        watch_.cancel();
        pollTimer_.cancel();
        // Outside the bus's processing, as the owner may drop the connection.
        loop_.post([lost = lost_, why = std::string(e.what())] {
            if (lost) lost(why);
        });
    }
}

void BusConnectionDriver::armPollTimer() {
    const auto poll = connection_.getEventLoopPollData();
    std::optional<std::chrono::microseconds> delay = poll.getRelativeTimeout();
    // A message waiting to be written: the descriptor is only watched for
    // reading, so look again shortly.
    if (poll.events & POLLOUT)
        delay = std::min(delay.value_or(1ms), std::chrono::microseconds(1ms));
    if (delay)
        pollTimer_ = loop_.oneShotTimer(*delay, [this] { process(); });
    else
        pollTimer_.cancel();
}

}  // namespace vellble::cli
