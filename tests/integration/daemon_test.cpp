// The receiver service vellbled end to end: on a private system bus with the
// BlueZ mock, its readiness, state and watchdog on a notify socket of the
// test's own, its results on the D-Bus API as `vellble watch` prints them, the
// reference-data update at its start against nginx, and its clean stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ble/bluez/mock_bluez.hpp"
#include "integration/nginx_server.hpp"
#include "support/gpsd_process.hpp"
#include "support/loopback.hpp"
#include "support/read_whole.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_environment.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"
#include "vellble/config.hpp"

namespace vellble {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MockBlueZ;
using test::waitFor;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "org.vellble.Receiver1";  // the bus name and the interface
constexpr const char* kPath = "/org/vellble/Receiver";

// The programs under test: the build's, or those that VELLBLE_TEST_VELLBLED and
// VELLBLE_TEST_VELLBLE name (the packaging test runs these tests with the
// programs of the unpacked Debian packages).
std::string program(const char* variable, const char* built) {
    const char* named = std::getenv(variable);
    return named && *named ? named : built;
}
std::string vellbled() {
    return program("VELLBLE_TEST_VELLBLED", VELLBLED_PATH);
}
std::string vellble() {
    return program("VELLBLE_TEST_VELLBLE", VELLBLE_CLI_PATH);
}

std::string sampleDrive() {
    return (test::bundledResourcesDir() / "sample-drive.jsonl").string();
}

// The data set the sample drive was signed with.
std::string resources() {
    return test::demoResourcesDir().string();
}

// A datagram socket in the test's directory that takes the service manager's
// part: NOTIFY_SOCKET names it while the object lives. Each assignment the
// service sends is kept with the time it arrived.
class NotifySocket {
  public:
    struct Message {
        std::string assignment;  // "READY=1", "STATUS=...", "WATCHDOG=1"
        Clock::time_point arrived;
    };

    explicit NotifySocket(const test::TempDir& dir) : path_(dir / "notify") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot bind " << path_ << ": " << std::strerror(errno);
        environment_.emplace("NOTIFY_SOCKET", path_.c_str());
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // Reads what arrived so far.
    const std::vector<Message>& messages() {
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
            const auto now = Clock::now();
            for (const auto& line : test::lines(std::string(buffer, static_cast<std::size_t>(got))))
                messages_.push_back({line, now});
        }
        return messages_;
    }
    bool received(const std::string& assignment) {
        const auto& all = messages();
        return std::any_of(all.begin(), all.end(),
                           [&](const Message& m) { return m.assignment == assignment; });
    }
    bool receivedStatusWith(const std::string& text) {
        const auto& all = messages();
        return std::any_of(all.begin(), all.end(), [&](const Message& m) {
            return m.assignment.rfind("STATUS=", 0) == 0 &&
                   m.assignment.find(text) != std::string::npos;
        });
    }
    std::string text() {
        std::string all;
        for (const auto& m : messages()) all += m.assignment + "\n";
        return all;
    }

  private:
    fs::path path_;
    int fd_ = -1;
    std::optional<test::ScopedEnvironment> environment_;
    std::vector<Message> messages_;
};

// The service as a process of its own, with a configuration file written for it.
struct Daemon : test::ToolProcess {
    Daemon(const test::TempDir& dir, const std::string& settings, const std::string& gpsd = "none")
        : ToolProcess(vellbled(), {"--config", writeConfig(dir, settings, gpsd).string()}, dir) {}

    static fs::path writeConfig(const test::TempDir& dir, const std::string& settings,
                                const std::string& gpsd) {
        const auto file = dir / "vellbled.conf";
        test::writeFile(file, "documents = \"" + (dir / "documents").string() +
                                  "\"\n"
                                  "resources = \"" +
                                  resources() +
                                  "\"\n"
                                  "gpsd = \"" +
                                  gpsd +
                                  "\"\n"
                                  "bus = \"system\"\n" +
                                  settings);
        return file;
    }
};

// `vellble watch` as a process of its own, in a directory of its own.
struct Watch {
    explicit Watch(const std::vector<std::string>& args)
        : process(vellble(), withCommand(args), dir) {}
    static std::vector<std::string> withCommand(std::vector<std::string> args) {
        args.insert(args.begin(), "watch");
        return args;
    }
    test::TempDir dir;
    test::ToolProcess process;
};

