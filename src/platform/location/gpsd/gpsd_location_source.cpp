#include "vellble/platform/gpsd_location_source.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <vector>

#include "vellble/platform/gpsd_report.hpp"

namespace vellble {

namespace {

using namespace std::chrono_literals;

constexpr const char* kEnvironmentVariable = "VELLBLE_GPSD";

// The longest report read, newline included; longer ones are skipped. gpsd's own
// replies stay far below it.
constexpr std::size_t kReportLimit = 16 * 1024;

// The fastest a civil GNSS receiver reports (the export limit of 1,000 knots);
// a higher speed is a corrupt report, and the capture format would refuse it
// beyond 10^6 m/s.
constexpr double kFastestSpeed = 515;

// A short excerpt of outside text for a message, control characters shown as '?'.
std::string excerpt(std::string_view text) {
    constexpr std::size_t kLimit = 64;
    std::string shown(text.substr(0, kLimit));
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = '?';
    return text.size() <= kLimit ? shown : shown + "...";
}

[[noreturn]] void badServer(std::string_view text, std::string_view why) {
    throw std::invalid_argument("gpsd server \"" + excerpt(text) +
                                "\" is not HOST:PORT[:DEVICE] (" + std::string(why) + ")");
}

std::uint16_t readPort(std::string_view whole, std::string_view port) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value < 1 ||
        value > 65535)
        badServer(whole, "the port must be a number from 1 to 65535");
    return static_cast<std::uint16_t>(value);
}

// Whether `text` is an IPv6 address written without brackets ("::1", "fe80::1%eth0").
bool isBareIpv6(std::string_view text) {
    const std::string address(text.substr(0, text.find('%')));
    in6_addr ignored{};
    return ::inet_pton(AF_INET6, address.c_str(), &ignored) == 1;
}

std::string errorText(int error) {
    return std::strerror(error);
}

// "10 s", "0.25 s".
std::string secondsText(RunLoop::Duration duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(duration).count());
    std::string shown = text;
    while (shown.back() == '0') shown.pop_back();
    if (shown.back() == '.') shown.pop_back();
    return shown + " s";
}

}  // namespace

GpsdServer GpsdServer::parse(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            badServer(text, "it holds a space or a control character");
    GpsdServer server;
    std::string_view host = text;
    std::string_view rest;  // ":PORT", ":PORT:DEVICE", "::DEVICE" or nothing
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) badServer(text, "a '[' without ']'");
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            badServer(text, "text after ']' that is not :PORT");
    } else if (!isBareIpv6(text)) {
        const auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            rest = text.substr(colon);
        }
    }
    // Otherwise a bare host name or IPv6 address, on the default port.
    if (host.empty()) badServer(text, "no host");
    if (!rest.empty()) {
        rest.remove_prefix(1);
        const auto colon = rest.find(':');
        const std::string_view port = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            const std::string_view device = rest.substr(colon + 1);
            if (device.empty()) badServer(text, "no device after the second ':'");
            server.device = std::string(device);
        }
        // "HOST::DEVICE" keeps the default port, as gpsd's own clients read it.
        if (!port.empty() || !server.device) server.port = readPort(text, port);
    }
    server.host = std::string(host);
    return server;
}

GpsdServer GpsdServer::fromEnvironment() {
    const char* value = std::getenv(kEnvironmentVariable);
    if (value == nullptr || *value == '\0') return GpsdServer{};
    try {
        return parse(value);
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(std::string(kEnvironmentVariable) + ": " + error.what());
    }
}

std::string GpsdServer::text() const {
    const std::string portText = std::to_string(port);
    std::string shown =
        host.find(':') == std::string::npos ? host + ":" + portText : "[" + host + "]:" + portText;
    if (device) shown += ":" + *device;
    return shown;
}

// The connection and its state. Every member is used on the run loop's thread.
struct GpsdLocationSource::Impl {
    Impl(GpsdLocationSource& source, RunLoop& runLoop, Console& lines, GpsdServer where,
         GpsdSettings chosen)
        : owner(source),
          loop(runLoop),
          console(lines),
          server(std::move(where)),
          settings(chosen),
          serverText(server.text()),
          watchCommand(makeWatchCommand(server)),
          buffer(std::make_unique<char[]>(kReportLimit + 1)) {}

    ~Impl() {
        closeConnection();
        retryTimer.cancel();
    }

