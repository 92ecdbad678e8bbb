#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "vellble/common/bytes.hpp"
#include "vellble/common/service_uuid.hpp"
#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/receiver/pass_report_sender.hpp"
#include "vellble/receiver/pass_sighting.hpp"

namespace vellble {
class SaboLocationManager;
}

namespace vellble::VellBLE {

// The pass tracker. For every roadside unit heard it keeps the first, the
// strongest and the last sighting (time, signal strength, the device's latest
// location); a unit not heard for more than 10 seconds is reported, one report
// per distinct sighting, and forgotten. Only information frames (order 1) are
// tracked, each as it arrives, whether or not its message ever completes.
//
// At most `Settings::maximumUnits` units are tracked at once, so that frames
// that make up a new unit id each time cost bounded memory: a new unit beyond
// that bound first closes the pass of the unit heard least recently, reported
// as if it had gone out of range now (its reports are the ones it would give
// on leaving; none is lost) and counted as evicted. A pass whose unit the
// reference data does not know is reported all the same, and counted apart.
//
// The check timer tells its run loop that a check with no pass pending does
// nothing, so a virtual loop jumps over the quiet stretches of a replay.
//
// Lives on the run loop's thread: receive() and the check timer must run there.
// Takes no locks.
// kept name (docs/glossary.md)
class VELLBLE_EXPORT CK {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Sighting = CKEntry::Sighting;

    // A unit is reported once it has not been heard for longer than this.
    static constexpr std::chrono::seconds reportAfter{10};
    // How often the tracker looks for units to report.
    static constexpr std::chrono::seconds checkInterval{2};
    // Units tracked at once by default: far more than are in range of a road.
    static constexpr std::size_t defaultMaximumUnits = 256;

    struct Settings {
        std::size_t maximumUnits = defaultMaximumUnits;  // 0 counts as 1
        // Whether the reference data knows a unit, asked as its pass is
        // reported; empty: every unit counts as known.
        std::function<bool(std::int64_t btID)> isKnownUnit;
    };

    // The pass of one unit. Sightings are told apart by their receiveTime alone.
    struct Result {
        std::int64_t btID = 0;
        Sighting first;
        Sighting highestRSSI;  // the strongest; the later one on ties
        Sighting last;
        TimePoint latestReceiveTime;  // when the entry was last created or updated

        // The strongest sighting is the first one.
        bool isHighestRSSIDuplicate() const { return highestRSSI.receiveTime == first.receiveTime; }
        // The last sighting is the first or the strongest one.
        bool isLastDuplicate() const {
            return last.receiveTime == first.receiveTime ||
                   last.receiveTime == highestRSSI.receiveTime;
        }

        // The entry after `newOne`, updated at `now`: first kept, the strongest
        // replaced unless `newOne` is strictly weaker, last replaced.
        Result update(const Sighting& newOne, TimePoint now) const;

        friend bool operator==(const Result&, const Result&) = default;
    };

    // Schedules the check timer on `runLoop` at once, stamps sightings with its
    // clock and `locationManager`'s latest location, and reports through
    // `sender`. A report the sender cannot start is written to `console` and
    // lost. `runLoop`, `locationManager` and `console` must outlive the tracker;
    // destroying it stops the timer.
    CK(RunLoop& runLoop, const SaboLocationManager& locationManager,
       std::shared_ptr<PassReportSender> sender, Console& console);
    CK(RunLoop& runLoop, const SaboLocationManager& locationManager,
       std::shared_ptr<PassReportSender> sender, Console& console, Settings settings);
    CK(const CK&) = delete;
    CK& operator=(const CK&) = delete;

    // Tracks the unit of an information frame; any other frame, or one too short
    // for its unit record, is ignored. `from` is not used. A frame of another
    // order costs one byte comparison.
    void receive(ServiceUUID from, ByteView data, std::int64_t rssi);
    // The same for an information frame whose unit `btID` was read already.
    void track(std::int64_t btID, std::int64_t rssi);

    // Reports and forgets every unit not heard for more than 10 seconds: first,
    // then the strongest unless it is the first, then the last unless it is one
    // of those. Run by the timer every 2 seconds.
    void regularCheck();

    // Reports and forgets every pass still open, as if each unit had gone out of
    // range now: the same reports the check gives once the unit has been silent
    // long enough. Passes are reported in the order their units were last heard
    // (then by unit). For the clean end of a session, so that a pass in
    // progress is not lost.
    void reportOpenPasses();

    // Passes not reported yet.
    std::size_t openPasses() const { return dictionary_.size(); }

    // Reports started so far.
    std::uint64_t reportsSent() const { return reportsSent_; }
    // Passes closed early to make room for a new unit (their reports were sent).
    std::uint64_t passesEvicted() const { return passesEvicted_; }
    // Passes reported of units the reference data does not know.
    std::uint64_t unknownUnitPasses() const { return unknownUnitPasses_; }

  private:
    void report(const Sighting& sighting);
    void reportPass(const Result& pass);
    void evictLeastRecent();

    RunLoop& runLoop_;
    const SaboLocationManager& locationManager_;
    std::shared_ptr<PassReportSender> sender_;
    Console& console_;
    Settings settings_;
    std::uint64_t reportsSent_ = 0;
    std::uint64_t passesEvicted_ = 0;
    std::uint64_t unknownUnitPasses_ = 0;

    Timer timer_;
    std::unordered_map<std::int64_t, Result> dictionary_;
    Result* lastTracked_ = nullptr;  // in dictionary_, or null
};

}  // namespace vellble::VellBLE
