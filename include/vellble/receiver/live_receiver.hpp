#pragma once

// The receiver with its whole live wiring: the run loop passed in, the central
// (by default the platform's), the location source (by default gpsd where the
// library has it), the scanner, the location manager and the receiver itself,
// over a store, a console and a pass-report sender passed in. `vellble scan`
// builds the receiver this way; OfflineReceiver is the same wiring on a
// virtual clock with simulated parts.

#include <memory>

#include "vellble/ble/central.hpp"
#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/location_source.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/receiver/pass_report_sender.hpp"
#include "vellble/receiver/receiver_wiring.hpp"

namespace vellble {

// The receiver wired to the platform on a run loop of the caller's: it hears
// BlueZ and takes the location from gpsd when the build has them (or the central
// and source passed in) and sends its pass reports over HTTP. `vellble scan` is
// built on it.
class VELLBLE_EXPORT LiveReceiver final : public ReceiverWiring {
  public:
    // A receiver reading `store` on `runLoop` (which, with gpsd or BlueZ, must
    // watch descriptors: an AsioRunLoop), writing its lines to `console` and
    // handing its pass reports to `sender` (none: the HTTP pass report sender).
    // It hears `central` (none: BLEManager::defaultCentral()) and takes the
    // location from `source` (none: defaultLocationSource()). `runLoop` and
    // `console` must outlive it.
    LiveReceiver(RunLoop& runLoop, std::shared_ptr<SaboBLEDecoderDelegate> store, Console& console,
                 std::shared_ptr<VellBLE::PassReportSender> sender = nullptr,
                 std::shared_ptr<Central> central = nullptr,
                 std::shared_ptr<LocationSource> source = nullptr);

    // The run loop it was built on.
    RunLoop& loop() { return loop_; }

  private:
    RunLoop& loop_;
};

}  // namespace vellble
