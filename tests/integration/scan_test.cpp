// vellble scan against a private bus with the BlueZ mock, and the replay of
// what it recorded.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ble/bluez/mock_bluez.hpp"
#include "support/gpsd_process.hpp"
#include "support/loopback.hpp"
#include "support/run_tool.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"
#include "vellble/config.hpp"

namespace vellble {
namespace {

using namespace std::chrono_literals;
using test::MockBlueZ;

// The tool as a process of its own, for signals.
struct Tool : test::ToolProcess {
    Tool(const std::vector<std::string>& args, const test::TempDir& dir)
        : ToolProcess(VELLBLE_CLI_PATH, args, dir) {}
};
using test::waitFor;

bool logged(MockBlueZ& bluez, const std::string& entry) {
    const auto log = bluez.log();
    return std::find(log.begin(), log.end(), entry) != log.end();
}

// The demo data the sample drive was signed with, and the sample drive.
std::string resources() {
    return test::demoResourcesDir().string();
}

std::string sampleDrive() {
    return (test::bundledResourcesDir() / "sample-drive.jsonl").string();
}

// The replay of the recorded `capture` prints `scanned`, the delegate lines of
// the live scan.
void expectReplayGives(const std::filesystem::path& capture, const test::TempDir& dir,
                       const std::string& scanned) {
    const auto replay =
        test::runTool(VELLBLE_CLI_PATH, {"replay", capture.string(), "--resources", resources(),
                                         "--documents", (dir / "replay-documents").string()});
    ASSERT_EQ(replay.exitCode, 0) << replay.err;
    EXPECT_EQ(replay.out, scanned);
}

// The pass reports of a --reports file, in a form that compares: sorted, and
// the record_time in milliseconds apart (the live tracker and the recorder
// each read the clock, microseconds apart).
struct Report {
    std::int64_t node = 0;
    std::int64_t rssi = 0;
    long long millisecond = 0;  // of the day
    bool operator<(const Report& other) const {
        return std::tie(node, millisecond, rssi) <
               std::tie(other.node, other.millisecond, other.rssi);
    }
};

std::vector<Report> reportsIn(const std::filesystem::path& file) {
    std::vector<Report> reports;
    for (const auto& line : test::lines(test::readWhole(file))) {
        const auto json = nlohmann::json::parse(line);
        const std::string time = json["record_time"];  // yyyy-MM-dd HH:mm:ss.SSS
        int h = 0, m = 0, sec = 0, ms = 0;
        EXPECT_EQ(std::sscanf(time.c_str() + 11, "%d:%d:%d.%d", &h, &m, &sec, &ms), 4) << time;
        reports.push_back({json["node_id"], json["rssi"], ((h * 60LL + m) * 60 + sec) * 1000 + ms});
    }
    std::sort(reports.begin(), reports.end());
    return reports;
}

// A stretch of the sample drive through the mock at its capture times, scanned
// and recorded; SIGTERM ends the scan cleanly, and the replay of the recording
// gives the same delegate lines. The units still in range at the stop are
// reported then, so the scan reports the passes the replay reports after its tail.
TEST(Scan, ARecordingReplaysToTheSameResultsAsTheLiveScan) {
    MockBlueZ bluez;
    test::TempDir dir;
    const auto capture = dir / "drive.jsonl";
    const auto reports = dir / "reports.jsonl";
    Tool scan(
        {"scan", "--for", "600", "--location", "none", "--record", capture.string(), "--reports",
         reports.string(), "--resources", resources(), "--documents", (dir / "documents").string()},
        dir);
    ASSERT_TRUE(waitFor([&] { return logged(bluez, "hci0 StartDiscovery"); })) << scan.err();
    bluez.playCapture("hci0", sampleDrive(), 18, 40);
    ASSERT_TRUE(waitFor([&] {
        const auto log = bluez.log();
        return std::any_of(log.begin(), log.end(),
                           [](const std::string& line) { return line.rfind("played", 0) == 0; });
    }));
    EXPECT_FALSE(std::filesystem::exists(capture));  // written aside until the end
    scan.signal(SIGTERM);
    ASSERT_EQ(scan.wait(), 0) << scan.err();
    EXPECT_TRUE(logged(bluez, "hci0 StopDiscovery"));
    EXPECT_NE(scan.err().find("scan of hci0: "), std::string::npos) << scan.err();
    EXPECT_NE(scan.err().find("BLE State : stop Scanning"), std::string::npos) << scan.err();
    ASSERT_FALSE(scan.out().empty()) << scan.err();

    ASSERT_NO_FATAL_FAILURE(expectReplayGives(capture, dir, scan.out()));
    // Each advertisement is recorded with its sender: the mock's device for its
    // service identifier (00:00:00:00:FF:0N), read from the device's object.
    std::ifstream recorded(capture);
    std::size_t advertisements = 0;
    for (std::string line; std::getline(recorded, line);) {
        const auto uuid = line.find("\"uuid\":\"FF0");
        if (uuid == std::string::npos) continue;
        ++advertisements;
        const std::string sender =
            "\"address\":\"00:00:00:00:FF:0" + line.substr(uuid + 11, 1) + "\"}";
        EXPECT_NE(line.find(sender), std::string::npos) << line;
    }
    EXPECT_GT(advertisements, 0u);
    const auto replayed = dir / "replayed-reports.jsonl";
    const auto replay =
        test::runTool(VELLBLE_CLI_PATH,
                      {"replay", capture.string(), "--reports", replayed.string(), "--resources",
                       resources(), "--documents", (dir / "replay-documents").string()});
    ASSERT_EQ(replay.exitCode, 0) << replay.err;
    const auto live = reportsIn(reports);
    const auto expected = reportsIn(replayed);
    ASSERT_FALSE(live.empty()) << scan.err();
    ASSERT_EQ(live.size(), expected.size()) << scan.err();
    for (std::size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(live[i].node, expected[i].node) << i;
        EXPECT_EQ(live[i].rssi, expected[i].rssi) << i;
        EXPECT_LE(std::abs(live[i].millisecond - expected[i].millisecond), 5) << i;
    }
    // The summary counts them: "pass reports N (written to ...)".
    EXPECT_NE(scan.err().find("  pass reports       " + std::to_string(live.size()) + " ("),
              std::string::npos)
        << scan.err();
    const auto lines = test::lines(test::readWhole(capture));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("{\"start\":\"", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find("\"state\":\"poweredOn\""), std::string::npos) << lines[1];
}

// A recording scan killed outright (SIGKILL, as a power cut ends it): the
// recording so far is in the visible drive.jsonl.part, whole lines pushed to
// the file every second, and replays without a warning; cut in the middle of
// its last line, as a power cut can leave it, it replays up to the cut with
// one warning. Both replays give a beginning of the whole recording's results.
TEST(Scan, AKilledRecordingIsKeptInItsPartFileAndReplays) {
    MockBlueZ bluez;
    test::TempDir dir;
    const auto capture = dir / "drive.jsonl";
    const auto part = dir / "drive.jsonl.part";
    Tool scan({"scan", "--for", "600", "--location", "none", "--record", capture.string(),
               "--resources", resources(), "--documents", (dir / "documents").string()},
              dir);
    ASSERT_TRUE(waitFor([&] { return logged(bluez, "hci0 StartDiscovery"); })) << scan.err();
    bluez.playCapture("hci0", sampleDrive(), 18, 24);
    ASSERT_TRUE(waitFor([&] {
        const auto log = bluez.log();
        return std::any_of(log.begin(), log.end(),
                           [](const std::string& line) { return line.rfind("played", 0) == 0; });
    }));
    // Pushed to the file within a second.
    const auto advertisements = [&] {
        const auto text = test::readWhole(part);
        std::size_t count = 0;
        for (auto at = text.find("\"uuid\""); at != std::string::npos;
             at = text.find("\"uuid\"", at + 1))
            ++count;
        return count;
    };
    std::size_t seen = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            const auto now = advertisements();
            const bool settled = now > 0 && now == seen;
            seen = now;
            if (!settled) std::this_thread::sleep_for(1200ms);
            return settled;
        },
        30s));
    scan.signal(SIGKILL);
    EXPECT_EQ(scan.wait(), -1);
    EXPECT_FALSE(std::filesystem::exists(capture));
    const std::string recorded = test::readWhole(part);
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back(), '\n');  // whole lines only

    const auto replay = [&](const std::filesystem::path& file) {
        return test::runTool(VELLBLE_CLI_PATH,
                             {"replay", file.string(), "--resources", resources(), "--documents",
                              (dir / "replay-documents").string()});
    };
    const auto whole = replay(part);
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    EXPECT_EQ(whole.err.find("cut off"), std::string::npos) << whole.err;
    ASSERT_FALSE(whole.out.empty()) << whole.err;

    const auto lines = test::lines(recorded);
    ASSERT_GE(lines.size(), 4u);
    const auto cut = dir / "cut.jsonl";
    std::string text;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) text += lines[i] + "\n";
    text += lines.back().substr(0, lines.back().size() / 2);
    std::ofstream(cut, std::ios::binary) << text;
    const auto cutReplay = replay(cut);
    EXPECT_EQ(cutReplay.exitCode, 0) << cutReplay.err;
    EXPECT_NE(cutReplay.err.find("vellble replay: warning: " + cut.string() + ":" +
                                 std::to_string(lines.size()) +
                                 ": the last line is cut off (the recording was interrupted); "
                                 "replayed up to it\n"),
              std::string::npos)
        << cutReplay.err;
    EXPECT_EQ(whole.out.rfind(cutReplay.out, 0), 0u) << cutReplay.out;
}