    // Asks for every report, as JSON objects one per line, of the server's device
    // when one is named.
    static std::string makeWatchCommand(const GpsdServer& server) {
        nlohmann::ordered_json watch{{"enable", true}, {"json", true}};
        if (server.device) watch["device"] = *server.device;
        return "?WATCH=" + watch.dump() + ";\n";
    }

    GpsdLocationSource& owner;
    RunLoop& loop;
    Console& console;
    const GpsdServer server;
    const GpsdSettings settings;
    const std::string serverText;
    const std::string watchCommand;

    std::weak_ptr<LocationSourceDelegate> delegate;
    std::optional<double> desiredAccuracy;
    std::optional<double> distanceFilter;
    std::optional<LocationActivityType> activityType;
    bool started = false;

    // The connection: the addresses of the attempt in progress, the socket, its
    // watches, the connect time-out, and the watchdog of the reports.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses{nullptr, &freeaddrinfo};
    const addrinfo* address = nullptr;  // the one being tried
    std::string lastError;              // why the last address failed
    int fd = -1;
    FdWatch connectWatch;
    FdWatch readWatch;
    Timer connectTimeout;
    Timer reportWatchdog;
    Timer steadyTimer;  // runs from the connection's first report to steadyAfter
    Timer moreToRead;   // the next turn of reading when one turn's share was used up
    bool watching = false;
    bool reportsOnThisConnection = false;
    std::string serverError;  // gpsd's last ERROR message on this connection

    // Reconnection: the delay before the next attempt; the kind of failure told
    // for the outage in progress (none after a steady connection), and whether its
    // end has been told.
    enum class Failure { none, cannotConnect, lost, silent };
    Timer retryTimer;
    RunLoop::Duration retryDelay = settings.firstRetryDelay;
    Failure outageSaid = Failure::none;
    bool reportsSaid = false;
    bool inOutage = false;
    // Said once until a connection is steady again / once for the source's life.
    std::set<std::string> saidThisOutage;
    std::set<std::string> saidOnce;

    // Reading: the bytes of the line being received, and whether the rest of an
    // overlong line is being skipped.
    std::unique_ptr<char[]> buffer;
    std::size_t filled = 0;
    bool skippingLine = false;

    // The device in use when none was named; the newest time of a fix taken.
    std::optional<std::string> keptDevice;
    std::optional<RunLoop::TimePoint> newestFix;
    std::optional<Location> lastDelivered;
    Counters counters;

    // Runs one step called from the run loop. Nothing may leave it: only the
    // console's sink or a failed allocation can throw here, and then the source
    // goes on trying to connect.
    template <typename Step>
    void guarded(Step step) noexcept {
        try {
            step();
        } catch (...) {
            try {
                if (fd < 0 && !retryTimer.isActive()) scheduleRetry();
            } catch (...) {
            }
        }
    }

    void say(const std::string& line, Console::Priority priority = Console::Priority::info) {
        console.print(line, priority);
    }

    void sayOnce(std::set<std::string>& said, const std::string& key, const std::string& line) {
        if (said.insert(key).second) say(line);
    }

    void start() {
        if (started) return;
        started = true;
        // From the run loop, never from inside the caller.
        retryTimer = loop.oneShotTimer(RunLoop::Duration::zero(),
                                       [this] { guarded([this] { connect(); }); });
    }

