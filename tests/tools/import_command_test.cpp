// vellble import and export as processes: recordings made by tools outside the
// project replay to the replay test's results, tshark reads the exported files
// and the test's own pcap files as import does, broken input is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace vellble {
namespace {

using Json = nlohmann::json;

// Drives import, export and replay through files and pipes and compares what they write with
// fixtures, with tshark's reading and with each other. Captures are reduced to Line values by
// advertisementLines, and tshark's rows to the same type by tsharkFields and lineFromTshark, so
// both sides compare with plain equality. The tshark tests are skipped when the program is not on
// PATH. Failure cases check the exact message where it is fixed, the exit code, and that no output
// file is left behind.
const std::filesystem::path recordings = test::fixturesDir() / "recordings";
const std::filesystem::path replayFixture = test::fixturesDir() / "replay";

using test::jsonLines;

// Equal, numbers within 1e-6 (positions read back from NMEA minutes).
bool near(const Json& a, const Json& b) {
    // The limit applies to integers as well; a number against a non-number falls through to the
    // exact comparison at the end.
    if (a.is_number() && b.is_number()) return std::fabs(a.get<double>() - b.get<double>()) < 1e-6;
    if (a.is_object() && b.is_object()) {
        // Equal sizes plus each key of b found in a mean the same set of keys. The contains check
        // has to come first, since operator[] on a const object needs the key to exist.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : b.items())
            if (!a.contains(key) || !near(a[key], value)) return false;
        return true;
    }
    if (a.is_array() && b.is_array()) {
        // Order counts in arrays: elements are compared position by position.
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!near(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

std::optional<std::string> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    // An unset PATH gives an empty stream, hence no directories and nullopt. Otherwise the first
    // directory with an executable match wins, as in a shell.
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = std::filesystem::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

// The advertisement lines of a capture: time, service data by identifier, RSSI.
struct Line {
    double t;
    std::map<std::string, std::string> services;
    std::int64_t rssi;
    // Compares the times exactly, without a tolerance, so whoever fills a Line must bring t to the
    // same double that parsing the capture gives.
    friend bool operator==(const Line&, const Line&) = default;
};

std::vector<Line> advertisementLines(const std::string& capture) {
    std::vector<Line> out;
    for (const auto& line : jsonLines(capture)) {
        // Skips lines that are not advertisements, such as the start line.
        if (!line.contains("rssi")) continue;
        Line l{line["t"].get<double>(), {}, line["rssi"].get<std::int64_t>()};
        // A line has either one uuid with its data or a services object. Both end up in the same
        // map, so one service compares equal whichever form it was written in.
        if (line.contains("uuid"))
            l.services[line["uuid"]] = line["data"];
        else
            for (const auto& [uuid, data] : line["services"].items()) l.services[uuid] = data;
        out.push_back(l);
    }
    return out;
}

TEST(Import, RecordingsMadeOutsideTheProjectReplayToTheExpectedResults) {
    test::ScopedTimeZone utc("UTC");
    // One set of expected results serves the three recordings, so the container format and the
    // link layer must make no difference to the replay.
    const auto expected = jsonLines(test::readWhole(replayFixture / "expected.jsonl"));
    auto expectedReports = jsonLines(test::readWhole(replayFixture / "expected_reports.jsonl"));
    const struct {
        const char* recording;
        const char* track;
    } cases[] = {
        {"drive.btsnoop", "drive.gpx"},  // editcap: an Android-style HCI snoop log
        {"drive.pcap", "drive.nmea"},    // text2pcap: HCI H4 with pseudo-header
        {"drive.pcapng", "drive.gpx"},   // text2pcap: a sniffer's link layer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recording);
        test::TempDir dir;
        const auto capture = dir / "drive.jsonl";
        // Imported where the drive was made: the start line has Taipei's UTC
        // offset, which the replay (on a machine in UTC) writes the reports' times in.
        test::ToolRun imported;
        {
            // The inner block ends this zone before the replay runs, which is to work in UTC;
            // imported is declared outside so that it outlives the block.
            test::ScopedTimeZone taipei("Asia/Taipei");
            imported = test::runTool(VELLBLE_CLI_PATH,
                                     {"import", (recordings / c.recording).string(), "--track",
                                      (recordings / c.track).string(), "-o", capture.string()});
        }
        ASSERT_EQ(imported.exitCode, 0) << imported.err;
        const auto startLine = test::lines(test::readWhole(capture)).at(0);
        // The last digit of the seconds is left open because the recordings do not all begin on
        // the same second: drive.pcapng starts at 08:00:02.
        EXPECT_TRUE(startLine.starts_with(R"({"start":"2026-05-01T08:00:0)") &&
                    startLine.ends_with(R"(+08:00"})"))
            << startLine;
        EXPECT_EQ(imported.out, "");
        const auto reports = dir / "reports.jsonl";
        const auto run = test::runTool(
            VELLBLE_CLI_PATH,
            {"replay", capture.string(), "--resources", (replayFixture / "resources").string(),
             "--documents", (dir / "documents").string(), "--reports", reports.string()});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(jsonLines(run.out), expected);
        auto got = jsonLines(test::readWhole(reports));
        // Checked before the loop, which indexes both lists with the same i.
        ASSERT_EQ(got.size(), expectedReports.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Taken out because near wants the same number of keys on both sides and the expected
            // reports are compared without this one.
            got[i].erase("collect_id");
            EXPECT_TRUE(near(got[i], expectedReports[i])) << got[i].dump() << "\n"
                                                          << expectedReports[i].dump();
        }
    }
}

TEST(Import, TheSummaryCountsWhatWasReadAndDropped) {
    test::TempDir dir;
    const auto file = (recordings / "drive.pcapng").string();
    const auto run = test::runTool(
        VELLBLE_CLI_PATH, {"import", file, "--track", (recordings / "drive.nmea").string(), "--utc",
                           "-o", (dir / "drive.jsonl").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The counts fit together: 401 kept and 2 dropped make the 403 packets, and 402 advertisements
    // are the kept ones plus one of the two dropped. A change to the fixture has to keep these
    // sums.
    EXPECT_EQ(test::lines(run.err),
              (std::vector<std::string>{
                  "import of " + file + ": 403 packets over 144.4 s from 2026-05-01T00:00:02Z",
                  "  advertisements     402", "  kept               401 (with service data)",
                  "  dropped            2 (1 without service data, 0 with malformed advertising "
                  "data, 0 truncated, 1 with a failed CRC)",
                  "  packets cut short  0 (recorded shorter than sent)",
                  "  damaged packets    0 (from the air: a length or PDU type that does not read)",
                  "  track points       145 of 146 within the drive (2 NMEA sentences skipped)"}));
    const auto lines = test::lines(test::readWhole(dir / "drive.jsonl"));
    ASSERT_FALSE(lines.empty());
    // With --utc the start line ends in Z whatever the zone of the machine; without it the local
    // offset is written.
    EXPECT_EQ(lines[0], "{\"start\":\"2026-05-01T00:00:02Z\"}");
}

// A capture with several identifiers in one advertisement and advertising data
// longer than a legacy report holds (an extended report; tshark does not join
// the fragments of longer ones, which the library's own tests cover).
const std::string kRichCapture =
    "{\"start\":\"2026-05-01T08:00:00+08:00\"}\n"
    "{\"t\":0.5,\"uuid\":\"FF01\",\"data\":\"0110800000000c002a\",\"rssi\":-61}\n"
    "{\"t\":0.75,\"services\":{\"FF01\":\"02\",\"FF03\":\"0310800000000c002b\"},\"rssi\":-62}\n"
    "{\"t\":1.0,\"services\":{\"FF02\":\"" +
    std::string(200, 'a') + "\",\"FF04\":\"" + std::string(100, 'b') +
    "\"},\"rssi\":-63}\n"
    "{\"t\":1.5,\"uuid\":\"FF03\",\"data\":\"0110800000000c002b\",\"rssi\":-64}\n";

// tshark's fields of the advertisements: time, UUIDs, service data, RSSI,
// address; several values of a field are separated by commas.
std::vector<std::vector<std::string>> tsharkFields(const std::string& tshark,
                                                   const std::filesystem::path& file,
                                                   const std::string& filter,
                                                   const std::string& rssiField) {
    const auto run = test::runTool(
        tshark, {"-r", file.string(), "-Y", filter, "-T", "fields", "-e", "frame.time_epoch", "-e",
                 "btcommon.eir_ad.entry.uuid_16", "-e", "btcommon.eir_ad.entry.service_data", "-e",
                 rssiField, "-e", "bthci_evt.bd_addr"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : test::lines(run.out)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
        // getline yields no field after a trailing tab, so a row with an empty last column comes
        // out short. Padding to five lets callers index row[4], which is then an empty string.
        fields.resize(5);
        rows.push_back(fields);
    }
    return rows;
}

std::vector<std::string> split(const std::string& text) {
    // Empty text gives no items at all, so a row without UUIDs yields an empty list and not one
    // empty string.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

// What tshark shows as one of our lines: the start of the capture is
// 2026-05-01T00:00:00Z, the UUIDs as 0xff01.
Line lineFromTshark(const std::vector<std::string>& row, double start) {
    // Near 1.78e9 neighbouring doubles lie about 2.4e-7 apart, so the difference carries noise in
    // the seventh decimal. Rounding to whole microseconds removes it: a row at start + 0.05 s
    // becomes 50000 / 1e6, the same double as 0.05 parsed from the capture. An empty RSSI field
    // makes stoll throw, which fails the test.
    Line line{std::round((std::stod(row[0]) - start) * 1e6) / 1e6, {}, std::stoll(row[3])};
    const auto uuids = split(row[1]);
    const auto data = split(row[2]);
    EXPECT_EQ(uuids.size(), data.size()) << row[1] << " / " << row[2];
    // Bounded by both lists, because the check above reports a mismatch but does not stop.
    for (std::size_t i = 0; i < uuids.size() && i < data.size(); ++i) {
        // Turns 0xff01 into FF01, the spelling used in captures. The data stays in lower case, as
        // captures have it.
        std::string uuid = uuids[i].substr(2);
        for (auto& ch : uuid) ch = static_cast<char>(std::toupper(ch));
        line.services[uuid] = data[i];
    }
    return line;
}

TEST(Export, TsharkReadsTheExportedFileFieldByField) {
    const auto tshark = onPath("tshark");
    if (!tshark) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
    test::TempDir dir;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // export opens the file.
    std::ofstream(dir / "rich.jsonl") << kRichCapture;
    constexpr double start = 1777593600;  // 2026-05-01T00:00:00Z
    for (const auto& capture : {replayFixture / "drive.jsonl", dir / "rich.jsonl"}) {
        SCOPED_TRACE(capture);
        // The name is the same for both captures, so the second export has to replace the first
        // one's file.
        const auto snoop = dir / "out.btsnoop";
        const auto run =
            test::runTool(VELLBLE_CLI_PATH, {"export", capture.string(), "-o", snoop.string()});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto want = advertisementLines(test::readWhole(capture));
        EXPECT_EQ(run.err, "export of " + capture.string() + ": " + std::to_string(want.size()) +
                               " advertisements to " + snoop.string() + "\n");

        // Fragments of one advertisement show as one reassembled row each; keep
        // the rows with service data.
        const auto rows =
            tsharkFields(*tshark, snoop, "btcommon.eir_ad.entry.service_data", "bthci_evt.rssi");
        std::vector<Line> got;
        std::map<std::string, std::set<std::string>> addressesOfUnit;
        for (const auto& row : rows) {
            got.push_back(lineFromTshark(row, start));
            // Picks service data of 9 bytes (18 hex digits) that starts with 01 and takes its last
            // two bytes as the unit: 0110800000000c002a gives 002a. Shorter data and data with
            // another first byte name no unit here.
            for (const auto& [uuid, data] : got.back().services)
                if (data.rfind("01", 0) == 0 && data.size() == 18)
                    addressesOfUnit[data.substr(14)].insert(row[4]);
        }
        // Exact and in order: times, services and RSSI of each advertisement.
        EXPECT_EQ(got, want);
        // One address per unit, and each unit its own.
        std::set<std::string> all;
        for (const auto& [unit, addresses] : addressesOfUnit) {
            EXPECT_EQ(addresses.size(), 1u) << unit;
            all.insert(addresses.begin(), addresses.end());
        }
        // With one address per unit, the union is as large as the number of units only if no two
        // units share an address.
        EXPECT_EQ(all.size(), addressesOfUnit.size());

        // And import gives back the lines exactly.
        const auto back = test::runTool(VELLBLE_CLI_PATH, {"import", snoop.string(), "--utc"});
        ASSERT_EQ(back.exitCode, 0) << back.err;
        EXPECT_EQ(advertisementLines(back.out), want);
    }
}

TEST(Import, TsharkReadsTheTestsOwnPcapFilesAsImportDoes) {
    const auto tshark = onPath("tshark");
    if (!tshark) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
    // The two files differ in link layer, so the RSSI comes from another tshark field. The pcapng
    // filter also leaves out packets with a failed CRC, which import drops as well.
    const struct {
        const char* file;
        const char* filter;
        const char* rssi;
    } cases[] = {
        {"drive.pcap", "btcommon.eir_ad.entry.service_data", "bthci_evt.rssi"},
        {"drive.pcapng", "btcommon.eir_ad.entry.service_data && !btle.crc.incorrect",
         "btle_rf.signal_dbm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto run =
            test::runTool(VELLBLE_CLI_PATH, {"import", (recordings / c.file).string(), "--utc"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto lines = test::lines(run.out);
        ASSERT_FALSE(lines.empty());
        const auto start = Json::parse(lines[0])["start"].get<std::string>();
        // Imported times count from the start line, so tshark's epoch times need the same origin.
        // A start other than 00:00:00Z is taken as 00:00:02Z; a third value would shift the times
        // and fail the comparison below.
        const double startSeconds = start == "2026-05-01T00:00:00Z" ? 1777593600 : 1777593602;
        std::vector<Line> fromTshark;
        for (const auto& row : tsharkFields(*tshark, recordings / c.file, c.filter, c.rssi))
            fromTshark.push_back(lineFromTshark(row, startSeconds));
        const auto imported = advertisementLines(run.out);
        // Keeps two empty lists from passing as equal; 401 is also the number of kept packets in
        // the summary test.
        EXPECT_EQ(imported.size(), 401u);
        EXPECT_EQ(fromTshark, imported);
    }
}

TEST(Import, BrokenInputIsRefusedWithItsPlace) {
    test::TempDir dir;
    const auto write = [&](const char* name, const std::string& bytes) {
        // Binary mode keeps the bytes as given, and the temporary stream closes before the path is
        // returned and used.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    // The length is given because the literal contains NUL bytes, at the first of which the string
    // would otherwise end. The 16 bytes are the 8-byte identification, the version 1 and the
    // datalink 1001 (0x03e9), both big-endian.
    const std::string header("btsnoop\0\0\0\0\1\0\0\x03\xe9", 16);
    // The number in each error is a byte offset: 0 for the identification, 12 for the datalink
    // field, 16 for the first record right after the header. The huge record declares 0x00400000 =
    // 4194304 bytes but brings three, so it must be refused by its length and not reported as a
    // cut file.
    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {write("magic.log", "btsnoopX" + header.substr(8)),
         ":0: not a btsnoop, pcap or pcapng file"},
        {write("datalink.log", header.substr(0, 12) + std::string("\0\0\x03\xeb", 4)),
         ":12: unknown btsnoop datalink 1003 (vellble reads 1001 HCI, 1002 HCI UART and 2001 "
         "Linux monitor)"},
        {write("huge.log", header + std::string("\0\x40\0\0\0\x40\0\0\0\0\0\3\0\0\0\0", 16) +
                               std::string(8, '\x01') + "abc"),
         ":16: record of 4194304 bytes is larger than any Bluetooth packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto out = dir / "out.jsonl";
        const auto run = test::runTool(VELLBLE_CLI_PATH, {"import", c.file, "-o", out.string()});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, c.file + c.error + "\n");
        // A refused recording must not leave an empty or partial capture that a later replay could
        // pick up.
        EXPECT_FALSE(std::filesystem::exists(out));
    }

    const auto missing = test::runTool(VELLBLE_CLI_PATH, {"import", (dir / "none.log").string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "vellble: cannot read the recording " + (dir / "none.log").string() +
                               ": No such file or directory\n");

    // The output never overwrites an input.
    const auto input = (recordings / "monitor.btsnoop").string();
    const auto same = test::runTool(VELLBLE_CLI_PATH, {"import", input, "-o", input});
    // Exit code 2, as for usage errors, because the arguments themselves conflict; unreadable or
    // broken input gives 1.
    EXPECT_EQ(same.exitCode, 2);
    EXPECT_EQ(same.err, "vellble: will not overwrite the input " + input + " with " + input + "\n");

    // A capture line that does not read stops the export; nothing is written.
    const auto capture =
        write("bad.jsonl", "{\"t\":1,\"uuid\":\"FF01\",\"data\":\"0\",\"rssi\":1}\n");
    const auto snoop = dir / "out.btsnoop";
    const auto bad = test::runTool(VELLBLE_CLI_PATH, {"export", capture, "-o", snoop.string()});
    EXPECT_EQ(bad.exitCode, 1);
    // rfind with position 0 tests for a prefix. Here the number is a line, not a byte offset, and
    // the wording after it is left open. The data of the bad line is a single hex digit, half a
    // byte.
    EXPECT_EQ(bad.err.rfind(capture + ":1: ", 0), 0u) << bad.err;
    EXPECT_FALSE(std::filesystem::exists(snoop));
}

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    // A quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
    // quote and opens a new one: a'b becomes 'a'\''b'.
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A btsnoop log (H4) of LE Advertising Reports of service data `01`, `02`, ...,
// the first at `firstMicros` after 1970 (negative: before), 50 ms apart.
std::string snoopOf(int reports, std::int64_t firstMicros) {
    // The same header as in the broken-input test but with datalink 1002 (0x03ea), HCI UART, so
    // each packet begins with its H4 type byte.
    std::string log("btsnoop\0\0\0\0\1\0\0\x03\xea", 16);
    const auto put32 = [&](std::uint64_t v) {
        // Writes the low 32 bits with the highest byte first, as btsnoop stores its numbers: 20
        // becomes 00 00 00 14.
        for (int s = 24; s >= 0; s -= 8) log.push_back(static_cast<char>(v >> s));
    };
    for (int i = 0; i < reports; ++i) {
        // 18 fixed bytes, the counter and the RSSI make 20. The length byte 0x11 = 17 counts what
        // follows it, so adding service data means raising it and the two inner lengths, 5 and 4.
        // The counter is one byte, which limits reports to 255; 0xc0 as a signed byte is the -64
        // the test expects.
        const std::string event = std::string(
                                      "\x04\x3e\x11\x02\x01\x03\x01\x0a\0\0\0\x1b\xc6\x05"
                                      "\x04\x16\x01\xff",
                                      18) +
                                  static_cast<char>(i + 1) + "\xc0";
        // Original and included length are equal, so the record does not count as cut short.
        // Flags, drops and the 8-byte time follow in this order.
        put32(event.size());
        put32(event.size());
        put32(3);
        put32(0);
        // The constant is 1970 on btsnoop's microsecond clock. The sum is done in signed
        // arithmetic, so a negative firstMicros moves the time back before the cast.
        const auto stamp =
            static_cast<std::uint64_t>(0x00dcddb30f2f8000 + firstMicros + i * 50'000);
        put32(stamp >> 32);
        put32(stamp & 0xFFFFFFFF);
        log += event;
    }
    return log;
}

// Standard input, pipes and process substitutions read as the file does, and
// so does the file compressed; a file cut in its last record gives the packets
// before it, a clock before 1970 a capture without its start line.
TEST(Import, PipesCutFilesAndOldClocksGiveTheirPackets) {
    test::TempDir dir;
    const std::string tool = shellQuoted(VELLBLE_CLI_PATH);
    const auto file = recordings / "drive.btsnoop";
    // The plain file import is the yardstick: the piped runs must equal it, and the cut file must
    // equal it less one line.
    const auto whole = test::runTool(VELLBLE_CLI_PATH, {"import", file.string(), "--utc"});
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    const std::string quoted = shellQuoted(file.string());
    const struct {
        const char* name;
        std::string command;
        std::string input;  // the name the summary gives
    } cases[] = {
        {"standard input", "cat " + quoted + " | " + tool + " import - --utc", "-"},
        {"process substitution", tool + " import <(cat " + quoted + ") --utc", "/dev/fd/"},
        {"compressed", "gzip -c " + quoted + " | " + tool + " import - --utc", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needs bash by name, since <( ) is not part of the plain POSIX shell.
        const auto run = test::runTool("/bin/bash", {"-c", c.command});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, whole.out);
        EXPECT_TRUE(run.err.starts_with("import of " + c.input)) << run.err;
        // The summaries may differ in the input's name alone, so the comparison starts at the
        // first colon, which relies on the fixture's path having none. For the process
        // substitution just the start /dev/fd/ is checked, as the descriptor number can vary.
        EXPECT_EQ(run.err.substr(run.err.find(':')), whole.err.substr(whole.err.find(':')));
    }
    const auto twice = test::runTool(VELLBLE_CLI_PATH, {"import", "-", "-"});
    EXPECT_EQ(twice.exitCode, 2);
    EXPECT_EQ(twice.err, "vellble: standard input (\"-\") can be read only once\n");

    // Cut in its last record: the packets before it, a warning, exit 0.
    const std::string bytes = test::readWhole(file);
    const auto cut = dir / "cut.btsnoop";
    // Five bytes less leave the last record incomplete but present, which is the case of a
    // recorder stopped while writing.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 5);
    const auto fromCut = test::runTool(VELLBLE_CLI_PATH, {"import", cut.string(), "--utc"});
    ASSERT_EQ(fromCut.exitCode, 0) << fromCut.err;
    const auto errLines = test::lines(fromCut.err);
    ASSERT_GE(errLines.size(), 2u);
    EXPECT_TRUE(errLines[0].starts_with(cut.string() + ":")) << errLines[0];
    EXPECT_TRUE(errLines[0].ends_with(": the packets before it are imported")) << errLines[0];
    EXPECT_TRUE(errLines[1].starts_with("import of " + cut.string() + ": 403 packets"))
        << errLines[1];
    const auto wholeLines = test::lines(whole.out);
    // The cut costs the last line and nothing else, so the start line and the times of the others
    // are unchanged.
    EXPECT_EQ(test::lines(fromCut.out),
              std::vector<std::string>(wholeLines.begin(), wholeLines.end() - 1));

    // Only a header: nothing a replay would take, so an error, as replay's.
    const auto headerOnly = dir / "header.btsnoop";
    // 16 bytes are the complete file header without a record.
    std::ofstream(headerOnly, std::ios::binary) << bytes.substr(0, 16);
    const auto empty = test::runTool(
        VELLBLE_CLI_PATH, {"import", headerOnly.string(), "-o", (dir / "empty.jsonl").string()});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_EQ(empty.err, "import of " + headerOnly.string() + ": no packets, nothing to import\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.jsonl"));

    // A clock that reads 1969: the times as written, no start line.
    const auto old = dir / "1969.btsnoop";
    // 60 s before 1970, hence the 23:59:00 of the expected message; at 50 ms apart the three
    // reports get the times 0.0, 0.05 and 0.1.
    std::ofstream(old, std::ios::binary) << snoopOf(3, -60'000'000);
    const auto fromOld = test::runTool(
        VELLBLE_CLI_PATH, {"import", old.string(), "--utc", "-o", (dir / "old.jsonl").string()});
    ASSERT_EQ(fromOld.exitCode, 0) << fromOld.err;
    EXPECT_EQ(test::lines(fromOld.err).at(0),
              "import of " + old.string() +
                  ": the recording's clock reads 1969-12-31T23:59:00Z, outside the years 1970 to "
                  "2100 of a start line: the capture has none, its times count from the first "
                  "packet");
    EXPECT_EQ(test::readWhole(dir / "old.jsonl"),
              "{\"t\":0.0,\"uuid\":\"FF01\",\"data\":\"01\",\"rssi\":-64,\"address\":\"C6:1B:00:00:"
              "00:0A\",\"addressType\":\"random\"}\n"
              "{\"t\":0.05,\"uuid\":\"FF01\",\"data\":\"02\",\"rssi\":-64,\"address\":\"C6:1B:00:"
              "00:00:0A\",\"addressType\":\"random\"}\n"
              "{\"t\":0.1,\"uuid\":\"FF01\",\"data\":\"03\",\"rssi\":-64,\"address\":\"C6:1B:00:00:"
              "00:0A\",\"addressType\":\"random\"}\n");
    // Shows that replay accepts a capture without a start line, so what import writes here can
    // still be used.
    const auto replayed =
        test::runTool(VELLBLE_CLI_PATH, {"replay", (dir / "old.jsonl").string(), "--resources",
                                         (replayFixture / "resources").string(), "--documents",
                                         (dir / "documents").string()});
    EXPECT_EQ(replayed.exitCode, 0) << replayed.err;
}

TEST(Import, ALinuxMonitorLogGivesItsAdvertisements) {
    // The expected start line carries +08:00, so the zone is fixed instead of taken from the
    // machine.
    test::ScopedTimeZone taipei("Asia/Taipei");
    const auto run =
        test::runTool(VELLBLE_CLI_PATH, {"import", (recordings / "monitor.btsnoop").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The first advertisement stands at 2.0 and not at 0, so the start line need not coincide with
    // the first advertisement.
    EXPECT_EQ(run.out,
              "{\"start\":\"2026-05-01T08:00:00+08:00\"}\n"
              "{\"t\":2.0,\"uuid\":\"FF01\",\"data\":\"01108000000ce40010\",\"rssi\":-80,"
              "\"address\":\"C6:1B:00:00:00:01\",\"addressType\":\"random\"}\n"
              "{\"t\":2.05,\"uuid\":\"FF01\",\"data\":\"0241\",\"rssi\":-81,\"address\":\"C6:1B:00:"
              "00:00:01\",\"addressType\":\"random\"}\n");
}

}  // namespace
}  // namespace vellble
