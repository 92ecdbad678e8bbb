// The pcap link types of BLE sniffers and HCI loggers, each file small and made
// here with libpcap, read as tshark reads it; damaged packets from the air,
// recordings cut in their last record, pipes and compressed input.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/hex.hpp"
#include "support/read_whole.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"
#include "vellble/interop/recording.hpp"

namespace vellble {
namespace {

using namespace std::chrono;
using test::hex;

// The clock the recordings start at, 08:00 UTC, held in whole hours, so adding microseconds to it
// stays exact. writePcap stamps its packets from it and the tests expect times counted from it.
const auto kStart = sys_days{year{2026} / 5 / 1} + hours(8);

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) append(out, part);
    return out;
}

// An AD structure of 16-bit service data.
Bytes serviceAd(std::uint16_t uuid, const Bytes& payload) {
    // The length byte counts the type byte, the two UUID bytes and the payload, but not itself,
    // and the UUID goes low byte first. UUID 0xFF02 with payload 02aabbcc becomes 07 16 02 ff 02
    // aa bb cc. A payload over 252 bytes would wrap the length.
    return joined({Bytes{static_cast<std::uint8_t>(3 + payload.size()), 0x16,
                         static_cast<std::uint8_t>(uuid), static_cast<std::uint8_t>(uuid >> 8)},
                   payload});
}

// The advertiser's address in the order it is sent, low byte first: it reads back as
// C6:1B:00:00:00:0A. The HCI reports below spell out the same six bytes.
const Bytes kAdvA = hex("0a0000001bc6");

// Mirrors the bits of a byte, bit i going to bit 7 - i, so 0x06 becomes 0x60.
std::uint8_t reversed(std::uint8_t byte) {
    std::uint8_t out = 0;
    for (int i = 0; i < 8; ++i)
        out = static_cast<std::uint8_t>(out | (((byte >> i) & 1) << (7 - i)));
    return out;
}

// The CRC-24 of an advertising channel PDU as Bluetooth draws its shift
// register (position 23 the most significant bit, preset 0x555555, the PDU's
// bits in least significant first), as the three bytes sent after it (the
// register's position 23 first).
Bytes crc24(const Bytes& pdu) {
    std::uint32_t crc = 0x555555;
    for (const std::uint8_t byte : pdu) {
        for (int i = 0; i < 8; ++i) {
            const std::uint32_t in = (byte >> i) & 1u;
            // The outgoing bit has to be read before the shift, because the mask then drops it.
            // The polynomial is applied when that bit and the incoming one differ; its x^24 term
            // is left out of the constant since it falls outside the 24 bits.
            const std::uint32_t top = (crc >> 23) & 1u;
            crc = (crc << 1) & 0xFFFFFF;
            if (in ^ top) crc ^= 0x00065B;
        }
    }
    // Bytes go on the air low bit first, while the CRC goes position 23 first. Mirroring each of
    // the three bytes makes the two orders agree.
    return {reversed(static_cast<std::uint8_t>(crc >> 16)),
            reversed(static_cast<std::uint8_t>(crc >> 8)),
            reversed(static_cast<std::uint8_t>(crc))};
}

// A link-layer packet from the air: access address, the coding indicator on the
// Coded PHY, header, payload, CRC (a wrong one unless `goodCrc`). `length`
// overrides the length byte.
Bytes airPacket(std::uint8_t type, const Bytes& payload, bool coded = false,
                std::optional<std::uint8_t> length = {}, std::uint32_t accessAddress = 0x8E89BED6,
                bool goodCrc = true) {
    Bytes packet;
    // The access address is sent low byte first: 0x8E89BED6 becomes d6 be 89 8e.
    for (int s = 0; s < 32; s += 8) packet.push_back(static_cast<std::uint8_t>(accessAddress >> s));
    // The coding indicator stands between access address and header and is not part of the PDU, so
    // it stays out of the CRC below.
    if (coded) packet.push_back(0x00);  // S=8
    Bytes pdu{type, length.value_or(static_cast<std::uint8_t>(payload.size()))};
    append(pdu, payload);
    // The CRC is taken over the header as sent, an overridden length byte included. A packet with
    // a wrong length or a reserved type therefore still carries a matching CRC, and the tests can
    // tell damage from a CRC failure.
    Bytes crc = crc24(pdu);
    // One flipped bit is enough for a mismatch and leaves the PDU itself intact, so the packet
    // would otherwise be kept.
    if (!goodCrc) crc[1] ^= 0x01;
    append(packet, pdu);
    append(packet, crc);
    return packet;
}

