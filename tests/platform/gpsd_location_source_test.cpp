// The gpsd location source against a real gpsd fed NMEA sentences over UDP, and
// against a scripted server for the reports gpsd itself never sends.
#include "vellble/platform/gpsd_location_source.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/gpsd_process.hpp"
#include "support/loopback.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"
#include "vellble/common/rfc3339.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/gpsd_report.hpp"
#include "vellble/platform/run_loop.hpp"

namespace vellble {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using test::boundPort;
using test::freeLoopbackPort;
using test::gpsdBinary;
using test::GpsdProcess;
using test::loopbackAddress;
using test::sendNmea;

// How long a test waits for something that should happen; generous, for a loaded
// machine. Nothing is asserted about how long it took.
constexpr auto kPatience = 60s;

// An owned descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// An RMC sentence of 1 May 2024 at 10:00:`second` UTC: status A (a fix) or V (none),
// latitude and longitude as NMEA writes them, speed in knots and course ("" when
// not given).
std::string rmc(int second, char status, const std::string& position, const std::string& knots,
                const std::string& course) {
    char time[16];
    std::snprintf(time, sizeof time, "1000%02d.00", second);
    return std::string("GPRMC,") + time + "," + status + "," + position + "," + knots + "," +
           course + ",010524,,," + (status == 'A' ? "A" : "N");
}

// 1 May 2024, 10:00 UTC plus `offset`.
RunLoop::TimePoint mayFirstAtTen(RunLoop::Duration offset) {
    using namespace std::chrono;
    return RunLoop::TimePoint(sys_days(year(2024) / May / 1) + 10h) +
           duration_cast<RunLoop::Clock::duration>(offset);
}

class RecordingDelegate final : public LocationSourceDelegate {
  public:
    void didUpdateLocations(LocationSource&, const std::vector<Location>& list) override {
        ++calls;
        locations.insert(locations.end(), list.begin(), list.end());
    }
    int calls = 0;
    std::vector<Location> locations;
};

// The real run loop on a thread of its own; the source and everything it calls back
// live on that thread, and the test looks at them through onLoop().
class GpsdLocationSourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runner = std::thread([this] { loop.run(); });
    }

    void TearDown() override {
        onLoop([this] { source.reset(); });
        loop.stop();
        runner.join();
    }

    // Runs `work` on the loop's thread and returns its result.
    template <typename Work>
    auto onLoop(Work work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        loop.post([&task] { task(); });
        return result.get();
    }

    // Waits until `done`, checked on the loop's thread, holds; false after kPatience.
    bool eventually(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (onLoop(done)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    void startSource(const GpsdServer& server, std::optional<double> distanceFilter = std::nullopt,
                     const GpsdSettings& settings = {}) {
        onLoop([&] {
            source = std::make_unique<GpsdLocationSource>(loop, console, server, settings);
            source->setDelegate(delegate);
            if (distanceFilter) source->setDistanceFilter(*distanceFilter);
            source->startUpdatingLocation();
        });
    }

    std::vector<Location> locations() {
        return onLoop([this] { return delegate->locations; });
    }

    bool hasLocations(std::size_t count) {
        return eventually([this, count] { return delegate->locations.size() >= count; });
    }

    bool isWatching() {
        return onLoop([this] { return source->isWatching(); });
    }

    // How many console lines so far contain `part`.
    std::size_t consoleCount(const std::string& part) {
        return onLoop([this, part] { return linesWith(part); });
    }
    // The same, on the loop's thread.
    std::size_t linesWith(const std::string& part) const {
        std::size_t count = 0;
        for (const auto& line : consoleLines)
            if (line.find(part) != std::string::npos) ++count;
        return count;
    }

    std::string consoleText() {
        return onLoop([this] {
            std::string text;
            for (const auto& line : consoleLines) text += line + "\n";
            return text;
        });
    }

    AsioRunLoop loop;
    std::vector<std::string> consoleLines;  // on the loop's thread
    Console console{[this](std::string_view line) { consoleLines.emplace_back(line); }};
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<GpsdLocationSource> source;
    std::thread runner;
};

// With a gpsd of the test's own on free loopback ports.
class RealGpsdTest : public GpsdLocationSourceTest {
  protected:
    void SetUp() override {
        GpsdLocationSourceTest::SetUp();
        const auto binary = gpsdBinary();
        if (!binary)
            GTEST_SKIP()
                << "gpsd is not installed (Debian package gpsd; scripts/setup.sh installs it)";
        binaryPath = *binary;
        port = freeLoopbackPort(SOCK_STREAM);
        udpPort = freeLoopbackPort(SOCK_DGRAM);
        gpsd = std::make_unique<GpsdProcess>(*binary, dir.path(), port, udpPort);
    }

    void TearDown() override {
        GpsdLocationSourceTest::TearDown();
        gpsd.reset();
    }

    GpsdServer server() const { return GpsdServer{"127.0.0.1", port}; }

    // Once gpsd has confirmed the watch, each sentence sent reaches the source.
    bool watching() {
        return eventually([this] { return source->isWatching(); });
    }

    // Sends `sentence` and waits for the location it makes, the `count`th so far.
    bool sendAndReceive(const std::string& sentence, std::size_t count) {
        sendNmea(udpPort, sentence);
        return hasLocations(count);
    }

    test::TempDir dir;
    std::string binaryPath;
    std::uint16_t port = 0;
    std::uint16_t udpPort = 0;
    std::unique_ptr<GpsdProcess> gpsd;
};

// An RMC fix of 1 May 2024 at 10:00 plus `second` (below an hour) at `latitude`
// degrees north, 121.5 east, 10 knots.
std::string rmcAt(int second, double latitude) {
    char time[32], position[64];
    std::snprintf(time, sizeof time, "10%02d%02d.00", second / 60, second % 60);
    std::snprintf(position, sizeof position, "%02d%07.4f,N,12130.0000,E",
                  static_cast<int>(latitude), (latitude - static_cast<int>(latitude)) * 60);
    return std::string("GPRMC,") + time + ",A," + position + ",010.0,,010524,,,A";
}

// Sends `sentence(i)` for i = 0, 1, ... to a UDP port every `interval` until
// destroyed, as a receiver does.
class NmeaFeeder {
  public:
    NmeaFeeder(std::function<void(int)> send, std::chrono::milliseconds interval)
        : thread_([this, send = std::move(send), interval] {
              for (int i = 0; !stop_; ++i) {
                  send(i);
                  std::this_thread::sleep_for(interval);
              }
          }) {}
    ~NmeaFeeder() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(RealGpsdTest, FixesBecomeLocationsAndReportsWithoutAFixDeliverNothing) {
    struct Expected {
        double latitude, longitude, speed, course;
        RunLoop::TimePoint time;
    };
    struct Case {
        const char* what;
        std::string sentence;
        std::optional<Expected> location;
    };
    const Case cases[] = {
        {"no fix", rmc(0, 'V', ",,,", "", ""), std::nullopt},
        {"fix with speed and course", rmc(1, 'A', "2500.0000,N,12130.0000,E", "010.0", "090.0"),
         Expected{25.0, 121.5, 10 * 1852.0 / 3600, 90.0, mayFirstAtTen(1s)}},
        {"no fix again", rmc(2, 'V', ",,,", "", ""), std::nullopt},
        {"southern and western, no speed, no course",
         rmc(3, 'A', "3345.0000,S,15112.0000,W", "", ""),
         Expected{-33.75, -151.2, -1, -1, mayFirstAtTen(3s)}},
        {"standing still", rmc(4, 'A', "2501.5000,N,12130.0000,E", "000.0", "359.5"),
         Expected{25.025, 121.5, 0.0, 359.5, mayFirstAtTen(4s)}},
    };

    gpsd->start();
    startSource(server());
    ASSERT_TRUE(watching()) << gpsd->log() << consoleText();

    std::vector<Expected> expected;
    for (const Case& c : cases) {
        sendNmea(udpPort, c.sentence);
        if (!c.location) continue;
        expected.push_back(*c.location);
        // Waiting for each fix in turn shows that the sentences before it without a
        // fix delivered nothing: the next location would be theirs.
        ASSERT_TRUE(hasLocations(expected.size())) << c.what << "\n" << gpsd->log();
    }

    const auto received = locations();
    ASSERT_EQ(received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(received[i].coordinate.latitude, expected[i].latitude, 1e-7);
        EXPECT_NEAR(received[i].coordinate.longitude, expected[i].longitude, 1e-7);
        EXPECT_NEAR(received[i].speed, expected[i].speed, 1e-3);  // gpsd rounds to mm/s
        EXPECT_NEAR(received[i].course, expected[i].course, 1e-3);
        EXPECT_EQ(received[i].timestamp, expected[i].time);
    }
    EXPECT_EQ(onLoop([this] { return source->counters().malformed; }), 0u);
}

TEST_F(RealGpsdTest, DistanceFilterDeliversOnlyAfterAMoveOfThatManyMetres) {
    gpsd->start();
    startSource(server(), 100.0);
    ASSERT_TRUE(watching()) << gpsd->log() << consoleText();

    // Northward along one meridian; one minute of latitude is about 1853 m.
    auto north = [](int second, const char* minutes) {
        return rmc(second, 'A', std::string("25") + minutes + ",N,12130.0000,E", "020.0", "000.0");
    };
    ASSERT_TRUE(sendAndReceive(north(0, "00.0000"), 1)) << gpsd->log();  // the first, always
    sendNmea(udpPort, north(1, "00.0270"));                              // 50 m on: held back
    ASSERT_TRUE(sendAndReceive(north(2, "00.0810"), 2)) << gpsd->log();  // 150 m from the first
    sendNmea(udpPort, north(3, "00.0918"));                              // 20 m from the last one
    ASSERT_TRUE(sendAndReceive(north(4, "00.1620"), 3)) << gpsd->log();  // 150 m from the last one

    const auto received = locations();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_NEAR(received[0].coordinate.latitude, 25.0, 1e-7);
    EXPECT_NEAR(received[1].coordinate.latitude, 25.0 + 0.0810 / 60, 1e-7);
    EXPECT_NEAR(received[2].coordinate.latitude, 25.0 + 0.1620 / 60, 1e-7);
}

TEST_F(RealGpsdTest, UpdatesResumeAfterGpsdIsKilledAndRestarted) {
    gpsd->start();
    startSource(server());
    ASSERT_TRUE(watching()) << gpsd->log() << consoleText();
    ASSERT_TRUE(sendAndReceive(rmc(0, 'A', "2500.0000,N,12130.0000,E", "030.0", "045.0"), 1))
        << gpsd->log();

    gpsd->stop();
    ASSERT_TRUE(eventually([this] { return !source->isWatching(); }));
    ASSERT_TRUE(eventually([this] {
        for (const auto& line : consoleLines)
            if (line.find("connection to 127.0.0.1:" + std::to_string(port) + " lost") !=
                std::string::npos)
                return true;
        return false;
    })) << consoleText();

    gpsd->start();
    ASSERT_TRUE(watching()) << gpsd->log() << consoleText();
    ASSERT_TRUE(sendAndReceive(rmc(5, 'A', "2500.5000,N,12130.0000,E", "030.0", "045.0"), 2))
        << gpsd->log();

    const auto received = locations();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_NEAR(received[1].coordinate.latitude, 25.0 + 0.5 / 60, 1e-7);
    EXPECT_EQ(received[1].timestamp, mayFirstAtTen(5s));
    EXPECT_EQ(consoleCount("receiving reports from 127.0.0.1:" + std::to_string(port)), 2u)
        << consoleText();
}

// gpsd stopped (SIGSTOP) keeps its socket open but says nothing: the watchdog
// tells it once, and the reports come back when it continues.
TEST_F(RealGpsdTest, AFrozenGpsdIsToldWithinTheWatchdogTimeAndTheSourceRecovers) {
    gpsd->start();
    GpsdSettings settings;
    settings.reportTimeout = 1s;
    settings.firstRetryDelay = 100ms;
    settings.longestRetryDelay = 400ms;
    startSource(server(), std::nullopt, settings);
    ASSERT_TRUE(watching()) << gpsd->log() << consoleText();
    NmeaFeeder feeder([this](int i) { sendNmea(udpPort, rmcAt(i, 25.0 + i * 1e-4)); }, 100ms);
    ASSERT_TRUE(hasLocations(3)) << gpsd->log() << consoleText();

    gpsd->signal(SIGSTOP);
    ASSERT_TRUE(eventually([this] { return linesWith("gpsd: no reports for 1 s from") > 0; }))
        << consoleText();
    const std::size_t before = locations().size();
    // Some more attempts meet the frozen gpsd (the kernel still accepts).
    std::this_thread::sleep_for(1500ms);
    gpsd->signal(SIGCONT);
    ASSERT_TRUE(hasLocations(before + 3)) << gpsd->log() << consoleText();

    EXPECT_EQ(consoleCount("gpsd: no reports for 1 s from"), 1u) << consoleText();
    EXPECT_EQ(consoleCount("receiving reports from"), 2u) << consoleText();
    // Every location delivered is newer than the one before.
    const auto received = locations();
    for (std::size_t i = 1; i < received.size(); ++i)
        EXPECT_GE(received[i].timestamp, received[i - 1].timestamp) << i;
}

// Two receivers on one gpsd, far apart: the track never jumps between them.
TEST_F(RealGpsdTest, TwoDevicesOnOneGpsdAreNotMixed) {
    const std::uint16_t secondPort = freeLoopbackPort(SOCK_DGRAM);
    gpsd = std::make_unique<GpsdProcess>(binaryPath, dir.path(), port, udpPort,
                                         std::vector<std::uint16_t>{secondPort});
    gpsd->start();
    const std::string second = "udp://127.0.0.1:" + std::to_string(secondPort);
    struct Case {
        std::optional<std::string> device;
        double latitude;  // of the device whose fixes are used
        bool dropped;     // by the source; with a device named gpsd itself sends no other
    };
    for (const Case& test : {Case{std::nullopt, 25.0, true}, Case{second, 22.6, false}}) {
        SCOPED_TRACE(test.device.value_or("no device named"));
        onLoop([this] {
            source.reset();
            delegate->locations.clear();
            return 0;
        });
        GpsdServer where = server();
        where.device = test.device;
        startSource(where);
        ASSERT_TRUE(watching()) << gpsd->log() << consoleText();
        {
            // The first device's fixes first, so that it is the one kept.
            NmeaFeeder feeder(
                [&](int i) {
                    sendNmea(udpPort, rmcAt(i, 25.0));
                    std::this_thread::sleep_for(20ms);
                    sendNmea(secondPort, rmcAt(i, 22.6));
                },
                100ms);
            ASSERT_TRUE(hasLocations(5)) << gpsd->log() << consoleText();
            if (test.dropped) {
                ASSERT_TRUE(eventually([this] { return source->counters().otherDevice >= 3; }))
                    << consoleText();
            }
        }
        for (const auto& location : locations())
            EXPECT_NEAR(location.coordinate.latitude, test.latitude, 1e-6);
    }
}

TEST_F(RealGpsdTest, GpsdNotYetRunningIsToldOnceAndUpdatesStartWhenItIs) {
    startSource(server());
    const std::string refused = "gpsd: cannot connect to 127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(eventually([&] {
        for (const auto& line : consoleLines)
            if (line.starts_with(refused)) return true;
        return false;
    })) << consoleText();
    EXPECT_FALSE(isWatching());
    EXPECT_TRUE(locations().empty());

    gpsd->start();
    ASSERT_TRUE(watching()) << gpsd->log() << consoleText();
    ASSERT_TRUE(sendAndReceive(rmc(7, 'A', "2400.0000,N,12100.0000,E", "005.0", ""), 1))
        << gpsd->log();
    EXPECT_NEAR(locations()[0].coordinate.latitude, 24.0, 1e-7);
    // One line for the whole outage, however many attempts it took.
    EXPECT_EQ(consoleCount(refused), 1u) << consoleText();
}

