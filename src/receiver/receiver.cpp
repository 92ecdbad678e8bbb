#include "vellble/receiver/receiver.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "info_frame.hpp"
#include "off_ramp_range.hpp"
#include "vellble/present/host_records.hpp"
#include "vellble/receiver/event_filter.hpp"
#include "vellble/receiver/hold_back_reasons.hpp"
#include "vellble/receiver/http_pass_report_sender.hpp"
#include "vellble/receiver/pass_tracker.hpp"
#include "vellble/receiver/queue.hpp"
#include "vellble/receiver/sabo_location_manager.hpp"
#include "vellble/refdata/ble_decoder.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble::VellBLE {

using BLEDecoder::DecodeResult;
using BLEDecoder::DecodeSet;
using Status = BLEDecoder::TCInfo::Status;

// Receives the scanner's payloads for the receiver. The receiver owns it and the
// scanner holds it weakly, so no payload reaches a receiver that is gone.
namespace {

class ScannerDelegate final : public BLEManagerDelegate {
  public:
    explicit ScannerDelegate(Receiver& owner) : owner_(owner) {}
    void receive(ServiceUUID from, ByteView data, std::int64_t rssi) override {
        owner_.receive(from, data, rssi);
    }

  private:
    Receiver& owner_;
};

}  // namespace

// The receiver's own state and steps. It reaches the fields the host sees
// (pathFilter, results, latestData) through `self`.
class Receiver::Impl {
  public:
    using HoldBack = ReceiverObserver::HoldBack;

    Impl(Receiver& self, std::shared_ptr<SaboBLEDecoderDelegate> store, RunLoop& runLoop,
         BLEManager& scanner, SaboLocationManager& locationManager, Console& console,
         std::shared_ptr<PassReportSender> sender)
        : self_(self),
          store_(std::move(store)),
          runLoop_(runLoop),
          scanner_(scanner),
          locationManager_(locationManager),
          console_(console),
          ck_(runLoop, locationManager, std::move(sender), console),
          scannerDelegate_(std::make_shared<ScannerDelegate>(self)) {}

    void intake(ServiceUUID from, ByteView data, std::int64_t rssi);
    struct Appended {
        bool isOverride;
        const DecodeSet& set;
    };
    Appended append(const DecodeSet::Frame& extractData, ServiceUUID to);

    // Acceptance and delivery, in this order.
    void updateFullSet(ServiceUUID uuid, const DecodeSet& set);
    std::optional<DecodeResult> extractValidActiveMessage(ServiceUUID uuid, const DecodeSet& set);
    bool isNewMessage(const DecodeResult& message) const;
    // Counts, names and tells an implausible message; true when it is one.
    bool isImplausible(const Entry::TCRecord& tc, const Result& candidate);
    Result makeLatestData(DecodeResult result, GraphFilter2::Guess predict) const;
    void mutateUpdate(const Result& result);
    void sendNewSet(const Result& result);
    // register(newMessage:); "register" is a keyword in C++.
    void register_(const DecodeResult& newMessage);

    // The gates.
    bool 下閘道判定(const DecodeSet::Frame& extractData);
    // The gates' verdict on a new message: nothing when it is delivered, else why
    // it is held back, decided by the check that stops it.
    std::optional<HoldBack> gate(const Entry::TCRecord& tc, const Result& candidate,
                                 GraphFilter2::Guess predict) const;
    std::optional<HoldBack> isDoProcess(const Entry::TCRecord& tc, Status status,
                                        GraphFilter2::Guess predict) const;
    bool is未拖離下閘道範圍(const Entry::TCRecord& tc, Status status) const;

    Receiver& self_;
    std::shared_ptr<SaboBLEDecoderDelegate> store_;
    RunLoop& runLoop_;
    BLEManager& scanner_;
    SaboLocationManager& locationManager_;
    Console& console_;
    Counters counters_;

    std::unordered_map<ServiceUUID, DecodeSet> dict_;
    DecodeSet* lastSet_ = nullptr;  // in dict_, or null
    Queue<SharedBytes> messageFilterQueue_{1};

    Status status路況_ = Status::未知;
    bool is尚未收到第一個_ = true;
    std::weak_ptr<VellBLEReceiverDelegate> delegate_;
    std::weak_ptr<ReceiverObserver> observer_;
    PlausibilityCheck plausibility_;
    CK ck_;
    // The reference point of the off-ramp range check. Nothing sets it yet, so
    // that check never holds a result back.
    std::optional<Location> 下閘道Location_;