// ADV_NONCONN_IND with service data; AUX_ADV_IND (extended header of AdvA and
// ADI) with service data.
Bytes nonconn(const Bytes& ad, bool coded = false) {
    return airPacket(0x02, joined({kAdvA, ad}), coded);
}
// The extended header's length, 9, covers the flags byte, the six address bytes and the two bytes
// after them (1 + 6 + 2), so the AD structures begin right behind it. A caller that passes `coded`
// must also pass it to withPhdr or nordic: neither looks into the packet to find the PHY.
Bytes auxAdv(const Bytes& ad, bool coded = false) {
    return airPacket(0x07, joined({hex("0901"), kAdvA, hex("0010"), ad}), coded);
}

// Link type 256's pseudo-header before a packet.
Bytes withPhdr(const Bytes& packet, std::int8_t rssi, bool crcChecked, bool crcValid,
               bool coded = false) {
    // These bits say that the packet is dewhitened and that the signal power and the reference
    // access address are valid. The noise byte 0x9C is written without its valid bit.
    std::uint16_t flags = 0x0001 | 0x0002 | 0x0010;
    // The two CRC bits are set as the caller says, whatever CRC the packet carries, so a case can
    // claim a failure for an intact packet or leave the CRC unchecked. Checked, valid and coded
    // together give 0x8C13, written as 13 8c.
    if (crcChecked) flags |= 0x0400;
    if (crcValid) flags |= 0x0800;
    if (coded) flags |= 0x8000;
    return joined({Bytes{37, static_cast<std::uint8_t>(rssi), 0x9C, 0}, hex("d6be898e"),
                   Bytes{static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(flags >> 8)},
                   packet});
}

// The nRF Sniffer's header of `version` (0 to 3) before a link-layer packet.
Bytes nordic(unsigned version, const Bytes& packet, std::uint8_t rssiMagnitude, bool crcOk = true,
             bool coded = false, std::uint8_t id = 0) {
    const std::uint8_t flags = static_cast<std::uint8_t>((crcOk ? 1 : 0) | (coded ? 0x20 : 0));
    // The block that precedes the packet in all versions: flags, channel, RSSI as a magnitude (60
    // stands for -60 dBm), a two-byte event counter and a four-byte time, low byte first. Nine
    // bytes in all.
    const Bytes event{flags, 37, rssiMagnitude, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00};
    if (version == 0) {
        // Version 0 has no length byte before the event block, so its count is one less than in
        // the later versions: 9 + 28 = 37 for a 28-byte packet.
        const auto plen = static_cast<std::uint8_t>(event.size() + packet.size());
        return joined({Bytes{0xBE, 0xEF, 0x06, 0x01, 0x00, 0x00, 0x00, plen}, event, packet});
    }
    // An `id` of 0 asks for the usual one of the version. The data channel packet of version 3
    // passes 0x06 itself, since the default there is 0x02.
    if (id == 0) id = version >= 3 ? 0x02 : 0x06;
    // The extra 1 is the event block's own length byte, the 10 that ends the header (itself and
    // the nine bytes of `event`). A 28-byte packet gives 1 + 9 + 28 = 38. Version 1 stores this in
    // one byte after a fixed header length of 6, versions 2 and 3 in two bytes, low byte first.
    const std::size_t plen = 1 + event.size() + packet.size();
    Bytes header = version == 1 ? Bytes{0x00, 6, static_cast<std::uint8_t>(plen), 1}
                                : Bytes{0x00, static_cast<std::uint8_t>(plen),
                                        static_cast<std::uint8_t>(plen >> 8),
                                        static_cast<std::uint8_t>(version)};
    append(header, Bytes{0x2A, 0x00, id, 10});
    return joined({header, event, packet});
}

struct Packet {
    Bytes bytes;
    // The packet's length before the recorder cut it. Left empty, writePcap gives the captured
    // length for both.
    std::optional<std::uint32_t> original = {};
};

