#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "vellble/ble/ble_value.hpp"
#include "vellble/common/service_uuid.hpp"
#include "vellble/export.hpp"

namespace vellble {

class Central;

// Receives a central's callbacks, on the run loop's thread.
class VELLBLE_EXPORT CentralDelegate {
  public:
    virtual ~CentralDelegate() = default;

    // The adapter state changed; read it with central.state().
    virtual void centralManagerDidUpdateState(Central& central) = 0;

    // An advertisement was seen while scanning. `advertisementData` is keyed by
    // the CBAdvertisementData... keys (see advertisement_data.hpp); the service
    // data under CBAdvertisementDataServiceDataKey is a BLEValue::ServiceMap of
    // Bytes. `rssi` is the received signal strength in dBm.
    virtual void didDiscover(Central& central, const BLEDictionary& advertisementData,
                             std::int64_t rssi) = 0;
};

// The Bluetooth Low Energy central role: the adapter's state and a passive scan
// for advertisements. Nothing here connects to a peripheral. An implementation
// holds its delegate weakly and calls it on the library's run loop thread.
class VELLBLE_EXPORT Central {
  public:
    // The adapter state, with the raw values the platform uses; only poweredOn
    // allows a scan.
    enum class State : std::int64_t {
        unknown = 0,
        resetting = 1,
        unsupported = 2,
        unauthorized = 3,
        poweredOff = 4,
        poweredOn = 5,
    };

    virtual ~Central() = default;

    virtual void setDelegate(std::weak_ptr<CentralDelegate> delegate) = 0;
    virtual State state() const = 0;
    virtual bool isScanning() const = 0;

    // Scans for advertisements carrying any of `services` (all when empty), with
    // the option map of a CBCentralManagerScanConfig. Only has an effect while
    // the adapter is powered on; the adapter turning off ends the scan.
    virtual void scanForPeripherals(const std::vector<ServiceUUID>& services,
                                    const BLEDictionary& options) = 0;
    virtual void stopScan() = 0;
};

// The state's name as written in the console: "unknown", "resetting",
// "unsupported", "unauthorized", "poweredOff", "poweredOn".
VELLBLE_EXPORT std::string_view description(Central::State state);

}  // namespace vellble
