#pragma once

// The receiver with its whole live wiring: the run loop passed in, the central
// (by default the platform's), the location source (by default gpsd where the
// library has it), the scanner, the location manager and the receiver itself,
// over a store, a console and a pass-report sender passed in. `vellble scan`
// builds the receiver this way; OfflineReceiver is the same wiring on a
// virtual clock with simulated parts.

#include <memory>

#include "vellble/ble/ble_manager.hpp"
#include "vellble/ble/central.hpp"
#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/location_source.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/receiver/pass_report_sender.hpp"
#include "vellble/receiver/receiver.hpp"
#include "vellble/receiver/sabo_location_manager.hpp"

namespace vellble {

class VELLBLE_EXPORT LiveReceiver {
  public:
    // A receiver reading `store` on `runLoop` (which, with gpsd or BlueZ, must
    // watch descriptors: an AsioRunLoop), writing its lines to `console` and
    // handing its pass reports to `sender` (none: the HTTP pass report sender).
    // It hears `central` (none: BLEManager::defaultCentral()) and takes the location from
    // `source` (none: defaultLocationSource()). The scanner scans for the
    // service identifiers of Config::BT::uuids. Nothing is started: the receiver
    // has no delegate and has not asked to scan. `runLoop` and `console` must
    // outlive it.
    LiveReceiver(RunLoop& runLoop, std::shared_ptr<SaboBLEDecoderDelegate> store, Console& console,
                 std::shared_ptr<VellBLE::PassReportSender> sender = nullptr,
                 std::shared_ptr<Central> central = nullptr,
                 std::shared_ptr<LocationSource> source = nullptr);
    LiveReceiver(const LiveReceiver&) = delete;
    LiveReceiver& operator=(const LiveReceiver&) = delete;
    ~LiveReceiver();

    RunLoop& loop() { return loop_; }
    Central& central() { return *central_; }
    LocationSource& locationSource() { return *source_; }
    BLEManager& scanner() { return scanner_; }
    SaboLocationManager& locationManager() { return locationManager_; }
    VellBLE::Receiver& receiver() { return receiver_; }
    const VellBLE::Receiver& receiver() const { return receiver_; }
    const std::shared_ptr<SaboBLEDecoderDelegate>& store() const { return store_; }

  private:
    std::shared_ptr<SaboBLEDecoderDelegate> store_;
    RunLoop& loop_;
    std::shared_ptr<Central> central_;
    std::shared_ptr<LocationSource> source_;
    BLEManager scanner_;
    SaboLocationManager locationManager_;
    VellBLE::Receiver receiver_;
};

}  // namespace vellble
