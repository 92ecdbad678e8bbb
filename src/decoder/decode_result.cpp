#include "vellble/decoder/decode_result.hpp"

#include <nlohmann/json.hpp>

#include "raw_data_info.hpp"

#include "vellble/common/date_formatter.hpp"
#include "vellble/cstruct/decode_error.hpp"
#include "vellble/decoder/decode_set.hpp"
#include "vellble/decoder/ble_decoder.hpp"

namespace vellble::BLEDecoder {

namespace {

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
    auto info = infoData();
    auto sign = signData();
    auto roadSegment = roadSegmentData();
    auto travelTime = travelTimeData();
    auto events = eventsData();
    auto full = fullData();
    if (!info || !sign || !roadSegment || !travelTime || !events || !full)
        throw GenericDecodeError();

    // Everything but the signature is signed.
    Bytes allData;
    allData.reserve(info->size() + roadSegment->size() + travelTime->size() + events->size());
    vellble::append(allData, *info);
    vellble::append(allData, *roadSegment);
    vellble::append(allData, *travelTime);
    vellble::append(allData, *events);

    auto tcInfo = vellble::decode<TCInfo>(*info, ByteOrder::big, 0);
    auto crypto = Crypto::decode(*sign, std::move(allData));

    // Every event is at least 4 bytes long, so the walk always ends: exactly at
    // the end of the part, or with the failure of a malformed event.
    std::vector<Event> list;
    std::int64_t offset = 0;
    while (offset < static_cast<std::int64_t>(events->size())) {
        list.push_back(vellble::decode<Event>(*events, ByteOrder::big, offset));
        offset += list.back().length();
    }

    return DecodeResult(uuid(), std::move(tcInfo), std::move(crypto),
                        optionalPart<PushRoadSegmentSpeed>(*roadSegment),
                        optionalPart<TravelTime>(*travelTime), std::move(list), std::move(*full),
                        now);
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
