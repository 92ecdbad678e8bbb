/*
 * Builds a receiver that runs on a virtual loop with a simulated central and location source, and
 * drops pass reports unless the caller supplies a sender.
 */
#include "vellble/receiver/offline_receiver.hpp"

namespace vellble {

namespace {

// Where the pass reports go when nobody wants them.
class DroppingSender final : public VellBLE::PassReportSender {
  public:
    void send(const CKEntry::Sighting&) override {}
};

}  // namespace

detail::OfflineParts::OfflineParts(RunLoop::TimePoint start, Central::State initialState)
    : virtualLoop(start),
      simulatedCentral(std::make_shared<SimulatedCentral>(initialState)),
      simulatedSource(std::make_shared<SimulatedLocationSource>()) {}

// The wiring takes the loop and the simulated parts in its constructor, so they sit in a base
// class of their own, which must come before ReceiverWiring in the list of bases.
OfflineReceiver::OfflineReceiver(std::shared_ptr<SaboBLEDecoderDelegate> store, Console& console,
                                 std::shared_ptr<VellBLE::PassReportSender> sender,
                                 RunLoop::TimePoint start, Central::State initialState)
    : OfflineParts(start, initialState),
      ReceiverWiring(virtualLoop, std::move(store), console, simulatedCentral, simulatedSource,
                     sender ? std::move(sender) : std::make_shared<DroppingSender>()) {}

}  // namespace vellble
