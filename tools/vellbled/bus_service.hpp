#pragma once

// The receiver service's D-Bus API: the object /org/vellble/Receiver with the
// interface org.vellble.Receiver1 under the well-known name
// org.vellble.Receiver1 (see dbus/org.vellble.Receiver1.xml for what each
// member means). The connection is driven by the daemon's run loop; every
// call and every handler runs on that loop's thread.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bus_connection.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/run_loop.hpp"

namespace vellble::daemon {

class BusService {
  public:
    // What the methods ask of the daemon.
    struct Handlers {
        // GetResults: the JSON texts of the results kept, oldest first.
        std::function<std::vector<std::string>()> results;
        // UpdateReferenceData: starts an update and calls `done` with its
        // outcome once it finished.
        std::function<void(std::function<void(bool)> done)> updateReferenceData;
    };

    // Connects to `bus` ("system" or "session"), serves the object and takes
    // the name. Throws std::runtime_error naming the bus and the cause when
    // the bus cannot be reached or the name cannot be had (owned by another
    // process, or refused by the bus's policy). `lost` is called on the loop
    // when the connection fails later. The loop must outlive the service.
    BusService(RunLoop& loop, std::string_view bus, Handlers handlers,
               std::function<void(const std::string&)> lost);
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // The properties; each change is signalled (PropertiesChanged), a change
    // of the state also as StateChanged.
    void setState(const std::string& state);
    void setAdapter(const std::string& adapter);
    void setUnitsHeard(std::uint64_t units);
    void setReferenceDataVersion(const std::string& version);
    // A delivered result: LastResult becomes `json`, and NewSet goes out with
    // `json` and its readable `line`.
    void newSet(const std::string& json, const std::string& line);
    // A pass report made: PassReported with its JSON body.
    void passReported(const std::string& report);

    const std::string& state() const { return state_; }

  private:
    void changed(const char* property);
    void emit(const std::function<void()>& send);

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::unique_ptr<cli::BusConnectionDriver> driver_;
    Handlers handlers_;
    std::string state_ = "starting";
    std::string adapter_;
    std::uint64_t unitsHeard_ = 0;
    std::string lastResult_;
    std::string referenceDataVersion_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vellble::daemon
