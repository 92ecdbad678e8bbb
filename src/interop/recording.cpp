#include "vellble/interop/recording.hpp"

#include <pcap/pcap.h>

#include <array>
#include <cstring>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>

#include "advertising_parser.hpp"
#include "btsnoop_clock.hpp"

namespace vellble {

namespace {

using namespace std::chrono;
using detail::kBtsnoopEpochDelta;
using drive::be32;
using drive::be64;

constexpr std::array<std::uint8_t, 8> kBtsnoopMagic{'b', 't', 's', 'n', 'o', 'o', 'p', 0};
// A record larger than any Bluetooth packet means a broken file; reading stops
// before allocating for it.
constexpr std::uint32_t kMaxRecord = 1 << 20;

constexpr std::uint32_t kDatalinkHCI = 1001;
constexpr std::uint32_t kDatalinkH4 = 1002;
constexpr std::uint32_t kDatalinkMonitor = 2001;
constexpr std::uint16_t kMonitorEvent = 3;

constexpr int kLinkTypeH4WithPhdr = 201;
constexpr int kLinkTypeLEWithPhdr = 256;

// The times a capture's start line can carry.
const auto kEarliest = system_clock::time_point{};
const auto kLatest = sys_days{year{2101} / 1 / 1};

std::string number(std::uint64_t value) {
    return std::to_string(value);
}

void see(RecordingCounts& counts, system_clock::time_point time) {
    ++counts.packets;
    if (!counts.first || time < *counts.first) counts.first = time;
    if (!counts.last || time > *counts.last) counts.last = time;
}

// Reads exactly `size` bytes; how many it got.
std::size_t readSome(std::streambuf& buffer, std::uint8_t* out, std::size_t size) {
    return static_cast<std::size_t>(
        buffer.sgetn(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size)));
}

}  // namespace

RecordingError::RecordingError(const std::string& file, std::uint64_t offset,
                               const std::string& problem)
    : RecordingError(file, std::to_string(offset), problem) {}

RecordingError::RecordingError(const std::string& file, const std::string& place,
                               const std::string& problem)
    : std::runtime_error(file + ":" + place + ": " + problem), problem_(problem) {}

void readBtsnoop(std::istream& in, const std::string& name, RecordingCounts& counts,
                 const AdvertisementSink& sink) {
    std::streambuf& buffer = *in.rdbuf();
    std::array<std::uint8_t, 24> header{};
    const std::size_t got = readSome(buffer, header.data(), 16);
    if (got < 16 || !std::equal(kBtsnoopMagic.begin(), kBtsnoopMagic.end(), header.begin()))
        throw RecordingError(name, 0, "not a btsnoop file (no \"btsnoop\" magic)");
    const std::uint32_t version = be32(header.data() + 8);
    if (version != 1)
        throw RecordingError(name, 8, "btsnoop version " + number(version) + " (vellble reads 1)");
    const std::uint32_t datalink = be32(header.data() + 12);
    if (datalink != kDatalinkHCI && datalink != kDatalinkH4 && datalink != kDatalinkMonitor)
        throw RecordingError(name, 12,
                             "unknown btsnoop datalink " + number(datalink) +
                                 " (vellble reads 1001 HCI, 1002 HCI UART and 2001 Linux monitor)");

    drive::AdvertisingParser parser(name, counts, sink);
    Bytes record;
    std::uint64_t offset = 16;
    for (;;) {
        const std::size_t headerBytes = readSome(buffer, header.data(), header.size());
        if (headerBytes == 0) break;
        if (headerBytes < header.size())
            throw RecordingError(name, offset,
                                 "record header cut off after " + number(headerBytes) +
                                     " of 24 bytes at the end of the file");
        const std::uint32_t original = be32(header.data());
        const std::uint32_t included = be32(header.data() + 4);
        const std::uint32_t flags = be32(header.data() + 8);
        const auto stamp = static_cast<std::int64_t>(be64(header.data() + 16));
        if (included > original)
            throw RecordingError(name, offset,
                                 "record includes " + number(included) + " bytes of a packet of " +
                                     number(original));
        if (included > kMaxRecord)
            throw RecordingError(
                name, offset,
                "record of " + number(included) + " bytes is larger than any Bluetooth packet");
        record.resize(included);
        const std::size_t dataBytes = readSome(buffer, record.data(), included);
        if (dataBytes < included)
            throw RecordingError(name, offset,
                                 "record of " + number(included) +
                                     " bytes runs past the end of the file (" + number(dataBytes) +
                                     " bytes left)");
        if (stamp < kBtsnoopEpochDelta ||
            stamp - kBtsnoopEpochDelta >=
                duration_cast<microseconds>(kLatest.time_since_epoch()).count())
            throw RecordingError(
                name, offset + 16,
                "time stamp " + std::to_string(stamp) + " is not between 1970 and 2100");
        const auto time = kEarliest + microseconds(stamp - kBtsnoopEpochDelta);
        see(counts, time);
        const std::uint64_t at = offset;
        offset += header.size() + included;
        if (included < original) {
            ++counts.cutShortPackets;
            continue;
        }
        switch (datalink) {
            case kDatalinkHCI:
                // Flags: bit 0 received, bit 1 command or event.
                if ((flags & 0x3) == 0x3) parser.event(record, time, at);
                break;
            case kDatalinkH4:
                parser.h4(record, time, at);
                break;
            default:
                if ((flags & 0xFFFF) == kMonitorEvent) parser.event(record, time, at);
                break;
        }
    }
    if (in.bad()) throw RecordingError(name, offset, "read error");
    parser.finish();
}

