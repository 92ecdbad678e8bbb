#pragma once

// Recorded drives: what a vehicle's Bluetooth adapter and location service
// reported, as JSON Lines (one object per line, UTF-8, times in non-decreasing
// order), for the simulated central and location source to replay.
//
// clang-format off
//   {"start":"2026-05-01T08:00:00+08:00"}                      optional first line: wall-clock time at t = 0
//   {"t":0.0,"state":"poweredOn"}                              adapter state change
//   {"t":0.5,"lat":24.95,"lng":121.70,"speed":25.0}            device location (speed in m/s,
//                                                              negative or left out when not valid)
//   {"t":0.6,"uuid":"FF01","data":"0150...","rssi":-67}        advertisement, service data for one identifier
//   {"t":0.7,"services":{"FF01":"..","FF03":".."},"rssi":-67}  ... or for several
//   {"t":0.8,"uuid":"FF01","data":"..","rssi":-67,             ... either with the sender's address
//    "address":"AA:BB:CC:DD:EE:FF","addressType":"random"}        where the source has one (its type
//                                                              "public" or "random" where known)
// clang-format on
//
// "t" is in seconds since the start, kept in whole microseconds. Reading is
// strict: a line that is not exactly one of these (an unknown or repeated key, a
// value of the wrong kind or out of range, a time earlier than the line before)
// stops the reading with an error "FILE:LINE: what is wrong", with one
// exception: a last line without a line end that is not valid JSON is the cut
// end of a recording whose writer was killed or lost power, and ends the
// capture there (CaptureReader::cutLine()). Lines are at most
// CaptureReader::maxLineBytes long and nest at most CaptureReader::maxDepth deep;
// an error quotes at most a short excerpt of the offending value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vellble/ble/central.hpp"
#include "vellble/ble/sender_address.hpp"
#include "vellble/common/bytes.hpp"
#include "vellble/common/service_uuid.hpp"
#include "vellble/export.hpp"
#include "vellble/platform/location.hpp"

namespace vellble {

// The wall-clock time at t = 0, with the UTC offset it was written with.
struct VELLBLE_EXPORT CaptureStart {
    // The time at t = 0.
    std::chrono::system_clock::time_point time;
    // The UTC offset the time was written with.
    std::chrono::minutes utcOffset{0};

    // RFC 3339 text: "2026-05-01T08:00:00+08:00", also with a fraction of a
    // second or "Z". Nothing for anything else.
    static std::optional<CaptureStart> parse(std::string_view text);
    // The same form, seconds without a fraction unless the time has one.
    std::string text() const;

    friend bool operator==(const CaptureStart&, const CaptureStart&) = default;
};

// One advertisement: service data by identifier and its signal strength in dBm.
struct VELLBLE_EXPORT CaptureAdvertisement {
    // The service data, by service identifier.
    std::map<ServiceUUID, Bytes> serviceData;
    // The signal strength in dBm.
    std::int64_t rssi = 0;
    // The sender's address, where the recording has it; the replay does not
    // depend on it.
    std::optional<SenderAddress> address = std::nullopt;

    friend bool operator==(const CaptureAdvertisement&, const CaptureAdvertisement&) = default;
};

// One timed line of a capture. A location's timestamp is left at the epoch: the
// replay stamps it with its own clock.
struct VELLBLE_EXPORT CaptureEvent {
    // The time of the line since t = 0.
    std::chrono::microseconds t{0};
    std::size_t line = 0;  // 1 for the first line of the file
    std::variant<Central::State, Location, CaptureAdvertisement> what;  // what the line holds

    friend bool operator==(const CaptureEvent&, const CaptureEvent&) = default;
};

// A malformed capture. what() is "FILE:LINE: what is wrong".
class VELLBLE_EXPORT CaptureError : public std::runtime_error {
  public:
    // `problem` at `line` of `file`.
    CaptureError(const std::string& file, std::size_t line, const std::string& problem);
    // The file's name.
    const std::string& file() const { return file_; }
    // The line, 1 for the first.
    std::size_t line() const { return line_; }
    // What is wrong.
    const std::string& problem() const { return problem_; }

