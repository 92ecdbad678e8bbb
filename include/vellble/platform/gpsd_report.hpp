#pragma once

// One line of gpsd's JSON report stream, read into the fields the location
// source uses.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vellble/export.hpp"

namespace vellble {

// A line that is not one of gpsd's report objects: not JSON, not an object, no
// "class", or a member the source reads of another type than gpsd writes.
class VELLBLE_EXPORT GpsdReportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct VELLBLE_EXPORT GpsdReport {
    enum class Kind {
        tpv,      // a fix report
        watch,    // the confirmation of ?WATCH
        devices,  // the devices gpsd serves
        device,   // a device added or gone
        error,    // gpsd's answer to a request it refused
        other,    // VERSION, SKY and every other class
    };
    Kind kind = Kind::other;

    // TPV: "device"; DEVICE: "path". Nothing when the report names none.
    std::optional<std::string> device;

    // TPV. Absent members are nothing; "mode" 0 when absent.
    int mode = 0;
    std::optional<int> status;
    // Always within what std::chrono::system_clock holds (1677 to 2262): a
    // "time" beyond that is left out and timeBeyondClock set instead.
    std::optional<std::chrono::sys_time<std::chrono::microseconds>> time;
    bool timeBeyondClock = false;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<double> speed;  // metres per second
    std::optional<double> track;  // degrees from true north
    std::optional<double> eph;    // horizontal position error, metres
    std::optional<double> epx;    // longitude error, metres
    std::optional<double> epy;    // latitude error, metres

    // DEVICES: the paths of the devices listed.
    std::vector<std::string> devices;
    // DEVICE: "activated" is 0, the device has gone.
    bool deactivated = false;
    // ERROR: "message".
    std::string message;
};

// gpsd's "status" values the source treats apart.
inline constexpr int kGpsdStatusDeadReckoning = 5;  // dead reckoning only, no GNSS
inline constexpr int kGpsdStatusSimulated = 8;      // a simulated fix (a receiver's demo mode)

// Reads one line of the stream (without its line break): any JSON spacing and
// member order. Members the source does not use are not looked at. Throws
// GpsdReportError naming what is wrong.
VELLBLE_EXPORT GpsdReport readGpsdReport(std::string_view line);

}  // namespace vellble