    std::shared_ptr<ScannerDelegate> scannerDelegate_;
};

Receiver::Receiver(std::shared_ptr<SaboBLEDecoderDelegate> store, RunLoop& runLoop,
                   BLEManager& scanner, SaboLocationManager& locationManager, Console& console,
                   std::shared_ptr<PassReportSender> sender)
    : pathFilter(GraphFilter2::defualt()),
      impl_(std::make_unique<Impl>(*this, std::move(store), runLoop, scanner, locationManager,
                                   console, std::move(sender))) {
    scanner.setDelegate(impl_->scannerDelegate_);
}

Receiver::~Receiver() = default;

// The live wiring of LiveReceiver, over the shared scanner and location manager
// instead of parts of its own: both are singletons of their own that a host may
// also reach (BLEManager::default_() with BLEManager::defaultCentral()'s
// choice, SaboLocationManager::default_() with defaultLocationSource()).
Receiver& Receiver::default_() {
    static Receiver instance(BLEDecoder::default_().delegate, RunLoop::default_(),
                             BLEManager::default_(), SaboLocationManager::default_(),
                             Console::default_(), std::make_shared<HTTPPassReportSender>());
    return instance;
}

void Receiver::start() {
    impl_->scanner_.start();
}

void Receiver::stop() {
    impl_->scanner_.stop();
}

void Receiver::reportOpenPasses() {
    impl_->ck_.reportOpenPasses();
}

std::weak_ptr<VellBLEReceiverDelegate> Receiver::delegate() const {
    return impl_->delegate_;
}

void Receiver::setDelegate(std::weak_ptr<VellBLEReceiverDelegate> delegate) {
    impl_->delegate_ = std::move(delegate);
    impl_->locationManager_.setup();
}

void Receiver::setObserver(std::weak_ptr<ReceiverObserver> observer) {
    impl_->observer_ = std::move(observer);
}

BLEDecoder::TCInfo::Status Receiver::status路況() const {
    return impl_->status路況_;
}

bool Receiver::is尚未收到第一個() const {
    return impl_->is尚未收到第一個_;
}

const std::unordered_map<ServiceUUID, DecodeSet>& Receiver::dict() const {
    return impl_->dict_;
}

const PlausibilitySettings& Receiver::plausibility() const {
    return impl_->plausibility_.settings();
}

void Receiver::setPlausibility(PlausibilitySettings settings) {
    impl_->plausibility_.setSettings(settings);
}

Receiver::Counters Receiver::counters() const {
    Counters counters = impl_->counters_;
    counters.passReportsSent = impl_->ck_.reportsSent();
    return counters;
}

// --- Intake --------------------------------------------------------------------

void Receiver::receive(ServiceUUID from, ByteView data, std::int64_t rssi) {
    Impl& impl = *impl_;
    ++impl.counters_.payloadsReceived;
    // Decoding failures and the delegate's are handled where they happen; this
    // only keeps anything else (running out of memory) from reaching the scanner.
    try {
        impl.intake(from, data, rssi);
    } catch (const std::exception& error) {
        impl.console_.print(std::string("Payload dropped: ") + error.what());
    }
}

void Receiver::Impl::intake(ServiceUUID from, ByteView data, std::int64_t rssi) {
    const auto frame = DecodeSet::extract(data);
    if (!frame) return;
    // The unit of an information frame is read once, for the pass tracker; the
    // off-ramp check reads the rest only while on the main line.
    const auto unit = frame->header.order == infoOrder ? infoUnit(frame->data) : std::nullopt;
    if (unit) ck_.track(*unit, rssi);
    if (unit && status路況_ == Status::主線 && 下閘道判定(*frame)) {
        ++counters_.fastPathFrames;
        return;
    }
    const auto [isOverride, set] = append(*frame, from);
    if (!isOverride) return;
    updateFullSet(from, set);
}

Receiver::Impl::Appended Receiver::Impl::append(const DecodeSet::Frame& extractData,
                                                ServiceUUID to) {
    // The stored set is changed in place: a repeated frame leaves it as it was, so
    // this is the same as storing the updated set only when the frame changed it.
    // A new set takes its first frame whatever it is, so it enters dict with it.
    // The set of the identifier heard last is at hand without a lookup.
    if (lastSet_ == nullptr || lastSet_->uuid() != to)
        lastSet_ = &dict_.try_emplace(to, to).first->second;
    DecodeSet& set = *lastSet_;
    return {set.append(extractData.header, extractData.data), set};
}

