/*
 * Reads a traffic event: a header of fixed size followed by UTF-16 text, whose end is given by the
 * header's length. Both decode overloads let readEvent check the bounds before they cut out the
 * text. The text is kept as bytes and converted when text() or info() asks for it, and the raw
 * priority is likewise mapped to its enumerator on request.
 */
#include "vellble/decoder/event.hpp"

#include <nlohmann/json.hpp>

#include "raw_data_info.hpp"
#include "vellble/decoder/utf16be.hpp"

namespace vellble::BLEDecoder {

namespace {

// The header at `offset` and where its text lies in `data`.
std::pair<BTEvent, std::pair<std::size_t, std::size_t>> readEvent(ByteView data,
                                                                  ByteOrder targetEndian,
                                                                  std::int64_t offset) {
    const auto content = vellble::decode<BTEvent>(data, targetEndian, offset);
    // The header was read, so offset + 4 lies within the data.
    const auto start = static_cast<std::size_t>(offset) + BTEvent::wireSize;
    // The length counts the header too, so the smallest valid value is an event without text. A
    // smaller one would put the end before the start and make end - start wrap round. With a
    // header of 4 bytes, length 10 at offset 20 gives text from 24 to 30, which is 6 bytes.
    if (content.length < BTEvent::wireSize) throw GenericDecodeError();
    const std::size_t end = static_cast<std::size_t>(offset) + content.length;
    if (end > data.size()) throw GenericDecodeError();
    return {content, {start, end - start}};
}

}  // namespace

// The text is a part of the given buffer. To walk a run of events, the caller adds length() to the
// offset after each one.
Event Event::decode(const SharedBytes& data, ByteOrder targetEndian, std::int64_t offset) {
    const auto [content, text] = readEvent(data, targetEndian, offset);
    return Event(content, data.part(text.first, text.second));
}

Event Event::decode(ByteView data, ByteOrder targetEndian, std::int64_t offset) {
    const auto [content, text] = readEvent(data, targetEndian, offset);
    return Event(content, SharedBytes(data.subspan(text.first, text.second)));
}

std::optional<Event::Piroity> Event::pirorityType() const {
    return fromRaw<Piroity>(pirority());
}

// Text that cannot be converted gives nothing here, while info() shows it as an empty string.
std::optional<std::string> Event::text() const {
    return decodeUTF16BE(freetext_);
}

Info Event::info() const {
    return Info{
        {"type", type()},
        {"length", content_.length},
        {"msgType", content_.meta.msgType},
        {"metaOrder", content_.meta.metaOrder},
        {"metaPirority", content_.meta.metaPirority},
        {"freeText", text().value_or("")},
        {"graph", content_.graph},
    };
}

template <>
std::optional<Event::Piroity> fromRaw<Event::Piroity>(std::int64_t raw) {
    // The values are not contiguous: 4 has no enumerator and gives nothing, like anything outside
    // 0 to 5.
    switch (raw) {
        case 0:
            return Event::Piroity::重大交通訊息;
        case 1:
            return Event::Piroity::一般事件訊息;
        case 2:
            return Event::Piroity::壅塞告警訊息;
        case 3:
            return Event::Piroity::旅行時間訊息;
        case 5:
            return Event::Piroity::交通宣導訊息;
        default:
            return std::nullopt;
    }
}

std::string_view name(Event::Piroity value) {
    switch (value) {
        case Event::Piroity::重大交通訊息:
            return "重大交通訊息";
        case Event::Piroity::一般事件訊息:
            return "一般事件訊息";
        case Event::Piroity::壅塞告警訊息:
            return "壅塞告警訊息";
        case Event::Piroity::旅行時間訊息:
            return "旅行時間訊息";
        case Event::Piroity::交通宣導訊息:
            return "交通宣導訊息";
    }
    // Reached when the value matches no enumerator, which a cast from a number can produce.
    return "";
}

// The member bodies are in raw_data_info.hpp, so this instantiation supplies them to code that
// sees just the public header.
template class RawDataInfo<Event>;

}  // namespace vellble::BLEDecoder