// With --upload, pass reports the server does not accept fail the scan, as
// they fail a replay: counted in the summary, said on stderr, exit code 1.
TEST(Scan, AnUploadTheServerDidNotAcceptFailsTheScan) {
    MockBlueZ bluez;
    test::ScriptedHTTPServer server;
    server.answer("/api/v1/api/bt_ttp/raw-records",
                  test::ScriptedAnswer::html(500, "<html>Internal Server Error</html>"));
    test::TempDir dir;
    Tool scan(
        {"--quiet", "scan", "--for", "120", "--location", "none", "--upload", "--server",
         server.baseURL(), "--resources", resources(), "--documents", (dir / "documents").string()},
        dir);
    ASSERT_TRUE(waitFor([&] { return logged(bluez, "hci0 StartDiscovery"); })) << scan.err();
    // Unit 8 heard for a few seconds; its pass is reported once it has not been
    // heard for a while.
    bluez.playCapture("hci0", sampleDrive(), 18, 24);
    ASSERT_TRUE(waitFor([&] { return !server.requests().empty(); }, 60s)) << scan.err();
    std::this_thread::sleep_for(500ms);  // its answer on the way back
    scan.signal(SIGTERM);
    EXPECT_EQ(scan.wait(), 1) << scan.err();
    const auto sent = std::to_string(server.requests().size());
    EXPECT_NE(scan.err().find("  pass reports       " + sent + " (uploaded: 0 accepted, " + sent +
                              " failed (" + sent + " HTTP 500), 0 unanswered)\n"),
              std::string::npos)
        << scan.err();
    EXPECT_NE(scan.err().find("vellble scan: " + sent + " of " + sent +
                              " pass reports were not accepted by the server (" + sent +
                              " failed, 0 unanswered)\n"),
              std::string::npos)
        << scan.err();
}

