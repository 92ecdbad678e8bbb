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

// One event of the events part (frames 6 to 10): a BTEvent header followed by
// length - 4 bytes of free text in UTF-16 big-endian. Events follow each other
// without gaps.
class VELLBLE_EXPORT Event : public RawDataInfo<Event> {
  public:
    static constexpr std::string_view typeName = "Event";

    // The priority of a message; raw value 4 is not used.
    // Piroity: kept spelling (docs/glossary.md)
    enum class Piroity : std::uint8_t {
        重大交通訊息 = 0,  // major traffic message (kept name, docs/glossary.md)
        一般事件訊息 = 1,  // general event message (kept name, docs/glossary.md)
        壅塞告警訊息 = 2,  // congestion warning message (kept name, docs/glossary.md)
        旅行時間訊息 = 3,  // travel-time message (kept name, docs/glossary.md)
        交通宣導訊息 = 5,  // traffic advisory message (kept name, docs/glossary.md)
    };

    Event(BTEvent content, SharedBytes freetext)
        : content_(content), freetext_(std::move(freetext)) {}

    // Reads one event starting at `offset`. Throws CStructDecodeError when fewer
    // than 4 bytes are left there, and GenericDecodeError when its length is
    // below 4 or runs past the end of `data`. The first form keeps its text in
    // `data`'s buffer, the second in a copy of its own.
    static Event decode(const SharedBytes& data, ByteOrder targetEndian, std::int64_t offset);
    static Event decode(ByteView data, ByteOrder targetEndian, std::int64_t offset);

    const BTEvent& content() const { return content_; }
    // The text as sent: exactly length - 4 bytes.
    const SharedBytes& freetext() const { return freetext_; }

    // The message-type bit.
    std::int64_t type() const { return content_.meta.msgType; }
    // The priority code 0 to 7, and its Piroity (nothing for 4, 6 and 7).
    // kept spelling (docs/glossary.md)
    std::int64_t pirority() const { return content_.meta.metaPirority; }
    std::optional<Piroity> pirorityType() const;
    // The text decoded; nothing when it is not well-formed UTF-16 big-endian.
    std::optional<std::string> text() const;
    // The length of the whole event, header included.
    std::int64_t length() const { return content_.length; }

    // "type" (the message-type bit, not a type name), "length", "msgType",
    // "metaOrder", "metaPirority", "freeText" (empty when the text does not
    // decode), "graph".
    Info info() const;

    friend bool operator==(const Event&, const Event&) = default;

  private:
    BTEvent content_;
    SharedBytes freetext_;
};

template <>
VELLBLE_EXPORT std::optional<Event::Piroity> fromRaw<Event::Piroity>(std::int64_t raw);
constexpr std::uint8_t rawValue(Event::Piroity value) {
    return static_cast<std::uint8_t>(value);
}
// The case name, as in "重大交通訊息".
VELLBLE_EXPORT std::string_view name(Event::Piroity value);

}  // namespace vellble::BLEDecoder