// gpsd's greeting as gpsd 3.22 writes it: VERSION on connecting; DEVICES and the
// WATCH confirmation after ?WATCH. Lines end in CR LF, as gpsd's do.
const std::string kVersion =
    R"({"class":"VERSION","release":"3.22","rev":"3.22","proto_major":3,"proto_minor":14})"
    "\r\n";
std::string devicesLine(const std::vector<std::string>& paths) {
    std::string line = R"({"class":"DEVICES","devices":[)";
    for (std::size_t i = 0; i < paths.size(); ++i)
        line += (i ? "," : "") + std::string(R"({"class":"DEVICE","path":")") + paths[i] +
                R"(","driver":"NMEA0183","activated":"2024-05-01T10:00:00.000Z","flags":1,)"
                R"("native":0,"bps":9600,"parity":"N","stopbits":1,"cycle":1.00})";
    return line + "]}\r\n";
}
const std::string kWatchConfirmed =
    R"({"class":"WATCH","enable":true,"json":true,"nmea":false,"raw":0,"scaled":false,)"
    R"("timing":false,"split24":false,"pps":false})"
    "\r\n";

// A TPV report as gpsd writes it for a 3D fix of `device` at 10:00 plus `second`.
std::string tpv(int second, double latitude, const std::string& device = "/dev/ttyUSB0",
                const std::string& extra = "") {
    char line[512];
    std::snprintf(line, sizeof line,
                  R"({"class":"TPV","device":"%s","mode":3,"time":"2024-05-01T10:%02d:%02d.000Z",)"
                  R"("ept":0.005,"lat":%.9f,"lon":121.500000000,"alt":10.0,"track":90.0,)"
                  R"("speed":5.144%s})"
                  "\r\n",
                  device.c_str(), second / 60, second % 60, latitude, extra.c_str());
    return line;
}

