// vellble replay as a process: a drive recorded outside the project, malformed
// captures, and the order in which lines and timers are handled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "refdata/files.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_environment.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace vellble {
namespace {

using Json = nlohmann::json;

const std::filesystem::path fixture = test::fixturesDir() / "replay";

using test::jsonLines;

// Numbers are compared with a tolerance: the text of a double is left open.
void expectSameJSON(const Json& got, const Json& expected, const std::string& where) {
    if (expected.is_number_float() || (expected.is_number() && got.is_number_float())) {
        ASSERT_TRUE(got.is_number()) << where << ": " << got.dump();
        EXPECT_NEAR(got.get<double>(), expected.get<double>(), 1e-9) << where;
    } else if (expected.is_object()) {
        ASSERT_TRUE(got.is_object()) << where << ": " << got.dump();
        EXPECT_EQ(got.size(), expected.size()) << where << ": " << got.dump();
        for (const auto& [key, value] : expected.items()) {
            ASSERT_TRUE(got.contains(key)) << where << ": no \"" << key << "\" in " << got.dump();
            expectSameJSON(got[key], value, where + "." + key);
        }
    } else if (expected.is_array()) {
        ASSERT_TRUE(got.is_array()) << where << ": " << got.dump();
        ASSERT_EQ(got.size(), expected.size()) << where << ": " << got.dump();
        for (std::size_t i = 0; i < expected.size(); ++i)
            expectSameJSON(got[i], expected[i], where + "[" + std::to_string(i) + "]");
    } else {
        EXPECT_EQ(got, expected) << where;
    }
}

// The lines of the closing summary, from the first "replay of" line on.
std::vector<std::string> summary(const std::string& err) {
    const auto all = test::lines(err);
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].rfind("replay of ", 0) == 0)
            return {all.begin() + static_cast<std::ptrdiff_t>(i), all.end()};
    return {};
}

// vellble replay of `capture` with the fixture's reference data and a fresh
// documents folder in `dir`, then `more`.
test::ToolRun replayWithFixtureData(const std::filesystem::path& capture, const test::TempDir& dir,
                                    const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"replay",      capture.string(),
                                     "--resources", (fixture / "resources").string(),
                                     "--documents", (dir / "documents").string()};
    args.insert(args.end(), more.begin(), more.end());
    return test::runTool(VELLBLE_CLI_PATH, args);
}

