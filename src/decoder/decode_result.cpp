#include "vellble/decoder/decode_result.hpp"

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "raw_data_info.hpp"
#include "vellble/common/date_formatter.hpp"
#include "vellble/cstruct/decode_error.hpp"
#include "vellble/decoder/decode_set.hpp"
#include "vellble/decoder/reference_data.hpp"

namespace vellble::BLEDecoder {

namespace {

// The part read from `data`, or nothing when reading it fails.
template <class Part>
std::optional<Part> optionalPart(SharedBytes data) {
    try {
        return Part::decode(std::move(data), ByteOrder::big, 0);
    } catch (const DecodeFailure&) {
        return std::nullopt;
    }
}

}  // namespace

DecodeResult DecodeSet::decode(std::chrono::system_clock::time_point now) const {
    // One buffer holds the frames joined in order (info: frame 1, signature:
    // 2-3, road segment: 4, travel time: 5, events: 6-10) and after them the
    // signed bytes (everything but the signature); every part of the result is
    // a view of it. The frames are found in one walk of the (ordered) set.
    std::array<const Bytes*, DecodeSet::lastOrder + 1> frames;
    std::array<std::size_t, DecodeSet::lastOrder + 2> start;
    std::size_t size = 0;
    auto it = dictionary().lower_bound(DecodeSet::firstOrder);
    for (std::uint8_t order = DecodeSet::firstOrder; order <= DecodeSet::lastOrder; ++order, ++it) {
        if (it == dictionary().end() || it->first != order) throw GenericDecodeError();
        frames[order] = &it->second;
        start[order] = size;
        size += it->second.size();
    }
    start[DecodeSet::lastOrder + 1] = size;
    const std::size_t signedSize = size - (start[4] - start[2]);
    auto [buffer, room] = SharedBytes::make(size + signedSize);
    std::uint8_t* out = room.data();
    for (std::uint8_t order = DecodeSet::firstOrder; order <= DecodeSet::lastOrder; ++order)
        out = SharedBytes::put(out, *frames[order]);
    out = SharedBytes::put(out, *frames[1]);
    SharedBytes::put(out, room.subspan(start[4], size - start[4]));

    SharedBytes full = buffer.part(0, size);
    const auto part = [&](std::uint8_t first, std::uint8_t last) {
        return full.part(start[first], start[last + 1] - start[first]);
    };
    auto tcInfo = vellble::decode<TCInfo>(full.view().first(start[2]), ByteOrder::big, 0);
    auto crypto = Crypto::decode(part(2, 3), std::move(buffer).part(size));
    const SharedBytes events = part(6, 10);

    // Every event is at least 4 bytes long, so the walk always ends: exactly at
    // the end of the part, or with the failure of a malformed event.
    std::vector<Event> list;
    std::size_t count = 0;  // as many as the lengths promise, to reserve once
    for (std::size_t at = 0; at < events.size() && events[at] >= BTEvent::wireSize;
         at += events[at])
        ++count;
    list.reserve(count);
    std::int64_t offset = 0;
    while (offset < static_cast<std::int64_t>(events.size())) {
        list.push_back(Event::decode(events, ByteOrder::big, offset));
        offset += list.back().length();
    }

    auto roadPart = optionalPart<PushRoadSegmentSpeed>(part(4, 4));
    auto travelPart = optionalPart<TravelTime>(part(5, 5));
    return DecodeResult(uuid(), std::move(tcInfo), std::move(crypto), std::move(roadPart),
                        std::move(travelPart), std::move(list), std::move(full), now);
}

DecodeResult DecodeSet::decode() const {
    return decode(std::chrono::system_clock::now());
}

Info DecodeResult::info(ReferenceData& store) const {
    Info events = Info::array();
    for (const Event& event : events_) events.push_back(event.info());
    return Info{
        {"uuid", uuid_.uuidString()},
        {"info", tcInfo_.info(store)},
        {"crypto", crypto_.info(store)},
        {"roadSegment", roadSegment_ ? roadSegment_->info() : Info::object()},
        {"travelTime", travelTime_ ? travelTime_->info() : Info::object()},
        {"events", std::move(events)},
        {"receiveTime", taiwanFormatter("HH:mm").string(receiveTime_)},
    };
}

Info DecodeResult::info() const {
    return info(sharedReferenceData());
}

template class RawDataInfo<DecodeResult>;

std::string DecodeResult::json(ReferenceData& store) const {
    return jsonText(info(store));
}

std::string DecodeResult::description(ReferenceData& store) const {
    return descriptionText(json(store));
}

}  // namespace vellble::BLEDecoder