// A server on a loopback port that plays gpsd, one connection after another: each
// connection accepted is handed to the script, which may greet as gpsd does,
// send reports and hold the connection; it is closed when the script returns.
class ScriptedGpsd {
  public:
    class Connection {
      public:
        Connection(int fd, int number, const std::atomic<bool>& stopping,
                   std::function<void(const std::string&)> onCommand)
            : index(number), fd_(fd), stopping_(stopping), onCommand_(std::move(onCommand)) {}
        const int index;      // 0 for the first connection
        std::string command;  // the client's first line, once greet() has read it

        // What gpsd does on a connection: VERSION, then, once the client's line
        // has come, DEVICES and the WATCH confirmation.
        bool greet(const std::vector<std::string>& devices = {"/dev/ttyUSB0"}) {
            if (!send(kVersion)) return false;
            char c;
            while (!stopping_ && command.size() < 4096) {
                pollfd waiting{fd_.get(), POLLIN, 0};
                if (::poll(&waiting, 1, 20) != 1) continue;
                if (::recv(fd_.get(), &c, 1, 0) != 1) return false;
                if (c == '\n') break;
                command += c;
            }
            onCommand_(command);
            return send(devicesLine(devices)) && send(kWatchConfirmed);
        }
        // False once the client has gone (or the server is ending).
        bool send(std::string_view text) {
            while (!text.empty()) {
                if (stopping_) return false;
                const ssize_t sent = ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
                if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    continue;  // the send time-out: look at stopping_ again
                if (sent <= 0) return false;
                text.remove_prefix(static_cast<std::size_t>(sent));
            }
            return true;
        }
        // Says nothing until the client closes the connection (or the server ends).
        void holdUntilClosed() {
            char c;
            while (!stopping_) {
                pollfd waiting{fd_.get(), POLLIN, 0};
                if (::poll(&waiting, 1, 20) == 1 && ::recv(fd_.get(), &c, 1, MSG_PEEK) <= 0) return;
                if (waiting.revents != 0 && ::recv(fd_.get(), &c, 1, 0) <= 0) return;
            }
        }
        bool stopping() const { return stopping_; }

