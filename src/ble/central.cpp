#include "vellble/ble/central.hpp"

#include "vellble/ble/advertisement_data.hpp"

namespace vellble {

std::string_view description(Central::State state) {
    switch (state) {
        case Central::State::unknown: return "unknown";
        case Central::State::resetting: return "resetting";
        case Central::State::unsupported: return "unsupported";
        case Central::State::unauthorized: return "unauthorized";
        case Central::State::poweredOff: return "poweredOff";
        case Central::State::poweredOn: return "poweredOn";
    }
    return "unknown";
}

void SimulatedCentral::scanForPeripherals(const std::vector<ServiceUUID>& services, const BLEDictionary& options) {
    scanRequests_.push_back(ScanRequest{services, options});
    if (state_ == State::poweredOn) scanning_ = true;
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

bool SimulatedCentral::deliver(const BLEDictionary& advertisementData, std::int64_t rssi) {
    if (!scanning_) return false;
    auto delegate = delegate_.lock();
    if (!delegate) return false;
    delegate->didDiscover(*this, advertisementData, rssi);
    return true;
}

bool SimulatedCentral::deliver(const std::map<ServiceUUID, Bytes>& serviceData, std::int64_t rssi) {
    BLEValue::ServiceMap values;
    for (const auto& [uuid, bytes] : serviceData) values.emplace(uuid, bytes);
    return deliver(BLEDictionary{{std::string(CBAdvertisementDataServiceDataKey), std::move(values)}}, rssi);
}

}  // namespace vellble