// --- Acceptance and delivery ---------------------------------------------------

void Receiver::Impl::updateFullSet(ServiceUUID uuid, const DecodeSet& set) {
    // `set` is the one in dict; once a message is extracted from it, it is gone.
    auto message = extractValidActiveMessage(uuid, set);
    if (!message) return;
    const auto observer = observer_.lock();
    if (!isNewMessage(*message)) {
        ++counters_.repeats;
        if (observer) observer->repeated(*message);
        return;
    }
    const auto tc = message->tcInfo().tc(*store_);
    if (!tc) return;
    const GraphFilter2::Guess predict = self_.pathFilter.predict(std::to_string(tc->id));
    const Result candidate = makeLatestData(*message, predict);
    const bool implausible = isImplausible(*tc, candidate);
    const auto why =
        implausible && plausibility_.settings().action == PlausibilitySettings::Action::hold
            ? std::optional(HoldBack::implausible)
            : gate(*tc, candidate, predict);
    if (why) {
        ++counters_.heldBack;
        ++(counters_.*holdBackReason(*why).counter);
        if (observer) observer->heldBack(candidate, *why);
    } else {
        mutateUpdate(candidate);
        sendNewSet(candidate);
        if (observer) observer->delivered(candidate);
    }
    register_(*message);
}

std::optional<DecodeResult> Receiver::Impl::extractValidActiveMessage(ServiceUUID uuid,
                                                                      const DecodeSet& set) {
    if (!set.isFull()) return std::nullopt;
    ++counters_.setsCompleted;
    using Rejection = ReceiverObserver::Rejection;
    const auto reject = [&](Rejection why, std::optional<std::int64_t> unit,
                            const std::string& detail) {
        if (const auto observer = observer_.lock()) observer->rejected(uuid, why, unit, detail);
    };
    std::optional<DecodeResult> result;
    try {
        result = set.decode(runLoop_.now());
    } catch (const DecodeFailure& failure) {
        ++counters_.decodingFailures;
        if (!observer_.expired()) {
            const auto info = set.infoData();
            reject(Rejection::undecodable, info ? infoUnit(*info) : std::nullopt, failure.what());
        }
        return std::nullopt;
    }
    if (!result->crypto().isValidData(*store_)) {
        ++counters_.invalidSignatures;
        reject(Rejection::invalidSignature, result->tcInfo().bttcID(), "");
        return std::nullopt;
    }
    // The unit's record as tc() would copy it, looked at in place.
    const auto* tc = store_->find(result->tcInfo().bttcID());
    if (!tc || !tc->active) {
        ++counters_.unknownOrInactiveUnits;
        reject(Rejection::unknownOrInactiveUnit, result->tcInfo().bttcID(), "");
        return std::nullopt;
    }
    dict_.erase(uuid);
    lastSet_ = nullptr;
    return result;
}

bool Receiver::Impl::isImplausible(const Entry::TCRecord& tc, const Result& candidate) {
    const Location& latest = locationManager_.latestLocation();
    // The empty location: no fix yet.
    const auto fix = latest == Location() ? std::nullopt : std::optional(latest);
    const auto verdict = plausibility_.judge({tc.coordinate.latitude, tc.coordinate.longitude}, fix,
                                             candidate.result().receiveTime());
    if (!verdict) return false;
    ++counters_.implausible;
    if (plausibility_.firstFor(tc.id)) {
        char distance[32];
        std::snprintf(distance, sizeof distance, "%.1f km", verdict->distance / 1000);
        console_.print("Implausible message of unit " + std::to_string(tc.id) + ": " +
                       std::string(implausibilityText(verdict->why)) + " (" + distance + ")");
    }
    if (const auto observer = observer_.lock())
        observer->implausible(candidate, verdict->why, verdict->distance);
    return true;
}

bool Receiver::Impl::isNewMessage(const DecodeResult& message) const {
    // The message's fullData is its set's: bodies 1 to 10 joined.
    return !messageFilterQueue_.contains(message.fullData());
}

Result Receiver::Impl::makeLatestData(DecodeResult result, GraphFilter2::Guess predict) const {
    return Result(std::move(result), predict);
}