// --scan-mode passive: the drive is heard through BlueZ's advertisement
// monitors, without discovery; the recording replays to the same results.
TEST(Scan, APassiveScanHearsTheDriveThroughTheMonitorsAndReplaysTheSame) {
    MockBlueZ bluez({"hci0"}, MockBlueZ::Options{true});
    test::TempDir dir;
    const auto capture = dir / "drive.jsonl";
    Tool scan(
        {"scan", "--scan-mode", "passive", "--for", "600", "--location", "none", "--record",
         capture.string(), "--resources", resources(), "--documents", (dir / "documents").string()},
        dir);
    ASSERT_TRUE(waitFor([&] { return logged(bluez, "hci0 Activate /org/vellble/scan1/2"); }))
        << scan.err();
    bluez.playCapture("hci0", sampleDrive(), 18, 40);
    ASSERT_TRUE(waitFor([&] {
        const auto log = bluez.log();
        return std::any_of(log.begin(), log.end(),
                           [](const std::string& line) { return line.rfind("played", 0) == 0; });
    }));
    scan.signal(SIGTERM);
    ASSERT_EQ(scan.wait(), 0) << scan.err();
    EXPECT_TRUE(logged(bluez, "hci0 UnregisterMonitor /org/vellble/scan1"));
    const auto log = bluez.log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) {
                                return line.find("Discovery") != std::string::npos;
                            }),
              0);
    EXPECT_EQ(scan.err().find("BlueZ: "), std::string::npos) << scan.err();
    ASSERT_FALSE(scan.out().empty()) << scan.err();
    ASSERT_NO_FATAL_FAILURE(expectReplayGives(capture, dir, scan.out()));
}