      private:
        Fd fd_;
        const std::atomic<bool>& stopping_;
        std::function<void(const std::string&)> onCommand_;
    };
    using Script = std::function<void(Connection&)>;

    explicit ScriptedGpsd(Script script)
        : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), script_(std::move(script)) {
        const sockaddr_in address = loopbackAddress(0);
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0 ||
            ::listen(listener_.get(), 4) != 0)
            throw std::system_error(errno, std::generic_category(), "scripted server");
        port_ = boundPort(listener_.get());
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedGpsd() {
        stopping_ = true;
        thread_.join();
    }
    ScriptedGpsd(const ScriptedGpsd&) = delete;
    ScriptedGpsd& operator=(const ScriptedGpsd&) = delete;

    std::uint16_t port() const { return port_; }
    GpsdServer server(std::optional<std::string> device = std::nullopt) const {
        return GpsdServer{"127.0.0.1", port_, std::move(device)};
    }
    // When each connection was accepted, and the first line of each greeted one.
    std::vector<std::chrono::steady_clock::time_point> accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    std::vector<std::string> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }

  private:
    void serve() {
        for (int index = 0; !stopping_;) {
            pollfd waiting{listener_.get(), POLLIN, 0};
            if (::poll(&waiting, 1, 20) != 1) continue;
            const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const timeval sendTimeout{0, 50'000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
            {
                std::lock_guard lock(mutex_);
                accepted_.push_back(std::chrono::steady_clock::now());
            }
            Connection connection(fd, index++, stopping_, [this](const std::string& command) {
                std::lock_guard lock(mutex_);
                commands_.push_back(command);
            });
            script_(connection);
        }
    }

    Fd listener_;
    Script script_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> accepted_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

// Short times for the scripted servers.
GpsdSettings quickSettings() {
    GpsdSettings settings;
    settings.reportTimeout = 300ms;
    settings.firstRetryDelay = 50ms;
    settings.longestRetryDelay = 400ms;
    settings.connectTimeout = 5s;
    return settings;
}

TEST_F(GpsdLocationSourceTest,
       GarbledOversizedOutOfRangeAndStaleReportsAreSkippedTheRestDelivered) {
    const std::string oversized = R"({"class":"TPV","mode":3,"lat":2.0,"lon":2.0,"device":")" +
                                  std::string(20000, 'x') + "\"}\n";
    const std::string stream =
        std::string("this is not a report\n") +                                     // malformed
        R"({"class":"TPV","mode":3,"lat":1.5,"lon":)" + "\n" +                      // cut short
        oversized +                                                                 // malformed
        R"({"class":"TPV","mode":3,"lat":"north","lon":2.0})" + "\n" +              // malformed
        R"({"class":"TPV","mode":3,"lat":200.0,"lon":2.0})" + "\n" +                // out of range
        R"({"class":"TPV","mode":3,"lat":2.0,"lon":2.0,"speed":2000000})" + "\n" +  // out of range
        R"({"class":"TPV","mode":1,"lat":3.0,"lon":3.0})" + "\n" +                  // no fix
        R"({"class":"TPV","mode":3,"lat":4.0})" + "\n" +                            // no position
        R"({"class":"SKY","satellites":[]})" + "\n" +
        R"({"class":"TPV","mode":2,"lat":5.0,"lon":-5.0,"speed":-2.0,"track":-90.0,"epx":3.0,"epy":4.0})" +
        "\r\n" +
        // Spaced as another server may write it, "class" last.
        R"({ "mode" : 3, "time" : "2024-05-01T10:00:00.250Z", "lat" : 6.0, "lon" : 6.0,)" +
        R"( "speed" : 0.0, "track" : 372.5, "eph" : 7.5, "epx" : 3.0, "epy" : 4.0, "class" : "TPV" })" +
        "\n" + R"({"class":"TPV","mode":3,"time":"2024-05-01T09:59:59.000Z","lat":7.0,"lon":7.0})" +
        "\n" +  // older than the one before: stale
        R"({"class":"TPV","mode":3,"time":"2263-01-01T00:00:00.000Z","lat":7.5,"lon":7.5})" +
        "\n" +  // beyond the clock
        R"({"class":"TPV","mode":3,"time":"2024-05-01T10:00:01.000Z","status":8,"lat":8.0,"lon":8.0})" +
        "\n";  // simulated, used
    ScriptedGpsd server([&](ScriptedGpsd::Connection& c) {
        if (!c.greet()) return;
        // Lines arrive cut anywhere, the long one over several reads.
        for (std::size_t at = 0; at < stream.size(); at += 997)
            if (!c.send(stream.substr(at, 997))) return;
        c.holdUntilClosed();
    });

    const auto before = std::chrono::system_clock::now();
    GpsdSettings settings;
    settings.bytesPerWakeUp = 1000;  // many turns of the loop for one stream
    startSource(server.server(), std::nullopt, settings);
    ASSERT_TRUE(hasLocations(3)) << consoleText();
    const auto after = std::chrono::system_clock::now();

    const auto received = locations();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].coordinate, (LocationCoordinate2D{5.0, -5.0}));
    EXPECT_EQ(received[0].speed, -1);                // negative: no valid speed
    EXPECT_EQ(received[0].course, 270.0);            // normalised to [0, 360)
    EXPECT_EQ(received[0].horizontalAccuracy, 5.0);  // from the error along each axis
    EXPECT_GE(received[0].timestamp, before);        // no time in the report: the loop's clock
    EXPECT_LE(received[0].timestamp, after);
    EXPECT_EQ(received[1].coordinate, (LocationCoordinate2D{6.0, 6.0}));
    EXPECT_EQ(received[1].speed, 0.0);
    EXPECT_EQ(received[1].course, 12.5);
    EXPECT_EQ(received[1].horizontalAccuracy, 7.5);  // gpsd's horizontal estimate first
    EXPECT_EQ(received[1].timestamp, mayFirstAtTen(250ms));
    EXPECT_EQ(received[2].coordinate, (LocationCoordinate2D{8.0, 8.0}));
    EXPECT_EQ(onLoop([this] { return delegate->calls; }), 3);  // one list per report

    GpsdLocationSource::Counters expected;
    expected.fixes = 7;  // those of mode 2 or 3 with a position, whatever became of them
    expected.delivered = 3;
    expected.malformed = 4;
    expected.outOfRange = 2;
    expected.stale = 1;
    expected.timeBeyondClock = 1;
    EXPECT_EQ(onLoop([this] { return source->counters(); }), expected);
    EXPECT_TRUE(isWatching());
    // Each of these said once.
    for (const char* line : {"does not read", "is out of range", "which the clock cannot hold",
                             "simulated fixes (status 8); they are used", "receiving reports from"})
        EXPECT_EQ(consoleCount(line), 1u) << line << "\n" << consoleText();
    EXPECT_EQ(consoleCount("lost"), 0u) << consoleText();
}

