/*
 * Stands between a central and the delegate of its user and writes what passes through to a
 * capture stream, when one is given. The constructor writes the start and then makes the forwarder
 * the delegate of the wrapped central. From there a callback is written first, with its time since
 * the start, and then handed on with this object in place of the wrapped central. Locations do not
 * come this way and enter through recordLocation.
 */
#include "vellble/replay/recording_central.hpp"

#include "vellble/ble/advertisement_data.hpp"

namespace vellble {

// Takes the callbacks of the central behind and hands them on, recorded.
class RecordingCentral::Forwarder final : public CentralDelegate {
  public:
    explicit Forwarder(RecordingCentral& owner) : owner_(owner) {}

    void centralManagerDidUpdateState(Central& central) override {
        if (central.state() == State::poweredOn) owner_.everPoweredOn_ = true;
        if (owner_.writer_) {
            owner_.writer_->state(owner_.sinceStart(), central.state());
            owner_.writer_->flush();
        }
        if (auto delegate = owner_.delegate_.lock()) delegate->centralManagerDidUpdateState(owner_);
    }

    void didDiscover(Central&, const BLEDictionary& advertisementData, std::int64_t rssi) override {
        ++owner_.advertisements_;
        if (owner_.writer_) {
            AdvertisementData data(advertisementData);
            // An advertisement without service data is counted and handed on, but not written to
            // the capture.
            if (!data.serviceData.empty())
                owner_.writer_->advertisement(
                    owner_.sinceStart(),
                    CaptureAdvertisement{std::move(data.serviceData), rssi, data.address});
        }
        if (auto delegate = owner_.delegate_.lock())
            delegate->didDiscover(owner_, advertisementData, rssi);
    }

  private:
    RecordingCentral& owner_;
};

RecordingCentral::RecordingCentral(std::shared_ptr<Central> central, const RunLoop& clock,
                                   CaptureStart start, std::ostream* out)
    : central_(std::move(central)),
      clock_(clock),
      start_(start),
      writer_(out ? std::make_unique<CaptureWriter>(*out) : nullptr),
      forwarder_(std::make_shared<Forwarder>(*this)) {
    if (writer_) {
        writer_->start(start_);
        writer_->flush();
    }
    central_->setDelegate(forwarder_);
}

RecordingCentral::~RecordingCentral() = default;

void RecordingCentral::recordLocation(const Location& location) {
    if (writer_) writer_->location(sinceStart(), location);
}

// Rounds down to whole microseconds and stops at zero: 1.7 µs after the start gives 1, and 0.5 µs
// before it floors to -1 and becomes 0.
std::chrono::microseconds RecordingCentral::sinceStart() const {
    const auto t = std::chrono::floor<std::chrono::microseconds>(clock_.now() - start_.time);
    return t < std::chrono::microseconds(0) ? std::chrono::microseconds(0) : t;
}

}  // namespace vellble
