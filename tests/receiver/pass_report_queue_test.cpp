#include "vellble/receiver/pass_report_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "request/request_fixture.hpp"
#include "support/read_whole.hpp"
#include "support/temp_dir.hpp"
#include "vellble/platform/virtual_run_loop.hpp"
#include "vellble/receiver/http_pass_report_sender.hpp"
#include "vellble/receiver/pass_report_poster.hpp"
#include "vellble/testing/capturing_console.hpp"

namespace vellble {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAnswer;
using VellBLE::PassReportPoster;
using VellBLE::PassReportQueue;

constexpr const char* kRecords = "/api/v1/api/bt_ttp/raw-records";
const auto kStart = std::chrono::system_clock::time_point{} + 1'800'000'000s;

// A report body as the tracker makes it, told apart by its unit.
Parameters body(std::int64_t node) {
    return {{"data_source", "KORVEL"},
            {"collect_id", "default"},
            {"node_id", node},
            {"record_time", "2026-05-01 08:00:00.000"},
            {"rssi", -70},
            {"device_lat", 24.499779},
            {"device_lng", 121.80529},
            {"speed", 90.00000000000001}};
}

// A session whose completions run on `loop`, with short time-outs unless the
// test waits for answers that hang.
std::shared_ptr<Session> sessionOn(VirtualRunLoop& loop, LineSink console,
                                   std::chrono::seconds timeout = 1s) {
    SessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = timeout;
    configuration.timeoutIntervalForResource = timeout * 10;
    configuration.post = [&loop](std::function<void()> work) { loop.post(std::move(work)); };
    configuration.console = std::move(console);
    return std::make_shared<Session>(configuration);
}

// The files of a queue's folder, its lock left out.
std::vector<std::string> filesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename() != ".lock") names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// A queue in a temporary folder on a virtual loop, with a clock of the test's,
// sending to a scripted server (or, with `serverDown`, to a port where nothing
// listens).
class PassReportQueueTest : public ::testing::Test {
  protected:
    std::unique_ptr<PassReportQueue> open(bool serverDown = false,
                                          PassReportQueue::Settings settings = {}) {
        settings.clock = [this] { return now; };
        auto session = sessionOn(loop, lines.sink());
        const std::string base = (serverDown ? downURL : server.baseURL()) + "/api/v1/api/bt_ttp";
        return std::make_unique<PassReportQueue>(folder, loop, std::move(session), base,
                                                 console.console(), settings);
    }

    // Runs the loop until the queue has nothing more to do now.
    void settle(PassReportQueue& queue) {
        ASSERT_TRUE(loop.runUntil([&] { return queue.isIdle(); }, test::patience));
    }

    // Answers every report with the next data_id.
    void accept() {
        server.on(kRecords, [this](const test::RecordedRequest&) {
            return ScriptedAnswer::json("{\"data_id\": " + std::to_string(++dataID) + "}");
        });
    }

    std::multiset<std::string> bodiesReceived() const {
        std::multiset<std::string> bodies;
        for (const auto& request : server.requests())
            if (request.path == kRecords) bodies.insert(request.body);
        return bodies;
    }

    test::TempDir dir;
    std::filesystem::path folder = PassReportQueue::folderIn(dir.path());
    test::ScriptedHTTPServer server;
    std::string downURL = test::closedPortURL();
    test::CapturedLines lines;
    VirtualRunLoop loop{kStart};
    CapturingConsole console;
    PassReportQueue::TimePoint now = kStart;
    std::atomic<int> dataID = 0;
};