TEST(Scan, StopsByItselfAfterForAndRefusesBadOptions) {
    MockBlueZ bluez;
    test::TempDir dir;
    const auto run =
        test::runTool(VELLBLE_CLI_PATH, {"scan", "--for", "1", "--resources", resources(),
                                         "--documents", (dir / "documents").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("scan of hci0: "), std::string::npos) << run.err;

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    for (const Case& c : std::vector<Case> {
             {{"--adapter", "wlan0"}, "--adapter needs an adapter name"},
                 {{"--for", "0"}, "--for needs a number of seconds above 0"},
                 {{"--for", "nan"}, "--for"},
#if VELLBLE_WITH_GPSD
                 {{"--gpsd", "127.0.0.1:0"}, "--gpsd"}, {{"--gpsd", ":2947"}, "--gpsd"},
                 {{"--location", "none", "--gpsd", "127.0.0.1:2947"},
                  "--gpsd needs --location gpsd"},
                 {{"--gpsd", "127.0.0.1:2947:"}, "no device after the second ':'"},
                 {{"--location", "none", "--simulated-fixes", "refuse"},
                  "--simulated-fixes needs --location gpsd"},
                 {{"--simulated-fixes", "maybe"}, "--simulated-fixes"},
#else
                           {{"--location", "gpsd"}, "--location gpsd is not available"},
#endif
             {
                 {"--location", "moon"}, "--location"
             }
         }) {
        std::vector<std::string> args = {"scan"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto refused = test::runTool(VELLBLE_CLI_PATH, args);
        EXPECT_EQ(refused.exitCode, 2) << c.args[0] << " " << c.args[1] << ": " << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    }
}

#if VELLBLE_WITH_GPSD

// A gpsd of the test's own on free loopback ports, started.
struct Gpsd {
    Gpsd(const std::string& binary, const test::TempDir& dir)
        : port(test::freeLoopbackPort(SOCK_STREAM)),
          udpPort(test::freeLoopbackPort(SOCK_DGRAM)),
          process(binary, dir.path(), port, udpPort) {
        process.start();
    }

    const std::uint16_t port;
    const std::uint16_t udpPort;
    test::GpsdProcess process;
};

struct Fix {
    double latitude, longitude, speed;
};

// The scan with gpsd beside the mock: gpsd is fed the sample drive's track while
// the mock plays its advertisements; the capture holds the fixes as location
// lines, and its replay gives the live delegate lines.
TEST(Scan, RecordsTheLocationsFromGpsdAndTheirReplayGivesTheLiveResults) {
    const auto binary = test::gpsdBinary();
    if (!binary) GTEST_SKIP() << "gpsd is not installed (scripts/setup.sh installs it)";
    MockBlueZ bluez;
    test::TempDir dir;
    Gpsd gpsd(*binary, dir);
    const auto capture = dir / "drive.jsonl";
    Tool scan(
        {"scan", "--for", "600", "--gpsd", "127.0.0.1:" + std::to_string(gpsd.port), "--record",
         capture.string(), "--resources", resources(), "--documents", (dir / "documents").string()},
        dir);
    ASSERT_TRUE(waitFor([&] { return logged(bluez, "hci0 StartDiscovery"); })) << scan.err();

    // The track of the stretch played, one fix a second.
    std::vector<Fix> track;
    std::ifstream drive(sampleDrive());
    for (std::string line; std::getline(drive, line);) {
        const auto json = nlohmann::json::parse(line);
        if (!json.contains("lat")) continue;
        const double t = json["t"].get<double>();
        if (t >= 16 && t <= 40)
            track.push_back({json["lat"].get<double>(), json["lng"].get<double>(),
                             json["speed"].get<double>()});
    }
    ASSERT_GE(track.size(), 20u);
    // Before the drive: fixes until the scan's gpsd connection is up (a second
    // is plenty), then the track beside the advertisements.
    for (int i = 0; i < 2; ++i) {
        test::sendNmea(gpsd.udpPort,
                       test::rmcSentenceNow(track[0].latitude, track[0].longitude, track[0].speed));
        std::this_thread::sleep_for(1s);
    }
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (std::size_t i = 1; i < track.size() && !stop; ++i) {
            test::sendNmea(gpsd.udpPort, test::rmcSentenceNow(track[i].latitude, track[i].longitude,
                                                              track[i].speed));
            std::this_thread::sleep_for(1s);
        }
    });
    bluez.playCapture("hci0", sampleDrive(), 18, 40);
    const bool played = waitFor([&] {
        const auto log = bluez.log();
        return std::any_of(log.begin(), log.end(),
                           [](const std::string& line) { return line.rfind("played", 0) == 0; });
    });
    feeder.join();
    ASSERT_TRUE(played);
    std::this_thread::sleep_for(500ms);
    scan.signal(SIGTERM);
    ASSERT_EQ(scan.wait(), 0) << scan.err();

    // Every location line is a fix of the track, in order; only the fixes sent
    // before the connection was up may be missing.
    std::vector<Fix> recorded;
    for (const auto& line : test::lines(test::readWhole(capture))) {
        const auto json = nlohmann::json::parse(line);
        if (json.contains("lat"))
            recorded.push_back(
                {json["lat"].get<double>(), json["lng"].get<double>(), json.value("speed", -1.0)});
    }
    ASSERT_GE(recorded.size(), track.size() - 2) << scan.err();
    std::size_t next = 0;
    for (const Fix& fix : recorded) {
        while (next < track.size() && (std::fabs(track[next].latitude - fix.latitude) > 1e-6 ||
                                       std::fabs(track[next].longitude - fix.longitude) > 1e-6))
            ++next;
        ASSERT_LT(next, track.size())
            << "a location not of the track: " << fix.latitude << "," << fix.longitude;
        EXPECT_NEAR(fix.speed, track[next].speed, 0.01);
        ++next;
    }
    ASSERT_FALSE(scan.out().empty()) << scan.err();

    ASSERT_NO_FATAL_FAILURE(expectReplayGives(capture, dir, scan.out()));
}