// Writes the packets to a classic pcap file, replacing one already at `path`. It returns void
// because ASSERT_NE needs that; a failed assertion leaves this helper but not the test that called
// it.
void writePcap(const std::filesystem::path& path, int linkType,
               const std::vector<Packet>& packets) {
    // A handle without a device, which serves to give the dumper its link type and snapshot
    // length.
    pcap_t* pcap = pcap_open_dead(linkType, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(pcap, path.c_str());
    ASSERT_NE(dumper, nullptr);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<long>(system_clock::to_time_t(kStart));
        // Packets are 0.1 s apart, and the odd 7 microseconds show whether the full resolution
        // survives reading. The third packet gets 200007. The field must stay below one second,
        // which allows ten packets to a file.
        header.ts.tv_usec = static_cast<long>(i * 100'000 + 7);
        header.caplen = static_cast<bpf_u_int32>(packets[i].bytes.size());
        header.len = packets[i].original.value_or(header.caplen);
        // pcap_dump has the signature of a capture callback, so the dumper travels as its user
        // pointer.
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packets[i].bytes.data());
    }
    // Closing the dumper flushes the file, so it is complete when the caller reads it back.
    pcap_dump_close(dumper);
    pcap_close(pcap);
}

struct Found {
    RecordingCounts counts;
    std::vector<RecordedAdvertisement> kept;
};

// Reads a recording by path and gathers what the callback receives in order, next to the counts
// filled in by reference. A RecordingError passes through to the caller.
Found readPath(const std::filesystem::path& path) {
    Found found;
    readRecording(path, found.counts,
                  [&](RecordedAdvertisement&& a) { found.kept.push_back(std::move(a)); });
    return found;
}

// A stream that gives its bytes in small pieces and cannot seek, as a pipe.
class PipeBuffer : public std::streambuf {
  public:
    // Takes the bytes by value and owns them, because the get area points into this string for as
    // long as the stream reads.
    explicit PipeBuffer(std::string bytes) : bytes_(std::move(bytes)) {}

  protected:
    int_type underflow() override {
        if (at_ >= bytes_.size()) return traits_type::eof();
        // Seven bytes is less than any file or record header here, so the reader has to join
        // several pieces even for a header.
        const std::size_t n = std::min<std::size_t>(7, bytes_.size() - at_);
        // The get area covers just this piece; when it is used up the stream calls underflow
        // again. `at_` is the offset right after the piece, and reaching the end of the string
        // means end of file.
        setg(bytes_.data() + at_, bytes_.data() + at_, bytes_.data() + at_ + n);
        at_ += n;
        return traits_type::to_int_type(*gptr());
    }
    // Reports failure, so tellg and seekg by offset fail as they do on a pipe. seekpos keeps the
    // default of std::streambuf, which fails too.
    pos_type seekoff(off_type, std::ios::seekdir, std::ios::openmode) override {
        return pos_type(off_type(-1));
    }

  private:
    std::string bytes_;
    std::size_t at_ = 0;
};

// Reads the bytes through a PipeBuffer. `name` is what warnings and errors begin with, as in
// "-:104:" or "log.gz:".
Found readPipe(const std::string& bytes, const std::string& name = "-") {
    Found found;
    PipeBuffer buffer(bytes);
    std::istream in(&buffer);
    readRecording(in, name, found.counts,
                  [&](RecordedAdvertisement&& a) { found.kept.push_back(std::move(a)); });
    return found;
}

std::string gzipped(const std::string& bytes, bool gzip = true) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer; plain 15 gives the
    // zlib format.
    deflateInit2(&z, 6, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY);
    // The single Z_FINISH call below completes only if the output has room for everything, so the
    // buffer is sized from zlib's upper bound and trimmed to total_out afterwards.
    std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Looks through the directories of PATH in order and returns the first executable match, or
