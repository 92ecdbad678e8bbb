#include "vellble/platform/gpsd_location_source.hpp"

#include <gps.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

namespace vellble {

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kDefaultPort = 2947;
constexpr const char* kEnvironmentVariable = "VELLBLE_GPSD";

// The longest report read, newline included; longer ones are skipped. gpsd's own
// replies stay far below it.
constexpr std::size_t kReportLimit = 16 * 1024;

constexpr RunLoop::Duration kFirstRetryDelay = 1s;
constexpr RunLoop::Duration kLongestRetryDelay = 30s;
// Asks for every report, as JSON objects one per line.
constexpr std::string_view kWatchCommand = R"(?WATCH={"enable":true,"json":true};)"
                                           "\n";

// A connection attempt that neither succeeds nor fails by then counts as failed.
constexpr RunLoop::Duration kConnectTimeout = 10s;

// A short excerpt of outside text for an error message.
std::string excerpt(std::string_view text) {
    constexpr std::size_t kLimit = 64;
    return text.size() <= kLimit ? std::string(text) : std::string(text.substr(0, kLimit)) + "...";
}

[[noreturn]] void badServer(std::string_view text, std::string_view why) {
    throw std::invalid_argument("gpsd server \"" + excerpt(text) + "\" is not HOST:PORT (" +
                                std::string(why) + ")");
}

std::uint16_t readPort(std::string_view whole, std::string_view port) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value < 1 ||
        value > 65535)
        badServer(whole, "the port must be a number from 1 to 65535");
    return static_cast<std::uint16_t>(value);
}

bool startsWith(const char* text, std::size_t size, std::string_view prefix) {
    return size >= prefix.size() && std::memcmp(text, prefix.data(), prefix.size()) == 0;
}

std::string errorText(int error) {
    return std::strerror(error);
}

}  // namespace

GpsdServer GpsdServer::parse(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            badServer(text, "it holds a space or a control character");
    GpsdServer server;
    std::string_view host = text;
    std::string_view rest;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) badServer(text, "a '[' without ']'");
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            badServer(text, "text after ']' that is not :PORT");
        if (!rest.empty()) server.port = readPort(text, rest.substr(1));
    } else if (const auto colon = text.find(':');
               colon != std::string_view::npos &&
               text.find(':', colon + 1) == std::string_view::npos) {
        host = text.substr(0, colon);
        server.port = readPort(text, text.substr(colon + 1));
    }
    // Otherwise a bare host name or IPv6 address, on the default port.
    if (host.empty()) badServer(text, "no host");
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
    return host.find(':') == std::string::npos ? host + ":" + portText
                                               : "[" + host + "]:" + portText;
}

// The connection and its state. Every member is used on the run loop's thread.
struct GpsdLocationSource::Impl {
    Impl(GpsdLocationSource& source, RunLoop& runLoop, Console& lines, GpsdServer where)
        : owner(source),
          loop(runLoop),
          console(lines),
          server(std::move(where)),
          serverText(server.text()),
          data(std::make_unique<gps_data_t>()),
          buffer(std::make_unique<char[]>(kReportLimit + 1)) {
        data->gps_fd = -1;  // libgps only decodes; the socket is ours
    }

    ~Impl() {
        closeConnection();
        retryTimer.cancel();
    }

    GpsdLocationSource& owner;
    RunLoop& loop;
    Console& console;
    const GpsdServer server;
    const std::string serverText;

    std::weak_ptr<LocationSourceDelegate> delegate;
    std::optional<double> desiredAccuracy;
    std::optional<double> distanceFilter;
    std::optional<LocationActivityType> activityType;
    bool started = false;

    // The connection: the addresses of the attempt in progress, the socket, its
    // watches and the connect time-out.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses{nullptr, &freeaddrinfo};
    const addrinfo* address = nullptr;  // the one being tried
    std::string lastError;              // why the last address failed
    int fd = -1;
    FdWatch connectWatch;
    FdWatch readWatch;
    Timer connectTimeout;
    bool watching = false;

    // Reconnection: the delay before the next attempt, and whether the console has
    // been told of the outage in progress.
    Timer retryTimer;
    RunLoop::Duration retryDelay = kFirstRetryDelay;
    bool outage = false;

    // Reading: libgps's decoded report, the bytes of the line being received, and
    // whether the rest of an overlong line is being skipped.
    std::unique_ptr<gps_data_t> data;
    std::unique_ptr<char[]> buffer;
    std::size_t filled = 0;
    bool skippingLine = false;
    std::uint64_t skipped = 0;