void readPcap(const std::filesystem::path& file, RecordingCounts& counts,
              const AdvertisementSink& sink) {
    const std::string name = file.string();
    char error[PCAP_ERRBUF_SIZE] = {};
    std::unique_ptr<pcap_t, decltype(&pcap_close)> pcap(
        pcap_open_offline_with_tstamp_precision(name.c_str(), PCAP_TSTAMP_PRECISION_MICRO, error),
        &pcap_close);
    if (!pcap) throw RecordingError(name, 0, std::string("not a readable pcap file: ") + error);
    const int linkType = pcap_datalink(pcap.get());
    if (linkType != kLinkTypeH4WithPhdr && linkType != kLinkTypeLEWithPhdr)
        throw RecordingError(name, 0,
                             "unknown link type " + std::to_string(linkType) +
                                 " (vellble reads 201 Bluetooth HCI H4 with pseudo-header and 256 "
                                 "Bluetooth LE link layer with pseudo-header)");
    drive::AdvertisingParser parser(name, counts, sink);
    std::uint64_t packet = 0;
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const std::uint8_t* data = nullptr;
        const int result = pcap_next_ex(pcap.get(), &header, &data);
        if (result == PCAP_ERROR_BREAK) break;
        ++packet;
        if (result != 1)
            throw RecordingError(name, "packet " + number(packet), pcap_geterr(pcap.get()));
        // Checked before the conversion: the clock's nanoseconds hold only up to 2262.
        if (header->ts.tv_sec < 0 || header->ts.tv_usec < 0 ||
            header->ts.tv_sec >= duration_cast<seconds>(kLatest.time_since_epoch()).count())
            throw RecordingError(name, "packet " + number(packet),
                                 "time is not between 1970 and 2100");
        const auto time = kEarliest + seconds(header->ts.tv_sec) + microseconds(header->ts.tv_usec);
        see(counts, time);
        if (header->caplen < header->len) {
            ++counts.cutShortPackets;
            continue;
        }
        const ByteView bytes(data, header->caplen);
        try {
            if (linkType == kLinkTypeH4WithPhdr) {
                // The pseudo-header: the direction, 4 bytes.
                if (bytes.size() >= 4) parser.h4(bytes.subspan(4), time, packet);
            } else {
                parser.linkLayer(bytes, time, packet);
            }
        } catch (const RecordingError& e) {
            // The parser names a byte offset; here the place is the packet's number.
            throw RecordingError(name, "packet " + number(packet), e.problem());
        }
    }
    parser.finish();
}

void readRecording(const std::filesystem::path& file, RecordingCounts& counts,
                   const AdvertisementSink& sink) {
    const std::string name = file.string();
    if (std::filesystem::is_directory(file))
        throw std::runtime_error("cannot read " + name + ": it is a directory");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + name);
    std::array<char, 8> magic{};
    in.read(magic.data(), magic.size());
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == magic.size() && std::memcmp(magic.data(), kBtsnoopMagic.data(), 8) == 0) {
        in.clear();
        in.seekg(0);
        readBtsnoop(in, name, counts, sink);
        return;
    }
    const std::uint32_t first = got >= 4 ? be32(reinterpret_cast<std::uint8_t*>(magic.data())) : 0;
    constexpr std::uint32_t pcapMagics[] = {0xa1b2c3d4, 0xd4c3b2a1, 0xa1b23c4d, 0x4d3cb2a1,
                                            0x0a0d0d0a};
    if (std::find(std::begin(pcapMagics), std::end(pcapMagics), first) != std::end(pcapMagics)) {
        in.close();
        readPcap(file, counts, sink);
        return;
    }
    throw RecordingError(name, 0, "not a btsnoop, pcap or pcapng file");
}

}  // namespace vellble
