/*
 * Asks bluetoothd for all its objects in one blocking call and turns those that are adapters into
 * a list in numeric order. The bus connection lives only as long as the function. Bus and daemon
 * errors from that exchange become BlueZUnavailable with a text that tells the user what to do or
 * what failed, while a daemon without adapters gives an empty list.
 */
#include "vellble/ble/bluez_adapters.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>

#include "vellble/ble/bluez_central.hpp"

namespace vellble {

namespace {

using Properties = std::map<std::string, sdbus::Variant>;
using Objects = std::map<sdbus::ObjectPath, std::map<std::string, Properties>>;

// The type is checked before get, which throws on a mismatch: one odd property then costs its
// default value and not the whole list.
template <class T>
T property(const Properties& properties, const char* key, T otherwise) {
    const auto it = properties.find(key);
    if (it == properties.end() || !it->second.containsValueOfType<T>()) return otherwise;
    return it->second.get<T>();
}

// Needs a name that isAdapterName accepts, "hci" and one to five digits, so the sum cannot
// overflow. For hci12 it computes 1 * 10 + 2 = 12.
std::uint64_t adapterNumber(const std::string& name) {
    std::uint64_t number = 0;
    for (char c : name.substr(3)) number = number * 10 + static_cast<std::uint64_t>(c - '0');
    return number;
}

}  // namespace

std::vector<BlueZAdapter> listBlueZAdapters(std::chrono::milliseconds timeout) {
    Objects objects;
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& error) {
        throw BlueZUnavailable("cannot reach the system bus (" + error.getMessage() + ")");
    }
    try {
        auto proxy = sdbus::createProxy(*connection, "org.bluez", "/");
        proxy->callMethod("GetManagedObjects")
            .onInterface("org.freedesktop.DBus.ObjectManager")
            .withTimeout(timeout)
            .storeResultsTo(objects);
    } catch (const sdbus::Error& error) {
        // The D-Bus error name tells the causes apart; a name not matched below reaches the last
        // throw, which quotes it.
        const auto& name = error.getName();
        if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
            name == "org.freedesktop.DBus.Error.NameHasNoOwner")
            throw BlueZUnavailable(
                "bluetoothd is not on the system bus (not installed or not running? "
                "sudo systemctl start bluetooth)");
        if (name == "org.freedesktop.DBus.Error.AccessDenied")
            throw BlueZUnavailable("not allowed to talk to bluetoothd (" + error.getMessage() +
                                   "): run as root or as a member of the bluetooth group");
        if (name == "org.freedesktop.DBus.Error.NoReply" ||
            name == "org.freedesktop.DBus.Error.Timeout")
            throw BlueZUnavailable("bluetoothd did not answer within " +
                                   std::to_string(timeout.count()) + " ms");
        throw BlueZUnavailable("cannot ask bluetoothd for its adapters (" + name + ": " +
                               error.getMessage() + ")");
    }
    std::vector<BlueZAdapter> adapters;
    for (const auto& [path, interfaces] : objects) {
        const auto adapter = interfaces.find("org.bluez.Adapter1");
        const std::string text = path;
        const auto slash = text.rfind('/');
        // Comparing up to the last slash admits only direct children of /org/bluez:
        // /org/bluez/hci0 leaves "/org/bluez/", but a device below it leaves "/org/bluez/hci0/"
        // and is skipped.
        if (adapter == interfaces.end() || text.compare(0, slash + 1, "/org/bluez/") != 0) continue;
        BlueZAdapter found;
        found.name = text.substr(slash + 1);
        // Also keeps out names that adapterNumber could not read when sorting.
        if (!BlueZCentral::isAdapterName(found.name)) continue;
        const auto& properties = adapter->second;
        found.address = property<std::string>(properties, "Address", "");
        found.alias = property<std::string>(properties, "Alias", "");
        found.powered = property<bool>(properties, "Powered", false);
        found.discovering = property<bool>(properties, "Discovering", false);
        found.monitors = interfaces.count("org.bluez.AdvertisementMonitorManager1") != 0;
        adapters.push_back(std::move(found));
    }
    // The map yields paths in text order, with hci10 before hci2; comparing the numbers puts hci2
    // first.
    std::sort(adapters.begin(), adapters.end(), [](const auto& a, const auto& b) {
        return adapterNumber(a.name) < adapterNumber(b.name);
    });
    return adapters;
}

}  // namespace vellble
