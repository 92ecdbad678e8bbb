#pragma once

// An sd-bus connection driven by a run loop, the way the BlueZ central drives
// its own: the loop watches the connection's descriptor and its next timeout,
// and handles what is waiting in bounded batches, so that the bus never needs
// a thread of its own. Shared by the receiver service (vellbled) and its
// client, `vellble watch`.

#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vellble/platform/run_loop.hpp"

namespace vellble::cli {

// The well-known name, object and interface of the receiver service.
inline constexpr const char* kReceiverBusName = "org.vellble.Receiver1";
inline constexpr const char* kReceiverObjectPath = "/org/vellble/Receiver";
inline constexpr const char* kReceiverInterface = "org.vellble.Receiver1";

// A connection to the bus named "system" (DBUS_SYSTEM_BUS_ADDRESS when set) or
// "session" (DBUS_SESSION_BUS_ADDRESS); throws std::runtime_error naming the
// bus and why when it cannot be reached, std::invalid_argument for another name.
std::unique_ptr<sdbus::IConnection> connectToBus(std::string_view bus);

class BusConnectionDriver {
  public:
    // Starts watching `connection` on `loop`; `lost` is called (on the loop,
    // once) when the connection fails. Both must outlive the driver.
    BusConnectionDriver(RunLoop& loop, sdbus::IConnection& connection,
                        std::function<void(const std::string&)> lost);
    BusConnectionDriver(const BusConnectionDriver&) = delete;
    BusConnectionDriver& operator=(const BusConnectionDriver&) = delete;

    // Handles what is waiting on the loop's next turn: after a message was
    // sent, so that what is queued for writing goes out.
    void processSoon();

  private:
    void process();
    void armPollTimer();

    RunLoop& loop_;
    sdbus::IConnection& connection_;
    std::function<void(const std::string&)> lost_;
    bool failed_ = false;
    Timer pollTimer_;
    FdWatch watch_;
};

}  // namespace vellble::cli
