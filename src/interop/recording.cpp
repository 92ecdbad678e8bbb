/*
 * Turns a btsnoop, pcap or pcapng recording into timed packets and hands them to an
 * AdvertisingParser, which shares the caller's counts and sink. Bytes come through a
 * RecordingInput, whose first ones choose the reader: btsnoop records are decoded here, pcap and
 * pcapng ones by libpcap, with a LinkType reader between it and the parser. Both readers keep one
 * order: check the record and its time, count it, leave it out if the recorder shortened it, else
 * parse it, and call finish() after the loop. A recording cut in its last record ends with a
 * warning in the counts, while a record that cannot be right throws RecordingError.
 */
#include "vellble/interop/recording.hpp"

#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>

#include "advertising_parser.hpp"
#include "btsnoop_clock.hpp"
#include "link_types.hpp"
#include "recording_input.hpp"

namespace vellble {

namespace {

using namespace std::chrono;
using detail::kBtsnoopEpochDelta;
using drive::be32;
using drive::be64;

// The closing zero byte is part of the magic, so text that merely begins with the word does not
// match.
constexpr std::array<std::uint8_t, 8> kBtsnoopMagic{'b', 't', 's', 'n', 'o', 'o', 'p', 0};
// A record larger than any Bluetooth packet means a broken file; reading stops
// before allocating for it.
constexpr std::uint32_t kMaxRecord = 1 << 20;

// One of these stands at byte 12 of the file header and decides, for all records of the file,
// which parser call takes them.
constexpr std::uint32_t kDatalinkHCI = 1001;
constexpr std::uint32_t kDatalinkH4 = 1002;
constexpr std::uint32_t kDatalinkMonitor = 2001;

// The times read: a recorder's clock may be wrong (one that reads 1969 is
// common), and times are read as they are written; the earliest and latest
// bound what the clock holds.
const auto kEarliest = sys_days{year{1900} / 1 / 1};
// This bound is exclusive, unlike kEarliest: midnight at the start of 2100 is already refused.
const auto kLatest = sys_days{year{2100} / 1 / 1};
// Days before 1970 come out negative: 1900-01-01 is day -25567, which gives -2208988800000000.
// Both bounds are compared in this unit because btsnoop stamps count microseconds.
constexpr std::int64_t microsecondsOf(sys_days day) {
    return duration_cast<microseconds>(day.time_since_epoch()).count();
}

// Compared with the first four bytes read big-endian, so each pcap magic is listed in both byte
// orders, for microsecond and for nanosecond files. The last is pcapng's block type, which reads
// the same either way round.
constexpr std::array<std::uint32_t, 5> kPcapMagics{0xa1b2c3d4, 0xd4c3b2a1, 0xa1b23c4d, 0x4d3cb2a1,
                                                   0x0a0d0d0a};

std::string number(std::uint64_t value) {
    return std::to_string(value);
}

// Keeps the smallest and largest time, not those of the first and last record, since records need
// not be in time order. The readers call it before they look for shortened packets, so these count
// here too.
void see(RecordingCounts& counts, system_clock::time_point time) {
    ++counts.packets;
    if (!counts.first || time < *counts.first) counts.first = time;
    if (!counts.last || time > *counts.last) counts.last = time;
}

// The warning of a recording cut in its last record: what was before is read.
void cutOff(RecordingCounts& counts, const std::string& name, std::uint64_t offset,
            const std::string& what) {
    // The exception is built for its text alone and not thrown, so a warning has the same
    // "file:place: problem" form as an error.
    counts.warnings.push_back(RecordingError(name, offset,
                                             "the last record is cut off (" + what +
                                                 "): the packets before it are imported")
                                  .what());
}

// Declared ahead for readAny, which stands before their definitions. The public overloads of the
// same names take a stream or a path and end up in these.
void readBtsnoop(drive::RecordingInput& input, RecordingCounts& counts,
                 const AdvertisementSink& sink);
void readPcap(drive::RecordingInput& input, RecordingCounts& counts, const AdvertisementSink& sink);

// Reads `input` as the format its first bytes say.
void readAny(drive::RecordingInput& input, RecordingCounts& counts, const AdvertisementSink& sink) {
    const std::string& name = input.name();
    // Peeking leaves the bytes in the input, so the chosen reader, libpcap included, still finds
    // the magic at the start. A file shorter than 8 bytes gives a shorter view, hence the size
    // checks below.
    const ByteView magic = input.peek(8);
    // Remembered to tell afterwards whether the reader has already warned about a cut.
    const std::size_t warnings = counts.warnings.size();
    if (magic.size() == kBtsnoopMagic.size() &&
        std::equal(kBtsnoopMagic.begin(), kBtsnoopMagic.end(), magic.begin()))
        readBtsnoop(input, counts, sink);
    else if (magic.size() >= 4 && std::find(kPcapMagics.begin(), kPcapMagics.end(),
                                            drive::be32(magic.data())) != kPcapMagics.end())
        readPcap(input, counts, sink);
    else
        throw RecordingError(name, 0,
                             input.compressed() ? "not a compressed btsnoop, pcap or pcapng file"
                                                : "not a btsnoop, pcap or pcapng file");
    // Known only after reading. Compressed data that stops inside a record makes the reader warn
    // through cutOff(), and a second warning would tell of the same cut; this one is for data that
    // stops exactly between two records.
    if (input.compressedDataCut() && counts.warnings.size() == warnings)
        counts.warnings.push_back(
            RecordingError(name, input.offset(),
                           "the compressed data ends early: the packets before it are imported")
                .what());
}

}  // namespace

// For byte offsets: an offset of 16 in "a.log" gives a what() that starts with "a.log:16: ".
RecordingError::RecordingError(const std::string& file, std::uint64_t offset,
                               const std::string& problem)
    : RecordingError(file, std::to_string(offset), problem) {}

// The place is free text, such as "packet 7" or "trkpt 3". The bare problem is kept beside the
// full message so that a caller can throw it again with a better place, as readPcap does.
RecordingError::RecordingError(const std::string& file, const std::string& place,
                               const std::string& problem)
    : std::runtime_error(file + ":" + place + ": " + problem), problem_(problem) {}

namespace {

// Reads a 16-byte file header, then records of a 24-byte header and their data until the input
// ends. All numbers are big-endian.
void readBtsnoop(drive::RecordingInput& input, RecordingCounts& counts,
                 const AdvertisementSink& sink) {
    const std::string& name = input.name();
    std::array<std::uint8_t, 24> header{};
    const std::size_t got = input.read(header.data(), 16);
    // Checked here as well as in readAny, because the public readBtsnoop gets here without it.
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
    // One buffer serves all records; its content is replaced by the next one, so it is valid for
    // the parser only during the call.
    Bytes record;
    // Where the current record starts, for errors, warnings and the parser. A first record with 10
    // bytes of data puts the second at 16 + 24 + 10 = 50.
    std::uint64_t offset = 16;
    for (;;) {
        const std::size_t headerBytes = input.read(header.data(), header.size());
        // No byte at all is the regular end of the file; 1 to 23 bytes are a header that was cut.
        if (headerBytes == 0) break;
        if (headerBytes < header.size()) {
            cutOff(counts, name, offset, number(headerBytes) + " of its 24 header bytes");
            break;
        }
        const std::uint32_t original = be32(header.data());
        const std::uint32_t included = be32(header.data() + 4);
        const std::uint32_t flags = be32(header.data() + 8);
        const auto stamp = static_cast<std::int64_t>(be64(header.data() + 16));
        // A packet can be stored shortened but not lengthened, so this means the reader is no
        // longer at a record's start or the file is broken. There is no way to find the next
        // record from here, hence the throw.
        if (included > original)
            throw RecordingError(name, offset,
                                 "record includes " + number(included) + " bytes of a packet of " +
                                     number(original));
        if (included > kMaxRecord)
            throw RecordingError(
                name, offset,
                "record of " + number(included) + " bytes is larger than any Bluetooth packet");
        // Done after the size check, since the length comes straight from the file. A length of 0
        // is allowed and reads nothing.
        record.resize(included);
        const std::size_t dataBytes = input.read(record.data(), included);
        if (dataBytes < included) {
            cutOff(counts, name, offset,
                   number(dataBytes) + " of its " + number(included) + " bytes of data");
            break;
        }
        // Checked before any arithmetic: the stamp is any 64 bits, and the
        // clock's nanoseconds hold only 1677 to 2262.
        if (stamp < kBtsnoopEpochDelta + microsecondsOf(kEarliest) ||
            stamp >= kBtsnoopEpochDelta + microsecondsOf(kLatest))
            throw RecordingError(
                name, offset + 16,
                "time stamp " + std::to_string(stamp) + " is not between 1900 and 2100");
        // The stamp counts from btsnoop's own epoch; subtracting the delta moves it to the system
        // clock's.
        const auto time = system_clock::time_point{} + microseconds(stamp - kBtsnoopEpochDelta);
        see(counts, time);
        // Kept because offset moves on to the next record before the parser is called.
        const std::uint64_t at = offset;
        offset += header.size() + included;
        // The recorder stored just the beginning of this packet. It is counted but not parsed, and
        // offset has already moved past it.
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
            default:  // the flags: adapter index and opcode
                // The cast keeps the low 16 bits, the opcode: flags of 0x00010003 give opcode 3
                // and drop adapter index 1.
                parser.monitor(static_cast<std::uint16_t>(flags), record, time, at);
                break;
        }
    }
    // Reached after a cut as well, so the packets before it are finished like those of a whole
    // file; a throw skips it.
    parser.finish();
}

// libpcap finds the records and converts byte orders and pcapng blocks; the link type's reader
// then strips each packet's own header.
void readPcap(drive::RecordingInput& input, RecordingCounts& counts,
              const AdvertisementSink& sink) {
    const std::string& name = input.name();
    char error[PCAP_ERRBUF_SIZE] = {};
    FILE* stream = input.openStream();
    // Once opening succeeds, the pcap_t owns the stream and pcap_close closes both. Asking for
    // microseconds makes libpcap scale nanosecond files, so tv_usec means the same for every file.
    std::unique_ptr<pcap_t, decltype(&pcap_close)> pcap(
        pcap_fopen_offline_with_tstamp_precision(stream, PCAP_TSTAMP_PRECISION_MICRO, error),
        &pcap_close);
    if (!pcap) {
        // After a failed open the stream is still ours to close. Corrupt compressed data may be
        // the real cause, so that error goes first; libpcap would report it as a mere read error.
        std::fclose(stream);
        input.rethrowStreamFailure();
        throw RecordingError(name, 0, std::string("not a readable pcap file: ") + error);
    }
    const int linkType = pcap_datalink(pcap.get());
    const drive::LinkType* type = drive::findLinkType(linkType);
    // Refused before the first packet, so nothing reaches the sink from a file of another kind.
    if (!type)
        throw RecordingError(name, 0,
                             "unknown link type " + std::to_string(linkType) + " (vellble reads " +
                                 drive::linkTypeList() + ")");
    drive::AdvertisingParser parser(name, counts, sink);
    std::uint64_t packet = 0;
    for (;;) {
        // Taken before the record is read, so that a cut is reported where the record starts
        // rather than where the bytes ran out.
        const long at = std::ftell(stream);
        pcap_pkthdr* header = nullptr;
        const std::uint8_t* data = nullptr;
        const int result = pcap_next_ex(pcap.get(), &header, &data);
        // For a saved file this result means that no packets are left.
        if (result == PCAP_ERROR_BREAK) break;
        // Counts from 1, and before the result is checked, so an error names the packet that
        // failed.
        ++packet;
        if (result != 1) {
            input.rethrowStreamFailure();
            // A record that ends with the file is a recording cut off while
            // it was written.
            if (std::feof(stream)) {
                // ftell() gives -1 on failure; the input's own offset then stands in, which may
                // lie further on because stdio reads ahead.
                cutOff(counts, name, at < 0 ? input.offset() : static_cast<std::uint64_t>(at),
                       pcap_geterr(pcap.get()));
                break;
            }
            throw RecordingError(name, "packet " + number(packet), pcap_geterr(pcap.get()));
        }
        // Checked before the conversion: the clock's nanoseconds hold only 1677 to 2262.
        const auto sinceEpoch = static_cast<std::int64_t>(header->ts.tv_sec);
        if (sinceEpoch < duration_cast<seconds>(kEarliest.time_since_epoch()).count() ||
            sinceEpoch >= duration_cast<seconds>(kLatest.time_since_epoch()).count() ||
            header->ts.tv_usec < 0)
            throw RecordingError(name, "packet " + number(packet),
                                 "time is not between 1900 and 2100");
        const auto time =
            system_clock::time_point{} + seconds(sinceEpoch) + microseconds(header->ts.tv_usec);
        see(counts, time);
        // As in btsnoop, a packet stored in part is counted and not parsed.
        if (header->caplen < header->len) {
            ++counts.cutShortPackets;
            continue;
        }
        try {
            type->read(parser, ByteView(data, header->caplen), time, packet);
        } catch (const RecordingError& e) {
            // The parser names a byte offset; here the place is the packet's number.
            throw RecordingError(name, "packet " + number(packet), e.problem());
        }
    }
    // As in readBtsnoop, this also follows a cut recording.
    parser.finish();
}

}  // namespace