    std::optional<Location> lastDelivered;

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
            failed(status == EAI_SYSTEM ? errorText(errno) : ::gai_strerror(status));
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
                connectTimeout = loop.oneShotTimer(
                    kConnectTimeout, [this] { guarded([this] { abandonAddress(ETIMEDOUT); }); });
                return;
            }
            lastError = errorText(errno);
            closeSocket();
        }
        failed(lastError.empty() ? "no address" : lastError);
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
        // The watch command, as libgps's gps_stream() words it; sent here rather than
        // by libgps, whose write() would raise SIGPIPE if gpsd had already hung up.
        const ssize_t sent = ::send(fd, kWatchCommand.data(), kWatchCommand.size(), MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(kWatchCommand.size())) {
            lost(sent < 0 ? errorText(errno) : "the watch request could not be sent");
            return;
        }
        try {
            readWatch = loop.watchReadable(fd, [this] { guarded([this] { readReports(); }); });
        } catch (const std::exception& error) {
            lost(error.what());
        }
    }

    void failed(const std::string& reason) {
        closeConnection();
        if (!outage) {
            console.print("gpsd: cannot connect to " + serverText + " (" + reason + "); retrying");
            outage = true;
        }
        scheduleRetry();
    }

    void lost(const std::string& reason) {
        closeConnection();
        console.print("gpsd: connection to " + serverText + " lost (" + reason + "); reconnecting");
        outage = true;
        scheduleRetry();
    }

    void scheduleRetry() {
        retryTimer = loop.oneShotTimer(retryDelay, [this] { guarded([this] { connect(); }); });
        retryDelay = std::min(retryDelay * 2, kLongestRetryDelay);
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
        addresses.reset();
        address = nullptr;
        watching = false;
        filled = 0;
        skippingLine = false;
    }

    // Reads everything waiting (the watch is edge-triggered), one report per line.
    void readReports() {
        while (fd >= 0) {
            if (filled == kReportLimit) {
                // A line longer than any report: skip it up to its end.
                ++skipped;
                skippingLine = true;
                filled = 0;
            }
            const ssize_t received = ::recv(fd, buffer.get() + filled, kReportLimit - filled, 0);
            if (received == 0) {
                lost("closed by gpsd");
                return;
            }
            if (received < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) lost(errorText(errno));
                return;
            }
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
                begin[newline] = '\0';
                handleLine(begin + lineStart, newline - lineStart);
            }
            lineStart = searchFrom = newline + 1;
        }
        filled = skippingLine ? 0 : end - lineStart;
        if (lineStart > 0 && filled > 0) std::memmove(begin, begin + lineStart, filled);
    }

    // One line of the stream, NUL-terminated in place.
    void handleLine(char* line, std::size_t size) {
        if (size > 0 && line[size - 1] == '\r') line[--size] = '\0';
        if (size == 0) return;
        if (startsWith(line, size, R"({"class":"TPV",)")) {
            // libgps's reader is lenient; a report must at least be one whole object.
            if (line[size - 1] != '}') {
                ++skipped;
                return;
            }
            takeReport(line);
        } else if (startsWith(line, size, R"({"class":"WATCH",)")) {
            watchConfirmed();
        } else if (!startsWith(line, size, R"({"class":")")) {
            ++skipped;
        }
        // Other classes (VERSION, DEVICES, SKY, ...) carry nothing for the location.
    }

    void watchConfirmed() {
        if (watching) return;
        watching = true;
        retryDelay = kFirstRetryDelay;
        outage = false;
        console.print("gpsd: receiving reports from " + serverText);
    }

    void takeReport(char* line) {
        data->set = 0;
        ::gps_unpack(line, data.get());
        const gps_fix_t& fix = data->fix;
        if (fix.mode < MODE_2D || !std::isfinite(fix.latitude) || !std::isfinite(fix.longitude))
            return;
        if (std::abs(fix.latitude) > 90 || std::abs(fix.longitude) > 180) {
            ++skipped;
            return;
        }
        Location location;
        location.coordinate = {fix.latitude, fix.longitude};
        location.speed = std::isfinite(fix.speed) && fix.speed >= 0 ? fix.speed : -1;
        if (std::isfinite(fix.track)) {
            const double course = std::fmod(fix.track, 360.0);
            location.course = course < 0 ? course + 360 : course;
        }
        if (std::isfinite(fix.eph) && fix.eph >= 0) {
            location.horizontalAccuracy = fix.eph;
        } else if (std::isfinite(fix.epx) && std::isfinite(fix.epy) && fix.epx >= 0 &&
                   fix.epy >= 0) {
            location.horizontalAccuracy = std::hypot(fix.epx, fix.epy);
        }
        if (fix.time.tv_sec != 0 || fix.time.tv_nsec != 0) {
            location.timestamp =
                RunLoop::TimePoint(std::chrono::duration_cast<RunLoop::Clock::duration>(
                    std::chrono::seconds(fix.time.tv_sec) +
                    std::chrono::nanoseconds(fix.time.tv_nsec)));
        } else {
            location.timestamp = loop.now();
        }
        deliver(location);
    }

    void deliver(const Location& location) {
        const double filter = distanceFilter.value_or(0);
        if (filter > 0 && lastDelivered && lastDelivered->distance(location) < filter) return;
        auto target = delegate.lock();
        if (!target) return;
        lastDelivered = location;
        try {
            target->didUpdateLocations(owner, std::vector<Location>{location});
        } catch (const std::exception& error) {
            // The delegate's failure ends this report only; reading goes on.
            console.print(std::string("gpsd: a location could not be delivered: ") + error.what());
        }
    }
};

GpsdLocationSource::GpsdLocationSource(RunLoop& loop, Console& console, GpsdServer server)
    : impl_(std::make_unique<Impl>(*this, loop, console, std::move(server))) {}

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

std::uint64_t GpsdLocationSource::skippedReports() const {
    return impl_->skipped;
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