// The tunnel: the server cannot be reached, every report is kept on disk, the
// program ends; the next run finds them and, with the server back, sends each
// exactly once, as the very body that was queued, and empties the folder.
TEST_F(PassReportQueueTest, KeepsEveryReportWhileTheServerIsDownAndSendsEachOnceWhenItIsBack) {
    {
        auto queue = open(/*serverDown=*/true);
        for (std::int64_t node = 1; node <= 6; ++node) queue->add(body(node));
        settle(*queue);
        EXPECT_EQ(queue->waiting(), 6u);
        EXPECT_GE(queue->counts().failedAttempts, 1u);
        EXPECT_TRUE(queue->isBackingOff());
        EXPECT_EQ(queue->counts().failures.begin()->first.rfind("no answer: ", 0), 0u);
        EXPECT_EQ(filesIn(folder).size(), 6u);
    }
    // Files as they are on disk: the body and a line break.
    for (const auto& name : filesIn(folder)) {
        const auto text = test::readWhole(folder / name);
        EXPECT_EQ(text.back(), '\n');
        EXPECT_TRUE(nlohmann::json::parse(text).is_object()) << name;
    }

    accept();
    auto queue = open();
    EXPECT_EQ(queue->counts().loaded, 6u);
    ASSERT_TRUE(loop.runUntil([&] { return queue->waiting() == 0; }, test::patience));
    std::multiset<std::string> expected;
    for (std::int64_t node = 1; node <= 6; ++node) expected.insert(body(node).dump());
    EXPECT_EQ(bodiesReceived(), expected);
    EXPECT_EQ(queue->counts().accepted, 6u);
    EXPECT_TRUE(filesIn(folder).empty());

    // Nothing is sent again, however long the program runs on.
    loop.advanceBy(1h);
    settle(*queue);
    EXPECT_EQ(server.requestCount(), 6u);
}

// After a failure the queue waits 1 s, then twice as long after each further
// failure up to the longest wait, and after an accepted report 1 s again.
TEST_F(PassReportQueueTest, RetriesAfterAWaitThatDoublesUpToTheLongest) {
    server.answer(kRecords, ScriptedAnswer::html(503, "<html>busy</html>"));
    PassReportQueue::Settings settings;
    settings.longestRetry = 5s;
    auto queue = open(false, settings);
    queue->add(body(1));
    settle(*queue);
    ASSERT_EQ(server.requestCount(), 1u);

    const std::chrono::milliseconds waits[] = {1s, 2s, 4s, 5s, 5s};
    for (const auto wait : waits) {
        SCOPED_TRACE(wait.count());
        const auto before = server.requestCount();
        EXPECT_TRUE(queue->isBackingOff());
        loop.advanceBy(wait - 1ms);
        settle(*queue);
        EXPECT_EQ(server.requestCount(), before);  // not yet
        loop.advanceBy(1ms);
        settle(*queue);
        EXPECT_EQ(server.requestCount(), before + 1);
    }
    EXPECT_EQ(queue->counts().failedAttempts, 6u);
    EXPECT_EQ(queue->counts().failures.at("HTTP 503"), 6u);

    accept();
    loop.advanceBy(5s);
    ASSERT_TRUE(loop.runUntil([&] { return queue->waiting() == 0; }, test::patience));
    EXPECT_EQ(queue->nextRetryDelay(), 1s);
    EXPECT_FALSE(queue->isBackingOff());
}

