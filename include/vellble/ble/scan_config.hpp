#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "vellble/ble/ble_value.hpp"
#include "vellble/ble/central.hpp"
#include "vellble/common/service_uuid.hpp"
#include "vellble/export.hpp"

namespace vellble {

// Keys of a scan's option map.
inline constexpr std::string_view CBCentralManagerScanOptionAllowDuplicatesKey =
    "AllowDuplicates";  // bool
inline constexpr std::string_view CBCentralManagerScanOptionSolicitedServiceUUIDsKey =
    "SolicitedServiceUUIDs";  // List of ServiceUUID

// The settings of a scan.
struct VELLBLE_EXPORT CBCentralManagerScanConfig {
    // Report every advertisement, not only the first of each peripheral.
    std::optional<bool> isAllowDuplicates;
    std::vector<ServiceUUID> solicitedServiceUUIDs;

    // The option map: allow-duplicates when set, and the solicited services
    // (always present, possibly an empty list).
    BLEDictionary options() const;
};

// Starts a scan on `central` for `services` with the options of `config`.
VELLBLE_EXPORT void scanForPeripherals(Central& central, const std::vector<ServiceUUID>& services,
                                       const CBCentralManagerScanConfig& config);

}  // namespace vellble
