#include "vellble/receiver/live_receiver.hpp"

#include <vector>

#include "vellble/ble/config.hpp"
#include "vellble/receiver/http_pass_report_sender.hpp"

namespace vellble {

LiveReceiver::LiveReceiver(RunLoop& runLoop, std::shared_ptr<SaboBLEDecoderDelegate> store,
                           Console& console, std::shared_ptr<VellBLE::PassReportSender> sender,
                           std::shared_ptr<Central> central, std::shared_ptr<LocationSource> source)
    : store_(std::move(store)),
      loop_(runLoop),
      central_(central ? std::move(central) : BLEManager::defaultCentral(runLoop, console)),
      source_(source ? std::move(source) : defaultLocationSource(runLoop, console)),
      scanner_(std::vector<ServiceUUID>(Config::BT::uuids.begin(), Config::BT::uuids.end()),
               central_, loop_, console),
      locationManager_(source_),
      receiver_(store_, loop_, scanner_, locationManager_, console,
                sender ? std::move(sender) : std::make_shared<VellBLE::HTTPPassReportSender>()) {}

LiveReceiver::~LiveReceiver() = default;

}  // namespace vellble
