#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vellble/ble/ble_manager.hpp"
#include "vellble/common/bytes.hpp"
#include "vellble/common/service_uuid.hpp"
#include "vellble/decoder/decode_set.hpp"
#include "vellble/decoder/event.hpp"
#include "vellble/decoder/reference_data.hpp"
#include "vellble/decoder/tc_info.hpp"
#include "vellble/export.hpp"
#include "vellble/graph/direction_filter.hpp"
#include "vellble/receiver/plausibility.hpp"
#include "vellble/receiver/receiver_delegate.hpp"
#include "vellble/receiver/result.hpp"

namespace vellble {
class Console;
class RunLoop;
class SaboBLEDecoderDelegate;
class SaboLocationManager;
namespace VellBLE {
class PassReportSender;
class ReceiverObserver;
}  // namespace VellBLE
}  // namespace vellble

namespace vellble::VellBLE {

// The library's entry point. The scanner hands it every advertisement payload;
// each one goes through the same chain: the pass tracker, the frame split, the
// off-ramp fast path, the message set of its service identifier and, when that
// set changed, acceptance (complete, signed, from a known and active unit, not a
// repeat), the direction guess, the gates and delivery to `results`,
// `latestData` and the delegate.
//
// Lives on the run loop's thread: every call, the scanner's callbacks and the
// pass tracker's timer must run there. Takes no locks. No failure of a frame or
// message leaves receive(): it is dropped (and counted).
class VELLBLE_EXPORT Receiver final : public BLEManagerDelegate {
  public:
    // What the receiver has done with the payloads it was given, for the host and
    // the command-line tool. Counting changes nothing else.
    struct Counters {
        // Every payload handed to receive().
        std::uint64_t payloadsReceived = 0;
        std::uint64_t fastPathFrames = 0;  // information frames used up by the off-ramp fast path
        std::uint64_t setsCompleted = 0;   // changed full sets, each decoded
        // Complete messages that did not decode.
        std::uint64_t decodingFailures = 0;
        // Decoded messages whose signature did not verify.
        std::uint64_t invalidSignatures = 0;
        // Complete sets that did not decode or verify and hold frames of two
        // messages (mixedFramesAge): counted here instead of as undecodable or
        // with an invalid signature.
        std::uint64_t mixedFrames = 0;
        // Verified messages from a unit that is not known or not active.
        std::uint64_t unknownOrInactiveUnits = 0;
        std::uint64_t repeats = 0;   // messages equal to the last one handled
        std::uint64_t heldBack = 0;  // new messages the gates did not let through, of which:
        std::uint64_t heldBackNoDirection = 0;     // no available direction guess
        std::uint64_t heldBackWrongDirection = 0;  // a mainline unit of the other direction
        std::uint64_t heldBackRoadStatus = 0;      // off-ramp, not enabled or unknown road status
        std::uint64_t heldBackOffRampRange = 0;    // still within the off-ramp range
        std::uint64_t heldBackImplausible = 0;     // implausible, with PlausibilitySettings::hold
        // New verified messages found implausible where the vehicle is (delivered
        // and marked, or held back): a check beyond what the broadcast format asks for.
        std::uint64_t implausible = 0;
        // Results handed to the host.
        std::uint64_t delivered = 0;
        // Pass reports handed to the sender.
        std::uint64_t passReportsSent = 0;
        // Passes the pass tracker closed early, to make room for a new unit
        // when it tracked as many as it holds (their reports were sent).
        std::uint64_t passesEvicted = 0;
        // Passes reported whose unit the reference data does not know.
        std::uint64_t unknownUnitPasses = 0;

        // Complete messages that decoded and carried a valid signature.
        std::uint64_t messagesVerified() const {
            return setsCompleted - decodingFailures - invalidSignatures - mixedFrames;
        }
        friend bool operator==(const Counters&, const Counters&) = default;
    };

    // An event of a delivered result, with the receiveTime of that result.
    struct EventEntry {
        // The event.
        BLEDecoder::Event event;
        // When its result was received.
        std::chrono::system_clock::time_point time;
        friend bool operator==(const EventEntry&, const EventEntry&) = default;
    };
    // The text of an event (nothing when it does not decode) and its time.
    struct TextEntry {
        // The event's text; nothing when it does not decode.
        std::optional<std::string> text;
        // When its result was received (the placeholder: now).
        std::chrono::system_clock::time_point date;
        friend bool operator==(const TextEntry&, const TextEntry&) = default;
    };

