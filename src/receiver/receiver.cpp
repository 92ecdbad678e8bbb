#include "vellble/receiver/receiver.hpp"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "info_frame.hpp"
#include "off_ramp_range.hpp"
#include "vellble/present/host_records.hpp"
#include "vellble/receiver/event_filter.hpp"
#include "vellble/receiver/http_pass_report_sender.hpp"
#include "vellble/receiver/sabo_location_manager.hpp"
#include "vellble/refdata/ble_decoder.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble::VellBLE {

using BLEDecoder::DecodeResult;
using BLEDecoder::DecodeSet;
using Status = BLEDecoder::TCInfo::Status;

// Receives the scanner's payloads for the receiver. The receiver owns it and the
// scanner holds it weakly, so no payload reaches a receiver that is gone.
class Receiver::ScannerDelegate final : public BLEManagerDelegate {
  public:
    explicit ScannerDelegate(Receiver& owner) : owner_(owner) {}
    void receive(ServiceUUID from, ByteView data, std::int64_t rssi) override {
        owner_.receive(from, data, rssi);
    }

  private:
    Receiver& owner_;
};

Receiver::Receiver(std::shared_ptr<SaboBLEDecoderDelegate> store, RunLoop& runLoop,
                   BLEManager& scanner, SaboLocationManager& locationManager, Console& console,
                   std::shared_ptr<PassReportSender> sender)
    : store_(std::move(store)),
      runLoop_(runLoop),
      scanner_(scanner),
      locationManager_(locationManager),
      console_(console),
      pathFilter(GraphFilter2::defualt()),
      ck_(runLoop, locationManager, std::move(sender), console),
      scannerDelegate_(std::make_shared<ScannerDelegate>(*this)) {
    scanner_.setDelegate(scannerDelegate_);
}

Receiver& Receiver::default_() {
    static Receiver instance(BLEDecoder::default_().delegate, RunLoop::default_(),
                             BLEManager::default_(), SaboLocationManager::default_(),
                             Console::default_(), std::make_shared<HTTPPassReportSender>());
    return instance;
}

void Receiver::start() {
    scanner_.start();
}

void Receiver::stop() {
    scanner_.stop();
}

void Receiver::setDelegate(std::weak_ptr<VellBLEReceiverDelegate> delegate) {
    delegate_ = std::move(delegate);
    locationManager_.setup();
}

Receiver::Counters Receiver::counters() const {
    Counters counters = counters_;
    counters.passReportsSent = ck_.reportsSent();
    return counters;
}

// --- Intake --------------------------------------------------------------------

void Receiver::receive(ServiceUUID from, ByteView data, std::int64_t rssi) {
    ++counters_.payloadsReceived;
    // Decoding failures and the delegate's are handled where they happen; this
    // only keeps anything else (running out of memory) from reaching the scanner.
    try {
        intake(from, data, rssi);
    } catch (const std::exception& error) {
        console_.print(std::string("Payload dropped: ") + error.what());
    }
}

