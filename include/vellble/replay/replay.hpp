#pragma once

// Replays a recorded drive through the whole library on a virtual clock.
//
// The order of a replay, the same for every capture:
// - t = 0: the receiver asks to scan while the adapter state is still unknown
//   ("BLE State : can't scan"); then the adapter reports poweredOn, unless the
//   capture's first line is an adapter state at t = 0, which then takes its
//   place.
// - Each line: the clock moves to the line's time, running every timer due at
//   or before it first (a pass check due at 12 s runs before a line at 12 s);
//   then the line is handled. Lines of equal times are handled in file order.
// - An advertisement reaches the receiver only while the central is scanning
//   for one of its service identifiers; the others are counted as not received.
// - A location line becomes the device's location, stamped with the clock.
// - After the last line the drive goes on for `tail` (12 s), so that the pass
//   tracker (10 s of silence, checked every 2 s) reports the last passes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vellble/export.hpp"
#include "vellble/receiver/offline_receiver.hpp"
#include "vellble/receiver/pass_report_sender.hpp"
#include "vellble/receiver/receiver.hpp"
#include "vellble/replay/capture.hpp"

namespace vellble {

// What a replay did, for its closing summary.
struct VELLBLE_EXPORT ReplaySummary {
    std::chrono::microseconds driven{0};   // to the end of the tail
    std::uint64_t advertisements = 0;      // every advertisement line
    std::uint64_t notReceived = 0;         // adapter off, not scanning or not scanned for
    std::size_t unitsHeard = 0;            // distinct units with a pass report
    VellBLE::Receiver::Counters counters;  // the receiver's

    friend bool operator==(const ReplaySummary&, const ReplaySummary&) = default;
};

// Plays a recorded drive (a capture) through an OfflineReceiver: each line at its
// time, after the timers due before it, then a tail for the timers still due;
// counts the pass reports on the way and sums up what happened.
class VELLBLE_EXPORT Replay {
  public:
    // How long the replay runs on after the last line.
    static constexpr std::chrono::seconds tail{12};

    // A replay whose t = 0 is `start`, over `store`, with the library's lines
    // going to `console` (which must outlive the replay). The pass reports'
    // record_time is written in the machine's time zone.
    Replay(std::shared_ptr<SaboBLEDecoderDelegate> store, Console& console,
           RunLoop::TimePoint start);
    // The same for a capture's start line: t = 0 is its time, and the pass
    // reports' record_time is written in its UTC offset, whatever the machine's
    // time zone.
    Replay(std::shared_ptr<SaboBLEDecoderDelegate> store, Console& console,
           const CaptureStart& start);
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;
    ~Replay();

    // The wiring, for the delegate, the loop and what a caller wants to look at.
    OfflineReceiver& wiring() { return *wiring_; }
    // The receiver of the wiring.
    VellBLE::Receiver& receiver() { return wiring_->receiver(); }

    // Every pass report is also handed to `sender` (none: only counted). May be
    // set at any time; reports already sent are not sent again.
    void forwardReportsTo(std::shared_ptr<VellBLE::PassReportSender> sender);

    // t = 0, given the capture's first timed line (nothing for an empty one):
    // start() and the adapter's poweredOn unless that line is a state at t = 0.
    // Set the receiver's delegate before this.
    void begin(const std::optional<CaptureEvent>& first);
    // One line, after the timers due at or before its time.
    void play(const CaptureEvent& event);
    // The tail after the last line played.
    void end();

    // begin(), every line of `reader` and end(); `afterLine` is called after each
    // line. Throws CaptureError for a malformed line (the lines before it have
    // been played).
    ReplaySummary run(CaptureReader& reader,
                      const std::function<void(const CaptureEvent&)>& afterLine = {});

    // What the replay has done so far (the tail counted once end() ran).
    ReplaySummary summary() const;

  private:
    class Reports;
    std::shared_ptr<Reports> reports_;
    std::unique_ptr<OfflineReceiver> wiring_;
    RunLoop::TimePoint start_;
    std::chrono::microseconds last_{0};
    bool ended_ = false;
};

}  // namespace vellble
