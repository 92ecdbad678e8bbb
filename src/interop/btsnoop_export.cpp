#include <array>
#include <ostream>
#include <stdexcept>
#include <unordered_map>

#include "btsnoop_clock.hpp"
#include "vellble/decoder/tc_info.hpp"
#include "vellble/interop/recording.hpp"

namespace vellble {

namespace {

using namespace std::chrono;

using detail::kBtsnoopEpochDelta;
constexpr std::size_t kLegacyData = 31;     // advertising data of a legacy report
constexpr std::size_t kFragmentData = 229;  // of one extended report in one event
constexpr std::size_t kExtendedData = 1650;

void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

class Writer {
  public:
    explicit Writer(std::ostream& out) : out_(out) {
        const std::array<char, 16> header{
            'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, static_cast<char>(0xEA)};
        out_.write(header.data(), header.size());
    }

    // One H4 packet; `flags` 2 for a command sent, 3 for an event received.
    void record(system_clock::time_point time, std::uint32_t flags, const Bytes& packet) {
        Bytes head;
        put32(head, static_cast<std::uint32_t>(packet.size()));
        put32(head, static_cast<std::uint32_t>(packet.size()));
        put32(head, flags);
        put32(head, 0);
        const auto stamp = static_cast<std::uint64_t>(
            duration_cast<microseconds>(time.time_since_epoch()).count() + kBtsnoopEpochDelta);
        put32(head, static_cast<std::uint32_t>(stamp >> 32));
        put32(head, static_cast<std::uint32_t>(stamp));
        out_.write(reinterpret_cast<const char*>(head.data()),
                   static_cast<std::streamsize>(head.size()));
        out_.write(reinterpret_cast<const char*>(packet.data()),
                   static_cast<std::streamsize>(packet.size()));
    }

  private:
    std::ostream& out_;
};

// A random static address (the two top bits set), in the order HCI sends it
// (least significant byte first): C6:1B:00:00:<unit> for a known unit, else
// C6:1B:FF:FF:<service identifier>.
std::array<std::uint8_t, 6> addressFor(std::optional<std::int64_t> unit, ServiceUUID uuid) {
    const auto low = static_cast<std::uint16_t>(unit ? *unit : uuid.value());
    const std::uint8_t middle = unit ? 0x00 : 0xFF;
    return {static_cast<std::uint8_t>(low),
            static_cast<std::uint8_t>(low >> 8),
            middle,
            middle,
            0x1B,
            0xC6};
}

}  // namespace

std::uint64_t writeBtsnoop(CaptureReader& capture, std::ostream& out) {
    const auto start = capture.start() ? capture.start()->time : system_clock::time_point{};
    Writer writer(out);
    // LE Set Scan Enable (enable, duplicates not filtered) at t = 0.
    writer.record(start, 2, Bytes{0x01, 0x0C, 0x20, 0x02, 0x01, 0x00});

    std::unordered_map<ServiceUUID, std::int64_t> unitUnder;
    std::uint64_t written = 0;
    while (const auto line = capture.next()) {
        const auto* advertisement = std::get_if<CaptureAdvertisement>(&line->what);
        if (!advertisement || advertisement->serviceData.empty()) continue;
        Bytes data;
        for (const auto& [uuid, payload] : advertisement->serviceData) {
            if (payload.size() > 252)
                throw std::runtime_error(std::to_string(line->line) + ": service data of " +
                                         std::to_string(payload.size()) +
                                         " bytes does not fit one AD structure (252 at most)");
            data.push_back(static_cast<std::uint8_t>(3 + payload.size()));
            data.push_back(0x16);
            data.push_back(static_cast<std::uint8_t>(uuid.value()));
            data.push_back(static_cast<std::uint8_t>(uuid.value() >> 8));
            append(data, payload);
            if (const auto unit = BLEDecoder::infoFrameUnit(payload)) unitUnder[uuid] = *unit;
        }
        if (data.size() > kExtendedData)
            throw std::runtime_error(std::to_string(line->line) + ": advertising data of " +
                                     std::to_string(data.size()) +
                                     " bytes does not fit one advertisement (1650 at most)");
        const ServiceUUID first = advertisement->serviceData.begin()->first;
        const auto found = unitUnder.find(first);
        // The sender's own address where the capture has it (random unless it
        // says public), else one made up for the unit.
        auto address = addressFor(
            found == unitUnder.end() ? std::nullopt : std::optional(found->second), first);
        std::uint8_t addressType = 0x01;
        if (const auto& sender = advertisement->address) {
            for (std::size_t i = 0; i < 6; ++i) address[i] = sender->bytes[5 - i];
            if (sender->type == SenderAddress::Type::public_) addressType = 0x00;
        }
        const auto rssi = static_cast<std::uint8_t>(static_cast<std::int8_t>(advertisement->rssi));
        const auto time = start + line->t;
        ++written;

        if (data.size() <= kLegacyData) {
            // LE Advertising Report: one ADV_NONCONN_IND from the sender.
            Bytes event{0x04, 0x3E,       static_cast<std::uint8_t>(12 + data.size()), 0x02, 0x01,
                        0x03, addressType};
            event.insert(event.end(), address.begin(), address.end());
            event.push_back(static_cast<std::uint8_t>(data.size()));
            append(event, data);
            event.push_back(rssi);
            writer.record(time, 3, event);
            continue;
        }
        // LE Extended Advertising Reports: fragments of at most 229 bytes, all
        // but the last with the data status "incomplete, more to come".
        for (std::size_t pos = 0; pos < data.size(); pos += kFragmentData) {
            const std::size_t size = std::min(kFragmentData, data.size() - pos);
            const bool last = pos + size == data.size();
            Bytes event{0x04, 0x3E,       static_cast<std::uint8_t>(26 + size),
                        0x0D, 0x01,       static_cast<std::uint8_t>(last ? 0x00 : 0x20),
                        0x00, addressType};
            event.insert(event.end(), address.begin(), address.end());
            // Primary PHY 1M, secondary 1M, SID 0, TX power not available, RSSI,
            // no periodic advertising, no direct address.
            event.insert(event.end(),
                         {0x01, 0x01, 0x00, 0x7F, rssi, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0});
            event.push_back(static_cast<std::uint8_t>(size));
            event.insert(event.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                         data.begin() + static_cast<std::ptrdiff_t>(pos + size));
            writer.record(time, 3, event);
        }
    }
    return written;
}

}  // namespace vellble
