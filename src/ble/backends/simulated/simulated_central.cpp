#include "vellble/ble/simulated_central.hpp"

#include <algorithm>

#include "vellble/ble/advertisement_data.hpp"

namespace vellble {

namespace {

// `values` made to hold `serviceData`, its entries used again where they can be.
template <class Assign>
void refill(BLEValue::ServiceMap& values, const std::map<ServiceUUID, Bytes>& serviceData,
            Assign assign) {
    auto have = values.begin();
    for (const auto& [uuid, bytes] : serviceData) {
        // Both maps are in identifier order.
        while (have != values.end() && have->first < uuid) have = values.erase(have);
        if (have != values.end() && have->first == uuid) {
            assign(have->second, bytes);
            ++have;
        } else {
            values.emplace_hint(have, uuid, bytes);
        }
    }
    values.erase(have, values.end());
}

}  // namespace

void SimulatedCentral::scanForPeripherals(const std::vector<ServiceUUID>& services,
                                          const BLEDictionary& options) {
    ++scanRequestCount_;
    lastScanRequest_ = ScanRequest{services, options};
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
    if (scratchInUse_) {  // handed on from a delegate: a dictionary of its own
        BLEValue::ServiceMap values;
        for (const auto& [uuid, bytes] : serviceData) values.emplace(uuid, bytes);
        return deliver(
            BLEDictionary{{std::string(CBAdvertisementDataServiceDataKey), std::move(values)}},
            rssi);
    }
    // The kept dictionary refilled in place: its map nodes and byte buffers are
    // used again, so an advertisement costs no allocation once they have grown.
    if (scratch_.empty())
        scratch_.emplace(std::string(CBAdvertisementDataServiceDataKey), BLEValue::ServiceMap{});
    auto& values = std::get<BLEValue::ServiceMap>(scratch_.begin()->second.value);
    const auto assign = [](BLEValue& value, const Bytes& bytes) {
        if (auto* kept = std::get_if<Bytes>(&value.value))
            kept->assign(bytes.begin(), bytes.end());
        else
            value = BLEValue(bytes);
    };
    if (values.size() == 1 && serviceData.size() == 1) {
        // The common case: one identifier, which may be another than before.
        auto node = values.extract(values.begin());
        node.key() = serviceData.begin()->first;
        assign(node.mapped(), serviceData.begin()->second);
        values.insert(std::move(node));
    } else {
        refill(values, serviceData, assign);
    }
    scratchInUse_ = true;
    struct Release {
        bool& inUse;
        ~Release() { inUse = false; }
    } release{scratchInUse_};
    return deliver(scratch_, rssi);
}

}  // namespace vellble