void Receiver::Impl::mutateUpdate(const Result& result) {
    self_.results.push_back(result);
    self_.latestData = result;
    status路況_ = result.result().tcInfo().status(*store_);
    ++counters_.delivered;
}

void Receiver::Impl::sendNewSet(const Result& result) {
    const auto delegate = delegate_.lock();
    if (!delegate) return;
    const std::string json = DataLumo::encode(result.result(), *store_, console_);
    // The host's failure must not keep the message from being remembered.
    try {
        delegate->didReceiveNewSet(json);
    } catch (const std::exception& error) {
        console_.print(std::string("VellBLEReceiverDelegate failed: ") + error.what(),
                       Console::Priority::error);
    }
}

void Receiver::Impl::register_(const DecodeResult& newMessage) {
    messageFilterQueue_.append(newMessage.fullData());
    is尚未收到第一個_ = false;
}

// --- Gates ---------------------------------------------------------------------

bool Receiver::Impl::下閘道判定(const DecodeSet::Frame& extractData) {
    if (extractData.header.order != infoOrder) return false;
    const auto tcInfo = readInfo(extractData.data);
    if (!tcInfo) return false;
    if (status路況_ != Status::主線) return false;
    if (tcInfo->status(*store_) != Status::下閘道) return false;
    const GraphFilter2::Guess guess = self_.pathFilter.predict(std::to_string(tcInfo->bttcID()));
    if (!guess.isAvail()) return false;
    // The vehicle has left the freeway.
    status路況_ = Status::未知;
    self_.latestData.reset();
    self_.pathFilter.reset();
    return true;
}

std::optional<Receiver::Impl::HoldBack> Receiver::Impl::gate(const Entry::TCRecord& tc,
                                                             const Result& candidate,
                                                             GraphFilter2::Guess predict) const {
    const Status status = candidate.result().tcInfo().status(*store_);
    if (const auto why = isDoProcess(tc, status, predict)) return why;
    if (is未拖離下閘道範圍(tc, status)) return HoldBack::offRampRange;
    return std::nullopt;
}

std::optional<Receiver::Impl::HoldBack> Receiver::Impl::isDoProcess(
    const Entry::TCRecord& tc, Status status, GraphFilter2::Guess predict) const {
    const bool bypass = tc.judgment && is尚未收到第一個_;
    const auto direction = tc.direction();
    const bool isMatch = direction && *direction == predict.direction();
    const bool is平面 = status == Status::平面;
    const bool is主線 = status == Status::主線;
    const bool pass = predict.isAvail() && (is平面 || (is主線 && isMatch));

    const auto text = [](bool value) { return value ? "true" : "false"; };
    console_.print(std::to_string(tc.id) + " 方向 " + text(bypass) + " , " + text(is平面) + ", " +
                   text(is主線) + ", " + text(isMatch) + ", " + text(predict.isAvail()));
    if (bypass || pass) return std::nullopt;
    // An available guess passes a surface-road unit, so a unit stopped with a
    // guess is a mainline unit of the other direction or of another road status.
    if (!predict.isAvail()) return HoldBack::noDirection;
    return is主線 ? HoldBack::wrongDirection : HoldBack::roadStatus;
}

bool Receiver::Impl::is未拖離下閘道範圍(const Entry::TCRecord& tc, Status status) const {
    return isWithinOffRampRange(tc, status, 下閘道Location_);
}

// --- Event history -------------------------------------------------------------

std::vector<Receiver::EventEntry> Receiver::events() const {
    const auto now = impl_->runLoop_.now();
    std::vector<EventEntry> entries;
    for (const Result& result : results) {
        const auto time = result.result().receiveTime();
        if (now - time > eventsWindow) continue;
        for (const BLEDecoder::Event& event : result.result().events())
            entries.push_back({event, time});
    }
    return entries;
}

std::vector<Receiver::TextEntry> Receiver::filter(
    std::span<const BLEDecoder::Event::Piroity> piroities) const {
    std::vector<TextEntry> entries;
    for (const EventEntry& entry : events()) {
        const auto piroity = entry.event.pirorityType();
        if (!piroity || std::ranges::find(piroities, *piroity) == piroities.end()) continue;
        entries.push_back({entry.event.text(), entry.time});
    }
    if (entries.empty())
        entries.push_back({std::string(eventsPlaceholderText), impl_->runLoop_.now()});
    return entries;
}

}  // namespace vellble::VellBLE