    // Results older than this are left out of the event history.
    static constexpr std::chrono::seconds eventsWindow{7200};
    // A unit repeats the ten frames of its message about once a second, so the
    // frames of one message are all heard within a few seconds of each other. A
    // complete set that fails to decode or verify while one of its frames was
    // last heard longer ago than this before the frame that completed it holds
    // frames left over from an earlier message of its service identifier: it is
    // counted as mixed frames, not against the unit its information frame names.
    // Only the count and the reason change: the set is treated as any other.
    static constexpr std::chrono::seconds mixedFramesAge{5};

    // A receiver reading the reference data of `store`, keeping time and its pass
    // tracker's timer on `runLoop`, stamping sightings with `locationManager`'s
    // latest location and reporting passes through `sender`, writing its
    // diagnostic lines to `console`. It becomes `scanner`'s delegate at once
    // (held weakly there, so the scanner may outlive it). The direction filter
    // starts as a copy of GraphFilter2::defualt(). Everything passed by reference
    // must outlive the receiver.
    Receiver(std::shared_ptr<SaboBLEDecoderDelegate> store, RunLoop& runLoop, BLEManager& scanner,
             SaboLocationManager& locationManager, Console& console,
             std::shared_ptr<PassReportSender> sender);
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() override;

    // The shared receiver, created on first use (thread-safe) on the thread that
    // will run RunLoop::default_(): with the shared store (the one set in
    // BLEDecoder::default_().delegate at that moment), BLEManager::default_(),
    // SaboLocationManager::default_(), Console::default_() and the HTTP pass
    // report sender.
    static Receiver& default_();

    // One advertisement payload from the scanner: its service identifier, its
    // bytes and the signal strength in dBm. Never throws.
    void receive(ServiceUUID from, ByteView data, std::int64_t rssi) override;

    // Asks the scanner to scan; it starts as soon as the adapter is on.
    void start();
    // Stops scanning only: the sets, results, filters and the pass tracker stay.
    void stop();
    // Reports every pass still open as if its unit had gone out of range now
    // (CK::reportOpenPasses()): for the clean end of a session, after stop(), so
    // that the units heard last are reported too.
    void reportOpenPasses();

    // Held weakly. Every assignment, clearing included, also starts location
    // updates (SaboLocationManager::setup()).
    std::weak_ptr<VellBLEReceiverDelegate> delegate() const;
    // Sets the delegate that is handed every delivered result.
    void setDelegate(std::weak_ptr<VellBLEReceiverDelegate> delegate);
    // Held weakly; told what became of each complete message.
    void setObserver(std::weak_ptr<ReceiverObserver> observer);
    // How new verified messages are checked against where the vehicle is
    // (plausibility.hpp): by default marked (counted, each unit named once on the
    // console, told to the observer) and delivered as any other.
    const PlausibilitySettings& plausibility() const;
    // Replaces the plausibility settings, for the messages that follow.
    void setPlausibility(PlausibilitySettings settings);

    // The events of the results received at most two hours ago (a result stamped
    // later than now counts too), oldest result first, each result's events in
    // message order. Rebuilt on every call.
    std::vector<EventEntry> events() const;
    // The events' texts whose priority is one of `piroities`, in order; when none,
    // one entry with the placeholder text and the current time.
    // Piroity, piroities: kept spelling (docs/glossary.md)
    std::vector<TextEntry> filter(std::span<const BLEDecoder::Event::Piroity> piroities) const;

    // 路況: road status (kept name, docs/glossary.md)
    BLEDecoder::TCInfo::Status status路況() const;
    // 尚未收到第一個: no first message received yet (kept name, docs/glossary.md)
    bool is尚未收到第一個() const;
    // The message sets being assembled, by service identifier.
    const std::unordered_map<ServiceUUID, BLEDecoder::DecodeSet>& dict() const;
    // What the receiver has done so far.
    Counters counters() const;

    // The direction filter; each new message moves it on. The host may reset it.
    GraphFilter2 pathFilter;
    // Every delivered result, oldest first; the library never trims it.
    std::vector<Result> results;
    // The last delivered result; cleared when the vehicle leaves the freeway.
    std::optional<Result> latestData;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellble::VellBLE
