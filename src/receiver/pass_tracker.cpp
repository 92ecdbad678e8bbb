#include "vellble/receiver/pass_tracker.hpp"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "vellble/decoder/tc_info.hpp"
#include "vellble/receiver/sabo_location_manager.hpp"

namespace vellble::VellBLE {

CK::Result CK::Result::update(const Sighting& newOne, TimePoint now) const {
    return Result{
        .btID = btID,
        .first = first,
        .highestRSSI = newOne.rssi < highestRSSI.rssi ? highestRSSI : newOne,
        .last = newOne,
        .latestReceiveTime = now,
    };
}

CK::CK(RunLoop& runLoop, const SaboLocationManager& locationManager,
       std::shared_ptr<PassReportSender> sender, Console& console)
    : CK(runLoop, locationManager, std::move(sender), console, Settings{}) {}

CK::CK(RunLoop& runLoop, const SaboLocationManager& locationManager,
       std::shared_ptr<PassReportSender> sender, Console& console, Settings settings)
    : runLoop_(runLoop),
      locationManager_(locationManager),
      sender_(std::move(sender)),
      console_(console),
      settings_(std::move(settings)),
      // With no pass pending a check does nothing: a loop may leave it out.
      timer_(runLoop.repeatingTimer(
          checkInterval, [this] { regularCheck(); }, [this] { return dictionary_.empty(); })) {}

void CK::receive(ServiceUUID, ByteView data, std::int64_t rssi) {
    if (const auto unit = BLEDecoder::infoFrameUnit(data)) track(*unit, rssi);
}

void CK::track(std::int64_t btID, std::int64_t rssi) {
    const TimePoint now = runLoop_.now();
    // A unit sends its information frame many times a second: the entry of the
    // unit tracked last is at hand without a lookup.
    Result* pass = lastTracked_ != nullptr && lastTracked_->btID == btID ? lastTracked_ : nullptr;
    if (pass == nullptr) {
        auto found = dictionary_.find(btID);
        if (found == dictionary_.end()) {
            if (dictionary_.size() >= std::max<std::size_t>(settings_.maximumUnits, 1))
                evictLeastRecent();
            const Sighting sighting{.btID = btID,
                                    .receiveTime = now,
                                    .rssi = rssi,
                                    .location = locationManager_.latestLocation(),
                                    .utcOffset = std::nullopt};  // the machine's time zone
            found = dictionary_
                        .emplace(btID, Result{.btID = btID,
                                              .first = sighting,
                                              .highestRSSI = sighting,
                                              .last = sighting,
                                              .latestReceiveTime = now})
                        .first;
            lastTracked_ = &found->second;
            return;
        }
        pass = &found->second;
        lastTracked_ = pass;
    }
    // Result::update, in place: this runs for every information frame.
    const auto stamp = [&](Sighting& sighting) {
        sighting.btID = btID;
        sighting.receiveTime = now;
        sighting.rssi = rssi;
        sighting.location = locationManager_.latestLocation();
    };
    if (!(rssi < pass->highestRSSI.rssi)) stamp(pass->highestRSSI);
    stamp(pass->last);
    pass->latestReceiveTime = now;
}

void CK::regularCheck() {
    const TimePoint now = runLoop_.now();
    for (auto it = dictionary_.begin(); it != dictionary_.end();) {
        const Result& pass = it->second;
        const auto age = pass.latestReceiveTime > now ? pass.latestReceiveTime - now
                                                      : now - pass.latestReceiveTime;
        if (age <= reportAfter) {
            ++it;
            continue;
        }
        reportPass(pass);
        it = dictionary_.erase(it);
        lastTracked_ = nullptr;
    }
}

void CK::evictLeastRecent() {
    // A scan of the bounded table, only when it is full: a road never fills it,
    // and made-up unit ids cost this once per new id.
    const auto oldest =
        std::min_element(dictionary_.begin(), dictionary_.end(), [](const auto& a, const auto& b) {
            return std::tie(a.second.latestReceiveTime, a.first) <
                   std::tie(b.second.latestReceiveTime, b.first);
        });
    if (oldest == dictionary_.end()) return;
    ++passesEvicted_;
    reportPass(oldest->second);
    if (lastTracked_ == &oldest->second) lastTracked_ = nullptr;
    dictionary_.erase(oldest);
}

void CK::reportOpenPasses() {
    std::vector<const Result*> open;
    open.reserve(dictionary_.size());
    for (const auto& [btID, pass] : dictionary_) open.push_back(&pass);
    std::sort(open.begin(), open.end(), [](const Result* a, const Result* b) {
        return std::tie(a->latestReceiveTime, a->btID) < std::tie(b->latestReceiveTime, b->btID);
    });
    for (const Result* pass : open) reportPass(*pass);
    dictionary_.clear();
    lastTracked_ = nullptr;
}

void CK::reportPass(const Result& pass) {
    if (settings_.isKnownUnit && !settings_.isKnownUnit(pass.btID)) ++unknownUnitPasses_;
    report(pass.first);
    if (!pass.isHighestRSSIDuplicate()) report(pass.highestRSSI);
    if (!pass.isLastDuplicate()) report(pass.last);
}

void CK::report(const Sighting& sighting) {
    // A report is started and forgotten; one that cannot even be started is lost
    // like a failed upload, and must not end the timer's run.
    try {
        sender_->send(sighting);
        ++reportsSent_;
    } catch (const std::exception& error) {
        console_.print("Pass report of unit " + std::to_string(sighting.btID) +
                       " not sent: " + error.what());
    }
}

}  // namespace vellble::VellBLE