void Receiver::intake(ServiceUUID from, ByteView data, std::int64_t rssi) {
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

Receiver::Appended Receiver::append(const DecodeSet::Frame& extractData, ServiceUUID to) {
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

void Receiver::updateFullSet(ServiceUUID uuid, const DecodeSet& set) {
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
    const GraphFilter2::Guess predict = pathFilter.predict(std::to_string(tc->id));
    const Result candidate = makeLatestData(*message, predict);
    const bool process = isDoProcess(*tc, candidate, predict);
    if (process && !is未拖離下閘道範圍(candidate)) {
        mutateUpdate(candidate);
        sendNewSet(candidate);
        if (observer) observer->delivered(candidate);
    } else {
        ++counters_.heldBack;
        // Why: an available guess passes a surface-road unit, so a held-back one
        // with a guess is a mainline unit of the other direction or a unit of
        // another road status.
        using HoldBack = ReceiverObserver::HoldBack;
        HoldBack why = HoldBack::roadStatus;
        if (process) {
            ++counters_.heldBackOffRampRange;
            why = HoldBack::offRampRange;
        } else if (!predict.isAvail()) {
            ++counters_.heldBackNoDirection;
            why = HoldBack::noDirection;
        } else if (candidate.result().tcInfo().status(*store_) == Status::主線) {
            ++counters_.heldBackWrongDirection;
            why = HoldBack::wrongDirection;
        } else {
            ++counters_.heldBackRoadStatus;
        }
        if (observer) observer->heldBack(candidate, why);
    }
    register_(*message);
}

std::optional<DecodeResult> Receiver::extractValidActiveMessage(ServiceUUID uuid,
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

bool Receiver::isNewMessage(const DecodeResult& message) const {
    // The message's fullData is its set's: bodies 1 to 10 joined.
    return !messageFilterQueue_.contains(message.fullData());
}

Result Receiver::makeLatestData(DecodeResult result, GraphFilter2::Guess predict) const {
    return Result(std::move(result), predict);
}

void Receiver::mutateUpdate(const Result& result) {
    results.push_back(result);
    latestData = result;
    status路況_ = result.result().tcInfo().status(*store_);
    ++counters_.delivered;
}

void Receiver::sendNewSet(const Result& result) {
    const auto delegate = delegate_.lock();
    if (!delegate) return;
    const std::string json = DataLumo::encode(result.result(), *store_, console_);
    // The host's failure must not keep the message from being remembered.
    try {
        delegate->didReceiveNewSet(json);
    } catch (const std::exception& error) {
        console_.print(std::string("VellBLEReceiverDelegate failed: ") + error.what());
    }
}

void Receiver::register_(const DecodeResult& newMessage) {
    messageFilterQueue_.append(newMessage.fullData());
    is尚未收到第一個_ = false;
}

// --- Gates ---------------------------------------------------------------------

bool Receiver::下閘道判定(const DecodeSet::Frame& extractData) {
    if (extractData.header.order != infoOrder) return false;
    const auto tcInfo = readInfo(extractData.data);
    if (!tcInfo) return false;
    if (status路況_ != Status::主線) return false;
    if (tcInfo->status(*store_) != Status::下閘道) return false;
    const GraphFilter2::Guess guess = pathFilter.predict(std::to_string(tcInfo->bttcID()));
    if (!guess.isAvail()) return false;
    // The vehicle has left the freeway.
    status路況_ = Status::未知;
    latestData.reset();
    pathFilter.reset();
    return true;
}

bool Receiver::isDoProcess(const Entry::TC::Response& tc, const Result& candidate,
                           GraphFilter2::Guess predict) const {
    const bool bypass = tc.judgment && is尚未收到第一個_;
    const Status status = candidate.result().tcInfo().status(*store_);
    const auto direction = tc.direction();
    const bool isMatch = direction && *direction == predict.direction();
    const bool is平面 = status == Status::平面;
    const bool is主線 = status == Status::主線;
    const bool pass = predict.isAvail() && (is平面 || (is主線 && isMatch));

    const auto text = [](bool value) { return value ? "true" : "false"; };
    console_.print(std::to_string(tc.id) + " 方向 " + text(bypass) + " , " + text(is平面) + ", " +
                   text(is主線) + ", " + text(isMatch) + ", " + text(predict.isAvail()));
    return bypass || pass;
}

bool Receiver::is未拖離下閘道範圍(const Result& candidate) const {
    const auto& tcInfo = candidate.result().tcInfo();
    const auto tc = tcInfo.tc(*store_);
    if (!tc) return false;
    return isWithinOffRampRange(*tc, tcInfo.status(*store_), 下閘道Location_);
}

// --- Event history -------------------------------------------------------------

std::vector<Receiver::EventEntry> Receiver::events() const {
    const auto now = runLoop_.now();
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
    if (entries.empty()) entries.push_back({std::string(eventsPlaceholderText), runLoop_.now()});
    return entries;
}

}  // namespace vellble::VellBLE
