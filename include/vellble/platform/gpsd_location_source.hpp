#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/location_source.hpp"
#include "vellble/platform/run_loop.hpp"

namespace vellble {

// Where a gpsd daemon listens for clients, and the receiver to ask it for.
struct VELLBLE_EXPORT GpsdServer {
    std::string host = "localhost";
    std::uint16_t port = 2947;
    // The one device (gpsd's path of it, "/dev/ttyACM0") whose reports are used;
    // nothing for whichever gpsd serves.
    std::optional<std::string> device;

    // Reads gpsd's own form "HOST:PORT:DEVICE", each part after the host
    // optional: "HOST:PORT", "HOST", "HOST::DEVICE" (the default port 2947),
    // "[IPV6-ADDRESS]:PORT:DEVICE" and a bare IPv6 address. Throws
    // std::invalid_argument naming the text when it is none of these (an empty
    // host or device, a port that is not a number from 1 to 65535, a space or a
    // control character anywhere).
    static GpsdServer parse(std::string_view text);

    // The server named by the environment variable VELLBLE_GPSD (the same form),
    // or localhost:2947 when it is unset or empty. Throws std::invalid_argument,
    // naming the variable, when its value does not read.
    static GpsdServer fromEnvironment();

    // "HOST:PORT", with brackets around an IPv6 address, and ":DEVICE" when one is
    // named.
    std::string text() const;

    friend bool operator==(const GpsdServer&, const GpsdServer&) = default;
};

// How the gpsd source reacts to a server that misbehaves; the defaults suit a
// vehicle, tests shorten the times.
struct VELLBLE_EXPORT GpsdSettings {
    // No TPV report for this long after the watch request: the connection counts
    // as lost (a frozen gpsd, a receiver gone) and is made again.
    RunLoop::Duration reportTimeout = std::chrono::seconds(10);
    // A connection that has delivered reports for this long ends the outage: the
    // next failure starts again from the first retry delay.
    RunLoop::Duration steadyAfter = std::chrono::seconds(30);
    // Retries: the first after this delay, doubling up to the longest.
    RunLoop::Duration firstRetryDelay = std::chrono::seconds(1);
    RunLoop::Duration longestRetryDelay = std::chrono::seconds(30);
    // A connection attempt that neither succeeds nor fails by then counts as failed.
    RunLoop::Duration connectTimeout = std::chrono::seconds(10);
    // The most bytes read in one turn of the run loop; the rest waits for the next.
    std::size_t bytesPerWakeUp = 64 * 1024;
    // Fixes whose "status" says simulated (8) or dead reckoning only (5): used as
    // the vehicle's position (true, with one console line), or refused.
    bool useSimulatedFixes = true;
};

// The device's location from gpsd, the daemon every GNSS receiver on Linux is
// served through. On startUpdatingLocation() it connects to the server, asks for
// the JSON report stream (of the server's device when one is named) and watches
// the socket on the run loop; every report is read on the loop's thread, at most
// GpsdSettings::bytesPerWakeUp in one turn of the loop, so that a flood of
// reports never holds up timers, signals or other sources. Each TPV report with a
// 2D or 3D fix and a position becomes one Location: latitude and longitude, speed
// in m/s (invalid when the report has none or a negative one), course and
// horizontal accuracy where the report gives them, and the report's time (the
// run loop's clock when it has none). Reports without a fix or without a
// position deliver nothing. Reports are read in any JSON spacing and member
// order.
//
// A fix is skipped, and counted, when it is outside what the receiver and the
// capture format accept (a coordinate beyond ±90 / ±180 degrees, a speed above
// 515 m/s, the most a civil GNSS receiver reports), when its time is earlier
// than the newest fix taken (the backlog of a gpsd that was stopped), when it
// comes from another device than the one in use, and, unless
// GpsdSettings::useSimulatedFixes, when its status says simulated or dead
// reckoning only. Without a device named the source keeps the first device that
// gives a fix and drops the reports of any other (said once); when that device
// goes, the next one is taken. A line that does not read as a report, or is
// longer than 16 KiB, is skipped and counted (said once).
//
// When gpsd is not running, refuses, goes away, or sends no TPV report for
// GpsdSettings::reportTimeout, the source says so in one console line with the
// cause and tries again on the run loop, after the first retry delay and
// doubling up to the longest. An outage gives one line however many attempts
// it takes, also when each attempt connects and is dropped (a further line only
// when the failure changes in kind: refused, lost, silent); the first report
// after it gives "gpsd: receiving reports from HOST:PORT". The delay starts
// again from the first only once a connection has delivered reports for
// GpsdSettings::steadyAfter. gpsd's ERROR answers and the devices it says it
// has (none, or not the one named) are told once. Nothing throws out of the run
// loop.
//
// The distance filter is honoured: a new location is delivered only after a move
// of at least that many metres from the last one delivered (the first always). The
// desired accuracy and the activity type are kept but change nothing, gpsd has no
// such settings; on Linux there is no permission to ask for, so
// requestWhenInUseAuthorization() does nothing.
//
// Host names are resolved on the loop's thread (instant for addresses and names in
// /etc/hosts). Use the source on the run loop's thread only; it needs a run loop that
// watches descriptors (AsioRunLoop).
class VELLBLE_EXPORT GpsdLocationSource final : public LocationSource {
  public:
    // Talks to `server` (by default the one VELLBLE_GPSD names) once started; prints
    // its console lines to `console`.
    GpsdLocationSource(RunLoop& loop, Console& console,
                       GpsdServer server = GpsdServer::fromEnvironment(),
                       GpsdSettings settings = {});
    ~GpsdLocationSource() override;
    GpsdLocationSource(const GpsdLocationSource&) = delete;
    GpsdLocationSource& operator=(const GpsdLocationSource&) = delete;

    void setDelegate(std::weak_ptr<LocationSourceDelegate> delegate) override;
    void setDesiredAccuracy(double metres) override;
    // Zero, a negative value or NaN delivers every location.
    void setDistanceFilter(double metres) override;
    void setActivityType(LocationActivityType type) override;
    void requestWhenInUseAuthorization() override;
    // Connects, on the run loop, and keeps the connection from then on. Later calls
    // change nothing.
    void startUpdatingLocation() override;

    const GpsdServer& server() const;
    // True while connected and gpsd has confirmed the report stream.
    bool isWatching() const;
    // What became of the reports since creation.
    struct Counters {
        std::uint64_t fixes = 0;        // TPV reports with a fix and a position
        std::uint64_t delivered = 0;    // fixes handed on (after the distance filter)
        std::uint64_t malformed = 0;    // lines that did not read as a report, or too long
        std::uint64_t outOfRange = 0;   // fixes with a value outside what is accepted
        std::uint64_t stale = 0;        // fixes older than the newest one taken
        std::uint64_t otherDevice = 0;  // fixes of a device other than the one in use
        std::uint64_t simulated = 0;    // simulated or dead-reckoning fixes refused
        // Fixes refused for a time the clock cannot hold (before 1677 or after 2262).
        std::uint64_t timeBeyondClock = 0;
        std::uint64_t outages = 0;  // times the reports stopped: lost, refused or silent
        friend bool operator==(const Counters&, const Counters&) = default;
    };
    Counters counters() const;
    std::optional<double> desiredAccuracy() const;
    std::optional<double> distanceFilter() const;
    std::optional<LocationActivityType> activityType() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellble
