#pragma once

// Finds the advertisements in HCI events and in link-layer PDUs, for the
// readers of btsnoop and pcap files. Counts what it drops.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "vellble/ble/sender_address.hpp"
#include "vellble/common/bytes.hpp"
#include "vellble/interop/recording.hpp"

namespace vellble::drive {

class AdvertisingParser {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    AdvertisingParser(std::string name, RecordingCounts& counts, const AdvertisementSink& sink)
        : name_(std::move(name)), counts_(counts), sink_(sink) {}

    // An HCI event packet without its H4 type byte, from the record at `offset`
    // of the file. Events other than the LE advertising reports are ignored.
    // Throws RecordingError when the event's reports do not fit it.
    void event(ByteView packet, TimePoint time, std::uint64_t offset);
    // An H4 packet (type byte first); only events are read.
    void h4(ByteView packet, TimePoint time, std::uint64_t offset);
    // A packet of the Linux monitor with its opcode; only events are read.
    void monitor(std::uint16_t opcode, ByteView packet, TimePoint time, std::uint64_t offset);
    // A link-layer packet as received from the air, from its access address on
    // (a coding indicator after it on the LE Coded PHY), to its CRC; `rssi` in
    // dBm, 127 when not known. Packets of data channels are ignored; a packet
    // whose length byte does not fit it, or of a PDU type Bluetooth does not
    // define, is counted as damaged. Unless the receiver checked the CRC
    // (`crcChecked`: it passes on only good ones), it is checked here.
    void airPacket(ByteView packet, std::int64_t rssi, bool codedPhy, bool crcChecked,
                   TimePoint time);
    // A link-layer packet whose CRC the receiver found wrong.
    void crcFailed() { ++counts_.crcFailed; }
    // A packet too damaged to read (from the air, where anything can happen).
    void damaged() { ++counts_.damagedPackets; }

    // The end of the recording: extended advertisements still waiting for
    // their last fragment count as truncated.
    void finish();

  private:
    void legacyReports(ByteView params, TimePoint time, std::uint64_t offset);
    void extendedReports(ByteView params, TimePoint time, std::uint64_t offset);
    // One complete advertisement's data, with its sender's address where known.
    void advertisement(ByteView data, std::int64_t rssi, TimePoint time,
                       std::optional<SenderAddress> address);
    [[noreturn]] void fail(std::uint64_t offset, const std::string& problem) const;

    std::string name_;
    RecordingCounts& counts_;
    const AdvertisementSink& sink_;
    // Extended advertisements waiting for more fragments: by address type,
    // address and advertising set.
    using Key = std::tuple<std::uint8_t, std::array<std::uint8_t, 6>, std::uint8_t>;
    std::map<Key, Bytes> pending_;
};

inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// The CRC of an advertising channel PDU (its header and payload), as sent
// after it: three bytes, read little-endian.
std::uint32_t advertisingCrc(ByteView pdu);

// Reads big- and little-endian numbers; the caller checks the size.
inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline std::uint64_t be64(const std::uint8_t* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}
inline std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace vellble::drive