    void connect() {
        closeConnection();
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const int status =
            ::getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &found);
        if (status != 0) {
            cannotConnect(status == EAI_SYSTEM ? errorText(errno) : ::gai_strerror(status));
            return;
        }
        addresses.reset(found);
        address = found;
        lastError.clear();
        tryAddress();
    }

    // Tries the current address and, when it fails at once, the next ones.
    void tryAddress() {
        for (; address != nullptr; address = address->ai_next) {
            fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address->ai_protocol);
            if (fd < 0) {
                lastError = errorText(errno);
                continue;
            }
            if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
                connected();
                return;
            }
            if (errno == EINPROGRESS) {
                try {
                    connectWatch =
                        loop.watchWritable(fd, [this] { guarded([this] { connectCompleted(); }); });
                } catch (const std::exception& error) {
                    lastError = error.what();
                    closeSocket();
                    continue;
                }
                connectTimeout = loop.oneShotTimer(settings.connectTimeout, [this] {
                    guarded([this] { abandonAddress(ETIMEDOUT); });
                });
                return;
            }
            lastError = errorText(errno);
            closeSocket();
        }
        cannotConnect(lastError.empty() ? "no address" : lastError);
    }

    void connectCompleted() {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error == EINPROGRESS) return;  // not yet: the watch calls again
        if (error != 0) {
            abandonAddress(error);
            return;
        }
        connectWatch.cancel();
        connectTimeout.cancel();
        connected();
    }

    void abandonAddress(int error) {
        lastError = errorText(error);
        closeSocket();
        address = address->ai_next;
        tryAddress();
    }

    void connected() {
        addresses.reset();
        address = nullptr;
        // MSG_NOSIGNAL: a gpsd that has already hung up must not raise SIGPIPE.
        const ssize_t sent = ::send(fd, watchCommand.data(), watchCommand.size(), MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(watchCommand.size())) {
            lost(sent < 0 ? errorText(errno) : "the watch request could not be sent");
            return;
        }
        try {
            readWatch = loop.watchReadable(fd, [this] { guarded([this] { readReports(); }); });
        } catch (const std::exception& error) {
            lost(error.what());
            return;
        }
        armWatchdog();
    }

    void armWatchdog() {
        reportWatchdog = loop.oneShotTimer(settings.reportTimeout, [this] {
            guarded([this] {
                outage(Failure::silent, "gpsd: no reports for " +
                                            secondsText(settings.reportTimeout) + " from " +
                                            serverText + "; reconnecting");
            });
        });
    }

    void cannotConnect(const std::string& reason) {
        outage(Failure::cannotConnect,
               "gpsd: cannot connect to " + serverText + " (" + reason + "); retrying");
    }

    void lost(std::string reason) {
        if (!serverError.empty()) reason += ": " + serverError;
        outage(Failure::lost,
               "gpsd: connection to " + serverText + " lost (" + reason + "); reconnecting");
    }

    // The reports stopped, for the cause `line` tells: said unless the outage in
    // progress has already been told with a failure of this kind (an attempt that
    // connects and is dropped again, however it is dropped, belongs to the same
    // outage), then a new attempt after the backoff.
    void outage(Failure kind, const std::string& line) {
        closeConnection();
        if (!inOutage) ++counters.outages;
        inOutage = true;
        if (kind != outageSaid) {
            say(line, Console::Priority::warning);
            outageSaid = kind;
            reportsSaid = false;
        }
        scheduleRetry();
    }

    void scheduleRetry() {
        retryTimer = loop.oneShotTimer(retryDelay, [this] { guarded([this] { connect(); }); });
        retryDelay = std::min(retryDelay * 2, settings.longestRetryDelay);
    }

    // A connection that delivered reports for steadyAfter: the outage is over.
    void becameSteady() {
        retryDelay = settings.firstRetryDelay;
        outageSaid = Failure::none;
        saidThisOutage.clear();
    }

    void closeSocket() {
        connectWatch.cancel();
        readWatch.cancel();
        connectTimeout.cancel();
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    void closeConnection() {
        closeSocket();
        reportWatchdog.cancel();
        steadyTimer.cancel();
        moreToRead.cancel();
        addresses.reset();
        address = nullptr;
        watching = false;
        reportsOnThisConnection = false;
        serverError.clear();
        filled = 0;
        skippingLine = false;
    }

    // Reads what is waiting, one report per line, up to one turn's share; the
    // watch is edge-triggered, so a turn that stops early schedules the next.
    void readReports() {
        std::size_t budget = settings.bytesPerWakeUp;
        while (fd >= 0) {
            if (budget == 0) {
                moreToRead = loop.oneShotTimer(RunLoop::Duration::zero(),
                                               [this] { guarded([this] { readReports(); }); });
                return;
            }
            if (filled == kReportLimit) {
                // A line longer than any report: skip it up to its end.
                malformed("longer than " + std::to_string(kReportLimit / 1024) + " KiB");
                skippingLine = true;
                filled = 0;
            }
            const std::size_t room =
                std::min(kReportLimit - filled, std::max<std::size_t>(budget, 1));
            const ssize_t received = ::recv(fd, buffer.get() + filled, room, 0);
            if (received == 0) {
                lost("closed by gpsd");
                return;
            }
            if (received < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) lost(errorText(errno));
                return;
            }
            budget -= std::min(budget, static_cast<std::size_t>(received));
            takeLines(static_cast<std::size_t>(received));
        }
    }

    // Handles the complete lines among the `received` new bytes and keeps the rest
    // of the last one for the next read.
    void takeLines(std::size_t received) {
        char* const begin = buffer.get();
        const std::size_t end = filled + received;
        std::size_t lineStart = 0;
        std::size_t searchFrom = filled;
        while (const void* found = std::memchr(begin + searchFrom, '\n', end - searchFrom)) {
            const std::size_t newline =
                static_cast<std::size_t>(static_cast<const char*>(found) - begin);
            if (skippingLine) {
                skippingLine = false;
            } else {
                handleLine(std::string_view(begin + lineStart, newline - lineStart));
                if (fd < 0) return;  // the line ended the connection
            }
            lineStart = searchFrom = newline + 1;
        }
        filled = skippingLine ? 0 : end - lineStart;
        if (lineStart > 0 && filled > 0) std::memmove(begin, begin + lineStart, filled);
    }

    void malformed(const std::string& why) {
        ++counters.malformed;
        sayOnce(saidOnce, "malformed",
                "gpsd: a report from " + serverText + " does not read (" + why +
                    "); such reports are skipped");
    }

    // One line of the stream.
    void handleLine(std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) return;
        GpsdReport report;
        try {
            report = readGpsdReport(line);
        } catch (const GpsdReportError& error) {
            malformed(error.what());
            return;
        }
        switch (report.kind) {
            case GpsdReport::Kind::tpv:
                takeReport(report);
                break;
            case GpsdReport::Kind::watch:
                watching = true;
                break;
            case GpsdReport::Kind::devices:
                checkDevices(report.devices);
                break;
            case GpsdReport::Kind::device:
                if (report.deactivated && report.device) deviceGone(*report.device);
                break;
            case GpsdReport::Kind::error:
                serverError = excerpt(report.message);
                sayOnce(saidThisOutage, "error:" + serverError,
                        "gpsd: " + serverText + " answered with an error: " + serverError);
                break;
            case GpsdReport::Kind::other:
                break;  // VERSION, SKY, ... carry nothing for the location
        }
    }

    void checkDevices(const std::vector<std::string>& devices) {
        if (devices.empty()) {
            sayOnce(saidThisOutage, "no devices",
                    "gpsd: " + serverText + " has no receiver (its device list is empty)");
        } else if (server.device &&
                   std::find(devices.begin(), devices.end(), *server.device) == devices.end()) {
            sayOnce(saidThisOutage, "no such device",
                    "gpsd: " + serverText + " does not serve " + excerpt(*server.device) +
                        " (it serves " + excerpt(devices.front()) +
                        (devices.size() > 1 ? " and others" : "") + ")");
        }
    }

    void deviceGone(const std::string& device) {
        const bool inUse = device == server.device.value_or(keptDevice.value_or(""));
        if (!inUse) return;
        sayOnce(saidThisOutage, "gone:" + device,
                "gpsd: the receiver " + excerpt(device) + " of " + serverText + " is gone");
        if (!server.device) keptDevice.reset();
    }

    void reportsArrived() {
        reportWatchdog.cancel();
        armWatchdog();
        if (reportsOnThisConnection) return;
        reportsOnThisConnection = true;
        inOutage = false;
        steadyTimer = loop.oneShotTimer(settings.steadyAfter,
                                        [this] { guarded([this] { becameSteady(); }); });
        if (!reportsSaid) {
            say("gpsd: receiving reports from " + serverText);
            reportsSaid = true;
        }
    }

    void takeReport(const GpsdReport& report) {
        reportsArrived();
        if (report.mode < 2 || !report.latitude || !report.longitude) return;
        ++counters.fixes;

        // Whose fix: the device named, else the first one that gave a fix.
        if (report.device) {
            const std::string& inUse = server.device ? *server.device : keptDevice.value_or("");
            if (inUse.empty()) {
                keptDevice = report.device;
            } else if (*report.device != inUse) {
                ++counters.otherDevice;
                sayOnce(saidOnce, "other device",
                        "gpsd: " + serverText + " also reports " + excerpt(*report.device) +
                            "; only " + excerpt(inUse) + " is used" +
                            (server.device ? "" : " (name one as HOST:PORT:DEVICE)"));
                return;
            }
        }

        const double latitude = *report.latitude;
        const double longitude = *report.longitude;
        const double speed = report.speed.value_or(-1);
        if (std::abs(latitude) > 90 || std::abs(longitude) > 180 || speed > kFastestSpeed) {
            ++counters.outOfRange;
            sayOnce(saidOnce, "out of range",
                    "gpsd: a fix from " + serverText +
                        " is out of range (latitude, longitude or a speed above " +
                        std::to_string(static_cast<int>(kFastestSpeed)) +
                        " m/s); such fixes are skipped");
            return;
        }

        if (report.status == kGpsdStatusSimulated || report.status == kGpsdStatusDeadReckoning) {
            const std::string what = report.status == kGpsdStatusSimulated
                                         ? "simulated fixes (status 8)"
                                         : "dead-reckoning-only fixes (status 5)";
            if (!settings.useSimulatedFixes) {
                ++counters.simulated;
                sayOnce(saidOnce, what, "gpsd: the receiver gives " + what + "; they are refused");
                return;
            }
            sayOnce(
                saidOnce, what,
                "gpsd: the receiver gives " + what + "; they are used as the vehicle's position");
        }

        Location location;
        location.coordinate = {latitude, longitude};
        location.speed = speed >= 0 ? speed : -1;
        if (report.track) {
            const double course = std::fmod(*report.track, 360.0);
            location.course = course < 0 ? course + 360 : course;
        }
        if (report.eph && *report.eph >= 0) {
            location.horizontalAccuracy = *report.eph;
        } else if (report.epx && report.epy && *report.epx >= 0 && *report.epy >= 0) {
            location.horizontalAccuracy = std::hypot(*report.epx, *report.epy);
        }
        location.timestamp = report.time ? RunLoop::TimePoint(*report.time) : loop.now();

        // The backlog of a gpsd that was stopped, or a receiver's clock going back;
        // judged by the reports' own times, never against the loop's clock.
        if (report.time) {
            if (newestFix && location.timestamp < *newestFix) {
                ++counters.stale;
                return;
            }
            newestFix = location.timestamp;
        }
        deliver(location);
    }

    void deliver(const Location& location) {
        const double filter = distanceFilter.value_or(0);
        if (filter > 0 && lastDelivered && lastDelivered->distance(location) < filter) return;
        auto target = delegate.lock();
        if (!target) return;
        lastDelivered = location;
        ++counters.delivered;
        try {
            target->didUpdateLocations(owner, std::vector<Location>{location});
        } catch (const std::exception& error) {
            // The delegate's failure ends this report only; reading goes on.
            say(std::string("gpsd: a location could not be delivered: ") + error.what(),
                Console::Priority::error);
        }
    }
};