// Beyond the count the oldest reports are dropped, and reports older than the
// age are dropped instead of sent; the drops are counted and said once.
TEST_F(PassReportQueueTest, DropsTheOldestBeyondTheCountAndThoseTooOld) {
    server.answer(kRecords, ScriptedAnswer::html(503, "<html>busy</html>"));
    PassReportQueue::Settings settings;
    settings.maximumCount = 3;
    settings.maximumAge = 3600s;
    settings.firstRetry = 10min;  // one attempt, then the reports stay put
    settings.maximumInFlight = 1;
    auto queue = open(false, settings);
    const auto nodes = [&] {
        std::vector<std::int64_t> held;
        for (const auto& name : filesIn(folder))
            held.push_back(nlohmann::json::parse(test::readWhole(folder / name))["node_id"]);
        return held;
    };
    for (std::int64_t node = 1; node <= 5; ++node) {
        queue->add(body(node));
        settle(*queue);
        now += 1s;
    }
    EXPECT_EQ(queue->waiting(), 3u);
    EXPECT_EQ(nodes(), (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(queue->counts().dropped, 2u);
    const auto said = std::ranges::count_if(console.lines(), [](const std::string& line) {
        return line.find("Pass report queue: dropped") == 0;
    });
    EXPECT_EQ(said, 1) << testing::PrintToString(console.lines());

    // An hour later they are too old to send: a restart drops them.
    now += 3600s;
    queue.reset();
    accept();
    queue = open(false, settings);
    settle(*queue);
    EXPECT_EQ(queue->waiting(), 0u);
    EXPECT_EQ(queue->counts().dropped, 3u);
    EXPECT_EQ(server.requestCount(), 1u);  // only the first attempt
    EXPECT_TRUE(nodes().empty());
}

// What is not a queued report is skipped with one line and left as it was; a
// write cut short is removed; the good reports are sent.
TEST_F(PassReportQueueTest, SkipsForeignAndCorruptFilesWithOneLineEach) {
    std::filesystem::create_directories(folder);
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(folder / name, std::ios::binary) << text;
    };
    write("notes.txt", "mine");
    write("00001800000000000000-000001.json", "{\"node_id\": 1");  // cut
    write("00001800000000000000-000002.json", "[1, 2]");
    write("00001800000000000000-000003.json", "{\"node_id\": {\"deep\": 1}}");
    write("00001800000000000000-000004.json", body(4).dump() + "\n");
    write(".00001800000000000000-000005.json.tmp", "{\"node_");
    std::filesystem::create_directory(folder / "00001800000000000000-000006.json");
    accept();

    auto queue = open();
    ASSERT_TRUE(loop.runUntil([&] { return queue->waiting() == 0; }, test::patience));
    EXPECT_EQ(bodiesReceived(), (std::multiset<std::string>{body(4).dump()}));
    EXPECT_EQ(queue->counts().skipped, 5u);
    const auto skipped = console.lines();
    ASSERT_EQ(skipped.size(), 5u) << testing::PrintToString(skipped);
    for (const auto& line : skipped) EXPECT_EQ(line.find("Pass report queue: skipped "), 0u);
    EXPECT_EQ(
        filesIn(folder),
        (std::vector<std::string>{
            "00001800000000000000-000001.json", "00001800000000000000-000002.json",
            "00001800000000000000-000003.json", "00001800000000000000-000006.json", "notes.txt"}));
}

TEST_F(PassReportQueueTest, AReportThatCannotBeWrittenFailsLoudlyAndOneFolderHasOneQueue) {
    auto queue = open(true);
    EXPECT_THROW(open(true), std::runtime_error);  // locked by the first

    std::filesystem::remove_all(folder);
    try {
        queue->add(body(1));
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what())
                      .find("cannot write the pass-report queue file " + folder.string()),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(queue->counts().writeFailures, 1u);
    EXPECT_EQ(queue->waiting(), 0u);
}

// At most four on their way: the fifth and sixth wait for an answer.
TEST_F(PassReportQueueTest, ThePosterHasAtMostFourRequestsOnTheirWay) {
    server.answer(kRecords, ScriptedAnswer::hang(30s));
    PassReportPoster poster(sessionOn(loop, lines.sink(), test::patience),
                            server.baseURL() + "/api/v1/api/bt_ttp");
    std::vector<std::string> causes;
    for (std::int64_t node = 1; node <= 6; ++node)
        poster.post(body(node), [&](const PassReportPoster::Outcome& outcome) {
            EXPECT_FALSE(outcome.accepted());
            causes.push_back(outcome.failureCause);
        });
    EXPECT_EQ(poster.inFlight(), 4u);
    EXPECT_EQ(poster.waiting(), 2u);
    // The loop gets nothing while the answers hang: the server is asked.
    const auto received = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + test::patience;
        while (server.requestCount() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return server.requestCount();
    };
    ASSERT_EQ(received(4), 4u);
    EXPECT_FALSE(poster.hasRoom());
    server.releaseHangs();  // "{}": answers without data_id
    ASSERT_TRUE(loop.runUntil([&] { return causes.size() == 4; }, test::patience));
    ASSERT_EQ(received(6), 6u);
    EXPECT_EQ(poster.waiting(), 0u);
    server.releaseHangs();
    ASSERT_TRUE(loop.runUntil([&] { return causes.size() == 6; }, test::patience));
    EXPECT_EQ(causes, std::vector<std::string>(6, "without data_id"));
    EXPECT_EQ(poster.inFlight(), 0u);
}

// A report of unit `node`, as the tracker hands it to a sender.
CKEntry::Sighting sightingOf(std::int64_t node) {
    Location location;
    location.coordinate = {24.5, 121.25};
    return {node, kStart, -70, location};
}

// The node_id of each body the server received, in the order it received them.
std::vector<std::int64_t> nodesReceived(const test::ScriptedHTTPServer& server) {
    std::vector<std::int64_t> nodes;
    for (const auto& request : server.requests())
        nodes.push_back(nlohmann::json::parse(request.body)["node_id"].get<std::int64_t>());
    return nodes;
}

// Reports faster than the server answers: never more than the limit on their
// way at once, the server seeing at most that many requests at a time, and every
// report delivered in the end.
TEST_F(PassReportQueueTest, TheSenderHasAtMostItsLimitOnTheirWayAndDeliversEveryReport) {
    std::atomic<int> atOnce = 0, most = 0;
    server.on(kRecords, [&](const test::RecordedRequest&) {
        const int current = ++atOnce;
        for (int seen = most; current > seen && !most.compare_exchange_weak(seen, current);) {
        }
        std::this_thread::sleep_for(3ms);
        --atOnce;
        return ScriptedAnswer::json("{\"data_id\": " + std::to_string(++dataID) + "}");
    });
    std::vector<PassReportPoster::Outcome> outcomes;
    VellBLE::HTTPPassReportSender sender(
        sessionOn(loop, lines.sink()), server.baseURL() + "/api/v1/api/bt_ttp",
        [&](const PassReportPoster::Outcome& outcome) { outcomes.push_back(outcome); },
        {.maximumInFlight = 2, .maximumWaiting = 100});
    constexpr std::int64_t kReports = 36;
    for (std::int64_t node = 1; node <= kReports; ++node) {
        sender.send(sightingOf(node));
        EXPECT_LE(sender.inFlight(), 2u);
    }
    EXPECT_EQ(sender.waiting(), static_cast<std::size_t>(kReports - 2));
    ASSERT_TRUE(loop.runUntil(
        [&] {
            EXPECT_LE(sender.inFlight(), 2u);
            return sender.isIdle();
        },
        test::patience));
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kReports));
    EXPECT_TRUE(std::ranges::all_of(outcomes, [](const auto& o) { return o.accepted(); }));
    EXPECT_LE(most.load(), 2);
    std::vector<std::int64_t> nodes = nodesReceived(server);
    std::ranges::sort(nodes);
    std::vector<std::int64_t> expected(kReports);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(nodes, expected);
    EXPECT_EQ(sender.dropped(), 0u);
    EXPECT_TRUE(lines.lines().empty());
}

