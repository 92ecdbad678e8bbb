#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vellble/common/shared_bytes.hpp"
#include "vellble/cstruct/cstruct_decodable.hpp"
#include "vellble/decoder/raw_data.hpp"
#include "vellble/decoder/records.hpp"
#include "vellble/export.hpp"

namespace vellble::BLEDecoder {

// The travel time part (frame 5): a BTTravelTime header followed by free text
// in UTF-16 big-endian that runs to the end of the part.
class VELLBLE_EXPORT TravelTime : public RawDataInfo<TravelTime> {
  public:
    static constexpr std::string_view typeName = "TravelTime";

    TravelTime(BTTravelTime content, SharedBytes freetext)
        : content_(content), freetext_(std::move(freetext)) {}

    // Reads the header at `offset` and keeps every byte after it as the text.
    // Throws CStructDecodeError when fewer than 4 bytes are left at the offset.
    // The first form keeps the text in `data`'s buffer, the second in a copy of
    // its own.
    static TravelTime decode(SharedBytes data, ByteOrder targetEndian, std::int64_t offset);
    static TravelTime decode(ByteView data, ByteOrder targetEndian, std::int64_t offset);

    const BTTravelTime& content() const { return content_; }
    // The text as sent, undecoded, every byte kept.
    const SharedBytes& freetext() const { return freetext_; }

    std::int64_t travelDelay() const { return content_.travelDelay; }
    // The text decoded; nothing when it is not well-formed UTF-16 big-endian.
    std::optional<std::string> text() const;

    // "type", "content": the header's fields and "freeText" (left out when
    // the text does not decode).
    Info info() const;

    friend bool operator==(const TravelTime&, const TravelTime&) = default;

  private:
    BTTravelTime content_;
    SharedBytes freetext_;
};

}  // namespace vellble::BLEDecoder
