#pragma once

// The receiver with its whole offline wiring: a virtual run loop, the simulated
// central and location source, the scanner, the location manager and the
// receiver itself, over a store and a console passed in. The replay, the tests,
// the fuzz targets and the benchmarks all build the receiver this one way.

#include <memory>

#include "vellble/ble/ble_manager.hpp"
#include "vellble/ble/central.hpp"
#include "vellble/ble/simulated_central.hpp"
#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/location_source.hpp"
#include "vellble/platform/virtual_run_loop.hpp"
#include "vellble/receiver/pass_report_sender.hpp"
#include "vellble/receiver/receiver.hpp"
#include "vellble/receiver/sabo_location_manager.hpp"

namespace vellble {

class VELLBLE_EXPORT OfflineReceiver {
  public:
    // A receiver reading `store`, writing its lines to `console` (which must
    // outlive it) and handing its pass reports to `sender` (none: they are
    // dropped). The clock starts at `start`; the central reports `initialState`
    // until told otherwise. The scanner scans for the service identifiers of
    // Config::BT::uuids. Nothing is started: the receiver has no delegate and
    // has not asked to scan.
    OfflineReceiver(std::shared_ptr<SaboBLEDecoderDelegate> store, Console& console,
                    std::shared_ptr<VellBLE::PassReportSender> sender = nullptr,
                    RunLoop::TimePoint start = RunLoop::TimePoint{},
                    Central::State initialState = Central::State::unknown);
    OfflineReceiver(const OfflineReceiver&) = delete;
    OfflineReceiver& operator=(const OfflineReceiver&) = delete;
    ~OfflineReceiver();

    VirtualRunLoop& loop() { return loop_; }
    SimulatedCentral& central() { return *central_; }
    const SimulatedCentral& central() const { return *central_; }
    SimulatedLocationSource& locationSource() { return *source_; }
    BLEManager& scanner() { return scanner_; }
    SaboLocationManager& locationManager() { return locationManager_; }
    VellBLE::Receiver& receiver() { return receiver_; }
    const VellBLE::Receiver& receiver() const { return receiver_; }
    const std::shared_ptr<SaboBLEDecoderDelegate>& store() const { return store_; }

  private:
    std::shared_ptr<SaboBLEDecoderDelegate> store_;
    VirtualRunLoop loop_;
    std::shared_ptr<SimulatedCentral> central_;
    std::shared_ptr<SimulatedLocationSource> source_;
    BLEManager scanner_;
    SaboLocationManager locationManager_;
    VellBLE::Receiver receiver_;
};

}  // namespace vellble
