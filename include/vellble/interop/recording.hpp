#pragma once

// Bluetooth recordings made by tools outside the project, read for the
// advertisements they hold:
// - btsnoop files (version 1) with datalink 1001 (un-encapsulated HCI), 1002
//   (HCI UART, H4, as Android's HCI snoop log writes it) or 2001 (Linux monitor,
//   as `btmon -w` writes it): the HCI LE Meta events LE Advertising Report
//   (every report of an event) and LE Extended Advertising Report (fragments of
//   one advertisement joined by their data status);
// - pcap and pcapng files (read with libpcap) of link type 201 (HCI H4 with
//   pseudo-header), read as above, or 256 (Bluetooth LE link layer with
//   pseudo-header, as BLE sniffers write): ADV_IND, ADV_NONCONN_IND,
//   ADV_SCAN_IND, SCAN_RSP and AUX_ADV_IND PDUs.
// Of each advertisement the AD structures of type 0x16 (service data, 16-bit
// UUID) are kept, with the signal strength and the packet's time.
//
// A file whose structure is broken (wrong magic, unknown datalink or link type,
// a record running past the end of the file, an HCI event whose reports do not
// fit it) stops the reading with "FILE:OFFSET: what is wrong". What real logs
// hold routinely is skipped and counted instead: packets cut short by the
// recorder's snapshot length, advertising data whose AD structures do not fit
// (from the air, any device), extended advertisements the controller truncated,
// link-layer packets with a failed CRC. A zero length octet ends the AD
// structures of an advertisement, as Bluetooth defines the advertising data (the rest
// is padding).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vellble/export.hpp"
#include "vellble/platform/location.hpp"
#include "vellble/replay/capture.hpp"

namespace vellble {

// One advertisement with service data, and when it was received.
struct VELLBLE_EXPORT RecordedAdvertisement {
    std::chrono::system_clock::time_point time;
    CaptureAdvertisement advertisement;
    friend bool operator==(const RecordedAdvertisement&, const RecordedAdvertisement&) = default;
};

// What reading recordings found; the counts add up over several files.
struct VELLBLE_EXPORT RecordingCounts {
    std::uint64_t packets = 0;         // records read, of every kind
    std::uint64_t advertisements = 0;  // complete advertisements
    std::uint64_t kept = 0;            // ... with service data
    std::uint64_t withoutServiceData = 0;
    std::uint64_t malformedData = 0;    // AD structures that do not fit their advertisement
    std::uint64_t truncated = 0;        // extended advertisements truncated or left incomplete
    std::uint64_t cutShortPackets = 0;  // packets recorded shorter than they were
    std::uint64_t crcFailed = 0;        // link-layer packets with a failed CRC
    std::optional<std::chrono::system_clock::time_point> first;  // of any packet
    std::optional<std::chrono::system_clock::time_point> last;
};

// A recording that cannot be read. what() is "FILE:OFFSET: what is wrong", the
// byte offset of the record (or field) at fault; in pcap files, where libpcap
// gives no offsets, "FILE:packet N: what is wrong".
class VELLBLE_EXPORT RecordingError : public std::runtime_error {
  public:
    RecordingError(const std::string& file, std::uint64_t offset, const std::string& problem);
    RecordingError(const std::string& file, const std::string& place, const std::string& problem);
    const std::string& problem() const { return problem_; }

  private:
    std::string problem_;
};

using AdvertisementSink = std::function<void(RecordedAdvertisement&&)>;

// Reads a btsnoop file from `in` (`name` for the errors), handing each kept
// advertisement to `sink` in file order.
VELLBLE_EXPORT void readBtsnoop(std::istream& in, const std::string& name, RecordingCounts& counts,
                                const AdvertisementSink& sink);

// Reads a pcap or pcapng file with libpcap. Errors name the packet's place in
// the file as "packet N" where libpcap gives no byte offset.
VELLBLE_EXPORT void readPcap(const std::filesystem::path& file, RecordingCounts& counts,
                             const AdvertisementSink& sink);

// Reads `file` as btsnoop, pcap or pcapng, told apart by its first bytes.
VELLBLE_EXPORT void readRecording(const std::filesystem::path& file, RecordingCounts& counts,
                                  const AdvertisementSink& sink);

// Writes the advertisement lines of a capture as a btsnoop file (datalink 1002,
// H4) of LE Advertising Reports, read by Wireshark, tshark and `btmon -r`: a
// scan-enable command at t = 0, then one report per line at the capture's start
// plus its time (the epoch without a start line), with its signal strength and
// service data. Advertising data of more than 31 bytes goes in LE Extended
// Advertising Reports, in fragments where it needs them. The address is made up
// per unit (from the unit of the last information frame under the line's
// service identifier) and stable. Other lines are left out. Throws CaptureError
// for a malformed capture line, and std::runtime_error "LINE: what is wrong" for
// an advertisement that does not fit one (more than 1650 bytes of data).
// Returns the number of advertisements written.
VELLBLE_EXPORT std::uint64_t writeBtsnoop(CaptureReader& capture, std::ostream& out);

// A position of a GNSS track at a time.
struct VELLBLE_EXPORT TrackPoint {
    std::chrono::system_clock::time_point time;
    Location location;  // speed negative when not known
    friend bool operator==(const TrackPoint&, const TrackPoint&) = default;
};

// Writes a capture of recorded advertisements: the start line at `start` (the
// first packet's time) in `utcOffset`, then the advertisements and the points
// of `track` by time (a location before an advertisement of the same time),
// each in its own order where times are equal. Points after the last
// advertisement are left out, and so are those before the start but the last of
// them, which goes at t = 0 when it is at most a minute older than the start
// (where the vehicle was when the recording began) and no point is at the start
// itself. Returns how many points were written.
VELLBLE_EXPORT std::size_t writeImportedCapture(std::vector<RecordedAdvertisement> advertisements,
                                                const std::vector<TrackPoint>& track,
                                                std::chrono::system_clock::time_point start,
                                                std::chrono::minutes utcOffset, std::ostream& out);

}  // namespace vellble
