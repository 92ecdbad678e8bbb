#pragma once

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

// Where a gpsd daemon listens for clients.
struct VELLBLE_EXPORT GpsdServer {
    std::string host = "localhost";
    std::uint16_t port = 2947;

    // Reads "HOST:PORT", "[IPV6-ADDRESS]:PORT" or a bare "HOST" (port 2947).
    // Throws std::invalid_argument naming the text when it is none of these (an
    // empty host, a port that is not a number from 1 to 65535).
    static GpsdServer parse(std::string_view text);

    // The server named by the environment variable VELLBLE_GPSD ("HOST:PORT"), or
    // localhost:2947 when it is unset or empty. Throws std::invalid_argument, naming
    // the variable, when its value does not read.
    static GpsdServer fromEnvironment();

    // "HOST:PORT", with brackets around an IPv6 address.
    std::string text() const;

    friend bool operator==(const GpsdServer&, const GpsdServer&) = default;
};

// The device's location from gpsd, the daemon every GNSS receiver on Linux is
// served through. On startUpdatingLocation() it connects to the server, asks for
// the JSON report stream and watches the socket on the run loop; every report is
// read and decoded (by libgps) on the loop's thread, and each TPV report with a 2D
// or 3D fix and a position becomes one Location: latitude and longitude, speed in
// m/s (invalid when the report has none), course and horizontal accuracy where the
// report gives them, and the report's time (the run loop's clock when it has
// none). Reports without a fix or without a position deliver nothing.
//
// When gpsd is not running, refuses or goes away, the source prints one console
// line and tries again on the run loop, one second after the first failure and
// doubling up to thirty seconds between attempts; updates resume by themselves once
// gpsd answers. A report that does not read, or is longer than 16 KiB, is skipped.
// Nothing throws out of the run loop.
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
                       GpsdServer server = GpsdServer::fromEnvironment());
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
    // Reports skipped because they did not read or were too long, since creation.
    std::uint64_t skippedReports() const;
    std::optional<double> desiredAccuracy() const;
    std::optional<double> distanceFilter() const;
    std::optional<LocationActivityType> activityType() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellble
