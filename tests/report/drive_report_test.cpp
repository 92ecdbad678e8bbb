// The drive report's model against the replay's own summary (the sample drive:
// every delivered, held-back and rejected message, every unit heard, the
// adapter-off period), the thinning of dense series that keeps the counts, the
// limits that keep a long drive's model bounded (the first rows kept, the rest
// counted), and the escaping that keeps texts from the air out of the page's
// markup.
#include "vellble/report/drive_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "decoder/test_store.hpp"
#include "refdata/files.hpp"
#include "report/thinned_series.hpp"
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
                          CaptureReader& reader, RunLoop::TimePoint start,
                          const DriveReport::Limits& limits = {}) {
    CapturingConsole console;
    Replay drive(store, console.console(), start);
    DriveReport report(drive, start, reader.start(), "drive.jsonl", limits);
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
    // Within the limits: nothing left out, nothing joined.
    EXPECT_FALSE(model.contains("leftOut"));
    EXPECT_FALSE(model.contains("adapterOffJoined"));
    for (const auto& unit : model["units"]) EXPECT_FALSE(unit.contains("leftOutMarks"));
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

// The sample drive with limits far under what it has: the first rows of each
// kind kept and the rest counted, the counts of the units still whole, the
// series thinned to their limits with the drive's last position kept.
TEST(DriveReport, LimitsKeepTheFirstRowsAndCountTheRest) {
    const test::TempDir documents;
    auto store =
        std::make_shared<SaboBLEDecoderDelegate>(Paths(documents.path(), test::demoResourcesDir()));
    BLEDecoder::default_().delegate = store;
    std::ifstream in(test::bundledResourcesDir() / "sample-drive.jsonl", std::ios::binary);
    CaptureReader reader(in, "sample-drive.jsonl");
    DriveReport::Limits limits;
    limits.results = 5;
    limits.rows = 2;
    limits.guesses = 3;
    limits.passReports = 1;
    limits.trackPoints = 41;
    limits.pointsPerUnit = 21;
    const auto [summary, model] = replayWithReport(store, reader, reader.start()->time, limits);
    const auto& c = summary.counters;
    ASSERT_GT(c.delivered, 5u);
    ASSERT_GT(c.heldBack, 2u);
    ASSERT_GT(c.passReportsSent, model["units"].size());

    const auto& leftOut = model["leftOut"];
    EXPECT_EQ(model["results"].size(), 5u);
    EXPECT_EQ(leftOut["results"], c.delivered - 5);
    EXPECT_EQ(model["results"][0]["unit"], 8);  // the first ones are kept
    EXPECT_EQ(model["heldBack"].size(), 2u);
    EXPECT_EQ(leftOut["heldBack"], c.heldBack - 2);
    const std::uint64_t rejected =
        c.decodingFailures + c.invalidSignatures + c.mixedFrames + c.unknownOrInactiveUnits;
    EXPECT_EQ(model["rejected"].size(), 2u);
    EXPECT_EQ(leftOut["rejected"], rejected - 2);
    EXPECT_EQ(leftOut["implausible"], 0);
    ASSERT_EQ(model["guesses"].size(), 3u);
    EXPECT_GT(leftOut["guesses"].get<std::uint64_t>(), 0u);
    EXPECT_GT(leftOut["guessesUntil"].get<double>(), model["guesses"][2][0].get<double>());

    // The units' counts are whole; each keeps the reports of its first pass;
    // the messages left out still have their marks on the timeline.
    std::uint64_t delivered = 0, heldBack = 0, passReports = 0, keptPasses = 0;
    std::map<std::string, std::uint64_t> marks;
    for (const auto& unit : model["units"]) {
        for (const auto& mark : unit.value("leftOutMarks", json::array())) {
            ++marks[mark[1].get<std::string>()];
            if (mark[1] != "delivered") EXPECT_FALSE(mark[2].get<std::string>().empty()) << mark;
        }
        delivered += unit["counts"]["delivered"].get<std::uint64_t>();
        heldBack += unit["counts"]["heldBack"].get<std::uint64_t>();
        passReports += unit["counts"]["passReports"].get<std::uint64_t>();
        keptPasses += unit["passes"].size();
        ASSERT_FALSE(unit["passes"].empty());
        EXPECT_EQ(unit["passes"][0]["kind"], "first");
        EXPECT_LE(unit["passes"].size(), 3u);  // one pass: first, strongest, last
        std::size_t points = 0;
        for (const auto& v : unit["rssi"]["v"]) points += v.is_null() ? 0 : 1;
        EXPECT_LE(points, limits.pointsPerUnit) << unit["id"];
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(heldBack, c.heldBack);
    EXPECT_EQ(passReports, c.passReportsSent);
    EXPECT_EQ(leftOut["passReports"], passReports - keptPasses);
    EXPECT_EQ(marks["delivered"], leftOut["results"]);
    EXPECT_EQ(marks["held-back"], leftOut["heldBack"]);
    EXPECT_GT(marks["rejected"], 0u);
    EXPECT_LE(marks["rejected"], leftOut["rejected"]);  // those of a readable unit

    // The track: at most its limit, from the first position to the last. At
    // the sample's steady speed each slot keeps one position (its slowest and
    // fastest are the same), and from half to all of the slots are in use.
    const auto& track = model["track"];
    EXPECT_LE(track["t"].size(), limits.trackPoints);
    EXPECT_GE(track["t"].size(), limits.trackPoints / 4);
    EXPECT_EQ(track["t"].front(), 0.0);
    EXPECT_EQ(track["t"].back(), 1344.0);
    EXPECT_EQ(track["lat"].back(), 24.78526);
}

// Series thinned as they come: up to the limit every point; beyond it at most
// the limit, the last point, and the lowest and highest point of every slot of
// the final width, so no peak or dip is lost.
TEST(ThinnedSeries, KeepsTheLowestAndHighestPointOfEachSlot) {
    struct Case {
        const char* name;
        std::size_t most;
        int points;
        double step;  // seconds between points
    };
    const Case cases[] = {
        {"within the limit", 50, 50, 0.1},      {"one over", 50, 51, 0.1},
        {"many slots widened", 21, 5'000, 0.1}, {"points at one time", 9, 100, 0.0},
        {"limit below three", 1, 40, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        report::ThinnedSeries<int> series(c.most);
        std::vector<std::pair<double, double>> all;
        for (int i = 0; i < c.points; ++i) {
            // A saw tooth with a spike up and a dip down.
            const double v = i == c.points / 3 ? 100 : i == 2 * c.points / 3 ? -100 : i % 7;
            all.emplace_back(i * c.step, v);
            series.add(i * c.step, v, i);
        }
        const auto kept = series.points();
        EXPECT_EQ(series.added(), static_cast<std::uint64_t>(c.points));
        EXPECT_LE(kept.size(), std::max<std::size_t>(c.most, 3));
        for (std::size_t k = 1; k < kept.size(); ++k) EXPECT_LT(kept[k - 1].what, kept[k].what);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.back().what, c.points - 1);
        if (static_cast<std::size_t>(c.points) <= c.most) {
            EXPECT_EQ(series.slotWidth(), 0);
            EXPECT_EQ(kept.size(), all.size());
            continue;
        }
        ASSERT_GT(series.slotWidth(), 0);
        // Every kept point is one that was added, and each slot's lowest and
        // highest value is among the kept points of that slot.
        std::map<std::int64_t, std::pair<double, double>> slots;  // lowest, highest
        for (const auto& [t, v] : all) {
            const auto slot = static_cast<std::int64_t>(std::floor(t / series.slotWidth()));
            auto [it, added] = slots.try_emplace(slot, v, v);
            it->second = {std::min(it->second.first, v), std::max(it->second.second, v)};
        }
        std::map<std::int64_t, std::set<double>> keptValues;
        for (const auto& point : kept) {
            EXPECT_EQ(all[static_cast<std::size_t>(point.what)],
                      (std::pair<double, double>{point.t, point.value}));
            keptValues[static_cast<std::int64_t>(std::floor(point.t / series.slotWidth()))].insert(
                point.value);
        }
        for (const auto& [slot, range] : slots) {
            EXPECT_TRUE(keptValues[slot].contains(range.first)) << "slot " << slot;
            EXPECT_TRUE(keptValues[slot].contains(range.second)) << "slot " << slot;
        }
    }
}

// Adapter-off spans: every one kept apart up to the limit; beyond it near ones
// joined, at most the limit left, and every moment that was off still covered.
TEST(JoinedSpans, JoinsNearSpansBeyondTheLimitAndCoversEveryOne) {
    struct Case {
        const char* name;
        std::size_t most;
        int spans;
    };
    const Case cases[] = {
        {"within the limit", 10, 10}, {"far over", 10, 10'000}, {"limit one", 1, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        report::JoinedSpans spans(c.most);
        std::vector<std::pair<double, double>> all;
        for (int i = 0; i < c.spans; ++i) {
            const double from = i * 10.0 + (i % 3);
            all.emplace_back(from, from + 2 + i % 5);
            spans.add(all.back().first, all.back().second);
        }
        const auto& kept = spans.spans();
        if (static_cast<std::size_t>(c.spans) <= c.most) {
            EXPECT_EQ(kept, all);
            EXPECT_EQ(spans.joinedWithin(), 0);
            continue;
        }
        EXPECT_LE(kept.size(), std::max<std::size_t>(c.most, 2));
        EXPECT_GT(spans.joinedWithin(), 0);
        for (std::size_t k = 1; k < kept.size(); ++k)
            EXPECT_GE(kept[k].first - kept[k - 1].second, spans.joinedWithin());
        for (const auto& off : all) {
            EXPECT_TRUE(std::ranges::any_of(kept, [&](const auto& span) {
                return span.first <= off.first && off.second <= span.second;
            })) << off.first;
        }
    }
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
