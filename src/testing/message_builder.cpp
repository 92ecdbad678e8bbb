/*
 * Builds test messages from plain field values up to a decoder's frame set. The encode functions
 * pack fields into bytes, and a Message holds such byte parts. Its signature covers the parts
 * joined together, so they must be final before signing. The bodies step then spreads parts and
 * signature over ten pieces, payloads puts an order byte before each, and assemble feeds them to
 * the decoder. A value too wide for its bit field throws instead of being cut.
 */
#include "vellble/testing/message_builder.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "vellble/common/utf8.hpp"

namespace vellble::testkit {

namespace {

// Stops a value from spilling into neighbouring bits once it is shifted. With 3 bits, 7 passes and
// 8 throws.
std::uint8_t checked(std::string_view field, unsigned value, unsigned bits) {
    if (value >= (1u << bits))
        throw std::invalid_argument(std::string(field) + " " + std::to_string(value) +
                                    " does not fit " + std::to_string(bits) + " bits");
    return static_cast<std::uint8_t>(value);
}

void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Gives two bytes, with msgType in the top bit of the first. In the second, metaPirority 5 and
// metaOrder 3 make 5 << 5 | 3, which is 0xA3.
void putMeta(Bytes& out, const MetaFields& meta) {
    out.push_back(static_cast<std::uint8_t>(checked("msgType", meta.msgType, 1) << 7));
    out.push_back(static_cast<std::uint8_t>(checked("metaPirority", meta.metaPirority, 3) << 5 |
                                            checked("metaOrder", meta.metaOrder, 5)));
}

// Takes one UTF-16 unit, high byte first. Anything above 0xFFFF must be split beforehand, as the
// casts would drop its upper bits.
void putUnit(Bytes& out, std::uint32_t cp) {
    out.push_back(static_cast<std::uint8_t>(cp >> 8));
    out.push_back(static_cast<std::uint8_t>(cp & 0xFF));
}

// The signer computes its digest on its own rather than through the code it
// is meant to test.
Bytes sha1(ByteView data) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 digest failed");
    // The buffer starts at OpenSSL's largest digest size, so it is cut to the 20 bytes SHA-1
    // wrote.
    digest.resize(size);
    return digest;
}

}  // namespace

Bytes utf16be(std::string_view utf8) {
    Bytes out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto cp = decodeUTF8(utf8, i);
        if (!cp) throw std::invalid_argument("not valid UTF-8: " + std::string(utf8));
        if (cp->value < 0x10000) {
            putUnit(out, cp->value);
        } else {
            // Code points from 0x10000 need a surrogate pair. U+1F600 leaves 0xF600, whose upper
            // bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
            putUnit(out, 0xD800 + ((cp->value - 0x10000) >> 10));
            putUnit(out, 0xDC00 + ((cp->value - 0x10000) & 0x3FF));
        }
        i += cp->length;
    }
    return out;
}

Bytes encode(const UnitFields& fields) {
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(checked("attr", fields.attr, 4) << 4));
    out.push_back(static_cast<std::uint8_t>(checked("directionBit", fields.directionBit, 1) << 7));
    put16(out, fields.mileage);
    put16(out, fields.battery);
    put16(out, fields.tcID);
    return out;
}

