// Fuzzes the reader of BlueZ's D-Bus messages: the input describes a message
// of any types under the property names the central reads (and others), the
// reader goes through it as the central does, and a mistyped message is
// found out (false, with the problem said), never a crash or an exception.
#include <sdbus-c++/sdbus-c++.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ble/backends/bluez/bluez_message.hpp"

namespace sdbus {
// Exported by sdbus-c++ (its variants are made with it) but not declared in
// its headers: a message for data, without a bus.
PlainMessage createPlainMessage();
}  // namespace sdbus

namespace {

// Reads the fuzzer's bytes one at a time; zeros once they run out.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    bool done() const { return at_ >= size_; }
    std::string text() {
        std::string out;
        // D-Bus strings are UTF-8: printable ASCII keeps every text valid.
        for (std::uint8_t n = byte() % 40; n > 0 && !done(); --n)
            out.push_back(char(0x20 + byte() % 0x5f));
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

const char* const kNames[] = {"RSSI",    "ServiceData", "Powered", "Discovering",
                              "Address", "Alias",       "Name",    "UUIDs"};
const char* const kUUIDs[] = {"0000ff01-0000-1000-8000-00805f9b34fb",
                              "0000FF08-0000-1000-8000-00805F9B34FB",
                              "0000180f-0000-1000-8000-00805f9b34fb", "ff01", ""};

// One value of a type the input picks, inside a variant; `depth` bounds nesting.
void value(sdbus::Message& m, Input& in, int depth);

void properties(sdbus::Message& m, Input& in, int depth) {
    m.openContainer("{sv}");
    for (std::uint8_t n = in.byte() % 6; n > 0 && !in.done(); --n) {
        m.openDictEntry("sv");
        const std::uint8_t pick = in.byte();
        m << (pick < 200 ? std::string(kNames[pick % 8]) : in.text());
        value(m, in, depth + 1);
        m.closeDictEntry();
    }
    m.closeContainer();
}

void value(sdbus::Message& m, Input& in, int depth) {
    const std::uint8_t kind = depth > 3 ? in.byte() % 5 : in.byte() % 8;
    switch (kind) {
        case 0:
            m.openVariant("n");
            m << static_cast<std::int16_t>(in.byte() | (in.byte() << 8));
            break;
        case 1:
            m.openVariant("b");
            m << (in.byte() % 2 == 1);
            break;
        case 2:
            m.openVariant("s");
            m << in.text();
            break;
        case 3: {
            m.openVariant("ay");
            std::vector<std::uint8_t> bytes;
            for (std::uint8_t n = in.byte() % 32; n > 0; --n) bytes.push_back(in.byte());
            m << bytes;
            break;
        }
        case 4:
            m.openVariant("u");
            m << static_cast<std::uint32_t>(in.byte());
            break;
        case 5: {  // service data: a{sv} keyed by UUID texts, of any values
            m.openVariant("a{sv}");
            m.openContainer("{sv}");
            for (std::uint8_t n = in.byte() % 4; n > 0 && !in.done(); --n) {
                m.openDictEntry("sv");
                const std::uint8_t pick = in.byte();
                m << (pick < 200 ? std::string(kUUIDs[pick % 5]) : in.text());
                value(m, in, depth + 1);
                m.closeDictEntry();
            }
            m.closeContainer();
            break;
        }
        case 6:
            m.openVariant("a{sv}");
            properties(m, in, depth);
            break;
        default:
            m.openVariant("aa{sv}");
            m.openContainer("a{sv}");
            properties(m, in, depth);
            m.closeContainer();
            break;
    }
    m.closeVariant();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vellble::bluez;
    Input in(data, size);
    const std::uint8_t shape = in.byte() % 3;
    auto message = sdbus::createPlainMessage();
    vellble::Bytes scratch;
    // Only messages the bus would carry are read.
    try {
        if (shape == 2) {
            // An object's interfaces, as in GetManagedObjects and InterfacesAdded.
            message.openContainer("{sa{sv}}");
            for (std::uint8_t n = in.byte() % 3; n > 0 && !in.done(); --n) {
                message.openDictEntry("sa{sv}");
                message << std::string(in.byte() % 2 == 0 ? "org.bluez.Device1"
                                                          : "org.bluez.Adapter1");
                properties(message, in, 0);
                message.closeDictEntry();
            }
            message.closeContainer();
        } else {
            properties(message, in, 0);
        }
        message.seal();
        message.rewind(true);
    } catch (const sdbus::Error&) {
        return 0;
    }

    MessageReader reader(message, &scratch);
    if (shape == 2) {
        if (!reader.next('a', "{sa{sv}}")) return 0;
        reader.interfaces([&](std::string_view interface) {
            if (interface == "org.bluez.Device1") {
                DeviceProperties device;
                (void)reader.deviceProperties(device);
            } else {
                AdapterProperties adapter;
                (void)reader.adapterProperties(adapter);
            }
        });
    } else if (reader.next('a', "{sv}")) {
        if (shape == 0) {
            DeviceProperties device;
            (void)reader.deviceProperties(device);
        } else {
            AdapterProperties adapter;
            (void)reader.adapterProperties(adapter);
        }
    }
    return 0;
}