// Takes btsnoop alone: a pcap file fails at the magic here, while readRecording would accept it.
void readBtsnoop(std::istream& in, const std::string& name, RecordingCounts& counts,
                 const AdvertisementSink& sink) {
    drive::RecordingInput input(*in.rdbuf(), name);
    readBtsnoop(input, counts, sink);
    if (in.bad()) throw RecordingError(name, input.offset(), "read error");
}

namespace {

// Directories are refused first because on Linux opening one can succeed, with the failure showing
// up later as an unreadable recording.
std::ifstream openRecording(const std::filesystem::path& file) {
    if (std::filesystem::is_directory(file))
        throw std::runtime_error("cannot read " + file.string() + ": it is a directory");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return in;
}

}  // namespace

// Goes straight to libpcap without looking at the magic, so a btsnoop file is reported as not a
// readable pcap file.
void readPcap(const std::filesystem::path& file, RecordingCounts& counts,
              const AdvertisementSink& sink) {
    auto in = openRecording(file);
    drive::RecordingInput input(*in.rdbuf(), file.string());
    readPcap(input, counts, sink);
}

// The input works on the stream's buffer and starts at its current position, so a pipe or standard
// input will do; `name` appears in messages only.
void readRecording(std::istream& in, const std::string& name, RecordingCounts& counts,
                   const AdvertisementSink& sink) {
    drive::RecordingInput input(*in.rdbuf(), name);
    readAny(input, counts, sink);
    if (in.bad()) throw RecordingError(name, input.offset(), "read error");
}

// The stream lives in this function, which outlasts the RecordingInput that refers to its buffer.
void readRecording(const std::filesystem::path& file, RecordingCounts& counts,
                   const AdvertisementSink& sink) {
    auto in = openRecording(file);
    readRecording(in, file.string(), counts, sink);
}

}  // namespace vellble
