#include "link_types.hpp"

#include <array>

namespace vellble::drive {

namespace {

using TimePoint = AdvertisingParser::TimePoint;

// HCI reports 127 for a signal strength that is not available.
constexpr std::int64_t kNoRSSI = 127;

// LINKTYPE_BLUETOOTH_HCI_H4 (187): the H4 packet type byte, then the packet.
void readH4(AdvertisingParser& parser, ByteView packet, TimePoint time, std::uint64_t place) {
    parser.h4(packet, time, place);
}

// LINKTYPE_BLUETOOTH_HCI_H4_WITH_PHDR (201): the direction (4 bytes), then H4.
void readH4WithPhdr(AdvertisingParser& parser, ByteView packet, TimePoint time,
                    std::uint64_t place) {
    if (packet.size() >= 4) parser.h4(packet.subspan(4), time, place);
}

// LINKTYPE_BLUETOOTH_LINUX_MONITOR (254): adapter index and opcode (2 bytes
// each, big-endian), then the packet, as btsnoop's datalink 2001 holds it.
void readMonitor(AdvertisingParser& parser, ByteView packet, TimePoint time, std::uint64_t place) {
    if (packet.size() >= 4) parser.monitor(be16(packet.data() + 2), packet.subspan(4), time, place);
}

// LINKTYPE_BLUETOOTH_LE_LL (251): the link-layer packet alone, from the access
// address to the CRC; nothing says its signal strength or PHY, and its CRC is
// checked here.
void readLinkLayer(AdvertisingParser& parser, ByteView packet, TimePoint time, std::uint64_t) {
    parser.airPacket(packet, kNoRSSI, false, false, time);
}

// LINKTYPE_BLUETOOTH_LE_LL_WITH_PHDR (256): channel, signal power, noise power,
// access address offenses, reference access address (4), flags (2,
// little-endian), then the link-layer packet.
void readLinkLayerWithPhdr(AdvertisingParser& parser, ByteView packet, TimePoint time,
                           std::uint64_t) {
    constexpr std::uint16_t kSignalPowerValid = 0x0002;
    constexpr std::uint16_t kCrcChecked = 0x0400;
    constexpr std::uint16_t kCrcValid = 0x0800;
    constexpr unsigned kCodedPhy = 2;  // flags bits 14 and 15: 0 LE 1M, 1 LE 2M, 2 LE Coded
    if (packet.size() < 10) {
        parser.damaged();
        return;
    }
    const std::uint16_t flags = le16(packet.data() + 8);
    if ((flags & kCrcChecked) && !(flags & kCrcValid)) {
        parser.crcFailed();
        return;
    }
    const std::int64_t rssi =
        (flags & kSignalPowerValid) ? static_cast<std::int8_t>(packet[1]) : kNoRSSI;
    parser.airPacket(packet.subspan(10), rssi, (flags >> 14) == kCodedPhy, flags & kCrcChecked,
                     time);
}

// LINKTYPE_NORDIC_BLE (272), what the nRF Sniffer writes: a board id, a header
// in one of four versions, an event packet, then the link-layer packet.
//   version 0 (0xBEEF first): marker (2), packet id, packet counter (2), two
//     unused bytes, payload length; no board id
//   version 1: board id, header length (not counting the board id), payload
//     length, version, packet counter (2), packet id
//   version 2 and later: board id, payload length (2, little-endian), version,
//     packet counter (2), packet id
// Each header is followed, at byte 7 (8 in version 0, which has no length
// byte), by the event packet: its length, flags (bit 0 CRC ok, bits 4 to 6 the
// PHY), channel, the signal strength as a positive number of -dBm, event
// counter (2), time (4: from the last packet's end in versions below 3, the
// firmware's clock in 3); the link-layer packet starts at byte 17 in every
// version. The header's lengths must add up to the packet's; in version 3 the
// packet id tells advertising (2) from data channel (6) packets, before it the
// access address does. Versions above 3 are read as 3, as Wireshark does.
void readNordic(AdvertisingParser& parser, ByteView packet, TimePoint time, std::uint64_t) {
    constexpr std::size_t kLinkLayerAt = 17;
    constexpr std::uint8_t kCrcOk = 0x01;
    constexpr unsigned kCodedPhy = 2;
    constexpr std::uint8_t kAdvertisingPacket = 0x02;
    if (packet.size() < kLinkLayerAt) {
        parser.damaged();
        return;
    }
    const bool legacy = packet[0] == 0xBE && packet[1] == 0xEF;
    const unsigned version = legacy ? 0 : packet[3];
    std::size_t length = 0;  // header and payload, as the header says
    if (legacy)
        length = 8 + std::size_t{packet[7]};
    else if (version == 1)
        length = 1 + std::size_t{packet[1]} + packet[2];
    else
        length = 7 + std::size_t{le16(packet.data() + 1)};
    if (!legacy && version == 0) {
        parser.damaged();  // version 0 without its marker
        return;
    }
    if (length != packet.size()) {
        parser.damaged();
        return;
    }
    if (version >= 3 && packet[6] != kAdvertisingPacket) return;
    const std::uint8_t flags = packet[8];
    if (!(flags & kCrcOk)) {
        parser.crcFailed();
        return;
    }
    const std::int64_t rssi = -std::int64_t{packet[10]};
    parser.airPacket(packet.subspan(kLinkLayerAt), rssi, ((flags >> 4) & 0x7) == kCodedPhy, true,
                     time);
}

constexpr std::array kLinkTypes{
    LinkType{187, "Bluetooth HCI H4", readH4},
    LinkType{201, "Bluetooth HCI H4 with pseudo-header", readH4WithPhdr},
    LinkType{251, "Bluetooth LE link layer", readLinkLayer},
    LinkType{254, "Bluetooth Linux monitor", readMonitor},
    LinkType{256, "Bluetooth LE link layer with pseudo-header", readLinkLayerWithPhdr},
    LinkType{272, "nRF Sniffer for Bluetooth LE", readNordic},
};

}  // namespace

const LinkType* findLinkType(int number) {
    for (const auto& type : kLinkTypes)
        if (type.number == number) return &type;
    return nullptr;
}

std::string linkTypeList() {
    std::string list;
    for (std::size_t i = 0; i < kLinkTypes.size(); ++i) {
        if (i > 0) list += i + 1 == kLinkTypes.size() ? " and " : ", ";
        list += std::to_string(kLinkTypes[i].number) + " " + kLinkTypes[i].name;
    }
    return list;
}

}  // namespace vellble::drive