GpsdLocationSource::GpsdLocationSource(RunLoop& loop, Console& console, GpsdServer server,
                                       GpsdSettings settings)
    : impl_(std::make_unique<Impl>(*this, loop, console, std::move(server), settings)) {}

GpsdLocationSource::~GpsdLocationSource() = default;

void GpsdLocationSource::setDelegate(std::weak_ptr<LocationSourceDelegate> delegate) {
    impl_->delegate = std::move(delegate);
}

void GpsdLocationSource::setDesiredAccuracy(double metres) {
    impl_->desiredAccuracy = metres;
}

void GpsdLocationSource::setDistanceFilter(double metres) {
    impl_->distanceFilter = metres;
}

void GpsdLocationSource::setActivityType(LocationActivityType type) {
    impl_->activityType = type;
}

void GpsdLocationSource::requestWhenInUseAuthorization() {}

void GpsdLocationSource::startUpdatingLocation() {
    impl_->start();
}

const GpsdServer& GpsdLocationSource::server() const {
    return impl_->server;
}

bool GpsdLocationSource::isWatching() const {
    return impl_->watching;
}

GpsdLocationSource::Counters GpsdLocationSource::counters() const {
    return impl_->counters;
}

std::optional<double> GpsdLocationSource::desiredAccuracy() const {
    return impl_->desiredAccuracy;
}

std::optional<double> GpsdLocationSource::distanceFilter() const {
    return impl_->distanceFilter;
}

std::optional<LocationActivityType> GpsdLocationSource::activityType() const {
    return impl_->activityType;
}

}  // namespace vellble
