/*
 * Builds a receiver for live use, filling in the platform's central, its location source and an
 * HTTP report sender wherever the caller passes null.
 */
#include "vellble/receiver/live_receiver.hpp"

#include "vellble/ble/ble_manager.hpp"
#include "vellble/receiver/http_pass_report_sender.hpp"

namespace vellble {

// A default is created only for a null argument, so passing a central keeps the platform's own
// from being made here.
LiveReceiver::LiveReceiver(RunLoop& runLoop, std::shared_ptr<SaboBLEDecoderDelegate> store,
                           Console& console, std::shared_ptr<VellBLE::PassReportSender> sender,
                           std::shared_ptr<Central> central, std::shared_ptr<LocationSource> source)
    : ReceiverWiring(
          runLoop, std::move(store), console,
          central ? std::move(central) : BLEManager::defaultCentral(runLoop, console),
          source ? std::move(source) : defaultLocationSource(runLoop, console),
          sender ? std::move(sender) : std::make_shared<VellBLE::HTTPPassReportSender>()),
      loop_(runLoop) {}

}  // namespace vellble
