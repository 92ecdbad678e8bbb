#pragma once

// Makes the ten frames of a broadcast message from readable fields and signs
// them, as a roadside unit does: for tests, benchmarks and the simulator. Not
// part of the receiving library (target vellble::testing).
//
//   testkit::Message message;
//   message.info = testkit::encode(testkit::UnitFields{.attr = 1, .tcID = 16});
//   message.events = testkit::encodeEvents({{.meta = {.metaPirority = 2}, .graph = 3,
//                                            .freetext = testkit::utf16be("施工")}});
//   std::vector<Bytes> payloads = message.payloads(testkit::KeyPair::load(path));

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vellble/common/big_uint.hpp"
#include "vellble/common/bytes.hpp"
#include "vellble/common/service_uuid.hpp"
#include "vellble/decoder/decode_set.hpp"

namespace vellble::testkit {

// UTF-8 text as the broadcast carries it: UTF-16, most significant byte first.
// Throws std::invalid_argument on text that is not valid UTF-8.
Bytes utf16be(std::string_view utf8);

// Every field below is checked against its width on the air; encode() throws
// std::invalid_argument naming a field whose value does not fit.

// The meta header of the road segment, travel time and event records.
struct MetaFields {
    // metaPirority: kept spelling (docs/glossary.md)
    std::uint8_t msgType = 0;       // 1 bit
    std::uint8_t metaOrder = 0;     // 5 bits
    std::uint8_t metaPirority = 0;  // 3 bits
};

// The roadside unit record of frame 1.
struct UnitFields {
    std::uint8_t attr = 1;          // 4 bits: 1 main line
    std::uint8_t directionBit = 0;  // 1 bit: 0 south, 1 north
    std::uint16_t mileage = 0;
    std::uint16_t battery = 0;
    std::uint16_t tcID = 0;
};

// The road segment part of frame 4.
struct RoadSegmentFields {
    MetaFields meta;
    std::uint8_t roadID = 0;           // 7 bits
    std::vector<std::uint8_t> speeds;  // 4 bits each, two to a byte; an odd count gets a 0 after it
};

// The travel time part of frame 5.
struct TravelTimeFields {
    MetaFields meta;
    std::uint8_t averageSpeed = 0;    // 4 bits
    std::uint8_t levelOfService = 0;  // 3 bits
    std::uint8_t travelDelay = 0;
    Bytes freetext;  // as sent; utf16be() for a readable text
};

// One event of the events part.
struct EventFields {
    MetaFields meta;
    std::uint8_t graph = 0;
    Bytes freetext;  // as sent; utf16be() for a readable text
    // The length byte; by default 4 + the text's size (which must then fit a byte).
    std::optional<std::uint8_t> length;
};

Bytes encode(const UnitFields& fields);
Bytes encode(const RoadSegmentFields& fields);
Bytes encode(const TravelTimeFields& fields);
Bytes encode(const EventFields& fields);
// The events one after another.
Bytes encodeEvents(std::span<const EventFields> events);
inline Bytes encodeEvents(std::initializer_list<EventFields> events) {
    return encodeEvents(std::span<const EventFields>(events.begin(), events.size()));
}

// A signing key: modulus and private exponent (the public exponent is 0x10001).
struct KeyPair {
    BigUInt n;
    BigUInt d;

    // From the hexadecimal key texts; nothing when either is not hexadecimal.
    static std::optional<KeyPair> fromHex(std::string_view key_n, std::string_view key_d);
    // From a JSON file holding "key_n" and "key_d" texts (a key record as the
    // reference server sends it). Throws std::runtime_error naming the file.
    static KeyPair load(const std::filesystem::path& file);
};

// s = SHA-1(data)^d mod n as 32 bytes, big-endian. Throws std::invalid_argument
// when the modulus is zero or the signature does not fit 32 bytes.
Bytes sign(ByteView data, const KeyPair& key);

// The parts of one message, before signing.
struct Message {
    Bytes info = encode(UnitFields{});
    Bytes roadSegment = encode(RoadSegmentFields{});
    Bytes travelTime = encode(TravelTimeFields{});
    Bytes events;

    // How the events part is cut into frames 6 to 10: the sizes of bodies 6 to
    // 9, body 10 taking the rest. Without it, five pieces of nearly equal size,
    // the larger ones first. Throws std::invalid_argument when the sizes add up
    // to more than the part.
    std::optional<std::array<std::size_t, 4>> eventsCuts;

    // The signed bytes: info, road segment, travel time and events joined.
    Bytes signedData() const;
    // The signature over signedData().
    Bytes signature(const KeyPair& key) const;

    // The ten frame bodies (index 0 is frame 1). The signature part, usually
    // signature(key), is cut between frames 2 and 3, the larger half first.
    std::array<Bytes, 10> bodies(ByteView signaturePart) const;
    std::array<Bytes, 10> bodies(const KeyPair& key) const { return bodies(signature(key)); }

    // The ten advertisement payloads, frames 1 to 10: order byte, then body.
    std::vector<Bytes> payloads(ByteView signaturePart) const;
    std::vector<Bytes> payloads(const KeyPair& key) const { return payloads(signature(key)); }
};

// A message set for `uuid` that has been offered these payloads in order.
BLEDecoder::DecodeSet assemble(ServiceUUID uuid, std::span<const Bytes> payloads);

}  // namespace vellble::testkit
