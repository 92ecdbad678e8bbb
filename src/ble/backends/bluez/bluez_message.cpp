/*
 * Decodes D-Bus property maps into plain structs by pulling values from the message in the order
 * they lie there. One generic loop walks an a{sv} and hands each key to a callback, which must
 * either consume the variant or return false to have it stepped over, so the read position stays
 * aligned with the next entry. A property is extracted only after a look at its type, and that
 * look stays stored in the reader, where the error text is built from it. A wrong type is noted
 * and the walk goes on to the end.
 */
#include "bluez_message.hpp"

#include <cctype>

#include "vellble/common/bytes.hpp"

namespace vellble::bluez {

std::optional<ServiceUUID> shortServiceUUID(std::string_view uuid) {
    static constexpr std::string_view kBase = "-0000-1000-8000-00805f9b34fb";
    // The length test keeps 8 + i in range below: the 28-character tail ends at index 35.
    if (uuid.size() != 36 || uuid.substr(0, 4) != "0000") return std::nullopt;
    for (std::size_t i = 0; i < kBase.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(uuid[8 + i])) != kBase[i]) return std::nullopt;
    }
    // For 0000180f-0000-1000-8000-00805f9b34fb this passes on "180f".
    return ServiceUUID::fromString(uuid.substr(4, 4));
}

bool MessageReader::next(char type, std::string_view contents) {
    // Peeking does not move the read position, so the value can still be entered or skipped
    // afterwards.
    message_.peekType(type_, contents_);
    return type_.size() == 1 && type_[0] == type && (contents.empty() || contents_ == contents);
}

std::string MessageReader::found() const {
    if (type_.empty() || type_[0] == '\0') return "nothing";
    if (type_ == "v") return "variant of " + contents_;
    if (type_ == "a") return "a" + contents_;
    if (type_ == "r" || type_ == "e") return "(" + contents_ + ")";
    return type_;
}

void MessageReader::skipVariant() {
    sdbus::Variant value;
    // Extracting into a throwaway value moves past the variant, whatever it holds.
    message_ >> value;
}

template <class OnProperty>
void MessageReader::properties(OnProperty&& onProperty) {
    message_.enterContainer("{sv}");
    while (message_.enterDictEntry("sv")) {
        char* key = nullptr;
        message_ >> key;
        if (!onProperty(std::string_view(key != nullptr ? key : ""))) skipVariant();
        message_.exitDictEntry();
    }
    // The enterDictEntry that finds no more entries leaves the message marked as not ok;
    // uncleared, an enclosing loop over entries would take that for its own end.
    message_.clearFlags();
    message_.exitContainer();
}

void MessageReader::skipProperties() {
    properties([](std::string_view) { return false; });
}

bool MessageReader::deviceProperties(DeviceProperties& out) {
    bool ok = true;
    problem_.clear();
    const auto wrong = [&](std::string_view key) {
        ok = false;
        // Only the first mismatch is kept, and found() still describes it because nothing has been
        // peeked since the failed next().
        if (problem_.empty()) problem_ = std::string(key) + " of type " + found();
        return false;  // stepped over
    };
    properties([&](std::string_view key) {
        if (key == "RSSI") {
            if (!next('v', "n")) return wrong(key);
            std::int16_t rssi = 0;
            message_.enterVariant("n");
            message_ >> rssi;
            message_.exitVariant();
            out.rssi = rssi;
            return true;
        }
        if (key == "ServiceData") {
            if (!next('v', "a{sv}")) return wrong(key);
            if (!out.wantServiceData) return false;
            if (!readServiceData(out)) {
                ok = false;
                // One bad entry discards the whole map, yet the property still counts as present
                // and its variant as consumed.
                out.serviceData.clear();
            }
            out.hasServiceData = true;
            return true;
        }
        if (key == "AddressType") {
            if (!next('v', "s")) return wrong(key);
            char* text = nullptr;
            message_.enterVariant("s");
            message_ >> text;
            message_.exitVariant();
            out.addressType = text != nullptr ? text : "";
            return true;
        }
        return false;
    });
    return ok;
}

bool MessageReader::readServiceData(DeviceProperties& out) {
    bool ok = true;
    message_.enterVariant("a{sv}");
    message_.enterContainer("{sv}");
    while (message_.enterDictEntry("sv")) {
        char* key = nullptr;
        message_ >> key;
        const auto uuid = shortServiceUUID(key != nullptr ? key : "");
        if (!next('v', "ay")) {
            if (ok) problem_ = "ServiceData entry of type " + found();
            ok = false;
            skipVariant();
        } else if (!uuid || !ok) {
            // A key outside the base form is dropped without being an error; after a wrong type,
            // later entries are only checked and stepped over.
            skipVariant();
        } else {
            Bytes bytes;
            message_.enterVariant("ay");
            if (scratch_ != nullptr) {
                scratch_->clear();
                message_ >> *scratch_;
                bytes.assign(scratch_->begin(), scratch_->end());
            } else {
                message_ >> bytes;
            }
            message_.exitVariant();
            // If a key repeats, the later entry replaces the earlier one.
            out.serviceData.insert_or_assign(*uuid, BLEValue(std::move(bytes)));
        }
        message_.exitDictEntry();
    }
    message_.clearFlags();
    message_.exitContainer();
    message_.exitVariant();
    return ok;
}

// A field changes only when its property is present with the expected type; otherwise it keeps
// what the caller passed in.
bool MessageReader::adapterProperties(AdapterProperties& out) {
    bool ok = true;
    problem_.clear();
    properties([&](std::string_view key) {
        if (key == "Address") {
            if (!next('v', "s")) {
                if (ok) problem_ = "Address of type " + found();
                ok = false;
                return false;
            }
            char* text = nullptr;
            message_.enterVariant("s");
            message_ >> text;
            message_.exitVariant();
            out.address = text != nullptr ? text : "";
            return true;
        }
        // Both flags share the boolean read below, with the key choosing the destination.
        std::optional<bool>* target = key == "Powered"       ? &out.powered
                                      : key == "Discovering" ? &out.discovering
                                                             : nullptr;
        if (target == nullptr) return false;
        if (!next('v', "b")) {
            if (ok) problem_ = std::string(key) + " of type " + found();
            ok = false;
            return false;
        }
        bool value = false;
        message_.enterVariant("b");
        message_ >> value;
        message_.exitVariant();
        *target = value;
        return true;
    });
    return ok;
}

}  // namespace vellble::bluez