// How many stretches the mock has played to their end.
std::size_t played(MockBlueZ& bluez) {
    const auto log = bluez.log();
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(),
                      [](const std::string& line) { return line.rfind("played", 0) == 0; }));
}

bool logged(MockBlueZ& bluez, const std::string& entry) {
    const auto log = bluez.log();
    return std::find(log.begin(), log.end(), entry) != log.end();
}

// The one capture in `folder` (the daemon's recordings).
std::optional<fs::path> onlyCapture(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    if (files.size() != 1) {
        ADD_FAILURE() << files.size() << " files in " << folder;
        return std::nullopt;
    }
    return files.front();
}

// A stretch of the sample drive through the mock (location none): the service
// says READY=1 once the adapter is known, `vellble watch` prints each result
// it publishes, SIGTERM stops it with STOPPING=1 and exit 0, the watch then
// says the service left and ends; and what the watch printed is exactly what
// `vellble replay` prints for the service's own recording of the drive.
// About 8 s: the mock plays seven seconds of the drive at their capture times.
TEST(Daemon, PublishesTheDriveToWatchAsReplayPrintsIt) {
    MockBlueZ bluez;
    test::TempDir dir;
    NotifySocket notify(dir);
    Daemon daemon(dir, "recordings = \"" + (dir / "recordings").string() + "\"\n");
    ASSERT_TRUE(waitFor([&] { return notify.received("READY=1"); }, 30s)) << daemon.err();
    ASSERT_TRUE(waitFor([&] { return logged(bluez, "hci0 StartDiscovery"); })) << daemon.err();
    ASSERT_TRUE(waitFor([&] { return notify.receivedStatusWith("hci0 scanning"); }, 10s))
        << notify.text();

    Watch watch({});
    Watch pretty({"--pretty", "--count", "1"});
    for (auto* w : {&watch, &pretty})
        ASSERT_TRUE(waitFor([&] { return w->process.err().find("watching") != std::string::npos; }))
            << w->process.err();
    // Two short stretches of the sample drive, a result in each (its units are
    // a minute apart).
    bluez.playCapture("hci0", sampleDrive(), 18, 21);
    ASSERT_TRUE(waitFor([&] { return played(bluez) == 1; }));
    bluez.playCapture("hci0", sampleDrive(), 85, 89);
    ASSERT_TRUE(waitFor([&] { return played(bluez) == 2; }));
    // The pretty watch ends after its one result.
    ASSERT_EQ(pretty.process.wait(), 0) << pretty.process.err();
    // Every result handed on: the watch's output stays as it is.
    std::string seen;
    ASSERT_TRUE(waitFor(
        [&] {
            const auto now = watch.process.out();
            const bool settled = !now.empty() && now == seen;
            seen = now;
            if (!settled) std::this_thread::sleep_for(400ms);
            return settled;
        },
        30s));

    // The same results through the rest of the API.
    {
        auto bus = sdbus::createSystemBusConnection();
        auto receiver = sdbus::createProxy(*bus, kName, kPath);
        std::vector<std::string> results;
        receiver->callMethod("GetResults").onInterface(kName).storeResultsTo(results);
        const auto printed = test::lines(watch.process.out());
        EXPECT_EQ(results, printed);
        const std::string last = receiver->getProperty("LastResult").onInterface(kName);
        EXPECT_EQ(last, printed.back());
        const std::string state = receiver->getProperty("State").onInterface(kName);
        EXPECT_EQ(state, "scanning");
        const std::string adapter = receiver->getProperty("Adapter").onInterface(kName);
        EXPECT_EQ(adapter, "hci0");
    }

    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(), 0) << daemon.err();
    EXPECT_TRUE(notify.received("STOPPING=1")) << notify.text();
    EXPECT_EQ(watch.process.wait(), 1);
    EXPECT_NE(watch.process.err().find("vellble watch: the receiver service left the system bus"),
              std::string::npos)
        << watch.process.err();
    // The stretch holds several results, so that the comparison below is one of
    // a sequence and not of a single line.
    ASSERT_GE(test::lines(watch.process.out()).size(), 2u) << daemon.err();

    const auto capture = onlyCapture(dir / "recordings");
    ASSERT_TRUE(capture);
    const auto replay =
        test::runTool(vellble(), {"replay", capture->string(), "--resources", resources(),
                                  "--documents", (dir / "replay-documents").string()});
    ASSERT_EQ(replay.exitCode, 0) << replay.err;
    EXPECT_EQ(watch.process.out(), replay.out);
    const auto prettyReplay =
        test::runTool(vellble(), {"replay", capture->string(), "--pretty", "--resources",
                                  resources(), "--documents", (dir / "replay-documents").string()});
    ASSERT_EQ(prettyReplay.exitCode, 0) << prettyReplay.err;
    EXPECT_EQ(pretty.process.out(), test::lines(prettyReplay.out).at(0) + "\n");
}