// A gpsd stand-in that greets as gpsd 3.22 does, sends one fix with a speed no
// receiver reports, then floods the scan with fixes faster than it reads them,
// until the scan hangs up.
class FloodingGpsd {
  public:
    FloodingGpsd() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in address = test::loopbackAddress(0);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0)
            throw std::runtime_error("flooding gpsd: cannot listen");
        port = test::boundPort(listener_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FloodingGpsd() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port = 0;

  private:
    void serve() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) != 1) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const timeval sendTimeout{0, 50'000};
            ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
            const auto tpv = [](double speed) {
                return R"({"class":"TPV","device":"/dev/ttyUSB0","mode":3,"time":"2024-05-01T10:00:00.000Z","lat":25.0,"lon":121.5,"speed":)" +
                       std::to_string(speed) + "}\r\n";
            };
            std::string batch;
            for (int i = 0; i < 200; ++i) batch += tpv(5.0);
            std::string text =
                std::string(
                    R"({"class":"VERSION","release":"3.22","proto_major":3,"proto_minor":14})") +
                "\r\n" + R"({"class":"WATCH","enable":true,"json":true})" + "\r\n" + tpv(2000000);
            while (!stop_) {
                const ssize_t sent = ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
                if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    continue;
                if (sent <= 0) break;
                text.erase(0, static_cast<std::size_t>(sent));
                if (text.empty()) text = batch;
            }
            ::close(client);
        }
    }

    int listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Under a flood of reports --for and SIGTERM end the scan on time (generous
// bounds: the flood used to hold the scan in the reader for several seconds),
// the fix with the impossible speed is not recorded, the recording replays and
// the summary counts the fixes.
TEST(Scan, AFloodFromGpsdDelaysNeitherTheEndNorSignalsAndBadFixesAreNotRecorded) {
    MockBlueZ bluez;
    FloodingGpsd gpsd;
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "--for");
        test::TempDir dir;
        const auto capture = dir / "drive.jsonl";
        const auto started = std::chrono::steady_clock::now();
        Tool scan({"scan", "--for", bySignal ? "600" : "2", "--gpsd",
                   "127.0.0.1:" + std::to_string(gpsd.port), "--record", capture.string(),
                   "--summary-json", (dir / "summary.json").string(), "--resources", resources(),
                   "--documents", (dir / "documents").string()},
                  dir);
        ASSERT_TRUE(waitFor([&] {
            return scan.err().find("gpsd: receiving reports") != std::string::npos;
        })) << scan.err();
        auto deadline = started + 2s;
        if (bySignal) {
            std::this_thread::sleep_for(1s);
            deadline = std::chrono::steady_clock::now();
            scan.signal(SIGTERM);
        }
        ASSERT_EQ(scan.wait(), 0) << scan.err();
        EXPECT_LT(std::chrono::steady_clock::now() - deadline, 3s);

        const auto summary = nlohmann::json::parse(test::readWhole(dir / "summary.json"));
        EXPECT_EQ(summary["location"]["outOfRange"], 1) << summary.dump();
        EXPECT_GT(summary["location"]["fixes"].get<int>(), 1000) << summary.dump();
        EXPECT_NE(scan.err().find("  gpsd fixes         "), std::string::npos) << scan.err();
        for (const auto& line : test::lines(test::readWhole(capture)))
            EXPECT_EQ(line.find("2000000"), std::string::npos) << line;
        ASSERT_NO_FATAL_FAILURE(expectReplayGives(capture, dir, scan.out()));
    }
}

