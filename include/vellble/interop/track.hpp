#pragma once

// GNSS tracks to merge into an imported drive by time:
// - GPX 1.1 (read with pugixml): every `trkpt` with its `lat`, `lon` and
//   `time`; the speed from a `speed` element among its extensions (m/s, as the
//   Garmin track point extension writes it) where there is one, else from the
//   distance and time to the point before (the first point: to the one after);
// - NMEA 0183 logs: RMC sentences (with the date, speed in knots) and GGA
//   sentences (on the date of the last RMC), any talker. Every sentence's
//   checksum is verified; sentences without a valid checksum, without a fix or
//   of other kinds are skipped and counted.
// A GPX file that is not XML, not GPX, or has a point without a valid position
// or time is refused with "FILE:PLACE: what is wrong".

#include <cstdint>
#include <filesystem>
#include <vector>

#include "vellble/export.hpp"
#include "vellble/interop/recording.hpp"

namespace vellble {

struct VELLBLE_EXPORT Track {
    std::vector<TrackPoint> points;  // in file order
    std::uint64_t skipped = 0;       // NMEA sentences not used

    // Reads a GPX file or an NMEA log, told apart by the first character that
    // is not white space ('<' or '$'). Throws RecordingError.
    static Track read(const std::filesystem::path& file);
};

}  // namespace vellble
