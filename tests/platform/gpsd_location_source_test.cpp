// The gpsd location source against a real gpsd fed NMEA sentences over UDP, and
// against a scripted server for the reports gpsd itself never sends.
#include "vellble/platform/gpsd_location_source.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/gpsd_process.hpp"
#include "support/loopback.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"
#include "vellble/platform/console.hpp"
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

    void startSource(const GpsdServer& server,
                     std::optional<double> distanceFilter = std::nullopt) {
        onLoop([&] {
            source = std::make_unique<GpsdLocationSource>(loop, console, server);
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
        return onLoop([this, part] {
            std::size_t count = 0;
            for (const auto& line : consoleLines)
                if (line.find(part) != std::string::npos) ++count;
            return count;
        });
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
    std::uint16_t port = 0;
    std::uint16_t udpPort = 0;
    std::unique_ptr<GpsdProcess> gpsd;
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
    EXPECT_EQ(onLoop([this] { return source->skippedReports(); }), 0u);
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

// A one-connection server on a loopback port that reads the client's first line and
// answers with scripted chunks, then keeps the connection open until destroyed.
class ScriptedGpsd {
  public:
    explicit ScriptedGpsd(std::vector<std::string> chunks)
        : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in address = loopbackAddress(0);
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0 ||
            ::listen(listener_.get(), 1) != 0)
            throw std::system_error(errno, std::generic_category(), "scripted server");
        port_ = boundPort(listener_.get());
        thread_ = std::thread([this, chunks = std::move(chunks)] { serve(chunks); });
    }
    ~ScriptedGpsd() {
        done_.set_value();
        thread_.join();
    }
    ScriptedGpsd(const ScriptedGpsd&) = delete;
    ScriptedGpsd& operator=(const ScriptedGpsd&) = delete;

    std::uint16_t port() const { return port_; }
    // The client's first line; empty when none came within the test's patience.
    std::string command() {
        auto status = command_.wait_for(kPatience);
        return status == std::future_status::ready ? command_.get() : std::string();
    }

  private:
    void serve(const std::vector<std::string>& chunks) {
        pollfd waiting{listener_.get(), POLLIN, 0};
        std::string line;
        Fd client;
        if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) ==
            1) {
            client.reset(::accept(listener_.get(), nullptr, nullptr));
            char c;
            while (client.get() >= 0 && ::recv(client.get(), &c, 1, 0) == 1 && c != '\n') line += c;
        }
        commandPromise_.set_value(line);
        for (const auto& chunk : chunks) {
            if (client.get() < 0) break;
            static_cast<void>(::send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL));
        }
        finished_.wait();
    }

    Fd listener_;
    std::uint16_t port_ = 0;
    std::promise<std::string> commandPromise_;
    std::future<std::string> command_ = commandPromise_.get_future();
    std::promise<void> done_;
    std::shared_future<void> finished_ = done_.get_future().share();
    std::thread thread_;
};

TEST_F(GpsdLocationSourceTest, GarbledOversizedAndPositionlessReportsAreSkippedTheRestDelivered) {
    const std::string oversized = R"({"class":"TPV","mode":3,"lat":2.0,"lon":2.0,"device":")" +
                                  std::string(20000, 'x') + "\"}\n";
    const std::string stream =
        std::string(R"({"class":"VERSION","release":"3.22","proto_major":3})") + "\n" +
        R"({"class":"WATCH","enable":true,"json":true})" + "\n" +
        "this is not a report\n" +                                    // skipped
        R"({"class":"TPV","mode":3,"lat":1.5,"lon":)" + "\n" +        // cut short: skipped
        oversized +                                                   // skipped
        R"({"class":"TPV","mode":3,"lat":200.0,"lon":2.0})" + "\n" +  // skipped
        R"({"class":"TPV","mode":1,"lat":3.0,"lon":3.0})" + "\n" +    // no fix
        R"({"class":"TPV","mode":3,"lat":4.0})" + "\n" +              // no position
        R"({"class":"SKY","satellites":[]})" + "\n" +
        R"({"class":"TPV","mode":2,"lat":5.0,"lon":-5.0,"speed":-2.0,"track":-90.0,"epx":3.0,"epy":4.0})" +
        "\r\n" +
        R"({"class":"TPV","mode":3,"time":"2024-05-01T10:00:00.250Z","lat":6.0,"lon":6.0,)" +
        R"("speed":0.0,"track":372.5,"eph":7.5,"epx":3.0,"epy":4.0})" + "\n";
    // Lines arrive cut anywhere, the long one over several reads.
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < stream.size(); at += 997)
        chunks.push_back(stream.substr(at, 997));
    ScriptedGpsd server(chunks);

    const auto before = std::chrono::system_clock::now();
    startSource(GpsdServer{"127.0.0.1", server.port()});
    const std::string command = server.command();
    EXPECT_TRUE(command.starts_with("?WATCH=")) << command;
    EXPECT_NE(command.find(R"("enable":true)"), std::string::npos) << command;
    EXPECT_NE(command.find(R"("json":true)"), std::string::npos) << command;
    ASSERT_TRUE(hasLocations(2)) << consoleText();
    const auto after = std::chrono::system_clock::now();

    const auto received = locations();
    ASSERT_EQ(received.size(), 2u);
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
    EXPECT_EQ(onLoop([this] { return source->skippedReports(); }), 4u);
    EXPECT_EQ(onLoop([this] { return delegate->calls; }), 2);  // one list per report
    EXPECT_TRUE(isWatching());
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
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GpsdServer::parse(c.text), c.server);
    }
    EXPECT_EQ(GpsdServer::parse("[::1]:3000").text(), "[::1]:3000");
    EXPECT_EQ(GpsdServer::parse("localhost").text(), "localhost:2947");

    for (const char* bad : {"", ":2947", "host:", "host:0", "host:65536", "host:12ab", "host:-1",
                            "[::1", "[::1]x", "[]:5", "a b:1", "host:2947\n"}) {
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
