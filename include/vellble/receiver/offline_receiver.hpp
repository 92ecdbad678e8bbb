#pragma once

// The receiver with its whole offline wiring: a virtual run loop, the simulated
// central and location source, the scanner, the location manager and the
// receiver itself, over a store and a console passed in. The replay, the tests,
// the fuzz targets and the benchmarks all build the receiver this one way.

#include <memory>

#include "vellble/ble/central.hpp"
#include "vellble/ble/simulated_central.hpp"
#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/location_source.hpp"
#include "vellble/platform/virtual_run_loop.hpp"
#include "vellble/receiver/pass_report_sender.hpp"
#include "vellble/receiver/receiver_wiring.hpp"

namespace vellble {

namespace detail {

// The simulated parts of an offline receiver, made before the wiring that
// takes them.
struct OfflineParts {
    OfflineParts(RunLoop::TimePoint start, Central::State initialState);

    VirtualRunLoop virtualLoop;
    std::shared_ptr<SimulatedCentral> simulatedCentral;
    std::shared_ptr<SimulatedLocationSource> simulatedSource;
};

}  // namespace detail

class VELLBLE_EXPORT OfflineReceiver final : private detail::OfflineParts, public ReceiverWiring {
  public:
    // A receiver reading `store`, writing its lines to `console` (which must
    // outlive it) and handing its pass reports to `sender` (none: they are
    // dropped). The clock starts at `start`; the central reports `initialState`
    // until told otherwise.
    OfflineReceiver(std::shared_ptr<SaboBLEDecoderDelegate> store, Console& console,
                    std::shared_ptr<VellBLE::PassReportSender> sender = nullptr,
                    RunLoop::TimePoint start = RunLoop::TimePoint{},
                    Central::State initialState = Central::State::unknown);

    VirtualRunLoop& loop() { return virtualLoop; }
    SimulatedCentral& central() { return *simulatedCentral; }
    const SimulatedCentral& central() const { return *simulatedCentral; }
    SimulatedLocationSource& locationSource() { return *simulatedSource; }
};

}  // namespace vellble