TEST(Replay, ADriveRecordedOutsideTheProjectGivesExactlyItsResults) {
    test::ScopedTimeZone utc("UTC");
    test::TempDir dir;
    const auto reports = dir / "reports.jsonl";
    const auto capture = (fixture / "drive.jsonl").string();
    const auto run = replayWithFixtureData(capture, dir, {"--reports", reports.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    // stdout: exactly the delegate JSON of each delivered result, in order.
    const auto expected = jsonLines(test::readWhole(fixture / "expected.jsonl"));
    const auto got = jsonLines(run.out);
    ASSERT_EQ(got.size(), expected.size()) << run.out;
    for (std::size_t i = 0; i < expected.size(); ++i)
        expectSameJSON(got[i], expected[i], "result " + std::to_string(i));

    // Every pass report's body, in sending order.
    const auto expectedReports = jsonLines(test::readWhole(fixture / "expected_reports.jsonl"));
    auto gotReports = jsonLines(test::readWhole(reports));
    ASSERT_EQ(gotReports.size(), expectedReports.size());
    for (std::size_t i = 0; i < expectedReports.size(); ++i) {
        ASSERT_TRUE(gotReports[i].contains("collect_id") &&
                    gotReports[i]["collect_id"].is_string());
        gotReports[i].erase("collect_id");
        expectSameJSON(gotReports[i], expectedReports[i], "report " + std::to_string(i));
    }

    // The summary counts what happened, and agrees with the output.
    const Json counts = Json::parse(test::readWhole(fixture / "expected_counts.json"));
    const auto n = [&](const char* key) { return std::to_string(counts[key].get<std::int64_t>()); };
    const auto verified = counts["setsCompleted"].get<std::int64_t>() -
                          counts["decodingFailures"].get<std::int64_t>() -
                          counts["invalidSignatures"].get<std::int64_t>();
    EXPECT_EQ(counts["delivered"].get<std::size_t>(), got.size());
    EXPECT_EQ(counts["passReportsSent"].get<std::size_t>(), gotReports.size());
    const std::vector<std::string> expectedSummary{
        "replay of " + capture + ": 158.4 s of driving from 2026-05-01T08:00:00+08:00",
        "  advertisements     " + n("advertisements") + " (" + n("notReceived") +
            " not received: adapter off, not scanning or not scanned for)",
        "  payloads           " + n("payloadsReceived"),
        "  units heard        " + n("unitsHeard"),
        "  complete messages  " + n("setsCompleted") + " (" + n("decodingFailures") +
            " undecodable, " + n("invalidSignatures") + " with an invalid signature)",
        "  messages verified  " + std::to_string(verified) + " (" + n("unknownOrInactiveUnits") +
            " from a unit unknown or not active, " + n("repeats") + " repeats)",
        "  delivered          " + n("delivered"),
        "  held back          " + n("heldBack") + " (" + n("heldBackNoDirection") +
            " without a direction guess, " + n("heldBackWrongDirection") +
            " of the other direction, " + n("heldBackRoadStatus") + " for their road status, " +
            n("heldBackOffRampRange") + " within the off-ramp range)",
        "  implausible        " + n("implausible") +
            " (new verified messages from a unit far from where the vehicle is)",
        "  fast-path exits    " + n("fastPathFrames") +
            " (off-ramp information frames ending the freeway drive)",
        "  unknown units      " + n("unknownUnits") +
            " (passes reported of units the reference data does not know)",
        "  pass reports       " + n("passReportsSent") + " (written to " + reports.string() + ")",
    };
    EXPECT_EQ(summary(run.err), expectedSummary) << run.err;

    // The library's own console lines come first, unchanged: the scanner's and
    // the gate's.
    const auto err = test::lines(run.err);
    ASSERT_GE(err.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(err.begin(), err.begin() + 5),
              (std::vector<std::string>{"BLE State : can't scan", "BLE State : poweredOff",
                                        "BLE State : start Scanning", "BLE State : poweredOn",
                                        "16 方向 true , false, true, false, false"}));
}

// In the fixture's drive the vehicle is more than 3 km from units 17, 18 and 171
// when it hears their new messages: marked by default, held back with
// --plausibility hold, which then delivers only the others.
TEST(Replay, PlausibilityHoldHoldsBackWhatMarkOnlyMarks) {
    test::ScopedTimeZone utc("UTC");
    const auto capture = fixture / "drive.jsonl";
    const auto counts = [&](const std::vector<std::string>& more) {
        test::TempDir dir;
        auto args = more;
        args.insert(args.end(), {"--summary-json", (dir / "summary.json").string()});
        const auto run = replayWithFixtureData(capture, dir, args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::vector<std::string> lines;
        for (const auto& line : test::lines(run.err))
            if (line.rfind("Implausible message of unit ", 0) == 0) lines.push_back(line);
        EXPECT_EQ(lines.size(), 3u) << run.err;
        return std::pair(Json::parse(test::readWhole(dir / "summary.json")),
                         jsonLines(run.out).size());
    };
    const auto [marked, markedOut] = counts({});
    EXPECT_EQ(counts({"--plausibility", "mark"}).first, marked);
    EXPECT_EQ(marked["implausible"], 3);
    EXPECT_EQ(marked["heldBackImplausible"], 0);
    EXPECT_EQ(marked["delivered"], 3);

    const auto [held, heldOut] = counts({"--plausibility", "hold"});
    EXPECT_EQ(held["implausible"], 3);
    EXPECT_EQ(held["heldBackImplausible"], 3);
    EXPECT_EQ(held["delivered"], 2);
    EXPECT_EQ(heldOut, 2u);
    EXPECT_EQ(markedOut, 3u);

    const auto wrong = replayWithFixtureData(capture, test::TempDir(), {"--plausibility", "off"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_NE(wrong.err.find("--plausibility: off not in {mark,hold}"), std::string::npos)
        << wrong.err;
}

TEST(Replay, UploadSendsEveryPassReportAndWaitsForTheAnswers) {
    test::ScriptedHTTPServer server;
    server.answer("/api/v1/api/bt_ttp/raw-records", test::ScriptedAnswer::json(R"({"data_id":1})"));
    test::ScopedEnvironment configured("VELLBLE_SERVER", server.baseURL().c_str());
    test::TempDir dir;
    const auto reports = dir / "reports.jsonl";
    const auto run = replayWithFixtureData(fixture / "drive.jsonl", dir,
                                           {"--reports", reports.string(), "--upload"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto written = jsonLines(test::readWhole(reports));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), written.size());
    // Four at a time, so the server may see them in any order; each body once.
    std::vector<std::string> sent, bodies;
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        sent.push_back(Json::parse(request.body).dump());
    }
    for (const auto& body : written) bodies.push_back(body.dump());
    std::sort(sent.begin(), sent.end());
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(sent, bodies);
    const auto lines = summary(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "  pass reports       24 (written to " + reports.string() +
                                "; uploaded: 24 accepted, 0 failed, 0 unanswered)");
}

// The summary's pass-report line, wherever it is.
std::string passReportLine(const std::string& err) {
    for (const auto& line : test::lines(err))
        if (line.rfind("  pass reports", 0) == 0) return line;
    return {};
}

// A server that takes the reports and never answers: the end wait is a
// deadline for them all (--upload-wait, 1 s here); the four on their way are
// unanswered, the rest were never sent, and the replay ends at the deadline.
TEST(Replay, TheEndWaitIsADeadlineForEveryReportStillOnItsWayOrWaiting) {
    using namespace std::chrono_literals;
    test::ScriptedHTTPServer server;
    server.answer("/api/v1/api/bt_ttp/raw-records", test::ScriptedAnswer::hang(60s));
    test::TempDir dir;
    const auto began = std::chrono::steady_clock::now();
    const auto run =
        test::runTool(VELLBLE_CLI_PATH,
                      {"--quiet", "replay", (fixture / "drive.jsonl").string(), "--resources",
                       (fixture / "resources").string(), "--documents",
                       (dir / "documents").string(), "--upload", "--server", server.baseURL(),
                       "--upload-wait", "1", "--summary-json", (dir / "summary.json").string()});
    // Well before the answers (60 s) or the default wait (35 s) would end it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(
        passReportLine(run.err),
        "  pass reports       24 (uploaded: 0 accepted, 0 failed, 4 unanswered, 20 not sent)");
    EXPECT_NE(run.err.find("vellble replay: 24 of 24 pass reports were not accepted by the server "
                           "(0 failed, 4 unanswered, 20 not sent)\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Json::parse(test::readWhole(dir / "summary.json"))["upload"],
              (Json{{"accepted", 0}, {"failed", 0}, {"unanswered", 4}, {"notSent", 20}}));
    EXPECT_EQ(server.requestCount(), 4u);
}

TEST(Replay, AnUploadTheServerDidNotAcceptFailsTheReplay) {
    test::ScriptedHTTPServer server;
    const struct {
        const char* name;
        std::optional<test::ScriptedAnswer> answer;  // none: nothing listens
        const char* cause;                           // as the summary counts it
    } cases[] = {
        {"HTTP 500", test::ScriptedAnswer::html(500, "<html>Internal Server Error</html>"),
         "HTTP 500"},
        {"no data_id", test::ScriptedAnswer::json(R"({"id":1})"), "without data_id"},
        {"not JSON", test::ScriptedAnswer::json("accepted"), "without data_id"},
        {"HTTP 503 without a body", test::ScriptedAnswer::empty(503), "HTTP 503"},
        {"connection dropped", test::ScriptedAnswer::drop(),
         "no answer: Transferred a partial file"},
        {"refused", std::nullopt, "no answer: Couldn't connect to server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = "http://127.0.0.1:9";  // the discard port: nobody answers there
        if (c.answer) {
            server.answer("/api/v1/api/bt_ttp/raw-records", *c.answer);
            base = server.baseURL();
        }
        test::TempDir dir;
        const auto before = server.requests().size();
        const auto run = test::runTool(
            VELLBLE_CLI_PATH,
            {"--quiet", "replay", (fixture / "drive.jsonl").string(), "--resources",
             (fixture / "resources").string(), "--documents", (dir / "documents").string(),
             "--upload", "--server", base, "--summary-json", (dir / "summary.json").string()});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(passReportLine(run.err),
                  std::string("  pass reports       24 (uploaded: 0 accepted, 24 failed (24 ") +
                      c.cause + "), 0 unanswered)");
        EXPECT_NE(run.err.find("vellble replay: 24 of 24 pass reports were not accepted by the "
                               "server (24 failed, 0 unanswered)\n"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(Json::parse(test::readWhole(dir / "summary.json"))["upload"],
                  (Json{{"accepted", 0},
                        {"failed", 24},
                        {"unanswered", 0},
                        {"failures", {{c.cause, 24}}}}));
        // --server is where they went.
        if (c.answer) {
            EXPECT_EQ(server.requests().size() - before, 24u);
        }
    }
}

// A server setting that is no URL sends nothing: the reports fail with that
// cause, counted once for all of them.
TEST(Replay, AnUploadToAnInvalidServerNamesTheCause) {
    test::ScopedEnvironment server("VELLBLE_SERVER", "foo");
    test::TempDir dir;
    const auto run =
        test::runTool(VELLBLE_CLI_PATH, {"--quiet", "replay", (fixture / "drive.jsonl").string(),
                                         "--resources", (fixture / "resources").string(),
                                         "--documents", (dir / "documents").string(), "--upload",
                                         "--summary-json", (dir / "summary.json").string()});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const std::string cause = "not sent: invalid URL \"foo/api/v1/api/bt_ttp/raw-records\"";
    EXPECT_EQ(passReportLine(run.err).rfind("  pass reports       24 (uploaded: 0 accepted, 24 "
                                            "failed (24 " +
                                                cause,
                                            0),
              0u)
        << run.err;
    const Json upload = Json::parse(test::readWhole(dir / "summary.json"))["upload"];
    EXPECT_EQ(upload["failed"], 24);
    ASSERT_EQ(upload["failures"].size(), 1u) << upload;
    EXPECT_EQ(upload["failures"].begin().key().rfind(cause, 0), 0u) << upload;
    EXPECT_EQ(upload["failures"].begin().value(), 24);
}

TEST(Replay, OutputsGoToStandardOutputForADashAndNeverOverTheCapture) {
    test::ScopedTimeZone utc("UTC");
    test::TempDir dir;
    const auto args = [&](std::vector<std::string> more) {
        std::vector<std::string> all{"--quiet",
                                     "replay",
                                     (fixture / "drive.jsonl").string(),
                                     "--resources",
                                     (fixture / "resources").string(),
                                     "--documents",
                                     (dir / "documents").string()};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // --reports - puts the bodies on stdout among the delegate's lines; no file "-".
    const auto plain = test::runTool(VELLBLE_CLI_PATH, args({}));
    const auto reports = test::runTool(VELLBLE_CLI_PATH, args({"--reports", "-"}));
    ASSERT_EQ(reports.exitCode, 0) << reports.err;
    EXPECT_FALSE(std::filesystem::exists("-"));
    // The delegate's lines are JSON lists, the reports objects.
    std::vector<std::string> delegateLines;
    std::vector<Json> reportLines;
    for (const auto& line : test::lines(reports.out)) {
        if (line.rfind('{', 0) == 0) {
            reportLines.push_back(Json::parse(line));
            reportLines.back().erase("collect_id");
        } else {
            delegateLines.push_back(line);
        }
    }
    EXPECT_EQ(delegateLines, test::lines(plain.out));
    EXPECT_EQ(reportLines, jsonLines(test::readWhole(fixture / "expected_reports.jsonl")));
    EXPECT_EQ(passReportLine(reports.err), "  pass reports       24 (written to standard output)");

    // --summary-json: the summary's counters, with the names of expected_counts.json.
    const auto json = test::runTool(VELLBLE_CLI_PATH, args({"--summary-json", "-"}));
    ASSERT_EQ(json.exitCode, 0) << json.err;
    ASSERT_EQ(json.out.rfind(plain.out, 0), 0u);
    const Json counters = Json::parse(json.out.substr(plain.out.size()));
    const Json expected = Json::parse(test::readWhole(fixture / "expected_counts.json"));
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(counters[key], value) << key;
    EXPECT_EQ(counters["capture"], (fixture / "drive.jsonl").string());
    EXPECT_EQ(counters["drivenSeconds"], 158.45);
    EXPECT_FALSE(counters.contains("upload"));

    // An output that is the capture itself, also through a link, is refused
    // before anything is written.
    const auto capture = dir / "drive.jsonl";
    std::filesystem::copy_file(fixture / "drive.jsonl", capture);
    std::filesystem::create_symlink(capture, dir / "link.jsonl");
    for (const char* option : {"--reports", "--summary-json"}) {
        SCOPED_TRACE(option);
        const auto run = test::runTool(
            VELLBLE_CLI_PATH, {"replay", capture.string(), option, (dir / "link.jsonl").string()});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find("will not overwrite the input"), std::string::npos) << run.err;
        EXPECT_EQ(test::readWhole(capture), test::readWhole(fixture / "drive.jsonl"));
    }
}

TEST(Replay, AMalformedLineStopsTheReplayWithItsFileAndLine) {
    test::TempDir dir;
    const std::string good =
        "{\"start\":\"2026-05-01T08:00:00+08:00\"}\n{\"t\":0.5,\"lat\":24.9,\"lng\":121.7}\n";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {good + "{\"t\":1,\"uuid\":\"FF01\",\"data\":\"01\",\"rssi\":-60,\"note\":\"x\"}\n",
         ":3: unknown key \"note\""},
        {good + "{\"t\":0.4,\"state\":\"poweredOff\"}\n",
         ":3: \"t\" 0.4 is earlier than the line before (0.5)"},
        {good + "not json\n",
         ":3: not valid JSON: column 2: syntax error while parsing value - invalid literal"},
        {"{\"t\":0,\"state\":\"poweredOn\"}\n{\"start\":\"2026-05-01T08:00:00Z\"}\n",
         ":2: \"start\" is allowed only on the first line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = dir / "bad.jsonl";
        test::writeFile(path, c.text);
        const auto run = replayWithFixtureData(path, dir);
        EXPECT_EQ(run.exitCode, 1);
        const auto err = test::lines(run.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), path.string() + c.error);
        EXPECT_TRUE(summary(run.err).empty()) << run.err;
    }

    const auto missing = test::runTool(VELLBLE_CLI_PATH, {"replay", (dir / "none.jsonl").string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "vellble: cannot read the capture " + (dir / "none.jsonl").string() +
                               ": No such file or directory\n");
}

// Unit 42's information frames at 1, 12, 13 and 14 s with strengths -70, -80,
// -60 and -75. The pass check at 12 s runs before the line at 12 s, so the
// first pass (one sighting) is reported then and the frame at 12 s starts a new
// pass (three sightings): four reports. Had the line come first, one pass of
// four sightings would give three. The second pass is reported by the check at
// 26 s, the end of the 12 s that follow the last line. Lines with equal times
// are handled in file order: the sighting at 12 s carries the location before it.
TEST(Replay, TimersFireBeforeLinesOfTheSameTimeAndTheDriveGoesOnFor12Seconds) {
    test::ScopedTimeZone utc("UTC");
    test::TempDir dir;
    const std::string frame = "0110800000000c002a";  // frame 1 of unit 42
    const auto line = [&](const char* t, int rssi) {
        return "{\"t\":" + std::string(t) + ",\"uuid\":\"FF01\",\"data\":\"" + frame +
               "\",\"rssi\":" + std::to_string(rssi) + "}\n";
    };
    const std::string capture =
        "{\"start\":\"2026-05-01T08:00:00+08:00\"}\n"
        "{\"t\":1,\"lat\":24.1,\"lng\":121.1,\"speed\":10}\n" +
        line("1", -70) + "{\"t\":11.5,\"lat\":24.2,\"lng\":121.2,\"speed\":20}\n" +
        line("12", -80) + "{\"t\":12,\"lat\":24.3,\"lng\":121.3,\"speed\":30}\n" + line("13", -60) +
        line("14.0", -75);
    const auto path = dir / "order.jsonl";
    test::writeFile(path, capture);
    const auto reports = dir / "reports.jsonl";
    const auto run = replayWithFixtureData(path, dir, {"--reports", reports.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");

    const struct {
        const char* time;
        int rssi;
        double lat;
    } expected[] = {
        {"2026-05-01 08:00:01.000", -70, 24.1},
        {"2026-05-01 08:00:12.000", -80, 24.2},
        {"2026-05-01 08:00:13.000", -60, 24.3},
        {"2026-05-01 08:00:14.000", -75, 24.3},
    };
    const auto got = jsonLines(test::readWhole(reports));
    ASSERT_EQ(got.size(), std::size(expected)) << test::readWhole(reports);
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i]["node_id"], 42);
        EXPECT_EQ(got[i]["record_time"], expected[i].time);
        EXPECT_EQ(got[i]["rssi"], expected[i].rssi);
        EXPECT_DOUBLE_EQ(got[i]["device_lat"].get<double>(), expected[i].lat);
    }
    const auto lines = summary(run.err);
    ASSERT_FALSE(lines.empty()) << run.err;
    EXPECT_EQ(lines[0],
              "replay of " + path.string() + ": 26.0 s of driving from 2026-05-01T08:00:00+08:00");
}

// A drive of two lines a hundred years apart (the latest time a capture may
// have): the quiet century costs no pass checks, and both passes are reported,
// the second by the check 12 s after the last line.
TEST(Replay, IdleTimeCostsNothingAndChangesNothing) {
    test::ScopedTimeZone utc("UTC");
    test::TempDir dir;
    const std::string frame = "0110800000000c002a";  // frame 1 of unit 42
    const std::string capture =
        "{\"start\":\"2026-05-01T08:00:00+08:00\"}\n"
        "{\"t\":1,\"uuid\":\"FF01\",\"data\":\"" +
        frame +
        "\",\"rssi\":-70}\n"
        "{\"t\":3153600000,\"uuid\":\"FF01\",\"data\":\"" +
        frame + "\",\"rssi\":-80}\n";
    const auto path = dir / "century.jsonl";
    test::writeFile(path, capture);
    const auto reports = dir / "reports.jsonl";
    const auto run = replayWithFixtureData(path, dir, {"--reports", reports.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const auto got = jsonLines(test::readWhole(reports));
    ASSERT_EQ(got.size(), 2u) << test::readWhole(reports);
    EXPECT_EQ(got[0]["record_time"], "2026-05-01 08:00:01.000");
    EXPECT_EQ(got[0]["rssi"], -70);
    EXPECT_EQ(got[1]["record_time"], "2126-04-07 08:00:00.000");
    EXPECT_EQ(got[1]["rssi"], -80);
    const auto lines = summary(run.err);
    ASSERT_FALSE(lines.empty()) << run.err;
    EXPECT_EQ(lines[0], "replay of " + path.string() +
                            ": 3153600012.0 s of driving from 2026-05-01T08:00:00+08:00");
}

// record_time is the capture's own time of day: its start line's UTC offset,
// whatever the zone of the machine that replays it.
TEST(Replay, PassReportTimesAreInTheCapturesUtcOffsetOnEveryMachine) {
    const std::string frame = "0110800000000c002a";  // frame 1 of unit 42
    const struct {
        const char* machine;  // TZ of the replaying machine
        const char* start;    // the capture's start line
        const char* t;        // of the one frame
        const char* recordTime;
    } cases[] = {
        {"UTC", "2026-05-01T08:00:00+08:00", "1", "2026-05-01 08:00:01.000"},
        {"Asia/Taipei", "2026-05-01T08:00:00+08:00", "1", "2026-05-01 08:00:01.000"},
        {"Asia/Taipei", "2026-05-01T00:00:00Z", "1", "2026-05-01 00:00:01.000"},
        {"UTC", "2026-05-01T00:00:00Z", "1", "2026-05-01 00:00:01.000"},
        {"Asia/Taipei", "2026-05-01T08:00:00-05:30", "19.25", "2026-05-01 08:00:19.250"},
        {"America/New_York", "2026-01-15T12:00:00+05:45", "0.5", "2026-01-15 12:00:00.500"},
        // Past midnight of the capture's day, not the machine's.
        {"UTC", "2026-04-30T23:59:59.5+08:00", "1", "2026-05-01 00:00:00.500"},
        {"Asia/Taipei", "2026-12-31T23:59:59Z", "2.001", "2027-01-01 00:00:01.001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " + c.start);
        test::ScopedTimeZone zone(c.machine);
        test::TempDir dir;
        const auto path = dir / "one.jsonl";
        test::writeFile(path, std::string("{\"start\":\"") + c.start + "\"}\n{\"t\":" + c.t +
                                  ",\"uuid\":\"FF01\",\"data\":\"" + frame + "\",\"rssi\":-70}\n");
        const auto reports = dir / "reports.jsonl";
        const auto run = replayWithFixtureData(path, dir, {"--reports", reports.string()});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto got = jsonLines(test::readWhole(reports));
        ASSERT_EQ(got.size(), 1u) << test::readWhole(reports);
        EXPECT_EQ(got[0]["record_time"], c.recordTime);
    }
}

// Without a start line the drive starts now, and its times are the machine's:
// the same report is eight hours later in Taipei than in UTC.
TEST(Replay, PassReportTimesOfACaptureWithoutAStartLineAreTheMachines) {
    const std::string frame = "0110800000000c002a";
    test::TempDir dir;
    const auto path = dir / "no-start.jsonl";
    test::writeFile(path, "{\"t\":1,\"uuid\":\"FF01\",\"data\":\"" + frame + "\",\"rssi\":-70}\n");
    const auto hourOf = [&](const char* machine) {
        test::ScopedTimeZone zone(machine);
        const auto reports = dir / "reports.jsonl";
        const auto run = replayWithFixtureData(path, dir, {"--reports", reports.string()});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const auto got = jsonLines(test::readWhole(reports));
        EXPECT_EQ(got.size(), 1u);
        if (got.empty()) return -1;
        return std::stoi(got[0]["record_time"].get<std::string>().substr(11, 2));
    };
    // Retried when an hour turned between the two runs.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int utc = hourOf("UTC");
        const int taipei = hourOf("Asia/Taipei");
        if (hourOf("UTC") != utc) continue;
        EXPECT_EQ(taipei, (utc + 8) % 24);
        return;
    }
    ADD_FAILURE() << "the hour kept turning";
}

TEST(Replay, WithoutACaptureTheBundledSampleDriveIsReplayedWithTheDemoData) {
    // The tool run from the build finds the source tree's resources; the sample
    // drive is replayed with the demo data set beside it (resources/demo), as
    // when that is named. The capture of any other drive is replayed with the
    // fallback copies, which hold no key.
    test::TempDir dir;
    const auto sample = test::bundledResourcesDir() / "sample-drive.jsonl";
    const auto run = test::runTool(
        VELLBLE_CLI_PATH, {"replay", "--documents", (dir / "documents").string(), "--pretty"});
    const auto named =
        test::runTool(VELLBLE_CLI_PATH,
                      {"replay", sample.string(), "--resources", test::demoResourcesDir().string(),
                       "--documents", (dir / "documents").string(), "--pretty"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = summary(run.err);
    ASSERT_FALSE(lines.empty()) << run.err;
    EXPECT_NE(lines[0].find("resources/sample-drive.jsonl: "), std::string::npos) << lines[0];
    // One readable line per delivered result, the first from the judgment unit
    // at the start of the drive.
    const auto results = test::lines(run.out);
    ASSERT_FALSE(results.empty());
    EXPECT_NE(results[0].find("  unit 8 "), std::string::npos) << results[0];
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  delivered          " + std::to_string(results.size())),
              lines.end())
        << run.err;
    EXPECT_EQ(run.out, named.out);

    // With the fallback copies named, nothing is accepted, and the library says
    // why once.
    const auto keyless = test::runTool(
        VELLBLE_CLI_PATH, {"replay", "--resources", test::bundledResourcesDir().string(),
                           "--documents", (dir / "documents").string()});
    ASSERT_EQ(keyless.exitCode, 0) << keyless.err;
    EXPECT_EQ(keyless.out, "");
    const std::string told =
        "No signing key in the reference data: no message is accepted until one is downloaded";
    const auto first = keyless.err.find(told);
    EXPECT_NE(first, std::string::npos) << keyless.err;
    EXPECT_EQ(keyless.err.find(told, first + 1), std::string::npos) << keyless.err;
    EXPECT_NE(keyless.err.find("vellble: warning: the reference data has no signature key"),
              std::string::npos)
        << keyless.err;
}

}  // namespace
}  // namespace vellble
