/*
 * Turns the loosely typed dictionary of one advertisement into typed fields, and writes a sender's
 * address back under the two keys the constructor reads it from. A value is used only when its key
 * is present and it holds the expected kind. One missing or mistyped entry therefore leaves its
 * own field unset without failing the rest of the advertisement.
 */
#include "vellble/ble/advertisement_data.hpp"

namespace vellble {

namespace {

const BLEValue* find(const BLEDictionary& data, std::string_view key) {
    const auto it = data.find(key);
    return it == data.end() ? nullptr : &it->second;
}

// Every element of `list` as a T, or nothing if any is of another kind.
template <class T>
std::optional<std::vector<T>> listOf(const BLEValue::List& list) {
    // An empty list passes and gives an empty vector, which callers can tell from the nothing of a
    // mistyped one.
    std::vector<T> out;
    out.reserve(list.size());
    for (const BLEValue& element : list) {
        const T* item = element.as<T>();
        if (item == nullptr) return std::nullopt;
        out.push_back(*item);
    }
    return out;
}

}  // namespace

AdvertisementData::AdvertisementData(const BLEDictionary& data) {
    if (const BLEValue* value = find(data, CBAdvertisementDataManufacturerDataKey)) {
        if (const Bytes* bytes = value->as<Bytes>()) manufacturerData = *bytes;
    }
    if (const BLEValue* value = find(data, CBAdvertisementDataServiceDataKey)) {
        if (const auto* map = value->as<BLEValue::ServiceMap>()) {
            for (const auto& [uuid, entry] : *map) {
                const Bytes* bytes = entry.as<Bytes>();
                if (bytes == nullptr) {
                    // One entry that is not bytes discards those already copied, so serviceData
                    // holds the whole map or nothing.
                    serviceData.clear();
                    break;
                }
                serviceData.emplace(uuid, *bytes);
            }
        }
    }
    if (const BLEValue* value = find(data, CBAdvertisementDataServiceUUIDsKey)) {
        if (const auto* list = value->as<BLEValue::List>()) {
            if (auto uuids = listOf<ServiceUUID>(*list)) serviceUUIDs = std::move(*uuids);
        }
    }
    if (const BLEValue* value = find(data, advertisementDataAddressKey)) {
        if (const auto* text = value->as<std::string>()) address = SenderAddress::parse(*text);
    }
    // The type belongs to a parsed address, so its key is not looked up without one.
    if (address) {
        if (const BLEValue* value = find(data, advertisementDataAddressTypeKey)) {
            if (const auto* text = value->as<std::string>())
                address->type = SenderAddress::typeFromName(*text);
        }
    }
}

void AdvertisementData::putAddress(BLEDictionary& data, const SenderAddress& address) {
    // Replaces an address already in data, where a plain insert would keep the old one.
    data.insert_or_assign(std::string(advertisementDataAddressKey), BLEValue(address.text()));
    if (address.type)
        data.insert_or_assign(std::string(advertisementDataAddressTypeKey),
                              BLEValue(std::string(SenderAddress::typeName(*address.type))));
}

}  // namespace vellble
