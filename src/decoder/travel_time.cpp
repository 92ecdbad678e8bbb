/*
 * Splits a received block into a fixed-size header and the bytes after it, which both decode()
 * overloads pass on together. text() converts the free text on each call, and info() merges it
 * into the header's fields.
 */
#include "vellble/decoder/travel_time.hpp"

#include <nlohmann/json.hpp>

#include "raw_data_info.hpp"
#include "vellble/decoder/utf16be.hpp"

namespace vellble::BLEDecoder {

TravelTime TravelTime::decode(SharedBytes data, ByteOrder targetEndian, std::int64_t offset) {
    const auto content = vellble::decode<BTTravelTime>(data, targetEndian, offset);
    // The header is read first, because data is moved from here.
    return TravelTime(
        content, std::move(data).part(static_cast<std::size_t>(offset) + BTTravelTime::wireSize));
}

TravelTime TravelTime::decode(ByteView data, ByteOrder targetEndian, std::int64_t offset) {
    const auto content = vellble::decode<BTTravelTime>(data, targetEndian, offset);
    return TravelTime(content, SharedBytes(data.subspan(static_cast<std::size_t>(offset) +
                                                        BTTravelTime::wireSize)));
}

std::optional<std::string> TravelTime::text() const {
    return decodeUTF16BE(freetext_);
}

Info TravelTime::info() const {
    Info content = content_.info();
    // Malformed text leaves the key out; empty text still adds an empty string.
    if (auto decoded = text()) content["freeText"] = std::move(*decoded);
    return Info{{"type", typeName}, {"content", std::move(content)}};
}

template class RawDataInfo<TravelTime>;

}  // namespace vellble::BLEDecoder
