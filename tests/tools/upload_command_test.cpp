// The pass-report queue through the tool: replay --upload --queue keeps what
// the server does not take, and vellble upload sends it later.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/run_tool.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"

namespace vellble {
namespace {

using Json = nlohmann::json;

// The recorded drive and its resources, which the replays below share; they only pass its paths on
// as input, while output goes to each test's own temporary directory.
const std::filesystem::path fixture = test::fixturesDir() / "replay";
// The path the pass reports are posted to. The scripted servers below answer here, so a request to
// this path is one report.
constexpr const char* kRecords = "/api/v1/api/bt_ttp/raw-records";

// The replay of the fixture drive with --upload --queue to `server`, the queue
// in `documents`.
test::ToolRun replayQueued(const std::string& server, const std::filesystem::path& documents,
                           const test::TempDir& dir) {
    // --quiet belongs to the tool and so stands before the command. --reports writes the same
    // reports to a file outside the documents folder, which gives the tests a copy to compare the
    // queue and the request bodies with.
    return test::runTool(
        VELLBLE_CLI_PATH,
        {"--quiet", "replay", (fixture / "drive.jsonl").string(), "--resources",
         (fixture / "resources").string(), "--documents", documents.string(), "--upload", "--queue",
         "--server", server, "--reports", (dir / "reports.jsonl").string(), "--summary-json",
         (dir / "summary.json").string()});
}

// Finds the summary line by its prefix, two leading spaces included, and gives an empty string
// when there is none, so that a missing line fails the caller's comparison instead of stopping the
// test here.
std::string passReportLine(const std::string& err) {
    for (const auto& line : test::lines(err))
        if (line.rfind("  pass reports", 0) == 0) return line;
    return {};
}

// Takes a copy, so the caller's list keeps its order. Directory entries come in no specified order
// and uploads need not follow the file, so both sides are sorted before comparing; a report sent
// twice would still show as a difference.
std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Nobody answers: the 24 reports wait in the queue, exactly as --reports wrote
// them, and the replay succeeds; `vellble upload` sends each once when the
// server is there, and then finds nothing left.
TEST(Upload, TheQueueKeepsWhatTheServerDidNotTakeAndUploadSendsItOnce) {
    test::TempDir dir;
    const auto documents = dir / "documents";
    // Relies on nothing listening at port 9 of the loopback address, so that each attempt fails.
    const auto down = replayQueued("http://127.0.0.1:9", documents, dir);
    ASSERT_EQ(down.exitCode, 0) << down.err;
    const auto line = passReportLine(down.err);
    // rfind with position 0 is a prefix test. What follows the counts is the account of the
    // failures, whose wording and number are not fixed here; the next check only looks for its
    // start.
    EXPECT_EQ(line.rfind("  pass reports       24 (written to " + (dir / "reports.jsonl").string() +
                             "; queue: 0 accepted, 24 waiting, ",
                         0),
              0u)
        << line;
    EXPECT_NE(line.find(" failed ("), std::string::npos) << line;
    const auto folder = documents / "pass-reports";
    EXPECT_NE(down.err.find("vellble replay: 24 pass reports wait in the queue " + folder.string() +
                            ": `vellble upload` sends them\n"),
              std::string::npos)
        << down.err;
    // The JSON summary must give the same counts as the line for people.
    const Json queue = Json::parse(test::readWhole(dir / "summary.json"))["queue"];
    EXPECT_EQ(queue["accepted"], 0);
    EXPECT_EQ(queue["waiting"], 24);
    EXPECT_EQ(queue["dropped"], 0);
    EXPECT_EQ(queue["notWritten"], 0);
    // A lower bound, as the test does not fix how many attempts the replay makes before it ends.
    EXPECT_GE(queue["failedAttempts"].get<int>(), 1);

    const auto reports = test::lines(test::readWhole(dir / "reports.jsonl"));
    std::vector<std::string> queued;
    // The folder also holds a lock file, which is no report. The report is the first line of its
    // file; at(0) throws on an empty file, so a truncated entry fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename() != ".lock")
            queued.push_back(test::lines(test::readWhole(entry.path())).at(0));
    EXPECT_EQ(sorted(queued), sorted(reports));

    test::ScriptedHTTPServer server;
    // Atomic, so that the handler may run on another thread than the test. Each answer carries a
    // new id, from 1 up.
    std::atomic<int> dataID = 0;
    server.on(kRecords, [&](const test::RecordedRequest&) {
        return test::ScriptedAnswer::json("{\"data_id\": " + std::to_string(++dataID) + "}");
    });
    // Kept in a variable because the same command runs twice, and only the state of the queue
    // differs between the runs.
    const std::vector<std::string> upload = {"upload", "--server", server.baseURL(), "--documents",
                                             documents.string()};
    const auto sent = test::runTool(VELLBLE_CLI_PATH, upload);
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    // The whole output is compared, so a change to its wording, order or line count shows up here.
    EXPECT_EQ(sent.out,
              "queue: " + folder.string() + "\nfound: 24\naccepted: 24\nfailed: 0\nleft: 0\n");
    std::vector<std::string> bodies;
    for (const auto& request : server.requests()) bodies.push_back(request.body);
    EXPECT_EQ(sorted(bodies), sorted(reports));  // each once, byte for byte

    // The second run finds an empty queue, which is a success and not an error. The request count
    // stays at 24, so the accepted reports were not sent again.
    const auto again = test::runTool(VELLBLE_CLI_PATH, upload);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out,
              "queue: " + folder.string() + "\nfound: 0\naccepted: 0\nfailed: 0\nleft: 0\n");
    EXPECT_EQ(server.requestCount(), 24u);
}

// With the server there, the queue empties during the replay itself.
TEST(Upload, AReplayWhoseReportsAreAllAcceptedLeavesTheQueueEmpty) {
    test::ScriptedHTTPServer server;
    server.answer(kRecords, test::ScriptedAnswer::json(R"({"data_id": 7})"));
    test::TempDir dir;
    const auto run = replayQueued(server.baseURL(), dir / "documents", dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Compared as a whole line, unlike the case without a server: nothing may follow the waiting
    // count, neither a failure count nor a reason.
    EXPECT_EQ(passReportLine(run.err), "  pass reports       24 (written to " +
                                           (dir / "reports.jsonl").string() +
                                           "; queue: 24 accepted, 0 waiting)");
    // One request per report, so nothing was sent twice while the replay was still running.
    EXPECT_EQ(server.requestCount(), 24u);
    EXPECT_EQ(run.err.find("wait in the queue"), std::string::npos) << run.err;
}

TEST(Upload, ReportsWhatIsLeftAndRefusesToRunWithoutAServer) {
    test::TempDir dir;
    const auto documents = dir / "documents";
    // Fills the queue with 24 reports; the checks below count on them.
    ASSERT_EQ(replayQueued("http://127.0.0.1:9", documents, dir).exitCode, 0);

    test::ScriptedHTTPServer server;
    // A 503 is a refusal that may pass, so the reports have to stay in the queue for a later run.
    server.answer(kRecords, test::ScriptedAnswer::html(503, "<html>busy</html>"));
    const auto failed = test::runTool(
        VELLBLE_CLI_PATH,
        {"--quiet", "upload", "--server", server.baseURL(), "--documents", documents.string()});
    EXPECT_EQ(failed.exitCode, 1) << failed.err;
    const auto out = test::lines(failed.out);
    // An assertion and not an expectation, because the lines below index up to out[4].
    ASSERT_EQ(out.size(), 5u) << failed.out;
    EXPECT_EQ(out[1], "found: 24");
    EXPECT_EQ(out[2], "accepted: 0");
    // The number of failures is left open; only the reason, the HTTP status, is checked.
    EXPECT_EQ(out[3].rfind("failed: ", 0), 0u);
    EXPECT_NE(out[3].find(" HTTP 503)"), std::string::npos) << out[3];
    EXPECT_EQ(out[4], "left: 24");
    // --quiet does not silence this message, which says why the exit code is 1.
    EXPECT_NE(failed.err.find("vellble upload: 24 of 24 pass reports are left in the queue"),
              std::string::npos)
        << failed.err;

    // A queue folder that cannot be made fails the command before it starts.
    const auto blocked = dir / "blocked";
    std::filesystem::create_directories(blocked);
    // A plain file takes the name the queue folder needs, so creating the folder fails.
    std::ofstream(blocked / "pass-reports") << "a file";
    // The codes differ by cause: 2 is a mistake on the command line, here --queue without
    // --upload, and 1 is a command that was well formed but could not run.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    } refused[] = {
        {{"upload", "--documents", documents.string()},
         1,
         "vellble: no reference-data server is configured"},
        {{"replay", (fixture / "drive.jsonl").string(), "--queue"}, 2, "--queue needs --upload"},
        {{"replay", (fixture / "drive.jsonl").string(), "--resources",
          (fixture / "resources").string(), "--documents", blocked.string(), "--upload", "--queue",
          "--server", "http://127.0.0.1:9"},
         1,
         "vellble: cannot create the pass-report queue " + (blocked / "pass-reports").string()},
    };
    for (const auto& c : refused) {
        // Names the failing case in the output, since the cases share the same two expectations.
        SCOPED_TRACE(c.message);
        const auto run = test::runTool(VELLBLE_CLI_PATH, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace vellble
