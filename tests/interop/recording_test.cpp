// Recordings from outside the project: btsnoop of every datalink, pcap through
// libpcap, the advertisements found in them, broken files, the export and its
// import, GNSS tracks.
#include "vellble/interop/recording.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/hex.hpp"
#include "support/temp_dir.hpp"
#include "vellble/interop/track.hpp"

namespace vellble {
namespace {

using namespace std::chrono;
using test::hex;

// Base time of the recordings: the file builders write t0 plus some seconds and advertisement()
// expects the same sum. The GPX, NMEA and capture texts spell this date out themselves, so a
// change here has to be carried into them.
const auto t0 = sys_days{year{2026} / 5 / 1} + hours(0);
// What a btsnoop stamp, counted in microseconds, reads at the start of 1970. Without it the stamps
// written by add() would fall before 1900, which the reader refuses.
constexpr std::int64_t kEpochDelta = 0x00dcddb30f2f8000;

// The left operand is taken by value, so the sum grows in a copy and a buffer used for several
// packets stays as it was.
Bytes operator+(Bytes a, const Bytes& b) {
    append(a, b);
    return a;
}

// Most significant byte first, the order of btsnoop's fields: 1001 (0x3E9) goes out as 00 00 03
// E9.
void put32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// A btsnoop file built record by record.
struct Btsnoop {
    // The header takes 16 bytes: magic from 0, version at 8, datalink at 12. The first record
    // therefore begins at 16, which the offsets in the expected errors rely on.
    explicit Btsnoop(std::uint32_t datalink, std::uint32_t version = 1) {
        bytes = {'b', 't', 's', 'n', 'o', 'o', 'p', 0};
        put32(bytes, version);
        put32(bytes, datalink);
    }
    // Appends 24 bytes of record header, then the packet. From the record's start the fields are
    // original length 0, included length 4, flags 8, drops 12 and stamp 16, so the first record's
    // stamp is at byte 32 of the file. An original longer than the packet imitates one cut short.
    Btsnoop& add(std::uint32_t flags, const Bytes& packet, double seconds = 0,
                 std::optional<std::uint32_t> original = std::nullopt) {
        put32(bytes, original.value_or(static_cast<std::uint32_t>(packet.size())));
        put32(bytes, static_cast<std::uint32_t>(packet.size()));
        put32(bytes, flags);
        put32(bytes, 0);
        const auto stamp =
            static_cast<std::uint64_t>(duration_cast<microseconds>(t0.time_since_epoch()).count() +
                                       std::llround(seconds * 1e6) + kEpochDelta);
        put32(bytes, static_cast<std::uint32_t>(stamp >> 32));
        put32(bytes, static_cast<std::uint32_t>(stamp));
        append(bytes, packet);
        return *this;
    }
    std::string text() const { return std::string(bytes.begin(), bytes.end()); }
    Bytes bytes;
};

// AD structure of service data under `uuid`.
Bytes serviceData(std::uint16_t uuid, const Bytes& payload) {
    // The length byte counts what follows it: type 0x16, two identifier bytes (least significant
    // first) and the payload. 0xFF01 with payload 0110 gives 05 16 01 FF 01 10. A payload can have
    // at most 252 bytes.
    Bytes ad{static_cast<std::uint8_t>(3 + payload.size()), 0x16, static_cast<std::uint8_t>(uuid),
             static_cast<std::uint8_t>(uuid >> 8)};
    append(ad, payload);
    return ad;
}

struct Report {
    Bytes data;
    std::int8_t rssi;
};

// An LE Advertising Report event without its H4 type byte.
Bytes legacyEvent(const std::vector<Report>& reports) {
    // After the subevent 0x02 and the number of reports, each report has event type 03, address
    // type 01 (random), six address bytes, data length, data and signal strength: ten bytes
    // besides its data. One report with five bytes of data makes an event of 2 + 2 + 10 + 5 = 19
    // bytes, a size the broken-file tests count on.
    Bytes params{0x02, static_cast<std::uint8_t>(reports.size())};
    for (const auto& r : reports) {
        append(params, hex("0301112233445566"));
        params.push_back(static_cast<std::uint8_t>(r.data.size()));
        append(params, r.data);
        params.push_back(static_cast<std::uint8_t>(r.rssi));
    }
    Bytes event{0x3E, static_cast<std::uint8_t>(params.size())};
    append(event, params);
    return event;
}

// An LE Extended Advertising Report event of one report: `status` 0 complete, 1
// more to come, 2 truncated; `address` tells advertisers apart.
Bytes extendedEvent(std::uint8_t status, const Bytes& data, std::int8_t rssi,
                    std::uint8_t address = 1) {
    // Bits 5 and 6 of the event type hold the data status, hence the shift: 1 becomes 0x20, 2
    // becomes 0x40. The address goes out least significant byte first, so address 3 reads as
    // C6:00:00:00:00:03.
    Bytes params{0x0D, 0x01, static_cast<std::uint8_t>(status << 5), 0x00, 0x01, address, 0, 0, 0,
                 0,    0xC6};
    // With the eleven bytes above, these fifteen make 26. The event's length is a single byte, so
    // one event can carry up to 255 - 26 = 229 bytes of data.
    append(params, Bytes{0x01, 0x01, 0x00, 0x7F, static_cast<std::uint8_t>(rssi), 0, 0, 0, 0, 0, 0,
                         0, 0, 0, static_cast<std::uint8_t>(data.size())});
    append(params, data);
    Bytes event{0x3E, static_cast<std::uint8_t>(params.size())};
    append(event, params);
    return event;
}

// 0x04 is the H4 packet type of an event. H4 recordings tell packets apart by this byte, while the
// HCI and monitor datalinks leave that to the record's flags.
Bytes h4(const Bytes& event) {
    Bytes packet{0x04};
    append(packet, event);
    return packet;
}

struct Read {
    RecordingCounts counts;
    std::vector<RecordedAdvertisement> found;
};

Read readSnoop(const Btsnoop& file) {
    Read read;
    std::istringstream in(file.text());
    readBtsnoop(in, "log.btsnoop", read.counts,
                [&](RecordedAdvertisement&& a) { read.found.push_back(std::move(a)); });
    return read;
}

// The sender of an advertisement, random unless said.
SenderAddress sender(const char* text, SenderAddress::Type type = SenderAddress::Type::random) {
    auto address = *SenderAddress::parse(text);
    address.type = type;
    return address;
}

// The address legacyEvent() reports (random, least significant byte first).
const SenderAddress legacySender = sender("66:55:44:33:22:11");

RecordedAdvertisement advertisement(double seconds, std::map<ServiceUUID, Bytes> data,
                                    std::int64_t rssi,
                                    std::optional<SenderAddress> address = std::nullopt) {
    return {t0 + duration_cast<microseconds>(duration<double>(seconds)),
            CaptureAdvertisement{std::move(data), rssi, address}};
}

TEST(Btsnoop, ReadsEveryReportOfTheAdvertisingEventsOfEachDatalink) {
    const Bytes event = legacyEvent(
        {{serviceData(0xFF01, hex("0110")), -60}, {serviceData(0xFF02, hex("02aabb")), -70}});
    // A command packet that looks like an event, and an ACL packet.
    const Bytes lookalike = legacyEvent({{serviceData(0xFF03, hex("03")), -1}});
    // In the HCI datalink flags 2 mean a command, 3 an event and 1 received ACL data. The monitor
    // keeps its opcode in the low 16 bits (2 command, 3 event, 5 received ACL data) and the
    // adapter's number above, so 0x00010003 is an event from adapter 1. If the flags were ignored,
    // the lookalike would turn up as an advertisement of 0xFF03.
    const struct {
        const char* name;
        Btsnoop file;
    } cases[] = {
        {"HCI", Btsnoop(1001).add(2, lookalike, 0).add(3, event, 1.5).add(1, hex("0200"), 2)},
        {"H4", Btsnoop(1002)
                   .add(2, Bytes{0x01, 0x0C, 0x20}, 0)
                   .add(3, h4(event), 1.5)
                   .add(1, hex("02010203"), 2)},
        {"monitor",
         Btsnoop(2001).add(2, lookalike, 0).add(0x00010003, event, 1.5).add(5, hex("0200"), 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readSnoop(c.file);
        EXPECT_EQ(
            read.found,
            (std::vector<RecordedAdvertisement>{
                advertisement(1.5, {{ServiceUUID(0xFF01), hex("0110")}}, -60, legacySender),
                advertisement(1.5, {{ServiceUUID(0xFF02), hex("02aabb")}}, -70, legacySender)}));
        // The command and the ACL packet count as well, and they set the time range: 0 s and 2 s
        // are theirs, not the 1.5 s of the event.
        EXPECT_EQ(read.counts.packets, 3u);
        EXPECT_EQ(read.counts.advertisements, 2u);
        EXPECT_EQ(read.counts.kept, 2u);
        EXPECT_EQ(read.counts.first, t0);
        EXPECT_EQ(read.counts.last, t0 + seconds(2));
    }
}

// Fragments of one advertiser's advertisement are joined until the complete
// one; a truncated one, or one never completed, is dropped and counted.
TEST(Btsnoop, ExtendedReportsAreJoinedByTheirDataStatus) {
    // The structure has 244 bytes and is cut after 200. Its length byte (243) reaches past the
    // first fragment and the second begins in mid-payload, so neither can be read without the
    // other.
    const Bytes whole = serviceData(0xFF04, Bytes(240, 0x5A));
    const Bytes head(whole.begin(), whole.begin() + 200);
    const Bytes tail(whole.begin() + 200, whole.end());
    // Four advertisers take turns, so fragments must be collected by address: a single buffer
    // would mix the head from advertiser 1 with the data of 2 and 3 before the tail arrives.
    auto file = Btsnoop(1002)
                    .add(3, h4(extendedEvent(1, head, -50, 1)), 1)
                    .add(3, h4(extendedEvent(1, hex("0516ff01"), -55, 2)), 1.1)  // truncated later
                    .add(3, h4(extendedEvent(0, serviceData(0xFF05, hex("05")), -56, 3)), 1.2)
                    .add(3, h4(extendedEvent(0, tail, -52, 1)), 1.3)
                    .add(3, h4(extendedEvent(2, hex("01"), -55, 2)), 1.4)
                    .add(3, h4(extendedEvent(1, hex("0416ff"), -57, 4)), 1.5);  // never completed
    const auto read = readSnoop(file);
    // A joined advertisement has the time and signal strength of its last fragment (1.3 s, -52),
    // not of its first, and follows the one completed at 1.2 s.
    EXPECT_EQ(read.found, (std::vector<RecordedAdvertisement>{
                              advertisement(1.2, {{ServiceUUID(0xFF05), hex("05")}}, -56,
                                            sender("C6:00:00:00:00:03")),
                              advertisement(1.3, {{ServiceUUID(0xFF04), Bytes(240, 0x5A)}}, -52,
                                            sender("C6:00:00:00:00:01"))}));
    // One for advertiser 2, whose last report says truncated, and one for advertiser 4, still
    // waiting when the file ends.
    EXPECT_EQ(read.counts.truncated, 2u);
    EXPECT_EQ(read.counts.advertisements, 2u);
}

TEST(Btsnoop, AdvertisingDataKeepsServiceDataAndCountsWhatItDrops) {
    // One malformed structure drops the whole advertisement: 0916ff announces nine bytes with two
    // left, and the sound 0xFF01 before it goes too. In 0216ff the length covers the type and just
    // one identifier byte. Nothing is parsed past a zero length, otherwise ff16 would count as a
    // structure running past the data. Empty service data is kept with an empty value.
    const struct {
        const char* name;
        Bytes data;
        std::map<ServiceUUID, Bytes> kept;
        std::uint64_t withoutServiceData, malformed;
    } cases[] = {
        {"flags, two identifiers",
         hex("020106") + serviceData(0xFF01, hex("01")) + serviceData(0xFF03, hex("0303")),
         {{ServiceUUID(0xFF01), hex("01")}, {ServiceUUID(0xFF03), hex("0303")}},
         0,
         0},
        {"a zero length ends the data: the rest is padding",
         serviceData(0xFF01, hex("01")) + hex("00ff16"),
         {{ServiceUUID(0xFF01), hex("01")}},
         0,
         0},
        {"one identifier twice: the first",
         serviceData(0xFF01, hex("01")) + serviceData(0xFF01, hex("02")),
         {{ServiceUUID(0xFF01), hex("01")}},
         0,
         0},
        {"empty service data", serviceData(0xFF02, {}), {{ServiceUUID(0xFF02), {}}}, 0, 0},
        {"no service data", hex("020106030201ff"), {}, 1, 0},
        {"an AD structure running past the data",
         serviceData(0xFF01, hex("01")) + hex("0916ff"),
         {},
         0,
         1},
        {"service data without its identifier", hex("0216ff"), {}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readSnoop(Btsnoop(1001).add(3, legacyEvent({{c.data, -40}})));
        if (c.kept.empty())
            EXPECT_TRUE(read.found.empty());
        else
            EXPECT_EQ(read.found, (std::vector{advertisement(0, c.kept, -40, legacySender)}));
        EXPECT_EQ(read.counts.withoutServiceData, c.withoutServiceData);
        EXPECT_EQ(read.counts.malformedData, c.malformed);
        EXPECT_EQ(read.counts.advertisements, 1u);
    }
}

TEST(Btsnoop, ABrokenFileStopsTheReadingWithFileAndOffset) {
    const Bytes event = legacyEvent({{serviceData(0xFF01, hex("01")), -60}});
    // Index 1 of an event is the parameter length, index 3 the number of reports. Raising the
    // count leaves the length right, so the reports must be checked against it; raising the length
    // to 18 leaves just 17 bytes to fill it.
    Bytes tooMany = event;
    tooMany[3] = 2;  // two reports announced, one there
    Bytes longParams = event;
    longParams[1] = static_cast<std::uint8_t>(longParams[1] + 1);
    // Both lengths get the same top byte, so the included one does not exceed the original and the
    // size limit is what stops the reading: 0x7F000013 is 2130706451, the number in the message.
    Btsnoop huge(1001);
    huge.add(3, event);
    huge.bytes[16] = huge.bytes[20] = 0x7F;  // original and included 2 GB
    Btsnoop early(1001);
    early.add(3, event);
    std::fill(early.bytes.begin() + 32, early.bytes.begin() + 40, 0);
    Btsnoop negative(1001);  // a stamp whose difference from 1970 overflows
    negative.add(3, event);
    std::fill(negative.bytes.begin() + 32, negative.bytes.begin() + 40, 0);
    negative.bytes[32] = 0x80;

    // Offsets name the header field or the record concerned. The second record in the case of
    // misfit reports starts at 16 + 24 + 19 = 59; its event has 17 parameter bytes, 16 without the
    // subevent.
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"wrong magic", "btsnoof\0" + Btsnoop(1001).text().substr(8),
         "log.btsnoop:0: not a btsnoop file (no \"btsnoop\" magic)"},
        {"empty", "", "log.btsnoop:0: not a btsnoop file (no \"btsnoop\" magic)"},
        {"version", Btsnoop(1001, 2).text(), "log.btsnoop:8: btsnoop version 2 (vellble reads 1)"},
        {"datalink", Btsnoop(1003).text(),
         "log.btsnoop:12: unknown btsnoop datalink 1003 (vellble reads 1001 HCI, 1002 HCI UART "
         "and 2001 Linux monitor)"},
        {"record larger than any packet", huge.text(),
         "log.btsnoop:16: record of 2130706451 bytes is larger than any Bluetooth packet"},
        {"included beyond original",
         [&] {
             Btsnoop b(1001);
             b.add(3, event, 0, 3);
             return b.text();
         }(),
         "log.btsnoop:16: record includes 19 bytes of a packet of 3"},
        {"reports that do not fit", Btsnoop(1001).add(3, event).add(3, tooMany).text(),
         "log.btsnoop:59: LE Advertising Report: 2 reports do not fit the event's 16 bytes "
         "(report 2 runs past it)"},
        {"event parameters past the packet", Btsnoop(1001).add(3, longParams).text(),
         "log.btsnoop:16: HCI event parameters of 18 bytes run past the packet (17 bytes)"},
        {"time before 1900 (the year 0)", early.text(),
         "log.btsnoop:32: time stamp 0 is not between 1900 and 2100"},
        {"time stamp far below any year", negative.text(),
         "log.btsnoop:32: time stamp -9223372036854775808 is not between 1900 and 2100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCounts counts;
        std::istringstream in(c.text);
        try {
            readBtsnoop(in, "log.btsnoop", counts, [](RecordedAdvertisement&&) {});
            ADD_FAILURE() << "no error";
        } catch (const RecordingError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// A record shorter than its packet (a snapshot length) is skipped and counted.
TEST(Btsnoop, PacketsRecordedShortAreCounted) {
    // The six bytes left still announce 17 bytes of parameters. Parsed, they would raise the error
    // for parameters running past the packet; the original length of 19 lets the reader skip them
    // instead.
    const Bytes event = legacyEvent({{serviceData(0xFF01, hex("01")), -60}});
    const auto read = readSnoop(Btsnoop(1001).add(3, Bytes(event.begin(), event.begin() + 6), 0,
                                                  static_cast<std::uint32_t>(event.size())));
    EXPECT_EQ(read.counts.cutShortPackets, 1u);
    EXPECT_EQ(read.counts.packets, 1u);
    EXPECT_TRUE(read.found.empty());
}

// ---- pcap -------------------------------------------------------------------

struct PcapFile {
    PcapFile(const std::filesystem::path& path, int linkType) {
        pcap_ = pcap_open_dead(linkType, 65535);
        dumper_ = pcap_dump_open(pcap_, path.c_str());
    }
    // Closing flushes the file, so the tests keep a PcapFile in a block of its own and read after
    // the block ends.
    ~PcapFile() { close(); }
    void add(const Bytes& packet, double seconds, std::optional<std::uint32_t> original = {}) {
        pcap_pkthdr header{};
        const auto micros = std::llround(seconds * 1e6);
        header.ts.tv_sec = static_cast<long>(system_clock::to_time_t(t0)) + micros / 1'000'000;
        header.ts.tv_usec = micros % 1'000'000;
        header.caplen = static_cast<bpf_u_int32>(packet.size());
        header.len = original.value_or(header.caplen);
        pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, packet.data());
    }
    void close() {
        if (dumper_) pcap_dump_close(dumper_);
        if (pcap_) pcap_close(pcap_);
        dumper_ = nullptr;
        pcap_ = nullptr;
    }
    pcap_t* pcap_;
    pcap_dumper_t* dumper_;
};

// The pseudo-header of link type 256 and an advertising channel PDU.
Bytes linkLayer(std::uint8_t type, const Bytes& payload, std::int8_t rssi, bool crcValid = true,
                std::uint32_t accessAddress = 0x8E89BED6) {
    // 0x0400 says the CRC was checked, 0x0800 that it was right. A good packet has flags 0x0C03,
    // sent as 03 0C, a bad one 0x0403. The CRC bytes at the end are the same in both, so the
    // reader must go by the flags.
    const std::uint16_t flags = 0x0001 | 0x0002 | 0x0400 | (crcValid ? 0x0800 : 0);
    Bytes packet{37,
                 static_cast<std::uint8_t>(rssi),
                 0x9C,
                 0,
                 0xD6,
                 0xBE,
                 0x89,
                 0x8E,
                 static_cast<std::uint8_t>(flags),
                 static_cast<std::uint8_t>(flags >> 8)};
    // Least significant byte first, unlike btsnoop's fields: 0x8E89BED6, the access address of
    // advertising channels, becomes D6 BE 89 8E.
    for (int s = 0; s < 32; s += 8) packet.push_back(static_cast<std::uint8_t>(accessAddress >> s));
    packet.push_back(type);
    packet.push_back(static_cast<std::uint8_t>(payload.size()));
    append(packet, payload);
    append(packet, hex("123456"));  // CRC
    return packet;
}

Read readFile(const std::filesystem::path& path) {
    Read read;
    readRecording(path, read.counts,
                  [&](RecordedAdvertisement&& a) { read.found.push_back(std::move(a)); });
    return read;
}

TEST(Pcap, ReadsH4AndLinkLayerFiles) {
    test::TempDir dir;
    const Bytes address = hex("665544332211");
    {
        PcapFile h4File(dir / "h4.pcap", 201);
        // Link type 201 puts four bytes for the direction before the H4 type: 1 received, 0 sent.
        Bytes packet = hex("00000001");
        append(packet, h4(legacyEvent({{serviceData(0xFF01, hex("0110")), -61}})));
        h4File.add(hex("0000000001030c00"), 0);  // a command
        h4File.add(packet, 0.25);
        h4File.add(packet, 0.5, static_cast<std::uint32_t>(packet.size() + 10));  // cut short
    }
    const auto h4Read = readFile(dir / "h4.pcap");
    EXPECT_EQ(h4Read.found, (std::vector{advertisement(0.25, {{ServiceUUID(0xFF01), hex("0110")}},
                                                       -61, legacySender)}));
    EXPECT_EQ(h4Read.counts.packets, 3u);
    EXPECT_EQ(h4Read.counts.cutShortPackets, 1u);

    {
        PcapFile llFile(dir / "ll.pcap", 256);
        const Bytes ad = serviceData(0xFF02, hex("0201"));
        // The low four bits of the first byte are the PDU type and 0x40 is TxAdd: 0x42 is type 2
        // with a random address. Each packet has its own signal strength, so one wrongly kept can
        // be told from the result.
        llFile.add(linkLayer(0x42, address + ad, -50), 1);           // ADV_NONCONN_IND
        llFile.add(linkLayer(0x40, address + ad, -51, false), 1.1);  // CRC failed
        llFile.add(linkLayer(0x44, address + ad, -52), 1.2);         // SCAN_RSP
        llFile.add(linkLayer(0x46, address + ad, -53), 1.3);         // ADV_SCAN_IND
        // The payload is two addresses, sender and target, with no advertising data to find.
        llFile.add(linkLayer(0x41, address + address, -54), 1.4);    // ADV_DIRECT_IND
        // AUX_ADV_IND: extended header of 9 bytes (flags, AdvA, ADI), then the data.
        llFile.add(linkLayer(0x07, hex("0901") + address + hex("0010") + ad, -55), 1.5);
        // The first byte would pass for ADV_NONCONN_IND; the access address alone shows that this
        // is no advertisement.
        llFile.add(linkLayer(0x02, ad, -56, true, 0x12345678), 1.6);  // a data channel
    }
    const auto llRead = readFile(dir / "ll.pcap");
    const std::map<ServiceUUID, Bytes> data{{ServiceUUID(0xFF02), hex("0201")}};
    // AdvA, random by the header's TxAdd bit; the extended PDU's is not read.
    const auto ll = sender("11:22:33:44:55:66");
    EXPECT_EQ(llRead.found,
              (std::vector{advertisement(1, data, -50, ll), advertisement(1.2, data, -52, ll),
                           advertisement(1.3, data, -53, ll), advertisement(1.5, data, -55)}));
    EXPECT_EQ(llRead.counts.crcFailed, 1u);
    EXPECT_EQ(llRead.counts.packets, 7u);
}

// The Ethernet file has a header and no packets, so the refusal must come from the link type in
// that header.
TEST(Pcap, UnknownLinkTypesAndOtherFilesAreRefused) {
    test::TempDir dir;
    { PcapFile ethernet(dir / "ethernet.pcap", 1); }
    std::ofstream(dir / "text.txt") << "hello, world";
    const struct {
        std::filesystem::path file;
        std::string error;
    } cases[] = {
        {dir / "ethernet.pcap",
         ":0: unknown link type 1 (vellble reads 187 Bluetooth HCI H4, 201 Bluetooth HCI H4 with "
         "pseudo-header, 251 Bluetooth LE link layer, 254 Bluetooth Linux monitor, 256 Bluetooth "
         "LE link layer with pseudo-header and 272 nRF Sniffer for Bluetooth LE)"},
        {dir / "text.txt", ":0: not a btsnoop, pcap or pcapng file"},
    };
    for (const auto& c : cases) {
        RecordingCounts counts;
        try {
            readRecording(c.file, counts, [](RecordedAdvertisement&&) {});
            ADD_FAILURE() << c.file;
        } catch (const RecordingError& e) {
            EXPECT_EQ(std::string(e.what()), c.file.string() + c.error);
        }
    }
}

// ---- export and import ---------------------------------------------------------

TEST(Export, ImportOfAnExportGivesBackTheAdvertisementLines) {
    // 508 bytes of advertising data: extended reports, three fragments.
    const std::string long1 = std::string(250 * 2, 'a');
    // Two hex digits make a byte, hence 250 * 2. With four bytes in front each structure has 254,
    // together 508; an extended report event holds at most 229, so two would not do.
    const std::string long2 = std::string(250 * 2, 'b');
    // The lines cover what could be lost on the way: both ends of the signal strength's range, a
    // single microsecond, an empty value and a public address. The location and state lines are no
    // advertisements, so the export returns 3.
    const std::string capture =
        "{\"start\":\"2026-05-01T08:00:00+08:00\"}\n"
        "{\"t\":0.5,\"lat\":24.5,\"lng\":121.7,\"speed\":25.0}\n"
        "{\"t\":1.25,\"uuid\":\"FF01\",\"data\":\"0110800000000c002a\",\"rssi\":-128,"
        "\"address\":\"00:1A:7D:DA:71:13\",\"addressType\":\"public\"}\n"
        "{\"t\":1.25,\"state\":\"poweredOff\"}\n"
        "{\"t\":2.000001,\"services\":{\"FF01\":\"02\",\"FF03\":\"\"},\"rssi\":127}\n"
        "{\"t\":3,\"services\":{\"FF02\":\"" +
        long1 + "\",\"FF04\":\"" + long2 + "\"},\"rssi\":-40}\n";
    std::istringstream in(capture);
    CaptureReader reader(in, "drive.jsonl");
    std::ostringstream snoop;
    EXPECT_EQ(writeBtsnoop(reader, snoop), 3u);

    Read read;
    std::istringstream back(snoop.str());
    readBtsnoop(back, "drive.btsnoop", read.counts,
                [&](RecordedAdvertisement&& a) { read.found.push_back(std::move(a)); });
    // The first packet's time becomes the start of the imported capture, which has to equal the
    // original's. It must thus be the capture's start, not the 1.25 s of the first advertisement.
    // The 480 minutes restore the +08:00 of the start line.
    ASSERT_TRUE(read.counts.first);
    std::ostringstream imported;
    writeImportedCapture(read.found, {}, *read.counts.first, minutes(480), imported);

    const auto advertisements = [](const std::string& text) {
        std::istringstream lines(text);
        CaptureReader r(lines, "capture");
        std::vector<std::pair<microseconds, CaptureAdvertisement>> out;
        while (auto event = r.next())
            if (const auto* a = std::get_if<CaptureAdvertisement>(&event->what))
                out.emplace_back(event->t, *a);
        return std::pair(r.start(), out);
    };
    const auto [startBefore, before] = advertisements(capture);
    auto [startAfter, after] = advertisements(imported.str());
    EXPECT_EQ(startAfter, startBefore);
    // A sender's address is kept; a line without one comes back with the
    // address made up for its unit (C6:1B:00:00:<unit>) or service identifier
    // (C6:1B:FF:FF:<identifier>).
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0].second.address, sender("00:1A:7D:DA:71:13", SenderAddress::Type::public_));
    // This line's own data, 02, holds no 2A; that is the last byte of the first line's data, under
    // the same identifier.
    EXPECT_EQ(after[1].second.address, sender("C6:1B:00:00:00:2A"));
    // The third line has two identifiers, 0xFF02 and 0xFF04; the address is made from the first.
    EXPECT_EQ(after[2].second.address, sender("C6:1B:FF:FF:FF:02"));
    // Starts at 1 because the first line had its address before the export and must still match
    // with it.
    for (std::size_t i = 1; i < after.size(); ++i) after[i].second.address.reset();
    EXPECT_EQ(after, before);
}

// ---- tracks and the merge ------------------------------------------------------

TEST(Track, ReadsGPXAndNMEA) {
    test::TempDir dir;
    // The first point brings its own speed in an extension; the second has none, so it must be
    // worked out from the distance. The second time has an offset: 08:00:11 at +08:00 is 00:00:11
    // UTC.
    std::ofstream(dir / "drive.gpx")
        << "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" "
           "xmlns=\"http://www.topografix.com/GPX/1/1\" "
           "xmlns:x=\"http://www.garmin.com/xmlschemas/TrackPointExtension/v2\"><trk><trkseg>"
           "<trkpt lat=\"24.5\" lon=\"121.5\"><time>2026-05-01T00:00:01Z</time>"
           "<extensions><x:TrackPointExtension><x:speed>12.5</x:speed></x:TrackPointExtension>"
           "</extensions></trkpt>"
           "<trkpt lat=\"24.501\" lon=\"121.5\"><time>2026-05-01T08:00:11+08:00</time></trkpt>"
           "</trkseg></trk></gpx>";
    const auto gpx = Track::read(dir / "drive.gpx");
    ASSERT_EQ(gpx.points.size(), 2u);
    EXPECT_EQ(gpx.points[0].time, t0 + seconds(1));
    EXPECT_EQ(gpx.points[0].location.speed, 12.5);
    EXPECT_EQ(gpx.points[1].time, t0 + seconds(11));
    EXPECT_EQ(gpx.points[1].location.coordinate.latitude, 24.501);
    // 0.001 degrees of latitude (about 111 m) in 10 s.
    EXPECT_NEAR(gpx.points[1].location.speed, 11.07, 0.05);

    // An NMEA checksum is the XOR of the characters between $ and *, written as two hex digits.
    // Flipping its lowest bit gives a sentence that is well formed but fails the check.
    const auto sentence = [](const std::string& body, bool good = true) {
        unsigned sum = 0;
        for (const char c : body) sum ^= static_cast<unsigned char>(c);
        char text[8];
        std::snprintf(text, sizeof text, "*%02X\n", good ? sum : sum ^ 1);
        return "$" + body + text;
    };
    // GGA sentences have a time but no date. The first is skipped for that; the second can be used
    // because the RMC sentence between them brought the date, 010526. The order of the lines
    // therefore matters.
    std::ofstream(dir / "drive.nmea")
        << sentence("GPGGA,000001.00,2430.0000,N,12130.0000,E,1,08,0.9,20.0,M,15.0,M,,")  // no date
        << sentence("GPRMC,000001.00,A,2430.0000,N,12130.0000,E,10.000,0.0,010526,,,A")
        << sentence("GNGGA,000002.00,2430.0600,S,12130.0000,W,1,08,0.9,20.0,M,15.0,M,,")
        << sentence("GPRMC,000003.00,V,2430.0000,N,12130.0000,E,10.000,0.0,010526,,,A")  // no fix
        << sentence("GPRMC,000004.00,A,2430.0000,N,12130.0000,E,10.000,0.0,010526,,,A", false)
        << "garbage\n"
        << "$GPRMC," << std::string(5000, '1') << "\n";  // longer than any sentence
    const auto nmea = Track::read(dir / "drive.nmea");
    ASSERT_EQ(nmea.points.size(), 2u);
    // Positions are degrees and minutes: 2430.0600 S is 24 + 30.06 / 60 = 24.501 degrees, negative
    // for south, as is west. 10 knots are 5.144 m/s. GGA has no speed, which shows as a negative
    // value.
    EXPECT_EQ(nmea.points[0].time, t0 + seconds(1));
    EXPECT_DOUBLE_EQ(nmea.points[0].location.coordinate.latitude, 24.5);
    EXPECT_NEAR(nmea.points[0].location.speed, 5.144, 0.001);
    EXPECT_EQ(nmea.points[1].time, t0 + seconds(2));
    EXPECT_DOUBLE_EQ(nmea.points[1].location.coordinate.latitude, -24.501);
    EXPECT_DOUBLE_EQ(nmea.points[1].location.coordinate.longitude, -121.5);
    EXPECT_LT(nmea.points[1].location.speed, 0);
    EXPECT_EQ(nmea.skipped, 5u);
}

TEST(Track, ABrokenGPXFileIsRefusedWithItsPlace) {
    test::TempDir dir;
    // The place in a message is a byte offset where the XML itself or the kind of file is wrong,
    // and the number of the point, counted from 1, where a point's contents are.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"<gpx><trk>", ":9: not valid XML: Start-end tags mismatch"},
        {"<kml/>", ":0: not a GPX file (no <gpx>)"},
        {"<gpx><trk><trkseg><trkpt lat=\"91\" lon=\"1\"><time>2026-05-01T00:00:00Z</time></trkpt>"
         "</trkseg></trk></gpx>",
         ":trkpt 1: needs \"lat\" from -90 to 90 and \"lon\" from -180 to 180"},
        {"<gpx><trk><trkseg><trkpt lat=\"1\" lon=\"1\"><time>2026-05-01T00:00:00Z</time></trkpt>"
         "<trkpt lat=\"1\" lon=\"1\"><time>yesterday</time></trkpt></trkseg></trk></gpx>",
         ":trkpt 2: needs a <time> such as 2026-05-01T00:00:00Z"},
        {"hello", ":0: not a GPX file or an NMEA log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Opening for output empties the file left by the case before, and the temporary stream
        // closes at the end of the statement, before read() opens the file.
        std::ofstream(dir / "track") << c.text;
        try {
            Track::read(dir / "track");
            ADD_FAILURE() << "no error";
        } catch (const RecordingError& e) {
            EXPECT_EQ(std::string(e.what()), (dir / "track").string() + c.error);
        }
    }
}

// Advertisements by time, equal times in reading order; a track point before an
// advertisement of its time; the last point before the start at t = 0, the
// points after the drive left out.
TEST(ImportedCapture, MergesAdvertisementsAndTrackByTime) {
    const auto at = [](double s, double lat) {
        TrackPoint p{t0 + duration_cast<microseconds>(duration<double>(s)), {}};
        p.location.coordinate = {lat, 121};
        p.location.speed = 3;
        return p;
    };
    std::ostringstream out;
    // Both lists are out of time order. Of the three points before the start, -1 s is the latest
    // and is written at t = 0, though -2 s follows it in the list. The point at 2.5 s lies after
    // the last advertisement and is dropped. Signal strengths -2 and -3 tell the two
    // advertisements at 2 s apart.
    const auto written = writeImportedCapture(
        {advertisement(2, {{ServiceUUID(0xFF01), hex("02")}}, -2),
         advertisement(1, {{ServiceUUID(0xFF01), hex("01")}}, -1),
         advertisement(2, {{ServiceUUID(0xFF01), hex("03")}}, -3)},
        {at(-61, 5), at(-1, 1), at(-2, 6), at(2, 2), at(1.5, 3), at(2.5, 4)}, t0, minutes(0), out);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(out.str(),
              "{\"start\":\"2026-05-01T00:00:00Z\"}\n"
              "{\"t\":0.0,\"lat\":1.0,\"lng\":121.0,\"speed\":3.0}\n"
              "{\"t\":1.0,\"uuid\":\"FF01\",\"data\":\"01\",\"rssi\":-1}\n"
              "{\"t\":1.5,\"lat\":3.0,\"lng\":121.0,\"speed\":3.0}\n"
              "{\"t\":2.0,\"lat\":2.0,\"lng\":121.0,\"speed\":3.0}\n"
              "{\"t\":2.0,\"uuid\":\"FF01\",\"data\":\"02\",\"rssi\":-2}\n"
              "{\"t\":2.0,\"uuid\":\"FF01\",\"data\":\"03\",\"rssi\":-3}\n");
}

}  // namespace
}  // namespace vellble
