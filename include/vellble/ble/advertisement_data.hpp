#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "vellble/ble/ble_value.hpp"
#include "vellble/ble/sender_address.hpp"
#include "vellble/common/bytes.hpp"
#include "vellble/common/service_uuid.hpp"
#include "vellble/export.hpp"

namespace vellble {

// Keys of an advertisement dictionary, and the kind of value each carries.
inline constexpr std::string_view CBAdvertisementDataManufacturerDataKey =
    "ManufacturerData";  // Bytes
inline constexpr std::string_view CBAdvertisementDataServiceDataKey =
    "ServiceData";  // ServiceMap of Bytes
inline constexpr std::string_view CBAdvertisementDataServiceUUIDsKey =
    "ServiceUUIDs";  // List of ServiceUUID
// The sender's address, where the central knows it (SenderAddress::text()), and
// its kind ("public" or "random") where known.
inline constexpr std::string_view advertisementDataAddressKey = "Address";          // std::string
inline constexpr std::string_view advertisementDataAddressTypeKey = "AddressType";  // std::string

// The fields the scanner reads from an advertisement dictionary. A value that is
// missing or of another kind than its key carries (including a service map or
// list with any element of the wrong kind) counts as absent or empty.
struct VELLBLE_EXPORT AdvertisementData {
    std::optional<Bytes> manufacturerData;
    std::map<ServiceUUID, Bytes> serviceData;
    std::vector<ServiceUUID> serviceUUIDs;
    // Nothing when the address is missing or does not read; its type only when
    // that reads too.
    std::optional<SenderAddress> address;

    explicit AdvertisementData(const BLEDictionary& data);
    // The entries for `address` in an advertisement dictionary.
    static void putAddress(BLEDictionary& data, const SenderAddress& address);
};

}  // namespace vellble
