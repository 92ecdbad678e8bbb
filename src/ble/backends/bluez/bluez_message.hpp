#pragma once

// Reading BlueZ's D-Bus messages value by value: the type of every value is
// checked before it is read, and values of no interest are stepped over, so a
// message of unexpected types is found out without an exception and without
// copying what is not used.

#include <sdbus-c++/Message.h>
#include <sdbus-c++/Types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vellble/ble/ble_value.hpp"
#include "vellble/common/bytes.hpp"
#include "vellble/common/service_uuid.hpp"

namespace vellble::bluez {

// The 16-bit identifier of a 128-bit UUID text of the Bluetooth base form
// 0000XXXX-0000-1000-8000-00805f9b34fb (either case); nothing for any other.
std::optional<ServiceUUID> shortServiceUUID(std::string_view uuid);

// The org.bluez.Device1 properties the central uses.
struct DeviceProperties {
    bool wantServiceData = true;  // false: ServiceData is checked but not copied
    std::optional<std::int16_t> rssi;
    bool hasServiceData = false;
    BLEValue::ServiceMap serviceData;        // the entries under base-form keys, as Bytes
    std::optional<std::string> addressType;  // "public" or "random"
};

// The org.bluez.Adapter1 properties the central uses.
struct AdapterProperties {
    std::optional<bool> powered;
    std::optional<bool> discovering;
    std::optional<std::string> address;  // "00:1A:7D:DA:71:13"
};

class MessageReader {
  public:
    // `scratch`, when given, is a buffer kept between messages that byte
    // arrays are read into first, so each is copied once at its final size.
    explicit MessageReader(sdbus::Message& message, Bytes* scratch = nullptr)
        : message_(message), scratch_(scratch) {}

    // Whether the next value is of `type` ('s', 'a', ...) with, when given, the
    // element or variant contents `contents`.
    bool next(char type, std::string_view contents = {});
    // The type last looked at by next(), as text ("aa{sv}", "nothing").
    std::string found() const;
    // What the last failed properties read found wrong.
    const std::string& problem() const { return problem_; }

    // Reads an a{sa{sv}} of interfaces: for each, calls onInterface(name),
    // which reads the properties with one of the functions below.
    template <class OnInterface>
    void interfaces(OnInterface&& onInterface) {
        message_.enterContainer("{sa{sv}}");
        while (message_.enterDictEntry("sa{sv}")) {
            char* name = nullptr;
            message_ >> name;
            onInterface(std::string_view(name != nullptr ? name : ""));
            message_.exitDictEntry();
        }
        message_.clearFlags();
        message_.exitContainer();
    }

    // Read an a{sv}. False when a property the central uses had another type
    // (the rest is read all the same).
    bool deviceProperties(DeviceProperties& properties);
    bool adapterProperties(AdapterProperties& properties);
    void skipProperties();

  private:
    // Reads the a{sv}, calling onProperty(key) for each entry, which reads the
    // variant or returns false to have it stepped over.
    template <class OnProperty>
    void properties(OnProperty&& onProperty);
    void skipVariant();
    bool readServiceData(DeviceProperties& properties);

    sdbus::Message& message_;
    Bytes* scratch_;
    std::string type_;
    std::string contents_;
    std::string problem_;
};

}  // namespace vellble::bluez
