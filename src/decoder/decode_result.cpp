#include "vellble/decoder/decode_result.hpp"

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "raw_data_info.hpp"
#include "vellble/common/date_formatter.hpp"
#include "vellble/cstruct/decode_error.hpp"
#include "vellble/decoder/ble_decoder.hpp"
#include "vellble/decoder/decode_set.hpp"

namespace vellble::BLEDecoder {

namespace {

// The orders of a message's frames.
constexpr std::uint8_t firstOrder = 1;
constexpr std::uint8_t lastOrder = 10;

// The part read from `data`, or nothing when reading it fails.
template <class Part>
std::optional<Part> optionalPart(ByteView data) {
    try {
        return vellble::decode<Part>(data, ByteOrder::big, 0);
    } catch (const DecodeFailure&) {
        return std::nullopt;
    }
}

}  // namespace

DecodeResult DecodeSet::decode(std::chrono::system_clock::time_point now) const {
    // The frames joined once in order; the parts are views of the whole: info
    // (frame 1), signature (2-3), road segment (4), travel time (5), events (6-10).
    // The frames in order, found in one walk of the (ordered) set.
    std::array<const Bytes*, lastOrder + 1> frames{};
    std::array<std::size_t, lastOrder + 2> start{};
    std::size_t size = 0;
    auto it = dictionary().lower_bound(firstOrder);
    for (std::uint8_t order = firstOrder; order <= lastOrder; ++order, ++it) {
        if (it == dictionary().end() || it->first != order) throw GenericDecodeError();
        frames[order] = &it->second;
        start[order] = size;
        size += it->second.size();
    }
    start[lastOrder + 1] = size;
    Bytes full;
    full.reserve(size);
    for (std::uint8_t order = firstOrder; order <= lastOrder; ++order)
        full.insert(full.end(), frames[order]->begin(), frames[order]->end());
    const auto part = [&](std::uint8_t first, std::uint8_t last) {
        return ByteView(full).subspan(start[first], start[last + 1] - start[first]);
    };
    const ByteView info = part(1, 1);
    const ByteView sign = part(2, 3);
    const ByteView roadSegment = part(4, 4);
    const ByteView travelTime = part(5, 5);
    const ByteView events = part(6, 10);

    // Everything but the signature is signed.
    Bytes allData;
    allData.reserve(info.size() + (size - start[4]));
    allData.insert(allData.end(), info.begin(), info.end());
    allData.insert(allData.end(), full.begin() + static_cast<std::ptrdiff_t>(start[4]), full.end());

    auto tcInfo = vellble::decode<TCInfo>(info, ByteOrder::big, 0);
    auto crypto = Crypto::decode(sign, std::move(allData));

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
        list.push_back(vellble::decode<Event>(events, ByteOrder::big, offset));
        offset += list.back().length();
    }

    auto roadPart = optionalPart<PushRoadSegmentSpeed>(roadSegment);
    auto travelPart = optionalPart<TravelTime>(travelTime);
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
    return info(default_().referenceData());
}

template class RawDataInfo<DecodeResult>;

std::string DecodeResult::json(ReferenceData& store) const {
    return jsonText(info(store));
}

std::string DecodeResult::description(ReferenceData& store) const {
    return descriptionText(json(store));
}

}  // namespace vellble::BLEDecoder
