/*
 * Builds the option dictionary of a scan from its config and hands it, with the wanted services,
 * to the given central.
 */
#include "vellble/ble/scan_config.hpp"

namespace vellble {

BLEDictionary CBCentralManagerScanConfig::options() const {
    BLEDictionary options;
    // Left unset, this adds no key at all, which differs from an explicit false.
    if (isAllowDuplicates)
        options.emplace(CBCentralManagerScanOptionAllowDuplicatesKey, *isAllowDuplicates);
    // The key goes in even when the list is empty.
    BLEValue::List solicited(solicitedServiceUUIDs.begin(), solicitedServiceUUIDs.end());
    options.emplace(CBCentralManagerScanOptionSolicitedServiceUUIDsKey, std::move(solicited));
    return options;
}

void scanForPeripherals(Central& central, const std::vector<ServiceUUID>& services,
                        const CBCentralManagerScanConfig& config) {
    central.scanForPeripherals(services, config.options());
}

}  // namespace vellble
