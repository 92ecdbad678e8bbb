#include "advertising_parser.hpp"

#include <algorithm>

namespace vellble::drive {

namespace {

constexpr std::uint8_t kEventPacket = 0x04;  // H4 packet type
constexpr std::uint8_t kLEMeta = 0x3E;
constexpr std::uint8_t kAdvertisingReport = 0x02;
constexpr std::uint8_t kExtendedAdvertisingReport = 0x0D;
constexpr std::uint8_t kServiceData16 = 0x16;

// The most advertising data one extended advertisement may carry, and how many
// may wait for fragments at once; more are counted as truncated.
constexpr std::size_t kMaxAdvertisingData = 1650;
constexpr std::size_t kMaxPending = 256;

// The advertising channels' access address.
constexpr std::uint32_t kAdvertisingAccessAddress = 0x8E89BED6;

// The Linux monitor's opcode of an HCI event.
constexpr std::uint16_t kMonitorEvent = 3;

// The address of an HCI report: its type byte (public or random, each also as
// a resolved identity), then six bytes least significant first; nothing for an
// anonymous advertisement or a type Bluetooth does not define.
std::optional<SenderAddress> reportAddress(std::uint8_t type, const std::uint8_t* bytes) {
    if (type > 3) return std::nullopt;
    return SenderAddress::fromLittleEndian(
        bytes, type % 2 == 0 ? SenderAddress::Type::public_ : SenderAddress::Type::random);
}

}  // namespace

void AdvertisingParser::fail(std::uint64_t offset, const std::string& problem) const {
    throw RecordingError(name_, offset, problem);
}

void AdvertisingParser::h4(ByteView packet, TimePoint time, std::uint64_t offset) {
    if (packet.empty() || packet[0] != kEventPacket) return;
    event(packet.subspan(1), time, offset);
}

void AdvertisingParser::event(ByteView packet, TimePoint time, std::uint64_t offset) {
    if (packet.size() < 2)
        fail(offset, "HCI event of " + std::to_string(packet.size()) + " bytes has no header");
    const std::size_t length = packet[1];
    if (length > packet.size() - 2)
        fail(offset, "HCI event parameters of " + std::to_string(length) +
                         " bytes run past the packet (" + std::to_string(packet.size() - 2) +
                         " bytes)");
    if (packet[0] != kLEMeta || length < 1) return;
    const ByteView params = packet.subspan(2, length);
    if (params[0] == kAdvertisingReport)
        legacyReports(params.subspan(1), time, offset);
    else if (params[0] == kExtendedAdvertisingReport)
        extendedReports(params.subspan(1), time, offset);
}

// Num_Reports, then per report: event type, address type, address (6), data
// length, data, RSSI.
void AdvertisingParser::legacyReports(ByteView params, TimePoint time, std::uint64_t offset) {
    if (params.empty()) fail(offset, "LE Advertising Report without a report count");
    const std::size_t count = params[0];
    std::size_t pos = 1;
    // Check the whole event before handing on any of its reports.
    for (std::size_t i = 0; i < count; ++i) {
        if (pos + 9 > params.size() || pos + 10 + params[pos + 8] > params.size())
            fail(offset, "LE Advertising Report: " + std::to_string(count) +
                             " reports do not fit the event's " + std::to_string(params.size()) +
                             " bytes (report " + std::to_string(i + 1) + " runs past it)");
        pos += 10 + params[pos + 8];
    }
    pos = 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t length = params[pos + 8];
        const auto rssi = static_cast<std::int8_t>(params[pos + 9 + length]);
        advertisement(params.subspan(pos + 9, length), rssi, time,
                      reportAddress(params[pos + 1], params.data() + pos + 2));
        pos += 10 + length;
    }
}

// Num_Reports, then per report: event type (2), address type, address (6),
// primary PHY, secondary PHY, advertising SID, TX power, RSSI, periodic
// interval (2), direct address type, direct address (6), data length, data.
void AdvertisingParser::extendedReports(ByteView params, TimePoint time, std::uint64_t offset) {
    constexpr std::size_t fixed = 24;
    if (params.empty()) fail(offset, "LE Extended Advertising Report without a report count");
    const std::size_t count = params[0];
    std::size_t pos = 1;
    for (std::size_t i = 0; i < count; ++i) {
        if (pos + fixed > params.size() || pos + fixed + params[pos + 23] > params.size())
            fail(offset, "LE Extended Advertising Report: " + std::to_string(count) +
                             " reports do not fit the event's " + std::to_string(params.size()) +
                             " bytes (report " + std::to_string(i + 1) + " runs past it)");
        pos += fixed + params[pos + 23];
    }
    pos = 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* report = params.data() + pos;
        const std::size_t length = report[23];
        const ByteView data = params.subspan(pos + fixed, length);
        pos += fixed + length;
        const std::uint16_t eventType = le16(report);
        const unsigned status = (eventType >> 5) & 0x3;  // 0 complete, 1 more to come, 2 truncated
        const auto rssi = static_cast<std::int8_t>(report[13]);
        Key key{report[2], {}, report[11]};
        std::copy(report + 3, report + 9, std::get<1>(key).begin());

        auto it = pending_.find(key);
        const auto address = reportAddress(report[2], report + 3);
        if (status == 0 && it == pending_.end()) {
            advertisement(data, rssi, time, address);
            continue;
        }
        if (status != 0 && status != 1) {  // truncated by the controller (or reserved)
            if (it != pending_.end()) pending_.erase(it);
            ++counts_.truncated;
            continue;
        }
        if (it == pending_.end()) {
            if (pending_.size() >= kMaxPending) {
                pending_.erase(pending_.begin());
                ++counts_.truncated;
            }
            it = pending_.emplace(key, Bytes{}).first;
        }
        if (it->second.size() + data.size() > kMaxAdvertisingData) {
            pending_.erase(it);
            ++counts_.truncated;
            continue;
        }
        append(it->second, data);
        if (status == 0) {
            const Bytes joined = std::move(it->second);
            pending_.erase(it);
            advertisement(joined, rssi, time, address);
        }
    }
}

