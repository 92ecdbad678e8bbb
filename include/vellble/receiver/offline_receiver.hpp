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

// The receiver wired for replays, tests and benchmarks: a virtual run loop whose
// time moves only when told, and a simulated central and location source that
// the caller feeds. Pass reports are dropped unless a sender is passed in.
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

    // The virtual run loop; advance it to let the receiver's timers run.
    VirtualRunLoop& loop() { return virtualLoop; }
    // The simulated central the receiver hears: feed it states and advertisements.
    SimulatedCentral& central() { return *simulatedCentral; }
    // The simulated central, to read.
    const SimulatedCentral& central() const { return *simulatedCentral; }
    // The simulated location source: feed it the vehicle's locations.
    SimulatedLocationSource& locationSource() { return *simulatedSource; }
};

}  // namespace vellble
