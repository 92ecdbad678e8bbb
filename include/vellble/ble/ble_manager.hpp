#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vellble/ble/central.hpp"
#include "vellble/common/bytes.hpp"
#include "vellble/common/service_uuid.hpp"
#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/run_loop.hpp"

namespace vellble {

// Receives the service data of every advertisement the scanner sees.
class VELLBLE_EXPORT BLEManagerDelegate {
  public:
    virtual ~BLEManagerDelegate() = default;
    // One call per service-data entry: its service identifier, its payload and the
    // advertisement's signal strength in dBm.
    virtual void receive(ServiceUUID from, ByteView data, std::int64_t rssi) = 0;
};

// The advertisement scanner. It scans passively for the service identifiers it
// was made with, hands every service-data entry to its delegate, and follows the
// adapter state: a scan requested while the adapter is not on starts when it
// reports poweredOn. Writes "BLE State : ..." lines to its console. Lives on the
// run loop's thread; takes no locks.
class VELLBLE_EXPORT BLEManager {
  public:
    // Scans for `uuids` on `central`, arming its timer on `runLoop`. Takes the
    // central's callbacks at once; `runLoop` and `console` must outlive it.
    BLEManager(std::vector<ServiceUUID> uuids, std::shared_ptr<Central> central, RunLoop& runLoop,
               Console& console);
    BLEManager(const BLEManager&) = delete;
    BLEManager& operator=(const BLEManager&) = delete;

    // The shared scanner for Config::BT::uuids on the default run loop and
    // console. Its central is a BlueZCentral (adapter from VELLBLE_ADAPTER, else
    // the first one); in a build without BlueZ it is a SimulatedCentral whose
    // adapter state stays unknown, so start() writes "BLE State : can't scan"
    // and nothing is ever received.
    static BLEManager& default_();
    // The platform's central on `runLoop`: a BlueZCentral (adapter from
    // VELLBLE_ADAPTER, else the first one) where the library was built with
    // BlueZ, else a SimulatedCentral whose adapter state stays unknown. The
    // shared scanner and the live wiring both take it.
    static std::shared_ptr<Central> defaultCentral(RunLoop& runLoop, Console& console);

    // Held weakly; payloads for a delegate that is gone are dropped.
    std::weak_ptr<BLEManagerDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<BLEManagerDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    const std::vector<ServiceUUID>& uuids() const { return uuids_; }
    // Whether scanning has been requested and not stopped since.
    bool isStart() const { return isStart_; }

    // Requests scanning: sets isStart and calls scan().
    void start();
    // Starts the scan now if the adapter is powered on ("BLE State : start
    // Scanning"); otherwise writes "BLE State : can't scan" and leaves the start
    // to the adapter's poweredOn report.
    void scan();
    // Clears isStart, stops the scan and writes "BLE State : stop Scanning".
    void stop();

    // The handler of the timer armed 5 seconds after every adapter state other
    // than poweredOn: it reads the adapter state again and takes no action; the
    // scan is restarted by the state report alone.
    void forceOpenBLE();

  private:
    class CentralCallbacks;

    void centralManagerDidUpdateState();
    void didDiscover(const BLEDictionary& advertisementData, std::int64_t rssi);
    void scheduleForceUpdate();

    std::weak_ptr<BLEManagerDelegate> delegate_;
    const std::vector<ServiceUUID> uuids_;
    bool isStart_ = false;
    std::shared_ptr<Central> centralManager_;
    RunLoop& runLoop_;
    Console& console_;
    std::shared_ptr<CentralCallbacks> callbacks_;
    Timer forceUpdateTimer_;  // a later state report re-arms it
};

}  // namespace vellble