#endif

// A scan that never reached a powered adapter waits for one, and when it ends
// without one it says why and exits 1: nothing could be heard.
TEST(Scan, WithoutAPoweredAdapterItWaitsThenSaysWhyAndFails) {
    struct Case {
        std::vector<std::string> adapters;
        bool bluetoothd;
        std::string state;  // what the scan comes to know before it is stopped
        std::string cause;
    };
    for (const Case& c : std::vector<Case>{
             {{"hci0"}, false, "unsupported", "no adapter, no bluetoothd or no system bus"},
             {{}, true, "unsupported", "no adapter, no bluetoothd or no system bus"},
             {{"hci0"}, true, "poweredOff", "the adapter is off"},
         }) {
        SCOPED_TRACE(c.cause);
        MockBlueZ bluez(c.adapters);
        if (!c.bluetoothd) bluez.restart(std::chrono::minutes(10));
        if (c.bluetoothd && !c.adapters.empty()) bluez.setPowered("hci0", false);
        test::TempDir dir;
        Tool scan({"scan", "--location", "none", "--summary-json", (dir / "s.json").string(),
                   "--resources", resources(), "--documents", (dir / "documents").string()},
                  dir);
        ASSERT_TRUE(waitFor([&] {
            return scan.err().find("BLE State : " + c.state) != std::string::npos;
        })) << scan.err();
        scan.signal(SIGINT);
        EXPECT_EQ(scan.wait(), 1) << scan.err();
        EXPECT_NE(scan.err().find("vellble scan: no powered adapter was reached, nothing could be "
                                  "heard (" +
                                  c.cause),
                  std::string::npos)
            << scan.err();
        // Not a terminal: no status line.
        EXPECT_EQ(scan.err().find("\r"), std::string::npos) << scan.err();
        const auto summary = nlohmann::json::parse(test::readWhole(dir / "s.json"));
        EXPECT_EQ(summary["central"]["discoveryRestarts"], 0) << summary.dump();
    }
}

}  // namespace
}  // namespace vellble