void AdvertisingParser::monitor(std::uint16_t opcode, ByteView packet, TimePoint time,
                                std::uint64_t offset) {
    if (opcode == kMonitorEvent) event(packet, time, offset);
}

// Access address (4), the coding indicator on the LE Coded PHY (1), header (2:
// PDU type in the low four bits, then the payload length), payload, CRC (3).
// Bluetooth's CRC-24 (polynomial x^24 + x^10 + x^9 + x^6 + x^4 + x^3 + x + 1),
// its shift register preset with 0x555555 on the advertising channels. The
// register is kept bit-reversed, so that the bits go in least significant
// first, as they are sent, and the result reads as the bytes that follow the PDU.
std::uint32_t advertisingCrc(ByteView pdu) {
    constexpr std::uint32_t kReversedPreset = 0xAAAAAA;  // 0x555555, bit-reversed
    constexpr std::uint32_t kReversedPolynomial = 0xDA6000;
    std::uint32_t state = kReversedPreset;
    for (std::uint8_t byte : pdu) {
        for (int bit = 0; bit < 8; ++bit) {
            const bool feedback = ((state ^ byte) & 1) != 0;
            byte = static_cast<std::uint8_t>(byte >> 1);
            state >>= 1;
            if (feedback) state ^= kReversedPolynomial;
        }
    }
    return state;
}

void AdvertisingParser::airPacket(ByteView packet, std::int64_t rssi, bool codedPhy,
                                  bool crcChecked, TimePoint time) {
    if (packet.size() < 4) {
        damaged();
        return;
    }
    if (le32(packet.data()) != kAdvertisingAccessAddress) return;  // a data channel packet
    const std::size_t header = codedPhy ? 5 : 4;
    if (packet.size() < header + 2 || packet[header + 1] > packet.size() - header - 2) {
        damaged();
        return;
    }
    const std::size_t length = packet[header + 1];
    if (!crcChecked) {
        if (packet.size() < header + 2 + length + 3) {
            damaged();  // no CRC to check
            return;
        }
        const std::uint8_t* crc = packet.data() + header + 2 + length;
        const std::uint32_t sent = crc[0] | (crc[1] << 8) | (std::uint32_t{crc[2]} << 16);
        if (advertisingCrc(packet.subspan(header, 2 + length)) != sent) {
            crcFailed();
            return;
        }
    }
    const unsigned type = packet[header] & 0x0F;
    const ByteView payload = packet.subspan(header + 2, length);
    switch (type) {
        case 0:  // ADV_IND
        case 2:  // ADV_NONCONN_IND
        case 4:  // SCAN_RSP
        case 6:  // ADV_SCAN_IND
            if (payload.size() < 6) {
                ++counts_.malformedData;
                return;
            }
            // AdvA first, random when the header's TxAdd bit is set.
            advertisement(
                payload.subspan(6), rssi, time,
                SenderAddress::fromLittleEndian(
                    payload.data(), (packet[header] & 0x40) != 0 ? SenderAddress::Type::random
                                                                 : SenderAddress::Type::public_));
            return;
        case 7: {  // the extended PDUs; only those with advertising data count
            if (payload.empty()) return;
            const std::size_t headerLength = payload[0] & 0x3F;
            if (1 + headerLength > payload.size()) {
                ++counts_.malformedData;
                return;
            }
            const ByteView data = payload.subspan(1 + headerLength);
            if (!data.empty()) advertisement(data, rssi, time, std::nullopt);
            return;
        }
        case 1:  // ADV_DIRECT_IND
        case 3:  // SCAN_REQ
        case 5:  // CONNECT_IND
        case 8:  // AUX_CONNECT_RSP
            return;
        default:  // reserved: no transmitter sends these
            damaged();
            return;
    }
}

void AdvertisingParser::advertisement(ByteView data, std::int64_t rssi, TimePoint time,
                                      std::optional<SenderAddress> address) {
    ++counts_.advertisements;
    std::map<ServiceUUID, Bytes> serviceData;
    for (std::size_t pos = 0; pos < data.size();) {
        const std::size_t length = data[pos];
        if (length == 0) break;  // early end: the rest is padding
        if (length > data.size() - pos - 1) {
            ++counts_.malformedData;
            return;
        }
        if (data[pos + 1] == kServiceData16) {
            if (length < 3) {
                ++counts_.malformedData;
                return;
            }
            const ServiceUUID uuid(le16(data.data() + pos + 2));
            serviceData.try_emplace(uuid, data.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                    data.begin() + static_cast<std::ptrdiff_t>(pos + 1 + length));
        }
        pos += 1 + length;
    }
    if (serviceData.empty()) {
        ++counts_.withoutServiceData;
        return;
    }
    ++counts_.kept;
    sink_(RecordedAdvertisement{time, CaptureAdvertisement{std::move(serviceData), rssi, address}});
}

void AdvertisingParser::finish() {
    counts_.truncated += pending_.size();
    pending_.clear();
}

}  // namespace vellble::drive
