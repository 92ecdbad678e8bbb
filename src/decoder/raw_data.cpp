/*
 * Dumps an Info as JSON text, giving {} if that fails, as on invalid UTF-8, and breaks such text
 * at its commas for reading.
 */
#include "vellble/decoder/raw_data.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vellble::BLEDecoder {

std::string jsonText(const Info& info) {
    try {
        return info.dump();
    } catch (const nlohmann::json::exception&) {
        return "{}";
    }
}

std::string descriptionText(std::string json) {
    std::ranges::replace(json, ',', '\n');
    return json;
}

}  // namespace vellble::BLEDecoder
