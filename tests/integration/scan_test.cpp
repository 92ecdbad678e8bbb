// vellble scan against a private bus with the BlueZ mock, and the replay of
// what it recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ble/bluez/mock_bluez.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace vellble {
namespace {

using namespace std::chrono_literals;
using test::MockBlueZ;

// The tool as a process of its own, for signals.
class Tool {
  public:
    Tool(const std::vector<std::string>& args, const test::TempDir& dir)
        : dir_(dir), pid_(test::startTool(VELLBLE_CLI_PATH, args, dir / "out", dir / "err")) {}
    ~Tool() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
    }

    void signal(int number) const {
        if (pid_ > 0) kill(pid_, number);
    }
    // The exit code; -1 when it did not exit normally.
    int wait() {
        if (pid_ <= 0) return -1;
        const int code = test::waitForTool(pid_);
        pid_ = -1;
        return code;
    }
    std::string out() const { return test::readWhole(dir_ / "out"); }
    std::string err() const { return test::readWhole(dir_ / "err"); }

  private:
    const test::TempDir& dir_;
    pid_t pid_ = -1;
};

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool logged(MockBlueZ& bluez, const std::string& entry) {
    const auto log = bluez.log();
    return std::find(log.begin(), log.end(), entry) != log.end();
}

std::string resources() {
    return test::bundledResourcesDir().string();
}

// A stretch of the sample drive through the mock at its capture times, scanned
// and recorded; SIGTERM ends the scan cleanly, and the replay of the recording
// gives the same delegate lines.
TEST(Scan, ARecordingReplaysToTheSameResultsAsTheLiveScan) {
    MockBlueZ bluez;
    test::TempDir dir;
    const auto capture = dir / "drive.jsonl";
    Tool scan({"scan", "--for", "600", "--record", capture.string(), "--resources", resources(),
               "--documents", (dir / "documents").string()},
              dir);
    ASSERT_TRUE(waitFor([&] { return logged(bluez, "hci0 StartDiscovery"); })) << scan.err();
    bluez.playCapture("hci0", resources() + "/sample-drive.jsonl", 18, 40);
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

    const auto replay =
        test::runTool(VELLBLE_CLI_PATH, {"replay", capture.string(), "--resources", resources(),
                                         "--documents", (dir / "replay-documents").string()});
    ASSERT_EQ(replay.exitCode, 0) << replay.err;
    EXPECT_EQ(replay.out, scan.out());
    const auto lines = test::lines(test::readWhole(capture));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("{\"start\":\"", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find("\"state\":\"poweredOn\""), std::string::npos) << lines[1];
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
    for (const Case& c :
         std::vector<Case>{{{"--adapter", "wlan0"}, "--adapter needs an adapter name"},
                           {{"--for", "0"}, "--for needs a number of seconds above 0"},
                           {{"--for", "nan"}, "--for"},
                           {{"--location", "gpsd"}, "--location gpsd is not available"},
                           {{"--location", "moon"}, "--location"}}) {
        std::vector<std::string> args = {"scan"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto refused = test::runTool(VELLBLE_CLI_PATH, args);
        EXPECT_EQ(refused.exitCode, 2) << c.args[0] << " " << c.args[1] << ": " << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    }
}

TEST(Scan, WithoutBluetoothdItWaitsAndExitsCleanly) {
    MockBlueZ bluez;
    bluez.restart(std::chrono::minutes(10));
    test::TempDir dir;
    Tool scan({"scan", "--resources", resources(), "--documents", (dir / "documents").string()},
              dir);
    ASSERT_TRUE(waitFor([&] {
        return scan.err().find("BLE State : unsupported") != std::string::npos;
    })) << scan.err();
    scan.signal(SIGINT);
    EXPECT_EQ(scan.wait(), 0) << scan.err();
    EXPECT_NE(scan.err().find("org.bluez is not on the system bus"), std::string::npos)
        << scan.err();
}

}  // namespace
}  // namespace vellble