// nothing when there is none or PATH is unset.
std::optional<std::string> findProgram(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = std::filesystem::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

// What tshark makes of a file's frames: the service data of each, and whether
// it found the CRC wrong, the packet malformed, the nRF Sniffer's lengths
// wrong, or a reserved PDU type.
struct TsharkFrames {
    std::vector<std::string> serviceData;  // of the frames it reads whole
    std::uint64_t frames = 0, crcIncorrect = 0, damaged = 0;
};

TsharkFrames tsharkFrames(const std::string& tshark, const std::filesystem::path& file) {
    // The order of the -e options fixes the field indexes used below: 1 service data, 2 CRC, 3
    // malformed, 4 the nRF lengths, 5 PDU type. `occurrence=f` keeps the first value of a repeated
    // field.
    const auto run =
        test::runTool(tshark, {"-r", file.string(), "-T", "fields", "-E", "occurrence=f", "-e",
                               "frame.number", "-e", "btcommon.eir_ad.entry.service_data", "-e",
                               "btle.crc.incorrect", "-e", "_ws.malformed", "-e",
                               "nordic_ble.length.bad", "-e", "btle.advertising_header.pdu_type"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    TsharkFrames frames;
    for (const auto& line : test::lines(run.out)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
        // getline yields no field after a final tab, so a line whose last field is empty comes out
        // short. Padding to six keeps the indexes below valid.
        fields.resize(6);
        ++frames.frames;
        const bool crc = !fields[2].empty();
        // Base 0 lets stoul take the type in decimal or as 0x hex. Types above 8 count as damaged,
        // so the 0x0C packet does (12 > 8).
        const bool damaged = !fields[3].empty() || !fields[4].empty() ||
                             (!fields[5].empty() && std::stoul(fields[5], nullptr, 0) > 8);
        frames.crcIncorrect += crc;
        frames.damaged += damaged;
        // A frame may count as both CRC failure and damaged, and either keeps its service data
        // out, so that the list matches the advertisements the import keeps.
        if (!fields[1].empty() && !crc && !damaged) frames.serviceData.push_back(fields[1]);
    }
    return frames;
}

// ---- every link type, as tshark reads it ------------------------------------------

struct LinkCase {
    // Not owned: the text must outlive the case, hence literals or the static names in linkCases.
    const char* name;
    int linkType;
    std::vector<Packet> packets;
    // What the import finds ...
    std::vector<std::int64_t> rssi;  // of the kept advertisements, in order
    // Packets counted under these two are not kept. Ones that are merely uninteresting, such as
    // commands, data packets or the beacon, appear in neither.
    std::uint64_t crcFailed, damaged;
};

// Builds the cases with a different RSSI for each packet wherever the link type carries one, so
// the expected list shows which packets were kept and in what order.
std::vector<LinkCase> linkCases() {
    const Bytes ad1 = serviceAd(0xFF01, hex("0110800000000c002a"));
    const Bytes ad2 = serviceAd(0xFF02, hex("02aabbcc"));
    const Bytes beacon = hex("020106");  // an advertisement without service data
    // An HCI LE Advertising Report with one report: ten fixed bytes, the data length, the data and
    // the RSSI last. With ad1, 13 bytes long, the parameter length is 10 + 1 + 13 + 1 = 25.
    const auto report = [](const Bytes& data, std::int8_t rssi) {
        Bytes params =
            joined({hex("020103010a0000001bc6"), Bytes{static_cast<std::uint8_t>(data.size())},
                    data, Bytes{static_cast<std::uint8_t>(rssi)}});
        return joined({Bytes{0x3E, static_cast<std::uint8_t>(params.size())}, params});
    };
    const auto h4Packet = [&](const Bytes& data, std::int8_t rssi) {
        return joined({Bytes{0x04}, report(data, rssi)});
    };
    std::vector<LinkCase> cases;
    cases.push_back({"187 HCI H4",
                     187,
                     {{hex("01030c00")},
                      {h4Packet(ad1, -61)},
                      {h4Packet(beacon, -62)},
                      {hex("040e0401030c00")},
                      {h4Packet(ad2, -63)}},
                     {-61, -63},
                     0,
                     0});
    // The first four bytes are adapter and opcode, two big-endian 16-bit numbers: 00010003 is an
    // event (3) of adapter 1. The reports follow without the H4 type byte.
    cases.push_back({"254 Linux monitor",
                     254,
                     {{hex("00000002030c00")},  // a command
                      {joined({hex("00000003"), report(ad1, -71)})},
                      {joined({hex("00010003"), report(ad2, -72)})},  // the second adapter
                      {hex("000000054000040000000400")}},             // ACL data
                     {-71, -72},
                     0,
                     0});
    // This link type has no field for signal strength, so the kept packets are expected with 127,
    // Bluetooth's value for an RSSI that is not available. Of seven packets two are kept, two are
    // damaged and one fails its CRC; the beacon and the data packet just count as packets.
    cases.push_back(
        {"251 LE link layer",
         251,
         {{nonconn(ad1)},
          {airPacket(0x00, joined({kAdvA, beacon}))},
          {auxAdv(ad2)},
          {airPacket(0x02, joined({kAdvA, ad1}), false, 60)},  // a length past the packet
          {airPacket(0x0C, kAdvA)},                            // a reserved PDU type
          {airPacket(0x02, joined({kAdvA, ad2}), false, {}, 0x50654321)},  // data
          {airPacket(0x02, joined({kAdvA, ad2}), false, {}, 0x8E89BED6, false)}},
         {127, 127},
         1,
         2});
    // The pseudo-header's word decides here: the -52 packet has matching CRC bytes but is flagged
    // as failed and dropped, while the unchecked -54 packet is kept.
    cases.push_back(
        {"256 LE link layer with pseudo-header, Coded PHY and one bad packet",
         256,
         {{withPhdr(nonconn(ad1), -50, true, true)},
          {withPhdr(auxAdv(ad2, true), -51, true, true, true)},  // LE Coded
          {withPhdr(nonconn(ad2), -52, true, false)},            // CRC failed
          // CRC not checked and the length byte wrong: damaged.
          {withPhdr(airPacket(0x02, joined({kAdvA, ad1}), false, 200), -53, false, false)},
          {withPhdr(nonconn(ad1), -54, false, false)}},
         {-50, -51, -54},
         1,
         1});
    for (unsigned version = 0; version <= 3; ++version) {
        // Static, because LinkCase keeps a bare pointer to the name after this function returns.
        static const std::string names[] = {
            "272 nRF Sniffer, version 0", "272 nRF Sniffer, version 1",
            "272 nRF Sniffer, version 2", "272 nRF Sniffer, version 3 with the Coded PHY"};
        LinkCase c{names[version].c_str(),
                   272,
                   {{nordic(version, nonconn(ad1), 60)},
                    {nordic(version, nonconn(ad2), 61, false)},  // CRC failed
                    {nordic(version, airPacket(0x00, joined({kAdvA, beacon})), 62)}},
                   {-60},
                   1,
                   0};
        if (version == 3) {
            c.packets.push_back({nordic(3, auxAdv(ad2, true), 63, true, true)});
            c.rssi.push_back(-63);
            // A data channel packet, and a header whose length is wrong.
            c.packets.push_back({nordic(3, airPacket(0x01, hex("00"), false, {}, 0x50654321), 64,
                                        true, false, 0x06)});
            Bytes bad = nordic(3, nonconn(ad1), 65);
            // Raises the low byte of the payload length by one, 38 to 39, so the header promises a
            // byte more than the packet has.
            bad[1] = static_cast<std::uint8_t>(bad[1] + 1);
            c.packets.push_back({bad});
            c.damaged = 1;
        }
        cases.push_back(c);
    }
    return cases;
}

TEST(LinkTypes, EachReadsAsTsharkReadsIt) {
    const auto tshark = findProgram("tshark");
    test::TempDir dir;
    for (const auto& c : linkCases()) {
        SCOPED_TRACE(c.name);
        // The same name serves all cases; writePcap replaces the file each time.
        const auto file = dir / "capture.pcap";
        writePcap(file, c.linkType, c.packets);
        const auto found = readPath(file);
        EXPECT_EQ(found.counts.packets, c.packets.size());
        std::vector<std::int64_t> rssi;
        std::vector<std::string> data;
        for (const auto& a : found.kept) {
            rssi.push_back(a.advertisement.rssi);
            // Taken as hex text so that it can be compared with what tshark prints. The
            // advertisements kept here carry one service data entry each.
            data.push_back(toHex(a.advertisement.serviceData.begin()->second));
        }
        EXPECT_EQ(rssi, c.rssi);
        EXPECT_EQ(found.counts.kept, c.rssi.size());
        EXPECT_EQ(found.counts.crcFailed, c.crcFailed);
        EXPECT_EQ(found.counts.damagedPackets, c.damaged);
        EXPECT_EQ(found.counts.first, kStart + microseconds(7));
        // The import's own expectations above run even without tshark. The skip is reported after
        // the loop, so they are checked for all link types first.
        if (!tshark) continue;
        const auto frames = tsharkFrames(*tshark, file);
        EXPECT_EQ(frames.frames, found.counts.packets);
        EXPECT_EQ(frames.serviceData, data);
        EXPECT_EQ(frames.crcIncorrect, found.counts.crcFailed);
        EXPECT_EQ(frames.damaged, found.counts.damagedPackets);
    }
    if (!tshark) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
}

// ---- cut files, pipes, compressed input --------------------------------------------

// A btsnoop log (H4) of `count` LE Advertising Reports, 0.1 s apart.
std::string snoopLog(int count, std::int64_t firstMicros) {
    // The explicit length is needed because the literal contains zero bytes. The 16-byte file
    // header is the magic, version 1 and data link 1002 (0x03EA, H4), both big-endian like the
    // record fields.
    std::string log("btsnoop\0\0\0\0\1\0\0\x03\xea", 16);
    const auto put32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) log.push_back(static_cast<char>(v >> s));
    };
    for (int i = 0; i < count; ++i) {
        const Bytes data = serviceAd(0xFF01, Bytes{static_cast<std::uint8_t>(i)});
        const Bytes packet =
            joined({hex("043e"), Bytes{static_cast<std::uint8_t>(12 + data.size())},
                    hex("020103010a0000001bc6"), Bytes{static_cast<std::uint8_t>(data.size())},
                    data, Bytes{0xC0}});
        // The 24-byte record header: original length, included length, flags (3: received, command
        // or event), drops and a 64-bit time. With 20 bytes of packet a record takes 44 bytes,
        // which the offsets in the tests build on.
        put32(static_cast<std::uint32_t>(packet.size()));
        put32(static_cast<std::uint32_t>(packet.size()));
        put32(3);
        put32(0);
        const auto stamp =
            static_cast<std::uint64_t>(0x00dcddb30f2f8000 + firstMicros + i * 100'000);
        put32(static_cast<std::uint32_t>(stamp >> 32));
        put32(static_cast<std::uint32_t>(stamp));
        log.append(packet.begin(), packet.end());
    }
    return log;
}

const std::int64_t kStartMicros = duration_cast<microseconds>(kStart.time_since_epoch()).count();

TEST(Recordings, ACutLastRecordGivesThePacketsBeforeItAndAWarning) {
    test::TempDir dir;
    const std::string log = snoopLog(3, kStartMicros);  // records of 24 + 20 bytes
    // Reports without data are enough, as the test counts packets and not kept advertisements.
    // Each is 15 bytes, so the second record's data starts at 24 + 16 + 15 + 16 and the record
    // itself at 55.
    writePcap(dir / "whole.pcap", 187,
              {{joined({Bytes{0x04}, hex("3e0c0201030100000000000000c0")})},
               {joined({Bytes{0x04}, hex("3e0c0201030100000000000000c1")})}});
    const std::string pcap = test::readWhole(dir / "whole.pcap");
    // The number after the name is the byte offset of the cut record in the uncompressed data: 16
    // + 2 * 44 = 104 for the third record. Without the 8-byte gzip trailer all three records still
    // inflate, so that warning gives the full length, 148. Cutting 14 bytes also takes 6 from the
    // deflate data itself.
    const struct {
        const char* name;
        std::string bytes;
        std::uint64_t packets;
        std::string warning;
    } cases[] = {
        {"btsnoop, in the record's data", log.substr(0, log.size() - 5), 2,
         "-:104: the last record is cut off (15 of its 20 bytes of data): the packets before it "
         "are imported"},
        {"btsnoop, in the record's header", log.substr(0, 16 + 44 * 2 + 10), 2,
         "-:104: the last record is cut off (10 of its 24 header bytes): the packets before it "
         "are imported"},
        {"pcap", pcap.substr(0, pcap.size() - 3), 1,
         "-:55: the last record is cut off (truncated dump file; tried to read 15 captured "
         "bytes, only got 12): the packets before it are imported"},
        {"gzip without its trailer", gzipped(log).substr(0, gzipped(log).size() - 8), 3,
         "-:148: the compressed data ends early: the packets before it are imported"},
        // Where inflating stops depends on how the data was compressed.
        {"gzip cut in the last record", gzipped(log).substr(0, gzipped(log).size() - 14), 2,
         "-:104: the last record is cut off ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = readPipe(c.bytes);
        EXPECT_EQ(found.counts.packets, c.packets);
        ASSERT_EQ(found.counts.warnings.size(), 1u);
        // A prefix is compared because the last case leaves open how many bytes were recovered.
        EXPECT_TRUE(found.counts.warnings[0].starts_with(c.warning)) << found.counts.warnings[0];
    }
}

TEST(Recordings, PipesAndCompressedInputReadAsTheFile) {
    test::TempDir dir;
    const std::string log = snoopLog(4, kStartMicros);
    writePcap(dir / "ll.pcap", 256,
              {{withPhdr(nonconn(serviceAd(0xFF01, hex("0102"))), -40, true, true)}});
    const std::string pcap = test::readWhole(dir / "ll.pcap");
    std::ofstream(dir / "log.btsnoop.gz", std::ios::binary) << gzipped(log);
    // The two gzip members split the log at byte 100, inside the second record (60 to 104), so
    // reading must carry on across the end of a member in the middle of a record.
    const struct {
        const char* name;
        std::string bytes;
        std::uint64_t kept;
    } cases[] = {
        {"btsnoop", log, 4},
        {"pcap", pcap, 1},
        {"gzip btsnoop", gzipped(log), 4},
        {"zlib pcap", gzipped(pcap, false), 1},
        {"two gzip members", gzipped(log.substr(0, 100)) + gzipped(log.substr(100)), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = readPipe(c.bytes);
        EXPECT_EQ(found.counts.kept, c.kept);
        EXPECT_TRUE(found.counts.warnings.empty());
    }
    EXPECT_EQ(readPath(dir / "log.btsnoop.gz").counts.kept, 4u);

    std::string corrupt = gzipped(log);
    // Flips bits in the middle of the compressed data. Unlike input that ends early, this is
    // expected to throw and not to end in a warning.
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
    try {
        readPipe(corrupt, "log.gz");
        ADD_FAILURE() << "no error";
    } catch (const RecordingError& e) {
        // what() starts with the name given to readPipe, while problem() holds the message without
        // it.
        EXPECT_TRUE(std::string(e.what()).starts_with("log.gz:")) << e.what();
        EXPECT_TRUE(e.problem().starts_with("compressed data is corrupt (")) << e.what();
    }
}

// A recorder's clock may read before 1970: the times are read as written, and
// the capture has no start line (none before 1970 reads back). Times are
// written exactly, in whole microseconds.
TEST(Recordings, TimesAreReadAndWrittenAsTheyAre) {
    const auto found = readPipe(snoopLog(2, -2'000'000));
    ASSERT_EQ(found.kept.size(), 2u);
    EXPECT_EQ(found.kept[0].time, system_clock::time_point{} - seconds(2));
    EXPECT_EQ(found.kept[1].time - found.kept[0].time, milliseconds(100));
    std::ostringstream old;
    // Times are written relative to the third argument, here the first packet's time, so the two
    // packets come out as 0.0 and 0.1.
    writeImportedCapture(found.kept, {}, *found.counts.first, minutes(0), old);
    EXPECT_EQ(old.str(),
              "{\"t\":0.0,\"uuid\":\"FF01\",\"data\":\"00\",\"rssi\":-64,\"address\":\"C6:1B:00:00:"
              "00:0A\",\"addressType\":\"random\"}\n"
              "{\"t\":0.1,\"uuid\":\"FF01\",\"data\":\"01\",\"rssi\":-64,\"address\":\"C6:1B:00:00:"
              "00:0A\",\"addressType\":\"random\"}\n");

    std::vector<RecordedAdvertisement> advertisements;
    for (const std::int64_t t :
         std::initializer_list<std::int64_t>{0, 1, 2'000'000, 104'122'757, 20'000'000'000})
        advertisements.push_back({kStart + microseconds(t),
                                  CaptureAdvertisement{{{ServiceUUID(0xFF01), hex("01")}}, -1}});
    std::ostringstream out;
    writeImportedCapture(advertisements, {}, kStart, minutes(0), out);
    std::vector<std::string> times;
    for (const auto& line : test::lines(out.str()))
        if (line.starts_with("{\"t\":")) times.push_back(line.substr(5, line.find(',') - 5));
    EXPECT_EQ(times, (std::vector<std::string>{"0.0", "0.000001", "2.0", "104.122757", "20000.0"}));
}

}  // namespace
}  // namespace vellble
