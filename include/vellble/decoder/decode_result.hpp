#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vellble/common/bytes.hpp"
#include "vellble/common/service_uuid.hpp"
#include "vellble/common/shared_bytes.hpp"
#include "vellble/decoder/crypto.hpp"
#include "vellble/decoder/event.hpp"
#include "vellble/decoder/push_road_segment_speed.hpp"
#include "vellble/decoder/raw_data.hpp"
#include "vellble/decoder/reference_data.hpp"
#include "vellble/decoder/tc_info.hpp"
#include "vellble/decoder/travel_time.hpp"
#include "vellble/export.hpp"

namespace vellble::BLEDecoder {

// One decoded message: made by DecodeSet::decode() from a full message set.
// Whether it is accepted (valid signature, known and active unit) is the
// receiver's decision. The bytes of the message are one buffer that the result
// and its parts share, so copies of them are cheap and none outlives its bytes.
class VELLBLE_EXPORT DecodeResult : public RawDataInfo<DecodeResult> {
  public:
    // The name of the type in descriptions.
    static constexpr std::string_view typeName = "DecodeResult";

    // A result of its decoded parts; DecodeSet::decode() makes them.
    DecodeResult(ServiceUUID uuid, TCInfo tcInfo, Crypto crypto,
                 std::optional<PushRoadSegmentSpeed> roadSegment,
                 std::optional<TravelTime> travelTime, std::vector<Event> events,
                 SharedBytes fullData, std::chrono::system_clock::time_point receiveTime)
        : uuid_(uuid),
          tcInfo_(std::move(tcInfo)),
          crypto_(std::move(crypto)),
          roadSegment_(std::move(roadSegment)),
          travelTime_(std::move(travelTime)),
          events_(std::move(events)),
          fullData_(std::move(fullData)),
          receiveTime_(receiveTime) {}

    // The service identifier of the sending unit.
    ServiceUUID uuid() const { return uuid_; }
    // The information part: the sending unit.
    const TCInfo& tcInfo() const { return tcInfo_; }
    // The signature part.
    const Crypto& crypto() const { return crypto_; }
    // Nothing when the part could not be read.
    const std::optional<PushRoadSegmentSpeed>& roadSegment() const { return roadSegment_; }
    // Nothing when the part could not be read.
    const std::optional<TravelTime>& travelTime() const { return travelTime_; }
    // In the order of the events part; may be empty.
    const std::vector<Event>& events() const { return events_; }
    // Bodies 1 to 10 joined: the identity of the message.
    const SharedBytes& fullData() const { return fullData_; }
    // When decode() made the result.
    std::chrono::system_clock::time_point receiveTime() const { return receiveTime_; }

    // "uuid", "info", "crypto", "roadSegment" and "travelTime" ({} when
    // absent), "events", "receiveTime" (local "HH:mm"). The unit and key
    // entries read the store.
    Info info(ReferenceData& store) const;
    // info() as text for people.
    using RawDataInfo::description;
    // info() as JSON text.
    using RawDataInfo::json;
    // info(store) as JSON text.
    std::string json(ReferenceData& store) const;
    // info(store) as text for people.
    std::string description(ReferenceData& store) const;
    // info(store) over the shared reference data.
    Info info() const;

    friend bool operator==(const DecodeResult&, const DecodeResult&) = default;

  private:
    ServiceUUID uuid_;
    TCInfo tcInfo_;
    Crypto crypto_;
    std::optional<PushRoadSegmentSpeed> roadSegment_;
    std::optional<TravelTime> travelTime_;
    std::vector<Event> events_;
    SharedBytes fullData_;
    std::chrono::system_clock::time_point receiveTime_;
};

}  // namespace vellble::BLEDecoder
