#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "vellble/ble/central.hpp"
#include "vellble/export.hpp"

namespace vellble {

// A central driven by code, for tests and replays. It reports whatever adapter
// state it is given and counts the scan requests, keeping the last (a replay
// can ask for a scan at every line). Like the platform, it hands
// an advertisement to its delegate only while it is scanning (a scan was
// requested with the adapter powered on, and neither a stop nor a power-off came
// since) and only when one of the advertisement's service-data identifiers is
// among those scanned for (any, when the scan named none). Advertisements it
// keeps back are counted.
class VELLBLE_EXPORT SimulatedCentral final : public Central {
  public:
    struct ScanRequest {
        std::vector<ServiceUUID> services;
        BLEDictionary options;
    };

    explicit SimulatedCentral(State initial = State::unknown) : state_(initial) {}

    void setDelegate(std::weak_ptr<CentralDelegate> delegate) override {
        delegate_ = std::move(delegate);
    }
    State state() const override { return state_; }
    bool isScanning() const override { return scanning_; }
    // Counts and keeps the request; with the adapter powered on it (re)starts the scan for
    // `services`, otherwise it has no effect on scanning.
    void scanForPeripherals(const std::vector<ServiceUUID>& services,
                            const BLEDictionary& options) override;
    void stopScan() override;

    // Sets the adapter state and reports it to the delegate, as the platform does
    // after every change. Any state but poweredOn ends a scan.
    void setState(State state);

    // Hands an advertisement to the delegate. False, and nothing handed on, while
    // not scanning, when none of its service-data identifiers was scanned for, or
    // without a delegate; each such advertisement counts as undelivered.
    bool deliver(const BLEDictionary& advertisementData, std::int64_t rssi);
    // The same for an advertisement that carries only service data.
    bool deliver(const std::map<ServiceUUID, Bytes>& serviceData, std::int64_t rssi);

    // How many scans were requested, and the last request.
    std::uint64_t scanRequestCount() const { return scanRequestCount_; }
    const std::optional<ScanRequest>& lastScanRequest() const { return lastScanRequest_; }
    int stopScanCount() const { return stopScanCount_; }
    std::uint64_t deliveredCount() const { return delivered_; }
    std::uint64_t undeliveredCount() const { return undelivered_; }

  private:
    bool isScannedFor(const BLEDictionary& advertisementData) const;

    std::weak_ptr<CentralDelegate> delegate_;
    State state_;
    bool scanning_ = false;
    std::vector<ServiceUUID> scannedServices_;  // of the scan in progress
    std::uint64_t scanRequestCount_ = 0;
    std::optional<ScanRequest> lastScanRequest_;
    int stopScanCount_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint64_t undelivered_ = 0;
    // The dictionary the service-data form refills for each advertisement (a
    // replay hands over every line of its capture); in use while handed on.
    BLEDictionary scratch_;
    bool scratchInUse_ = false;
};

}  // namespace vellble