// With `upload` the pass reports go through the persistent queue to the
// server: the unit still in range at the stop is reported then, and the queue
// sends it before the service exits 0. The update at the start fails (the
// server has no reference data), which is a warning and keeps the data at hand.
TEST(Daemon, UploadsThePassReportsThroughTheQueueBeforeItExits) {
    MockBlueZ bluez;
    test::ScriptedHTTPServer server;
    server.answer("/api/v1/api/bt_ttp/raw-records",
                  test::ScriptedAnswer::json(R"({"data_id": 7})"));
    test::TempDir dir;
    NotifySocket notify(dir);
    Daemon daemon(dir, "upload = true\nserver = \"" + server.baseURL() + "\"\n");
    ASSERT_TRUE(waitFor([&] { return notify.received("READY=1"); }, 30s)) << daemon.err();
    EXPECT_NE(daemon.err().find("the reference-data update failed"), std::string::npos)
        << daemon.err();
    ASSERT_TRUE(waitFor([&] { return logged(bluez, "hci0 StartDiscovery"); })) << daemon.err();
    // The PassReported signals, received on a thread of the connection's own.
    auto bus = sdbus::createSystemBusConnection();
    std::mutex mutex;
    std::vector<std::string> signalled;
    auto slot =
        bus->addMatch(std::string("type='signal',interface='") + kName + "',member='PassReported'",
                      [&](sdbus::Message& message) {
                          std::string report;
                          message >> report;
                          std::lock_guard lock(mutex);
                          signalled.push_back(report);
                      });
    bus->enterEventLoopAsync();
    bluez.playCapture("hci0", sampleDrive(), 18, 21);
    ASSERT_TRUE(waitFor([&] { return played(bluez) == 1; }));
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(), 0) << daemon.err();
    std::vector<test::RecordedRequest> reports;
    for (const auto& request : server.requests())
        if (request.path == "/api/v1/api/bt_ttp/raw-records") reports.push_back(request);
    // The units heard, unit 8 among them, each report posted and accepted.
    ASSERT_FALSE(reports.empty()) << daemon.err();
    EXPECT_TRUE(std::all_of(reports.begin(), reports.end(),
                            [](const auto& r) { return r.method == "POST"; }));
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const auto& r) {
        return r.body.find("\"node_id\":8") != std::string::npos;
    })) << reports[0].body;
    EXPECT_EQ(daemon.err().find("waiting"), std::string::npos) << daemon.err();
    // Each report was signalled with the body the server got.
    std::vector<std::string> posted;
    for (const auto& r : reports) posted.push_back(r.body);
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard lock(mutex);
            return signalled.size() >= posted.size();
        },
        10s));
    bus->leaveEventLoop();
    std::sort(posted.begin(), posted.end());
    std::sort(signalled.begin(), signalled.end());
    EXPECT_EQ(signalled, posted);
}