TEST_F(GpsdLocationSourceTest, SimulatedFixesAreRefusedWhenSoSet) {
    ScriptedGpsd server([&](ScriptedGpsd::Connection& c) {
        if (!c.greet()) return;
        c.send(tpv(0, 25.0, "/dev/ttyUSB0", R"(,"status":8)") +
               tpv(1, 25.1, "/dev/ttyUSB0", R"(,"status":5)") + tpv(2, 25.2) +
               tpv(3, 25.3, "/dev/ttyUSB0", R"(,"status":8)"));
        c.holdUntilClosed();
    });
    GpsdSettings settings;
    settings.useSimulatedFixes = false;
    startSource(server.server(), std::nullopt, settings);
    ASSERT_TRUE(hasLocations(1)) << consoleText();
    ASSERT_TRUE(eventually([this] { return source->counters().simulated == 3; })) << consoleText();
    EXPECT_NEAR(locations().at(0).coordinate.latitude, 25.2, 1e-9);
    EXPECT_EQ(consoleCount("simulated fixes (status 8); they are refused"), 1u) << consoleText();
    EXPECT_EQ(consoleCount("dead-reckoning-only fixes (status 5); they are refused"), 1u)
        << consoleText();
}

// A server that confirms the watch, sends one report and hangs up, again and
// again: one line for the outage, and the attempts come ever further apart.
TEST_F(GpsdLocationSourceTest, AFlappingServerGivesOneLinePerOutageAndTheBackoffGrows) {
    ScriptedGpsd server([&](ScriptedGpsd::Connection& c) {
        if (c.greet()) c.send(tpv(c.index, 25.0 + c.index * 0.01));
    });
    startSource(server.server(), std::nullopt, quickSettings());
    ASSERT_TRUE(eventually([&] { return server.accepted().size() >= 6; })) << consoleText();

    const auto accepted = server.accepted();
    // The retries wait 50, 100, 200, 400 and 400 ms (the longest): a timer never
    // fires early, so each gap is at least its delay.
    const std::chrono::milliseconds delays[] = {50ms, 100ms, 200ms, 400ms, 400ms};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_GE(accepted[i + 1] - accepted[i], delays[i]) << "attempt " << i + 1;
    EXPECT_EQ(consoleCount("lost (closed by gpsd)"), 1u) << consoleText();
    EXPECT_EQ(consoleCount("receiving reports from"), 2u) << consoleText();  // at first, again
    EXPECT_GE(onLoop([this] { return source->counters().outages; }), 5u);
    EXPECT_GE(locations().size(), 5u);
}

