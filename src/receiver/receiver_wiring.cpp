/*
 * Assembles one receiver from the shared store, central, location source and sender, with its own
 * scanner and location manager between them.
 */
#include "vellble/receiver/receiver_wiring.hpp"

#include <vector>

#include "vellble/ble/config.hpp"

namespace vellble {

// Members initialise in the header's declaration order, so store_, central_ and source_ must be
// declared before the members built from them.
ReceiverWiring::ReceiverWiring(RunLoop& runLoop, std::shared_ptr<SaboBLEDecoderDelegate> store,
                               Console& console, std::shared_ptr<Central> central,
                               std::shared_ptr<LocationSource> source,
                               std::shared_ptr<VellBLE::PassReportSender> sender)
    : store_(std::move(store)),
      central_(std::move(central)),
      source_(std::move(source)),
      scanner_(std::vector<ServiceUUID>(Config::BT::uuids.begin(), Config::BT::uuids.end()),
               central_, runLoop, console),
      locationManager_(source_),
      receiver_(store_, runLoop, scanner_, locationManager_, console, std::move(sender)) {}

ReceiverWiring::~ReceiverWiring() = default;

}  // namespace vellble