// With WATCHDOG_USEC the service pings at least every half of it, from the
// loop that runs the receiver.
TEST(Daemon, PingsTheWatchdogWithinHalfItsTime) {
    MockBlueZ bluez;
    test::TempDir dir;
    NotifySocket notify(dir);
    test::ScopedEnvironment watchdog("WATCHDOG_USEC", "1000000");
    Daemon daemon(dir, "");
    ASSERT_TRUE(waitFor([&] { return notify.received("READY=1"); }, 30s)) << daemon.err();
    const auto since = Clock::now();
    ASSERT_TRUE(waitFor(
        [&] {
            const auto& all = notify.messages();
            return std::count_if(all.begin(), all.end(), [&](const auto& m) {
                       return m.assignment == "WATCHDOG=1" && m.arrived > since;
                   }) >= 3;
        },
        10s))
        << notify.text();
    std::vector<Clock::time_point> pings;
    for (const auto& m : notify.messages())
        if (m.assignment == "WATCHDOG=1") pings.push_back(m.arrived);
    // Sent every 500 ms; a gap as long as the watchdog's whole time would have
    // the manager restart the service.
    for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_LT(pings[i] - pings[i - 1], 1000ms) << i;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

// The reference data is updated at the start, before READY=1, from the server
// of the configuration (nginx here): the six resources land in the documents
// folder with nginx's validators, which ReferenceDataVersion then names.
TEST(Daemon, UpdatesTheReferenceDataAtItsStart) {
    MockBlueZ bluez;
    test::TempDir served;
    test::writeReferenceData(served.path());
    test::Nginx nginx(served.path());
    ASSERT_TRUE(nginx.running());
    test::TempDir dir;
    NotifySocket notify(dir);
    Daemon daemon(dir, "server = \"" + nginx.server() + "\"\n");
    ASSERT_TRUE(waitFor([&] { return notify.received("READY=1"); }, 30s)) << daemon.err();
    for (const auto& r : test::updateOrder) {
        SCOPED_TRACE(r.file);
        EXPECT_EQ(test::readWhole(dir / "documents" / r.file), test::readWhole(served / r.file));
    }
    auto bus = sdbus::createSystemBusConnection();
    auto receiver = sdbus::createProxy(*bus, kName, kPath);
    const std::string version = receiver->getProperty("ReferenceDataVersion").onInterface(kName);
    const auto validators = nlohmann::json::parse(version);
    EXPECT_EQ(validators["TC"], test::nginxETag(served / "bttcs.json")) << version;
    EXPECT_EQ(validators["GraphData"], test::nginxETag(served / "GraphData.zip")) << version;
    // Asked for again over the bus: six 304s, an update that succeeded.
    bool updated = false;
    receiver->callMethod("UpdateReferenceData").onInterface(kName).storeResultsTo(updated);
    EXPECT_TRUE(updated) << daemon.err();
    const auto log = test::lines(nginx.accessLog());
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) {
                                return line.find("\" 304 ") != std::string::npos;
                            }),
              6)
        << nginx.accessLog();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
    EXPECT_NE(daemon.err().find("reference data updated"), std::string::npos) << daemon.err();
}

