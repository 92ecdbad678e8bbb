#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellble/ble/central.hpp"
#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/run_loop.hpp"

namespace vellble {

// The central role on Linux: BlueZ (bluetoothd) over the system D-Bus.
//
// Everything runs on the run loop's thread: the bus connection's descriptor is
// watched by the loop and its messages are handled when it is readable or when
// the connection's own timeout passes. Nothing blocks on the daemon but the
// short subscription calls made when connecting.
//
// Adapter: the one named at creation ("hci1"), else the one named by the
// environment variable VELLBLE_ADAPTER, else the first org.bluez.Adapter1 (the
// lowest object path). State: no system bus, no org.bluez on it or no such
// adapter → unsupported; Powered → poweredOn / poweredOff; a call refused
// (AccessDenied, NotAuthorized, NotPermitted) → unauthorized; bluetoothd leaving
// the bus, or the adapter going away → resetting, and the state is read again
// when it comes back. A lost bus is reconnected every 5 seconds. Every change of
// state reaches the delegate.
//
// Scanning always asks BlueZ for duplicates ({Transport: "le", DuplicateData:
// true}): a receiver of frames repeated many times a second needs every one of
// them, and it is the only mode a scan here has. The service identifiers are
// not handed to BlueZ (its filter matches the advertised UUID list, which a
// roadside unit need not carry): an advertisement is handed on when a key of
// its service data is one of them (any, when the scan names none).
//
// Each Device1 signal of the adapter (InterfacesAdded or PropertiesChanged)
// whose ServiceData holds a key of the Bluetooth base form
// 0000XXXX-0000-1000-8000-00805f9b34fb is one advertisement, with the 16-bit
// entries of its service data and the RSSI of the same signal (else the
// device's last one). A change of RSSI alone is no advertisement. Messages of
// unexpected types are skipped, with one console line per kind.
class VELLBLE_EXPORT BlueZCentral final : public Central {
  public:
    // Connects on `runLoop` once it runs; `runLoop` and `console` must outlive
    // the central. `adapter` ("hci0", "hci1", ...) must be a valid adapter name
    // (std::invalid_argument otherwise, as for a bad VELLBLE_ADAPTER).
    BlueZCentral(RunLoop& runLoop, Console& console,
                 std::optional<std::string> adapter = std::nullopt);
    ~BlueZCentral() override;
    BlueZCentral(const BlueZCentral&) = delete;
    BlueZCentral& operator=(const BlueZCentral&) = delete;

    void setDelegate(std::weak_ptr<CentralDelegate> delegate) override;
    State state() const override;
    bool isScanning() const override;
    // With the adapter powered on: sets the discovery filter and starts
    // discovery (once; a further call only changes the services handed on).
    // The options are those of CBCentralManagerScanConfig; duplicates are always
    // reported.
    void scanForPeripherals(const std::vector<ServiceUUID>& services,
                            const BLEDictionary& options) override;
    void stopScan() override;

    // The adapter in use ("hci0"), once one was found.
    std::optional<std::string> adapterName() const;

    // Whether `name` is an adapter name: "hci" and a decimal number.
    static bool isAdapterName(std::string_view name);

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellble
