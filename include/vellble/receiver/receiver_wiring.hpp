#pragma once

// The receiver with the parts it is built from, written once: a scanner over a
// central, scanning for the service identifiers of Config::BT::uuids, a location
// manager over a location source, and the receiver over both, on a run loop,
// a store, a console and a pass-report sender. LiveReceiver gives it the
// platform's parts, OfflineReceiver simulated ones on a virtual clock.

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

// The receiver and what it is built over, wired once: the scanner over a central
// that scans for the service identifiers in use (Config::BT::uuids), the
// location tracker over a location source, and the receiver over both, reading
// the store and reporting passes through a sender.
class VELLBLE_EXPORT ReceiverWiring {
  public:
    // Nothing is started: the receiver has no delegate and has not asked to
    // scan. `runLoop` and `console` must outlive it; `sender` must not be null.
    ReceiverWiring(RunLoop& runLoop, std::shared_ptr<SaboBLEDecoderDelegate> store,
                   Console& console, std::shared_ptr<Central> central,
                   std::shared_ptr<LocationSource> source,
                   std::shared_ptr<VellBLE::PassReportSender> sender);
    ReceiverWiring(const ReceiverWiring&) = delete;
    ReceiverWiring& operator=(const ReceiverWiring&) = delete;
    ~ReceiverWiring();

    // The central the scanner is built over.
    Central& central() { return *central_; }
    // The location source the location tracker is built over.
    LocationSource& locationSource() { return *source_; }
    // The scanner that hands the receiver every payload.
    BLEManager& scanner() { return scanner_; }
    // The location tracker that stamps the pass tracker's sightings.
    SaboLocationManager& locationManager() { return locationManager_; }
    // The receiver.
    VellBLE::Receiver& receiver() { return receiver_; }
    // The receiver, to read.
    const VellBLE::Receiver& receiver() const { return receiver_; }
    // The reference data the receiver reads.
    const std::shared_ptr<SaboBLEDecoderDelegate>& store() const { return store_; }

  private:
    std::shared_ptr<SaboBLEDecoderDelegate> store_;
    std::shared_ptr<Central> central_;
    std::shared_ptr<LocationSource> source_;
    BLEManager scanner_;
    SaboLocationManager locationManager_;
    VellBLE::Receiver receiver_;
};

}  // namespace vellble