// The members of a document's interface org.vellble.Receiver1, one line
// each, sorted: "property State s read", "signal NewSet json:s: line:s:", ...
std::vector<std::string> members(const pugi::xml_document& document) {
    std::vector<std::string> found;
    const auto interface =
        document.child("node").find_child_by_attribute("interface", "name", kName);
    for (const auto& member : interface.children()) {
        const std::string kind = member.name();
        std::string line = kind + " " + member.attribute("name").value();
        if (kind == "property")
            line += std::string(" ") + member.attribute("type").value() + " " +
                    member.attribute("access").value();
        for (const auto& arg : member.children("arg")) {
            // A method's arguments are "in" unless they say otherwise.
            const std::string direction = arg.attribute("direction")
                                              ? arg.attribute("direction").value()
                                          : kind == "method" ? "in"
                                                             : "";
            line += std::string(" ") + arg.attribute("name").value() + ":" +
                    arg.attribute("type").value() + ":" + direction;
        }
        found.push_back(line);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The interface the service serves is the one its installed XML documents;
// the name is its alone; a watch without results ends cleanly on SIGTERM.
TEST(Daemon, ServesTheInterfaceItsXMLDescribes) {
    MockBlueZ bluez;
    test::TempDir dir;
    NotifySocket notify(dir);
    Daemon daemon(dir, "");
    ASSERT_TRUE(waitFor([&] { return notify.received("READY=1"); }, 30s)) << daemon.err();
    auto bus = sdbus::createSystemBusConnection();
    auto receiver = sdbus::createProxy(*bus, kName, kPath);
    std::string served;
    receiver->callMethod("Introspect")
        .onInterface("org.freedesktop.DBus.Introspectable")
        .storeResultsTo(served);
    // A second service on the same bus cannot have the name, and says so.
    test::TempDir other;
    Daemon second(other, "");
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.err().find("cannot own the name org.vellble.Receiver1 on the system bus"),
              std::string::npos)
        << second.err();
    // A watch ends cleanly on SIGTERM, having printed nothing.
    Watch watch({});
    ASSERT_TRUE(waitFor([&] { return watch.process.err().find("watching") != std::string::npos; }))
        << watch.process.err();
    watch.process.signal(SIGTERM);
    EXPECT_EQ(watch.process.wait(), 0) << watch.process.err();
    EXPECT_EQ(watch.process.out(), "");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();

    pugi::xml_document live, documented;
    ASSERT_TRUE(live.load_string(served.c_str())) << served;
    ASSERT_TRUE(
        documented.load_file(VELLBLE_SOURCE_DIR "/tools/vellbled/dbus/org.vellble.Receiver1.xml"));
    const auto expected = members(documented);
    EXPECT_EQ(expected.size(), 10u);
    EXPECT_EQ(members(live), expected) << served;
}

// The bus going away ends the service with 1 (so that systemd restarts it),
// with a line saying why.
TEST(Daemon, LosingTheBusIsAFailure) {
    MockBlueZ bluez;
    test::TempDir dir;
    NotifySocket notify(dir);
    Daemon daemon(dir, "");
    ASSERT_TRUE(waitFor([&] { return notify.received("READY=1"); }, 30s)) << daemon.err();
    bluez.stopBus();
    EXPECT_EQ(daemon.wait(), 1);
    EXPECT_NE(daemon.err().find("vellbled: lost the system bus ("), std::string::npos)
        << daemon.err();
    EXPECT_TRUE(notify.received("STOPPING=1")) << notify.text();
}

// A private system bus whose policy is the default one of Debian's system bus
// (method calls refused, names not to be owned) with the service's policy file
// included, as the installed bus has it; DBUS_SYSTEM_BUS_ADDRESS names it
// while the object lives. Its folder is open to every user, so that the test
// can call it as another user.
class PolicyBus {
  public:
    PolicyBus() {
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        const auto config = dir_ / "bus.conf";
        test::writeFile(
            config,
            std::string(
                R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <include>)") + VELLBLE_SOURCE_DIR +
                R"(/tools/vellbled/dbus/org.vellble.Receiver1.conf</include>
</busconfig>
)");
        const auto socket = dir_ / "socket";
        address_ = "unix:path=" + socket.string();
        daemon_.emplace(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--config-file=" + config.string(), "--address=" + address_,
                                     "--nofork", "--nopidfile"},
            logs_);
        if (!waitFor([&] { return fs::exists(socket); }, 20s))
            ADD_FAILURE() << "the bus did not start: " << daemon_->err();
        environment_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());
    }
    const test::TempDir& dir() const { return dir_; }

  private:
    test::TempDir dir_;
    test::TempDir logs_;
    std::string address_;
    std::optional<test::ToolProcess> daemon_;
    std::optional<test::ScopedEnvironment> environment_;
};

