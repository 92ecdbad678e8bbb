/*
 * Drives an offline receiver with the events of a capture, on a loop whose clock is moved to the
 * time of each event. The calls must come in the order begin, play for each event, end, which is
 * what run does with a reader. The pass reports go through a sender shared with the wiring, which
 * counts their units for the summary and hands them on to a sender that can be set later.
 */
#include "vellble/replay/replay.hpp"

#include <set>
#include <type_traits>
#include <variant>

namespace vellble {

// Counts the units of the pass reports and hands each report on, written in
// the capture's UTC offset when there is one.
class Replay::Reports final : public VellBLE::PassReportSender {
  public:
    explicit Reports(std::optional<std::chrono::minutes> utcOffset) : utcOffset_(utcOffset) {}

    void send(const CKEntry::Sighting& report) override {
        // Counted before the check for a next sender, so the summary is right without one. The set
        // holds a unit once: reports of 7, 7 and 9 make two units.
        units_.insert(report.btID);
        if (!next_) return;
        if (!utcOffset_) {
            next_->send(report);
            return;
        }
        CKEntry::Sighting inOffset = report;
        inOffset.utcOffset = utcOffset_;
        next_->send(inOffset);
    }
    void forwardTo(std::shared_ptr<VellBLE::PassReportSender> next) { next_ = std::move(next); }
    std::size_t units() const { return units_.size(); }

  private:
    std::optional<std::chrono::minutes> utcOffset_;
    std::shared_ptr<VellBLE::PassReportSender> next_;
    std::set<std::int64_t> units_;
};

Replay::Replay(std::shared_ptr<SaboBLEDecoderDelegate> store, Console& console,
               RunLoop::TimePoint start)
    : reports_(std::make_shared<Reports>(std::nullopt)),
      wiring_(std::make_unique<OfflineReceiver>(std::move(store), console, reports_, start)),
      start_(start) {}

Replay::Replay(std::shared_ptr<SaboBLEDecoderDelegate> store, Console& console,
               const CaptureStart& start)
    : reports_(std::make_shared<Reports>(start.utcOffset)),
      wiring_(std::make_unique<OfflineReceiver>(std::move(store), console, reports_, start.time)),
      start_(start.time) {}

Replay::~Replay() = default;

void Replay::forwardReportsTo(std::shared_ptr<VellBLE::PassReportSender> sender) {
    reports_->forwardTo(std::move(sender));
}

void Replay::begin(const std::optional<CaptureEvent>& first) {
    receiver().start();
    // The first event is only looked at here and still has to be played. When it is a state at
    // time zero it sets the adapter itself; powering on before it would give a capture that begins
    // with the adapter off a moment of being on.
    const bool firstIsStateAtZero = first && first->t == std::chrono::microseconds(0) &&
                                    std::holds_alternative<Central::State>(first->what);
    if (!firstIsStateAtZero) wiring_->central().setState(Central::State::poweredOn);
}

void Replay::play(const CaptureEvent& event) {
    auto& loop = wiring_->loop();
    // The clock moves before the event is handed over, so that what reads the loop's time sees the
    // event's time, as the location's timestamp below does.
    loop.advance(start_ + event.t);
    std::visit(
        [&](const auto& what) {
            using T = std::decay_t<decltype(what)>;
            if constexpr (std::is_same_v<T, Central::State>) {
                wiring_->central().setState(what);
            } else if constexpr (std::is_same_v<T, Location>) {
                Location location = what;
                location.timestamp = loop.now();
                wiring_->locationSource().deliver({location});
            } else {
                wiring_->central().deliver(what.serviceData, what.rssi);
            }
        },
        event.what);
    last_ = event.t;
}

void Replay::end() {
    wiring_->loop().advance(start_ + last_ + tail);
    ended_ = true;
}

ReplaySummary Replay::run(CaptureReader& reader,
                          const std::function<void(const CaptureEvent&)>& afterLine) {
    auto next = reader.next();
    begin(next);
    for (; next; next = reader.next()) {
        play(*next);
        if (afterLine) afterLine(*next);
    }
    end();
    return summary();
}

ReplaySummary Replay::summary() const {
    const auto& central = wiring_->central();
    ReplaySummary summary;
    // The tail counts only once end has let it pass: with the last event at 60 s, the drive is 60
    // s long before end and 60 s plus the tail after it.
    summary.driven =
        last_ + (ended_ ? std::chrono::microseconds(tail) : std::chrono::microseconds(0));
    summary.advertisements = central.deliveredCount() + central.undeliveredCount();
    summary.notReceived = central.undeliveredCount();
    summary.unitsHeard = reports_->units();
    summary.counters = wiring_->receiver().counters();
    return summary;
}

}  // namespace vellble