// Servers that accept and then give no reports, until they recover.
TEST_F(GpsdLocationSourceTest, ASilentOrRefusingServerIsToldOnceAndTheSourceRecovers) {
    struct Case {
        const char* what;
        std::function<void(ScriptedGpsd::Connection&)> failing;
        std::vector<std::string> lines;  // each said exactly once
    };
    const Case cases[] = {
        {"frozen (SIGSTOP): the kernel accepts, nothing answers",
         [](ScriptedGpsd::Connection& c) { c.holdUntilClosed(); },
         {"gpsd: no reports for 0.3 s from 127.0.0.1:"}},
        {"no receiver: the watch is confirmed, no TPV comes",
         [](ScriptedGpsd::Connection& c) {
             if (c.greet({})) c.holdUntilClosed();
         },
         {"has no receiver (its device list is empty)", "gpsd: no reports for 0.3 s"}},
        {"too many clients",
         [](ScriptedGpsd::Connection& c) {
             c.send(R"({"class":"ERROR","message":"Too many clients."})"
                    "\r\n");
         },
         // Closed, or reset when the watch request was still unread.
         {"answered with an error: Too many clients.", ": Too many clients.); reconnecting"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        onLoop([this] {
            source.reset();
            consoleLines.clear();
            delegate->locations.clear();
            return 0;
        });
        ScriptedGpsd server([&](ScriptedGpsd::Connection& c) {
            if (c.index < 3) return test.failing(c);
            if (!c.greet()) return;
            for (int i = 0; c.send(tpv(i, 25.0)); ++i) std::this_thread::sleep_for(50ms);
        });
        startSource(server.server(), std::nullopt, quickSettings());
        ASSERT_TRUE(hasLocations(1)) << consoleText();
        EXPECT_GE(server.accepted().size(), 4u);
        for (const auto& line : test.lines)
            EXPECT_EQ(consoleCount(line), 1u) << line << "\n" << consoleText();
        EXPECT_EQ(consoleCount("receiving reports from"), 1u) << consoleText();
        EXPECT_EQ(onLoop([this] { return source->counters().outages; }), 1u);
        onLoop([this] {
            source.reset();
            return 0;
        });
    }
}

TEST_F(GpsdLocationSourceTest, TwoDevicesOnOneServerAreNotMixed) {
    struct Case {
        std::optional<std::string> device;  // named in the server
        std::string used;
        const char* line;
    };
    const Case cases[] = {
        {std::nullopt, "/dev/ttyUSB0", "also reports /dev/ttyUSB1; only /dev/ttyUSB0 is used"},
        {"/dev/ttyUSB1", "/dev/ttyUSB1", "also reports /dev/ttyUSB0; only /dev/ttyUSB1 is used"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.used);
        onLoop([this] {
            source.reset();
            consoleLines.clear();
            delegate->locations.clear();
            return 0;
        });
        ScriptedGpsd server([&](ScriptedGpsd::Connection& c) {
            if (!c.greet({"/dev/ttyUSB0", "/dev/ttyUSB1"})) return;
            // Taipei and Kaohsiung, turn by turn.
            std::string stream;
            for (int i = 0; i < 10; ++i)
                stream += tpv(i, 25.0 + i * 1e-4, "/dev/ttyUSB0") +
                          tpv(i, 22.6 + i * 1e-4, "/dev/ttyUSB1");
            c.send(stream);
            c.holdUntilClosed();
        });
        startSource(server.server(test.device));
        ASSERT_TRUE(hasLocations(10)) << consoleText();
        ASSERT_TRUE(eventually([this] { return source->counters().otherDevice == 10; }))
            << consoleText();
        const double expected = test.used == "/dev/ttyUSB0" ? 25.0 : 22.6;
        for (const auto& location : locations())
            EXPECT_NEAR(location.coordinate.latitude, expected, 0.01);
        EXPECT_EQ(consoleCount(test.line), 1u) << consoleText();
        const auto commands = server.commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands[0], test.device ? R"(?WATCH={"enable":true,"json":true,"device":")" +
                                                 *test.device + "\"};"
                                           : R"(?WATCH={"enable":true,"json":true};)");
        onLoop([this] {
            source.reset();
            return 0;
        });
    }
}

