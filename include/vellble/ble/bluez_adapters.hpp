#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "vellble/export.hpp"

namespace vellble {

// A Bluetooth adapter as bluetoothd describes it (org.bluez.Adapter1).
struct BlueZAdapter {
    std::string name;     // "hci0"
    std::string address;  // "00:1A:7D:DA:71:13"
    std::string alias;    // the friendly name, as set by the user or the system
    bool powered = false;
    bool discovering = false;
    // Whether bluetoothd offers advertisement monitors on it
    // (org.bluez.AdvertisementMonitorManager1: experimental, bluetoothd -E).
    bool monitors = false;
    friend bool operator==(const BlueZAdapter&, const BlueZAdapter&) = default;
};

// The adapters could not be asked for; what() says why in words for the
// user (no system bus, bluetoothd not running, not allowed).
class BlueZUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Every adapter of bluetoothd on the system bus (DBUS_SYSTEM_BUS_ADDRESS when
// set), in the order of their names (hci2 before hci10). Asks once, waiting at
// most `timeout` for the answer; throws BlueZUnavailable.
VELLBLE_EXPORT std::vector<BlueZAdapter> listBlueZAdapters(
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vellble