Bytes encode(const RoadSegmentFields& fields) {
    Bytes out;
    putMeta(out, fields.meta);
    out.push_back(checked("roadID", fields.roadID, 7));
    // Two speeds share a byte, the earlier one in the low half. Speeds 3, 10, 7 become 0xA3 0x07,
    // the missing partner counting as 0.
    for (std::size_t i = 0; i < fields.speeds.size(); i += 2) {
        const std::uint8_t low = checked("speed", fields.speeds[i], 4);
        const std::uint8_t high =
            i + 1 < fields.speeds.size() ? checked("speed", fields.speeds[i + 1], 4) : 0;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

Bytes encode(const TravelTimeFields& fields) {
    Bytes out;
    putMeta(out, fields.meta);
    out.push_back(
        static_cast<std::uint8_t>(checked("levelOfService", fields.levelOfService, 3) << 4 |
                                  checked("averageSpeed", fields.averageSpeed, 4)));
    out.push_back(fields.travelDelay);
    append(out, fields.freetext);
    return out;
}

Bytes encode(const EventFields& fields) {
    Bytes out;
    // A length set by the caller is written as it stands, even if it disagrees with the text, so
    // tests can build mismatched events.
    if (fields.length) {
        out.push_back(*fields.length);
    } else {
        // The length counts itself, two meta bytes, the graph byte and the text. That leaves 251
        // bytes for text, and a 10-byte text gives 14.
        if (fields.freetext.size() > 255 - 4)
            throw std::invalid_argument("event text of " + std::to_string(fields.freetext.size()) +
                                        " bytes does not fit the length byte");
        out.push_back(static_cast<std::uint8_t>(4 + fields.freetext.size()));
    }
    putMeta(out, fields.meta);
    out.push_back(fields.graph);
    append(out, fields.freetext);
    return out;
}

Bytes encodeEvents(std::span<const EventFields> events) {
    Bytes out;
    for (const EventFields& event : events) append(out, encode(event));
    return out;
}

std::optional<KeyPair> KeyPair::fromHex(std::string_view key_n, std::string_view key_d) {
    auto n = BigUInt::fromHex(key_n);
    auto d = BigUInt::fromHex(key_d);
    if (!n || !d) return std::nullopt;
    return KeyPair{std::move(*n), std::move(*d)};
}

KeyPair KeyPair::load(const std::filesystem::path& file) {
    const auto fail = [&](const std::string& why) {
        return std::runtime_error("key file " + file.string() + ": " + why);
    };
    std::ifstream in(file);
    if (!in) throw fail("cannot be read");
    const auto json = nlohmann::json::parse(in, nullptr, false);
    // With exceptions turned off, a failed parse yields a discarded value, which is no object and
    // so ends here too. The contains checks must come before the lookups, because a const json may
    // not be indexed by an absent key.
    if (!json.is_object() || !json.contains("key_n") || !json.contains("key_d") ||
        !json["key_n"].is_string() || !json["key_d"].is_string())
        throw fail("needs the texts \"key_n\" and \"key_d\"");
    auto pair = fromHex(json["key_n"].get<std::string>(), json["key_d"].get<std::string>());
    if (!pair) throw fail("the key texts are not hexadecimal");
    return *pair;
}

Bytes sign(ByteView data, const KeyPair& key) {
    const auto s = BigUInt::fromBytes(sha1(data)).modExp(key.d, key.n);
    if (!s) throw std::invalid_argument("the key's modulus is zero");
    const Bytes value = s->toBytes();
    // This check also keeps the subtraction below from wrapping. A shorter result gets zeros in
    // front, so 30 bytes become 32 with two leading zeros.
    if (value.size() > 32) throw std::invalid_argument("the key's modulus is longer than 256 bits");
    Bytes out(32 - value.size(), 0);
    append(out, value);
    return out;
}

// The order of the parts is part of what is signed. Order bytes and the signature itself stay out.
Bytes Message::signedData() const {
    Bytes out = info;
    append(out, roadSegment);
    append(out, travelTime);
    append(out, events);
    return out;
}

Bytes Message::signature(const KeyPair& key) const {
    return sign(signedData(), key);
}

std::array<Bytes, 10> Message::bodies(ByteView signaturePart) const {
    std::array<Bytes, 10> out;
    out[0] = info;
    // An odd byte goes to the first half: 32 bytes split 16 and 16, 33 split 17 and 16.
    const std::size_t half = (signaturePart.size() + 1) / 2;
    out[1].assign(signaturePart.begin(), signaturePart.begin() + static_cast<std::ptrdiff_t>(half));
    out[2].assign(signaturePart.begin() + static_cast<std::ptrdiff_t>(half), signaturePart.end());
    out[3] = roadSegment;
    out[4] = travelTime;

    std::array<std::size_t, 5> sizes{};
    if (eventsCuts) {
        std::size_t used = 0;
        for (std::size_t i = 0; i < 4; ++i) used += sizes[i] = (*eventsCuts)[i];
        // Must run before the subtraction, which would otherwise wrap and send the iterators past
        // the end. The fifth piece takes whatever the four cuts leave, possibly nothing.
        if (used > events.size())
            throw std::invalid_argument("events cuts of " + std::to_string(used) +
                                        " bytes exceed the part of " +
                                        std::to_string(events.size()));
        sizes[4] = events.size() - used;
    } else {
        // The first pieces take the remainder, so 12 bytes split into 3, 3, 2, 2, 2.
        for (std::size_t i = 0; i < 5; ++i)
            sizes[i] = events.size() / 5 + (i < events.size() % 5 ? 1 : 0);
    }
    auto from = events.begin();
    for (std::size_t i = 0; i < 5; ++i) {
        const auto to = from + static_cast<std::ptrdiff_t>(sizes[i]);
        out[5 + i].assign(from, to);
        from = to;
    }
    return out;
}

std::vector<Bytes> Message::payloads(ByteView signaturePart) const {
    std::vector<Bytes> out;
    std::uint8_t order = 1;
    for (const Bytes& body : bodies(signaturePart)) {
        Bytes payload{order++};
        append(payload, body);
        out.push_back(std::move(payload));
    }
    return out;
}

// Payloads from which no frame can be extracted are skipped silently, so the set may hold fewer
// frames than payloads given.
BLEDecoder::DecodeSet assemble(ServiceUUID uuid, std::span<const Bytes> payloads) {
    BLEDecoder::DecodeSet set(uuid);
    for (const Bytes& payload : payloads)
        if (auto frame = BLEDecoder::DecodeSet::extract(payload))
            set.append(frame->header, frame->data);
    return set;
}

}  // namespace vellble::testkit