// A server that writes reports faster than they are read: the loop's other work
// goes on. (Generous: the loop would not come round at all if the source read
// until the socket ran dry.)
TEST_F(GpsdLocationSourceTest, AFloodOfReportsDoesNotHoldUpTheRunLoop) {
    ScriptedGpsd server([&](ScriptedGpsd::Connection& c) {
        if (!c.greet()) return;
        std::string batch;
        for (int i = 0; i < 200; ++i) batch += tpv(0, 25.0);  // one time: none is stale
        while (c.send(batch)) {
        }
    });
    startSource(server.server());
    ASSERT_TRUE(hasLocations(20000)) << consoleText();
    // A timer due in 10 ms, set under the flood, fires within seconds.
    std::promise<void> fired;
    const auto set = std::chrono::steady_clock::now();
    Timer timer = onLoop([&] { return loop.oneShotTimer(10ms, [&] { fired.set_value(); }); });
    EXPECT_EQ(fired.get_future().wait_for(3s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - set, 3s);
    onLoop([&] {
        timer.cancel();
        source.reset();
        return 0;
    });
}

TEST(GpsdReport, ReadsAnySpacingAndOrderAndNamesWhatIsWrong) {
    using Kind = GpsdReport::Kind;
    const GpsdReport spaced = readGpsdReport(
        " {\t\"lat\" : 25.5 ,\"class\" : \"TPV\", \"device\":\"/dev/gps0\",\r\n\"mode\":3, "
        "\"status\": 8, \"time\": \"2024-05-01T10:00:00.123456789Z\", \"lon\": 121.5, "
        "\"speed\": 1e1, \"sky\": {\"x\": [1, {\"y\": null}]} } ");
    EXPECT_EQ(spaced.kind, Kind::tpv);
    EXPECT_EQ(spaced.device, "/dev/gps0");
    EXPECT_EQ(spaced.mode, 3);
    EXPECT_EQ(spaced.status, 8);
    EXPECT_EQ(spaced.latitude, 25.5);
    EXPECT_EQ(spaced.longitude, 121.5);
    EXPECT_EQ(spaced.speed, 10.0);
    EXPECT_FALSE(spaced.track);
    ASSERT_TRUE(spaced.time);
    EXPECT_EQ(RunLoop::TimePoint(*spaced.time), mayFirstAtTen(123456us));

    struct Case {
        std::string line;
        Kind kind;
    };
    const Case kinds[] = {
        {R"({"class":"WATCH","enable":true})", Kind::watch},
        {R"({"class":"VERSION","release":"3.22"})", Kind::other},
        {R"({"class":"SKY","satellites":[]})", Kind::other},
        {R"({"class":"ERROR","message":"Unrecognized request '?FOO'"})", Kind::error},
        {R"({"class":"DEVICE","path":"/dev/pts1","activated":0})", Kind::device},
        {R"({"class":"DEVICES","devices":[{"path":"/dev/a"},{"path":"/dev/b"}]})", Kind::devices},
    };
    for (const Case& c : kinds) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(readGpsdReport(c.line).kind, c.kind);
    }
    EXPECT_TRUE(readGpsdReport(kinds[4].line).deactivated);
    EXPECT_FALSE(
        readGpsdReport(R"({"class":"DEVICE","path":"/dev/a","activated":"2024-05-01T10:00:00Z"})")
            .deactivated);
    EXPECT_EQ(readGpsdReport(kinds[5].line).devices,
              (std::vector<std::string>{"/dev/a", "/dev/b"}));
    EXPECT_EQ(readGpsdReport(kinds[3].line).message, "Unrecognized request '?FOO'");

    // The system clock holds nanoseconds from 1970 in 64 bits: from 1677-09-21T00:12:43.145224192Z
    // to 2262-04-11T23:47:16.854775807Z. A time beyond is left out and said, never converted.
    const struct {
        const char* time;
        bool fits;
    } times[] = {
        {"2262-04-11T23:47:16.854775Z", true}, {"2262-04-11T23:47:16.854776Z", false},
        {"2263-01-01T00:00:00Z", false},       {"9999-12-31T23:59:59Z", false},
        {"1677-09-21T00:12:43.145225Z", true}, {"1677-09-21T00:12:43.145224Z", false},
        {"1600-01-01T00:00:00Z", false},
    };
    for (const auto& c : times) {
        SCOPED_TRACE(c.time);
        const auto report = readGpsdReport(std::string(R"({"class":"TPV","mode":2,"time":")") +
                                           c.time + R"(","lat":1,"lon":1})");
        EXPECT_EQ(report.time.has_value(), c.fits);
        EXPECT_EQ(report.timeBeyondClock, !c.fits);
        if (report.time) {
            const auto onTheClock = RunLoop::TimePoint(*report.time);
            EXPECT_EQ(formatRfc3339(std::chrono::floor<std::chrono::microseconds>(onTheClock),
                                    std::chrono::minutes(0)),
                      c.time);
        }
    }

    const std::pair<std::string, const char*> bad[] = {
        {"", "not JSON"},
        {R"({"class":"TPV","mode":3)", "not JSON"},
        {R"({"class":"TPV"} {})", "not JSON"},
        {"[1,2]", "not a JSON object"},
        {R"({"mode":3})", "no \"class\""},
        {R"({"class":3})", "\"class\" is not a string"},
        {R"({"class":"TPV","lat":"25"})", "\"lat\" is not a number"},
        {R"({"class":"TPV","mode":2.5})", "\"mode\" is not a small whole number"},
        {R"({"class":"TPV","status":18446744073709551615})",
         "\"status\" is not a small whole number"},
        {R"({"class":"TPV","time":"yesterday"})", "\"time\" is not an RFC 3339 time"},
        {R"({"class":"DEVICES","devices":{}})", "\"devices\" is not a list"},
        {R"({"class":"VERSION","x":)" + std::string(20, '[') + std::string(20, ']') + "}",
         "nested deeper than 8 levels"},
    };
    for (const auto& [line, why] : bad) {
        SCOPED_TRACE(line);
        try {
            static_cast<void>(readGpsdReport(line));
            ADD_FAILURE() << "read";
        } catch (const GpsdReportError& error) {
            EXPECT_STREQ(error.what(), why);
        }
    }
}