  private:
    std::string file_;
    std::size_t line_;
    std::string problem_;
};

// Reads a capture line by line, holding one line at a time, so a capture of any
// length is read in constant memory.
class VELLBLE_EXPORT CaptureReader {
  public:
    // The longest line read: an advertisement line is a few hundred bytes, so
    // anything near this is no capture, and it is refused before it is held whole.
    static constexpr std::size_t maxLineBytes = 64 * 1024;
    // The deepest nesting of arrays and objects in a line: a capture line nests
    // two levels, and the limit keeps any reading or printing of a value shallow.
    static constexpr int maxDepth = 64;

    // `name` is the file name the errors carry. Reads the first line at once to
    // find the start (and throws CaptureError when that line is malformed).
    CaptureReader(std::istream& in, std::string name);
    ~CaptureReader();
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    // The start line, when the capture has one.
    const std::optional<CaptureStart>& start() const { return start_; }

    // The number of the last line when it was cut off (no line end, and not
    // valid JSON): it ended the capture instead of failing it. Nothing while the
    // end is not reached, and when the last line is whole.
    const std::optional<std::size_t>& cutLine() const { return cutLine_; }

    // The next timed line; nothing at the end. Throws CaptureError for a
    // malformed line and for a read error of the stream.
    std::optional<CaptureEvent> next();
    // The same into `event`, reusing the storage it holds (a replay reads its
    // lines without allocating); false at the end, when `event` is left as it
    // was. After a CaptureError its contents are unspecified.
    bool next(CaptureEvent& event);

  private:
    class Fast;

    std::optional<std::string_view> readLine();
    // Whether `line`, just read, is a cut-off last line; notes it in cutLine_.
    bool isCutOff(std::string_view line);
    bool fill();
    // The line as a JSON object (repeated keys are errors), then as a timed line.
    nlohmann::json parseObject(std::string_view text) const;
    CaptureEvent parseTimed(const nlohmann::json& object);
    // A timed line into `event`: the common well-formed lines straight from the
    // text, anything else (every malformed line included) by parseObject and
    // parseTimed, which name what is wrong.
    void readTimed(std::string_view text, CaptureEvent& event);
    [[noreturn]] void fail(const std::string& problem) const;

    std::istream& in_;
    std::string name_;
    std::size_t lineNumber_ = 0;
    bool lineEnded_ = true;  // the line read last ended with a line end
    std::optional<std::size_t> cutLine_;
    std::optional<CaptureStart> start_;
    std::optional<CaptureEvent> pending_;  // the first line, when it was a timed one
    std::chrono::microseconds lastT_{0};
    // Bytes read from the stream and not yet taken as lines, with room after
    // them that the fast reader may read past the end of a line.
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    std::unique_ptr<Fast> fast_;
};

// Writes a capture in the form CaptureReader reads. Times are written in
// seconds, exactly to the microsecond in the fewest digits ("104.122757",
// "2.0"); nothing checks their order.
class VELLBLE_EXPORT CaptureWriter {
  public:
    // A writer to `out`, which must outlive it.
    explicit CaptureWriter(std::ostream& out) : out_(out) {}

    // The start line; the first line of a capture.
    void start(const CaptureStart& start);
    // The adapter's state at `t`.
    void state(std::chrono::microseconds t, Central::State state);
    // The vehicle's location at `t`.
    void location(std::chrono::microseconds t, const Location& location);
    // One identifier gives a "uuid" and "data" line, several a "services" line.
    void advertisement(std::chrono::microseconds t, const CaptureAdvertisement& advertisement);
    // Flushes the stream: a recording's file then holds every line written.
    void flush() { out_.flush(); }

  private:
    std::ostream& out_;
    std::string line_;  // the line being written, its storage kept between lines
};

// A state's name as a capture writes it (the console's text, "poweredOn"), and
// back; nothing for a name that is no state.
VELLBLE_EXPORT std::optional<Central::State> centralStateFromDescription(std::string_view text);

}  // namespace vellble