// A server that does not answer: the backlog stays at its bound, the oldest
// waiting reports are dropped, told and counted, said once; the newest are sent.
TEST_F(PassReportQueueTest, AFullBacklogDropsTheOldestWaitingReport) {
    server.answer(kRecords, ScriptedAnswer::hang(30s));
    std::vector<std::pair<std::int64_t, PassReportPoster::Outcome>> outcomes;
    std::int64_t sending = 0;
    VellBLE::HTTPPassReportSender sender(
        sessionOn(loop, lines.sink(), test::patience), server.baseURL() + "/api/v1/api/bt_ttp",
        [&](const PassReportPoster::Outcome& outcome) { outcomes.emplace_back(sending, outcome); },
        {.maximumInFlight = 1, .maximumWaiting = 3});
    for (sending = 1; sending <= 6; ++sending) sender.send(sightingOf(sending));
    EXPECT_EQ(sender.inFlight(), 1u);
    EXPECT_EQ(sender.waiting(), 3u);
    EXPECT_EQ(sender.dropped(), 2u);
    // Told as they were dropped: when the fifth and the sixth came in.
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& [when, outcome] : outcomes) {
        EXPECT_TRUE(outcome.dropped);
        EXPECT_FALSE(outcome.accepted());
        EXPECT_EQ(outcome.failureCause, "dropped");
    }
    EXPECT_EQ(outcomes[0].first, 5);
    EXPECT_EQ(outcomes[1].first, 6);
    const auto said = lines.lines();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
              "Pass reports dropped: more than 3 wait for the server; the oldest waiting ones are "
              "not sent");

    // Released one by one ("{}": answers without data_id): the first, then the
    // three newest, never the two dropped.
    for (std::size_t answered = 3; answered <= 6; ++answered) {
        const auto deadline = std::chrono::steady_clock::now() + test::patience;
        while (server.requestCount() < answered - 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        server.releaseHangs();
        ASSERT_TRUE(loop.runUntil([&] { return outcomes.size() >= answered; }, test::patience));
    }
    EXPECT_TRUE(sender.isIdle());
    EXPECT_EQ(nodesReceived(server), (std::vector<std::int64_t>{1, 4, 5, 6}));
}

}  // namespace
}  // namespace vellble
