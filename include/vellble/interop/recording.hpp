#pragma once

// Bluetooth recordings made by tools outside the project, read for the
// advertisements they hold:
// - btsnoop files (version 1) with datalink 1001 (un-encapsulated HCI), 1002
//   (HCI UART, H4, as Android's HCI snoop log writes it) or 2001 (Linux monitor,
//   as `btmon -w` writes it): the HCI LE Meta events LE Advertising Report
//   (every report of an event) and LE Extended Advertising Report (fragments of
//   one advertisement joined by their data status);
// - pcap and pcapng files (read with libpcap) of the link types of HCI, read as
//   above: 187 (HCI H4), 201 (HCI H4 with pseudo-header), 254 (Linux monitor, as
//   Wireshark writes the bluetooth-monitor interface); and of the link types of
//   the air, as BLE sniffers write them: 251 (LE link layer), 256 (LE link layer
//   with pseudo-header), 272 (the nRF Sniffer's header, versions 0 to 3): the
//   ADV_IND, ADV_NONCONN_IND, ADV_SCAN_IND, SCAN_RSP and extended (AUX_ADV_IND,
//   AUX_CHAIN_IND) PDUs, on the LE 1M, 2M and Coded PHYs.
// Of each advertisement the AD structures of type 0x16 (service data, 16-bit
// UUID) are kept, with the signal strength and the packet's time. The bytes
// are read once from the start (a pipe does), and inflated when they are gzip
// or zlib data; offsets count the inflated bytes.
//
// A file whose structure is broken (wrong magic, unknown datalink or link type,
// a record larger than any packet, an HCI event whose reports do not fit it)
// stops the reading with "FILE:OFFSET: what is wrong". What real logs hold
// routinely is skipped and counted instead: packets cut short by the
// recorder's snapshot length, advertising data whose AD structures do not fit
// (from the air, any device), extended advertisements the controller truncated,
// link-layer packets with a failed CRC, and packets from the air too damaged to
// read (a length byte that does not fit, a PDU type Bluetooth does not define).
// A zero length octet ends the AD structures of an advertisement, as Bluetooth
// defines the advertising data (the rest is padding). A recording cut off in
// its last record (copied while it was written, its writer killed) gives the
// packets before the cut and a warning naming the offset. Times are read as
// they are written, from 1900 to 2100 (a recorder's clock may be wrong).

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
    std::uint64_t damagedPackets = 0;   // packets from the air too damaged to read
    std::optional<std::chrono::system_clock::time_point> first;  // of any packet
    std::optional<std::chrono::system_clock::time_point> last;
    // "FILE:OFFSET: what is wrong" of what was read past: a last record cut off.
    std::vector<std::string> warnings;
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

// Reads btsnoop, pcap or pcapng from `in` (`name` for the errors), told apart
// by the first bytes, compressed or not. `in` is read once from where it is
// (standard input, a pipe).
VELLBLE_EXPORT void readRecording(std::istream& in, const std::string& name,
                                  RecordingCounts& counts, const AdvertisementSink& sink);
// The same of `file`.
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
// first packet's time) in `utcOffset` (none where the start is outside the
// years a start line holds, from a recorder's clock that was wrong: the times
// still count from `start`), then the
// advertisements and the points of `track` by time (a location before an advertisement of the same
// time), each in its own order where times are equal. Points after the last advertisement are left
// out, and so are those before the start but the last of them, which goes at t = 0 when it is at
// most a minute older than the start (where the vehicle was when the recording began) and no point
// is at the start itself. Returns how many points were written.
VELLBLE_EXPORT std::size_t writeImportedCapture(std::vector<RecordedAdvertisement> advertisements,
                                                const std::vector<TrackPoint>& track,
                                                std::chrono::system_clock::time_point start,
                                                std::chrono::minutes utcOffset, std::ostream& out);

}  // namespace vellble
