#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "vellble/common/bytes.hpp"
#include "vellble/common/service_uuid.hpp"
#include "vellble/export.hpp"

namespace vellble {

// One value of a Bluetooth dictionary (an advertisement's data or the options of
// a scan): the few kinds of value a central reports or accepts. Readers ask for
// the kind they expect with as<T>() and treat any other kind as absent.
struct VELLBLE_EXPORT BLEValue {
    using List = std::vector<BLEValue>;
    // A dictionary keyed by service identifier, such as an advertisement's service data.
    using ServiceMap = std::map<ServiceUUID, BLEValue>;
    using Storage =
        std::variant<bool, std::int64_t, double, std::string, Bytes, ServiceUUID, List, ServiceMap>;

    Storage value;

    BLEValue(bool v) : value(v) {}
    BLEValue(int v) : value(std::int64_t{v}) {}
    BLEValue(std::int64_t v) : value(v) {}
    BLEValue(double v) : value(v) {}
    BLEValue(const char* v) : value(std::string(v)) {}
    BLEValue(std::string v) : value(std::move(v)) {}
    BLEValue(Bytes v) : value(std::move(v)) {}
    BLEValue(ServiceUUID v) : value(v) {}
    BLEValue(List v) : value(std::move(v)) {}
    BLEValue(ServiceMap v) : value(std::move(v)) {}

    // The value if it is of kind T, otherwise null.
    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }

    friend bool operator==(const BLEValue&, const BLEValue&) = default;
};

// A dictionary with text keys and values of any of the kinds above.
using BLEDictionary = std::map<std::string, BLEValue, std::less<>>;

}  // namespace vellble
