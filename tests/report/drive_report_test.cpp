// The drive report's model against the replay's own summary (the sample drive:
// every delivered, held-back and rejected message, every unit heard, the
// adapter-off period), the thinning of dense series that keeps the counts, and
// the escaping that keeps texts from the air out of the page's markup.
#include "vellble/report/drive_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "decoder/test_store.hpp"
#include "refdata/files.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"
#include "vellble/ble/config.hpp"
#include "vellble/refdata/ble_decoder.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/replay/summary_table.hpp"
#include "vellble/testing/capturing_console.hpp"

namespace vellble {
namespace {

using namespace std::chrono;
using json = nlohmann::ordered_json;

class QuietDelegate : public VellBLEReceiverDelegate {
  public:
    void didReceiveNewSet(const std::string&) override {}
};

struct Replayed {
    ReplaySummary summary;
    json model;
};

// Replays `lines` over `store` with a report watching, as the tool does.
Replayed replayWithReport(const std::shared_ptr<SaboBLEDecoderDelegate>& store,
                          CaptureReader& reader, RunLoop::TimePoint start) {
    CapturingConsole console;
    Replay drive(store, console.console(), start);
    DriveReport report(drive, start, reader.start(), "drive.jsonl");
    drive.forwardReportsTo(report.passReports(nullptr));
    auto delegate = std::make_shared<QuietDelegate>();
    drive.receiver().setDelegate(delegate);
    const auto summary = drive.run(reader, [&](const CaptureEvent& e) { report.played(e); });
    return {summary, report.model(summary)};
}

std::size_t countWhere(const json& rows, const std::string& key, const std::string& value) {
    std::size_t n = 0;
    for (const auto& row : rows)
        if (row[key] == value) ++n;
    return n;
}

TEST(DriveReport, TheSampleDriveAgreesWithTheReplaySummary) {
    const test::TempDir documents;
    // The images of the last data update: pictogram 2 of the four the results use.
    std::filesystem::create_directories(documents / "images" / "v1");
    const std::string png = test::pngData(2, 2);
    std::ofstream(documents / "images" / "v1" / "2.png", std::ios::binary) << png;
    std::ofstream(documents / "GraphData_checksum.txt", std::ios::binary) << "v1";
    auto store =
        std::make_shared<SaboBLEDecoderDelegate>(Paths(documents.path(), test::demoResourcesDir()));
    BLEDecoder::default_().delegate = store;
    std::ifstream in(test::bundledResourcesDir() / "sample-drive.jsonl", std::ios::binary);
    CaptureReader reader(in, "sample-drive.jsonl");
    const auto [summary, model] = replayWithReport(store, reader, reader.start()->time);
    const auto& c = summary.counters;

    ASSERT_EQ(c.delivered, 19u);
    EXPECT_EQ(model["results"].size(), c.delivered);
    EXPECT_EQ(c.implausible, 0u);
    EXPECT_FALSE(model.contains("implausible"));
    EXPECT_EQ(model["heldBack"].size(), c.heldBack);
    EXPECT_EQ(countWhere(model["heldBack"], "reason", "no-direction"), c.heldBackNoDirection);
    EXPECT_EQ(countWhere(model["heldBack"], "reasonText", "no direction guess"), 4u);
    EXPECT_EQ(model["rejected"].size(),
              c.decodingFailures + c.invalidSignatures + c.unknownOrInactiveUnits + c.mixedFrames);
    EXPECT_EQ(countWhere(model["rejected"], "reason", "invalid-signature"), c.invalidSignatures);
    EXPECT_EQ(countWhere(model["rejected"], "reason", "undecodable"), c.decodingFailures);
    EXPECT_EQ(countWhere(model["rejected"], "reason", "unknown-or-inactive"),
              c.unknownOrInactiveUnits);
    EXPECT_EQ(countWhere(model["rejected"], "reason", "mixed-frames"), c.mixedFrames);
    // The sets that mixed the frames left over from one unit's message with
    // those of the next unit of the same service identifier (184 then 31 under
    // FF04, 8 then 5 and 187 then 113 under FF01, 170 then 183 under FF02) are
    // counted as such and blamed on no unit; only the forged unit's own
    // complete set has an invalid signature.
    EXPECT_EQ(c.mixedFrames, 15u);
    EXPECT_EQ(c.decodingFailures, 0u);
    ASSERT_EQ(c.invalidSignatures, 1u);
    for (const auto& row : model["rejected"]) {
        if (row["reason"] == "invalid-signature") {
            EXPECT_EQ(row["unit"], 184);
        }
        if (row["reason"] != "mixed-frames") continue;
        EXPECT_TRUE(row["unit"].is_null()) << row.dump();
        EXPECT_EQ(row["reasonText"], "mixed frames");
        EXPECT_TRUE(row["detail"].get<std::string>().starts_with("frames of two messages in set " +
                                                                 row["uuid"].get<std::string>()))
            << row.dump();
    }

    // Every unit heard, with its outcome, and the per-unit counts add up.
    ASSERT_EQ(model["units"].size(), summary.unitsHeard);
    std::map<std::int64_t, json> units;
    std::uint64_t delivered = 0, heldBack = 0, passReports = 0;
    for (const auto& unit : model["units"]) {
        units[unit["id"].get<std::int64_t>()] = unit;
        delivered += unit["counts"]["delivered"].get<std::uint64_t>();
        heldBack += unit["counts"]["heldBack"].get<std::uint64_t>();
        passReports += unit["passes"].size();
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(heldBack, c.heldBack);
    EXPECT_EQ(passReports, c.passReportsSent);
    EXPECT_EQ(units[8]["outcome"], "delivered");
    EXPECT_EQ(units[8]["placed"], "reference");
    EXPECT_EQ(units[184]["outcome"], "invalid-signature");  // forged
    EXPECT_EQ(units[170]["outcome"], "unknown-or-inactive");
    EXPECT_EQ(units[187]["outcome"], "unknown-or-inactive");  // not in the reference data
    EXPECT_EQ(units[187]["known"], false);
    EXPECT_EQ(units[187]["placed"], "track");
    EXPECT_EQ(units[172]["outcome"], "held-back");  // faint

    EXPECT_EQ(model["adapterOff"], json::parse("[[700.0, 720.0]]"));
    EXPECT_EQ(model["drivenSeconds"], 1356.0);
    EXPECT_EQ(model["start"], "2026-05-01T08:00:00+08:00");
    EXPECT_EQ(model["utcOffsetMinutes"], 480);

    // The counters are the summary table's as the texts show it, row by row.
    const auto table = shownRows(summaryTable(summary));
    ASSERT_EQ(model["counters"].size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(model["counters"][i]["key"], table[i].count.key);
        EXPECT_EQ(model["counters"][i]["value"], table[i].count.value);
        ASSERT_EQ(model["counters"][i]["parts"].size(), table[i].parts.size());
    }

    // A card as the host got it: the JSON, the speeds and the scenes.
    const auto& fifth = model["results"][4];
    EXPECT_EQ(fifth["unit"], 5);
    EXPECT_EQ(fifth["speeds"].size(), 30u);
    EXPECT_EQ(fifth["speeds"][7], 3);
    EXPECT_FALSE(fifth["scene3"]["marks"].empty());
    EXPECT_EQ(fifth["travelTime"]["freeText"], "南灣-楓橋 1分");
    EXPECT_EQ(json::parse(fifth["json"].get<std::string>())[0]["messageType"], 3);
    const auto& third = model["results"][2];
    ASSERT_EQ(third["events"].size(), 1u);
    EXPECT_EQ(third["events"][0]["text"], "前方施工 內側車道封閉");
    EXPECT_EQ(third["events"][0]["graph"], 2);
    EXPECT_EQ(third["events"][0]["priority"], 1);
    EXPECT_EQ(third["events"][0]["priorityName"], "一般事件訊息");
    // The page's own model spells priority plainly; the host JSON it shows keeps
    // the host records' spelling.
    EXPECT_EQ(fifth["roadPriority"], json::parse(fifth["json"].get<std::string>())[0]["pirority"]);
    // The key's fingerprint: 16 bytes of its SHA-256, in groups of four lower-case digits.
    EXPECT_TRUE(std::regex_match(model["referenceData"]["key"].get<std::string>(),
                                 std::regex("([0-9a-f]{4} ){7}[0-9a-f]{4}")))
        << model["referenceData"]["key"];
    ASSERT_EQ(model["images"].size(), 1u);
    EXPECT_TRUE(
        model["images"]["2"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
}

// One information frame of unit 42 heard ten times a second for two hours: the
// drawn series is thinned, its strongest point kept, and the counts are not.
// The sample drive has nothing implausible, and its page no "implausible" rows;
// the replay fixture's drive hears three units more than 3 km away: one row each,
// named by its reason, and its counters shown.
TEST(DriveReport, ImplausibleMessagesHaveRowsWithTheirReason) {
    const test::TempDir documents;
    auto store = std::make_shared<SaboBLEDecoderDelegate>(
        Paths(documents.path(), test::fixturesDir() / "replay" / "resources"));
    BLEDecoder::default_().delegate = store;
    std::ifstream in(test::fixturesDir() / "replay" / "drive.jsonl", std::ios::binary);
    CaptureReader reader(in, "drive.jsonl");
    const auto [summary, model] = replayWithReport(store, reader, reader.start()->time);

    ASSERT_EQ(summary.counters.implausible, 3u);
    ASSERT_EQ(model["implausible"].size(), 3u);
    std::vector<std::int64_t> units;
    for (const auto& row : model["implausible"]) {
        units.push_back(row["unit"].get<std::int64_t>());
        EXPECT_EQ(row["reason"], "far-from-vehicle");
        EXPECT_EQ(row["reasonText"], "the unit stands far from the vehicle");
        EXPECT_GT(row["distanceMetres"].get<double>(), 3000);
    }
    EXPECT_EQ(units, (std::vector<std::int64_t>{17, 18, 171}));
    bool shown = false;
    for (const auto& row : model["counters"])
        if (row["key"] == "implausible") shown = row["value"] == 3;
    EXPECT_TRUE(shown);
}

TEST(DriveReport, DenseSeriesAreThinnedForDrawingButNotCounted) {
    test::TestStore data;
    std::shared_ptr<SaboBLEDecoderDelegate> store{std::shared_ptr<void>(), &data.store()};
    const Bytes frame = test::hex("0110800000000c002a");
    std::ostringstream capture;
    CaptureWriter writer(capture);
    constexpr int frames = 72'000;
    for (int i = 0; i < frames; ++i) {
        const std::int64_t rssi = i == 40'000 ? -20 : -60 - i % 7;
        writer.advertisement(milliseconds(100) * i, {{{Config::BT::bt_ff01, frame}}, rssi});
    }
    std::istringstream in(capture.str());
    CaptureReader reader(in, "dense.jsonl");
    const auto start = system_clock::time_point{} + seconds(1'800'000'000);
    const auto [summary, model] = replayWithReport(store, reader, start);

    ASSERT_EQ(model["units"].size(), 1u);
    const auto& unit = model["units"][0];
    EXPECT_EQ(unit["counts"]["heard"], frames);
    EXPECT_EQ(unit["outcome"], "silent");
    const auto& values = unit["rssi"]["v"];
    EXPECT_LE(values.size(), DriveReport::maxPointsPerUnit);
    EXPECT_GE(values.size(), DriveReport::maxPointsPerUnit / 2);
    EXPECT_NE(std::find(values.begin(), values.end(), json(-20.0)), values.end());
    EXPECT_EQ(summary.counters.payloadsReceived, static_cast<std::uint64_t>(frames));
    // Far under the size of the points themselves.
    EXPECT_LT(reportDataText(model).size(), 100'000u);
}

TEST(DriveReport, TextsCannotLeaveTheDataElement) {
    const std::string hostile = "</script><script>alert(1)</script><!-- & --> </div>\u2028";
    json model{{"capture", hostile}, {"nested", {{"text", hostile}}}};
    const std::string text = reportDataText(model);
    for (const char c : {'<', '>', '&'}) EXPECT_EQ(text.find(c), std::string::npos) << c;
    EXPECT_EQ(text.find("\u2028"), std::string::npos);
    EXPECT_EQ(json::parse(text), model);

    // The page: the template's two script elements and no other, the data
    // element holding the model as it was.
    std::ostringstream page;
    writeReportHtml(page, model);
    const std::string html = page.str();
    std::size_t scripts = 0;
    for (auto at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1))
        ++scripts;
    EXPECT_EQ(scripts, 2u);
    EXPECT_EQ(html.find(hostile), std::string::npos);
    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const auto from = html.find(open);
    ASSERT_NE(from, std::string::npos);
    const auto to = html.find("</script>", from);
    EXPECT_EQ(json::parse(html.substr(from + open.size(), to - from - open.size())), model);
    EXPECT_NE(html.find("uPlot"), std::string::npos);
}

}  // namespace
}  // namespace vellble
