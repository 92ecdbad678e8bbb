#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "vellble/common/bytes.hpp"
#include "vellble/common/service_uuid.hpp"
#include "vellble/decoder/records.hpp"
#include "vellble/export.hpp"

namespace vellble::BLEDecoder {

class DecodeResult;

// One message being assembled from the frames of one service identifier. Each
// frame is an order byte and a body; orders 1 to 10 make up a message:
//   1 info, 2-3 signature, 4 road segment, 5 travel time, 6-10 events.
// Other orders are stored like the rest but never read. The set keeps the
// latest body of every order and never forgets one; its owner drops it whole.
class VELLBLE_EXPORT DecodeSet {
  public:
    static constexpr std::uint8_t firstOrder = 1;  // the order of a message's first frame
    static constexpr std::uint8_t lastOrder = 10;  // and of its last

    // One frame split off an advertisement payload. `data` views the payload, so
    // it is valid only as long as the payload is.
    struct Frame {
        // The order of the frame (1 to 10).
        BTOrderHeader header;
        // The body after the order byte.
        ByteView data;
    };

    // The order byte and the body (the rest, possibly empty) of a payload;
    // nothing for an empty payload.
    static std::optional<Frame> extract(ByteView payload) noexcept;

    // An empty set for the unit of service identifier `uuid`.
    explicit DecodeSet(ServiceUUID uuid) : uuid_(uuid) {}

    // Stores the body for its order. Returns false, changing nothing, when the set
    // already holds exactly these bytes for the order; otherwise replaces any
    // older body and returns true. A repeat costs one lookup and one comparison
    // and allocates nothing.
    bool append(BTOrderHeader header, ByteView data);

    // True once every order from 1 to 10 is present; stays true after that.
    bool isFull() const;

    // Decodes the full set into a result received at `now` (defined with the
    // result, in decode_result.cpp). Throws a DecodeFailure when a part is
    // missing, the info part or the signature part is too short, or an event is
    // malformed; a road segment or travel time part that cannot be read is left
    // out instead. The set is not changed.
    DecodeResult decode(std::chrono::system_clock::time_point now) const;
    // The same, received now by the system clock.
    DecodeResult decode() const;

    // The parts of the message; each is nothing while one of its frames is missing.
    std::optional<Bytes> infoData() const;         // body 1
    std::optional<Bytes> signData() const;         // bodies 2, 3
    std::optional<Bytes> roadSegmentData() const;  // body 4
    std::optional<Bytes> travelTimeData() const;   // body 5
    std::optional<Bytes> eventsData() const;       // bodies 6 to 10
    // Bodies 1 to 10 joined in ascending order: the identity of the message.
    std::optional<Bytes> fullData() const;

    // The service identifier of the unit.
    ServiceUUID uuid() const { return uuid_; }
    // The latest body of every order received.
    const std::map<std::uint8_t, Bytes>& dictionary() const { return dictionary_; }
    // Every order ever stored: the keys of dictionary().
    std::set<std::uint8_t> insertedSet() const;

  private:
    // The bodies of orders first to last joined, or nothing if one is missing.
    std::optional<Bytes> joined(std::uint8_t first, std::uint8_t last) const;

    ServiceUUID uuid_;
    std::map<std::uint8_t, Bytes> dictionary_;
};

}  // namespace vellble::BLEDecoder
