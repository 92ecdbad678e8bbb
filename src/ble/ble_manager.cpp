#include "vellble/ble/ble_manager.hpp"

#include <string>

#include "vellble/ble/advertisement_data.hpp"
#include "vellble/ble/config.hpp"
#include "vellble/ble/scan_config.hpp"
#include "vellble/ble/simulated_central.hpp"
#include "vellble/config.hpp"
#if VELLBLE_WITH_BLUEZ
#include "vellble/ble/bluez_central.hpp"
#endif

namespace vellble {

namespace {

constexpr auto kForceUpdateDelay = std::chrono::seconds(5);

}  // namespace

// Receives the central's callbacks for the scanner. The scanner owns it and the
// central holds it weakly, so no callback reaches a scanner that is gone.
class BLEManager::CentralCallbacks final : public CentralDelegate {
  public:
    explicit CentralCallbacks(BLEManager& owner) : owner_(owner) {}
    void centralManagerDidUpdateState(Central&) override { owner_.centralManagerDidUpdateState(); }
    void didDiscover(Central&, const BLEDictionary& advertisementData, std::int64_t rssi) override {
        owner_.didDiscover(advertisementData, rssi);
    }

  private:
    BLEManager& owner_;
};

BLEManager::BLEManager(std::vector<ServiceUUID> uuids, std::shared_ptr<Central> central,
                       RunLoop& runLoop, Console& console)
    : uuids_(std::move(uuids)),
      centralManager_(std::move(central)),
      runLoop_(runLoop),
      console_(console),
      callbacks_(std::make_shared<CentralCallbacks>(*this)) {
    centralManager_->setDelegate(callbacks_);
}

namespace {

// The platform's central: BlueZ where the library was built with it, else a
// simulated one whose adapter never turns on.
}  // namespace

BLEManager& BLEManager::default_() {
    static BLEManager instance(
        std::vector<ServiceUUID>(Config::BT::uuids.begin(), Config::BT::uuids.end()),
        defaultCentral(RunLoop::default_(), Console::default_()), RunLoop::default_(),
        Console::default_());
    return instance;
}

std::shared_ptr<Central> BLEManager::defaultCentral(RunLoop& runLoop, Console& console) {
#if VELLBLE_WITH_BLUEZ
    return std::make_shared<BlueZCentral>(runLoop, console);
#else
    (void)runLoop;
    (void)console;
    return std::make_shared<SimulatedCentral>();
#endif
}

void BLEManager::start() {
    isStart_ = true;
    scan();
}

void BLEManager::scan() {
    if (centralManager_->state() != Central::State::poweredOn) {
        console_.print("BLE State : can't scan");
        return;
    }
    scanForPeripherals(
        *centralManager_, uuids_,
        CBCentralManagerScanConfig{.isAllowDuplicates = true, .solicitedServiceUUIDs = {}});
    console_.print("BLE State : start Scanning");
}

void BLEManager::stop() {
    isStart_ = false;
    centralManager_->stopScan();
    console_.print("BLE State : stop Scanning");
}

void BLEManager::forceOpenBLE() {
    (void)centralManager_->state();
}

void BLEManager::scheduleForceUpdate() {
    forceUpdateTimer_ = runLoop_.oneShotTimer(kForceUpdateDelay, [this] { forceOpenBLE(); });
}

void BLEManager::centralManagerDidUpdateState() {
    const Central::State state = centralManager_->state();
    if (state == Central::State::poweredOn) {
        if (isStart_) scan();
    } else {
        scheduleForceUpdate();
    }
    console_.print("BLE State : " + std::string(description(state)));
}

void BLEManager::didDiscover(const BLEDictionary& advertisementData, std::int64_t rssi) {
    // The service data as AdvertisementData reads it (none when any entry is not
    // bytes), handed on without copying it: this runs for every advertisement.
    const auto entry = advertisementData.find(CBAdvertisementDataServiceDataKey);
    if (entry == advertisementData.end()) return;
    const auto* services = entry->second.as<BLEValue::ServiceMap>();
    if (services == nullptr) return;
    for (const auto& [uuid, value] : *services)
        if (value.as<Bytes>() == nullptr) return;
    for (const auto& [uuid, value] : *services) {
        if (auto delegate = delegate_.lock()) delegate->receive(uuid, *value.as<Bytes>(), rssi);
    }
}

}  // namespace vellble