TEST(GpsdServer, ReadsHostAndPort) {
    struct Case {
        const char* text;
        GpsdServer server;
    };
    const Case good[] = {
        {"localhost:2947", {"localhost", 2947}},
        {"127.0.0.1:1", {"127.0.0.1", 1}},
        {"gps.example:65535", {"gps.example", 65535}},
        {"gps.example", {"gps.example", 2947}},
        {"[::1]:3000", {"::1", 3000}},
        {"[fe80::1]", {"fe80::1", 2947}},
        {"::1", {"::1", 2947}},
        {"localhost:2947:/dev/ttyUSB0", {"localhost", 2947, "/dev/ttyUSB0"}},
        {"gps.example::/dev/ttyACM0", {"gps.example", 2947, "/dev/ttyACM0"}},
        {"[::1]:3000:/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0",
         {"::1", 3000, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0"}},
        {"127.0.0.1:4000:udp://127.0.0.1:5000", {"127.0.0.1", 4000, "udp://127.0.0.1:5000"}},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GpsdServer::parse(c.text), c.server);
    }
    EXPECT_EQ(GpsdServer::parse("[::1]:3000").text(), "[::1]:3000");
    EXPECT_EQ(GpsdServer::parse("localhost").text(), "localhost:2947");
    EXPECT_EQ(GpsdServer::parse("[::1]:1:/dev/gps0").text(), "[::1]:1:/dev/gps0");

    for (const char* bad :
         {"", ":2947", "host:", "host:0", "host:65536", "host:12ab", "host:-1", "[::1", "[::1]x",
          "[]:5", "a b:1", "host:2947\n", "host:2947:", "host::", "host:x:/dev/gps0"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(GpsdServer::parse(bad), std::invalid_argument);
    }
}

TEST(GpsdServer, ComesFromTheEnvironmentOrDefaultsToLocalhost) {
    {
        test::ScopedEnvironment unset("VELLBLE_GPSD", nullptr);
        EXPECT_EQ(GpsdServer::fromEnvironment(), (GpsdServer{"localhost", 2947}));
    }
    {
        test::ScopedEnvironment set("VELLBLE_GPSD", "10.0.0.2:4000");
        EXPECT_EQ(GpsdServer::fromEnvironment(), (GpsdServer{"10.0.0.2", 4000}));
        test::ScopedEnvironment withDevice("VELLBLE_GPSD", "10.0.0.2:4000:/dev/gps1");
        EXPECT_EQ(GpsdServer::fromEnvironment(), (GpsdServer{"10.0.0.2", 4000, "/dev/gps1"}));
        test::ScopedEnvironment again("VELLBLE_GPSD", "10.0.0.2:4000");
        AsioRunLoop loop;
        Console console([](std::string_view) {});
        EXPECT_EQ(GpsdLocationSource(loop, console).server(), (GpsdServer{"10.0.0.2", 4000}));
    }
    {
        test::ScopedEnvironment bad("VELLBLE_GPSD", "gps:port");
        try {
            static_cast<void>(GpsdServer::fromEnvironment());
            ADD_FAILURE() << "a bad VELLBLE_GPSD must be an error";
        } catch (const std::invalid_argument& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("VELLBLE_GPSD"), std::string::npos) << message;
            EXPECT_NE(message.find("gps:port"), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace vellble
