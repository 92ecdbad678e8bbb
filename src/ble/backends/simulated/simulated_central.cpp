#include "vellble/ble/simulated_central.hpp"

#include <algorithm>

#include "vellble/ble/advertisement_data.hpp"

namespace vellble {

void SimulatedCentral::scanForPeripherals(const std::vector<ServiceUUID>& services,
                                          const BLEDictionary& options) {
    scanRequests_.push_back(ScanRequest{services, options});
    if (state_ != State::poweredOn) return;
    scanning_ = true;
    scannedServices_ = services;
}

void SimulatedCentral::stopScan() {
    ++stopScanCount_;
    scanning_ = false;
}

void SimulatedCentral::setState(State state) {
    state_ = state;
    if (state != State::poweredOn) scanning_ = false;
    if (auto delegate = delegate_.lock()) delegate->centralManagerDidUpdateState(*this);
}

// The identifiers are the keys of the service-data map, whatever their values
// hold: the platform filters on the identifiers it sees on the air.
bool SimulatedCentral::isScannedFor(const BLEDictionary& advertisementData) const {
    const auto entry = advertisementData.find(CBAdvertisementDataServiceDataKey);
    if (entry == advertisementData.end()) return false;
    const auto* serviceData = entry->second.as<BLEValue::ServiceMap>();
    if (!serviceData || serviceData->empty()) return false;
    if (scannedServices_.empty()) return true;
    return std::ranges::any_of(*serviceData, [this](const auto& item) {
        return std::ranges::find(scannedServices_, item.first) != scannedServices_.end();
    });
}

bool SimulatedCentral::deliver(const BLEDictionary& advertisementData, std::int64_t rssi) {
    auto delegate = delegate_.lock();
    if (!scanning_ || !delegate || !isScannedFor(advertisementData)) {
        ++undelivered_;
        return false;
    }
    ++delivered_;
    delegate->didDiscover(*this, advertisementData, rssi);
    return true;
}

bool SimulatedCentral::deliver(const std::map<ServiceUUID, Bytes>& serviceData, std::int64_t rssi) {
    BLEValue::ServiceMap values;
    for (const auto& [uuid, bytes] : serviceData) values.emplace(uuid, bytes);
    return deliver(
        BLEDictionary{{std::string(CBAdvertisementDataServiceDataKey), std::move(values)}}, rssi);
}

}  // namespace vellble
