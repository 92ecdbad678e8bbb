#pragma once

// Drive scenarios (`vellble simulate`): a route of roadside units, what each
// broadcasts, and how the drive past them is heard, turned into a capture.
// The format is described in the README ("Scenario format").

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vellble/ble/central.hpp"
#include "vellble/common/service_uuid.hpp"
#include "vellble/platform/location.hpp"
#include "vellble/replay/capture.hpp"
#include "vellble/testing/message_builder.hpp"

namespace vellble {

class SaboBLEDecoderDelegate;

// A scenario file that cannot be used; what() names the file and the place in it.
class ScenarioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One roadside unit as the drive hears it: where it stands, under which service
// identifier it broadcasts, the message it repeats and, optionally, the message
// it switches to at a given time.
struct Broadcaster {
    std::int64_t unit = 0;
    ServiceUUID uuid;
    LocationCoordinate2D position;
    std::optional<double> passTime;  // seconds; route units only
    std::int64_t peakRSSI = 0;       // at the unit itself
    double range = 0;                // metres within which it is heard
    std::vector<Bytes> payloads;     // frames 1 to 10
    std::optional<double> changeAt;  // seconds; from then on `changedPayloads`
    std::vector<Bytes> changedPayloads;
};

struct Scenario {
    std::optional<CaptureStart> start;
    double speed = 25;            // m/s between passes without a time
    double leadIn = 30;           // seconds before the first pass
    double tail = 30;             // seconds after the last pass
    double interval = 1.0;        // seconds per round of ten frames
    double range = 400;           // metres within which a unit is heard
    std::int64_t edgeRSSI = -95;  // at the edge of the range
    double locationInterval = 1.0;
    struct AdapterChange {
        double at = 0;
        Central::State state = Central::State::poweredOn;
    };
    std::vector<AdapterChange> adapter;
    std::vector<Broadcaster> route;  // in the order passed
    std::vector<Broadcaster> faint;  // heard from the other carriageway

    // Reads `file`, taking positions and message defaults from `store` and
    // signing with its key. Throws ScenarioError naming the file and the place in
    // it, or when the reference data has no signing key.
    static Scenario load(const std::filesystem::path& file, SaboBLEDecoderDelegate& store);

    // Writes the drive as a capture: the start line, adapter changes, a location
    // line every locationInterval seconds and every frame heard, in time order.
    // Streams: only the frames of units heard at the same time are held.
    void write(std::ostream& out) const;
};

}  // namespace vellble