// `command` run as the user nobody.
test::ToolRun asNobody(std::vector<std::string> command) {
    command.insert(command.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    return test::runTool("/usr/bin/setpriv", command);
}

test::ToolRun busctl(const std::string& what, const std::string& member, bool nobody) {
    std::vector<std::string> command = {
        "/usr/bin/busctl", "--system", what, kName, kPath, kName, member};
    return nobody ? asNobody(command)
                  : test::runTool(command[0], {command.begin() + 1, command.end()});
}

// The service's policy on a bus that applies it: only root (or the user
// vellble) may own the name; anybody may read the properties and the results;
// UpdateReferenceData is refused to other users.
TEST(Daemon, ThePolicyLetsAnybodyReadAndOnlyTheServiceOwnAndUpdate) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    PolicyBus bus;
    const auto config = bus.dir() / "vellbled.conf";
    const auto documents = bus.dir() / "documents";
    fs::create_directories(documents);
    fs::permissions(documents, fs::perms::all);
    test::writeFile(config, "documents = \"" + documents.string() + "\"\nresources = \"" +
                                resources() + "\"\ngpsd = \"none\"\n");
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    const auto refused = asNobody({vellbled(), "--config", config.string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("cannot own the name org.vellble.Receiver1 on the system bus"),
              std::string::npos)
        << refused.err;

    test::TempDir dir;
    NotifySocket notify(dir);
    Daemon daemon(dir, "");
    ASSERT_TRUE(waitFor([&] { return notify.received("READY=1"); }, 30s)) << daemon.err();
    for (const bool nobody : {false, true}) {
        SCOPED_TRACE(nobody ? "as nobody" : "as root");
        const auto state = busctl("get-property", "State", nobody);
        EXPECT_EQ(state.exitCode, 0) << state.err;
        const auto results = busctl("call", "GetResults", nobody);
        EXPECT_EQ(results.exitCode, 0) << results.err;
        EXPECT_EQ(results.out, "as 0\n");
        const auto update = busctl("call", "UpdateReferenceData", nobody);
        if (nobody) {
            EXPECT_NE(update.exitCode, 0);
            EXPECT_NE(update.err.find("ccess denied"), std::string::npos) << update.err;
        } else {
            // Allowed; without a server the update does not run.
            EXPECT_EQ(update.exitCode, 0) << update.err;
            EXPECT_EQ(update.out, "b false\n");
        }
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

// `vellble watch` without the service on the bus says so and exits 1.
TEST(Daemon, WatchWithoutTheServiceSaysSo) {
    MockBlueZ bluez;
    const auto watch = test::runTool(vellble(), {"watch", "--count", "1"});
    EXPECT_EQ(watch.exitCode, 1);
    EXPECT_EQ(watch.err,
              "vellble watch: the receiver service (org.vellble.Receiver1) is not on the system "
              "bus: is vellbled running?\n");
    EXPECT_EQ(watch.out, "");
}

}  // namespace
#if VELLBLE_WITH_GPSD
// The service with a real gpsd as its location: the fixes gpsd is fed reach
// the receiver, and the service's recording holds them as location lines, in
// the order sent. About 4 s: a fix a second.
TEST(Daemon, TakesItsLocationFromGpsd) {
    const auto binary = test::gpsdBinary();
    if (!binary) GTEST_SKIP() << "gpsd is not installed (scripts/setup.sh installs it)";
    MockBlueZ bluez;
    test::TempDir dir;
    const auto port = test::freeLoopbackPort(SOCK_STREAM);
    const auto udpPort = test::freeLoopbackPort(SOCK_DGRAM);
    test::GpsdProcess gpsd(*binary, dir.path(), port, udpPort);
    gpsd.start();
    NotifySocket notify(dir);
    Daemon daemon(dir, "recordings = \"" + (dir / "recordings").string() + "\"\n",
                  "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(waitFor([&] { return notify.received("READY=1"); }, 30s)) << daemon.err();

    // Fixes along a line of latitude, one a second, until three have been
    // recorded after the first (gpsd hands on fixes once a client watches).
    // The recording (a ".part" file while it is written, named when it ends).
    const auto recordedLatitudes = [&] {
        std::vector<double> latitudes;
        const auto capture = onlyCapture(dir / "recordings");
        if (!capture) return latitudes;
        for (const auto& line : test::lines(test::readWhole(*capture))) {
            const auto json = nlohmann::json::parse(line, nullptr, false);
            if (json.is_object() && json.contains("lat"))
                latitudes.push_back(json["lat"].get<double>());
        }
        return latitudes;
    };
    std::vector<double> sent;
    const bool recorded = waitFor(
        [&] {
            sent.push_back(24.5 + 0.001 * static_cast<double>(sent.size()));
            test::sendNmea(udpPort, test::rmcSentenceNow(sent.back(), 121.5, 25.0));
            std::this_thread::sleep_for(1s);
            return recordedLatitudes().size() >= 3;
        },
        30s);
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(), 0) << daemon.err();
    ASSERT_TRUE(recorded) << daemon.err() << gpsd.log();

    // Each recorded fix is one sent, in the order sent.
    std::size_t next = 0;
    for (const double latitude : recordedLatitudes()) {
        while (next < sent.size() && std::fabs(sent[next] - latitude) > 1e-6) ++next;
        ASSERT_LT(next, sent.size()) << "a location never sent: " << latitude;
        ++next;
    }
}
#endif

}  // namespace vellble
