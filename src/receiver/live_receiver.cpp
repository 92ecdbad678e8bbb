#include "vellble/receiver/live_receiver.hpp"

#include <vector>

#include "vellble/ble/config.hpp"
#include "vellble/config.hpp"
#include "vellble/receiver/http_pass_report_sender.hpp"

#if VELLBLE_WITH_BLUEZ
#include "vellble/ble/bluez_central.hpp"
#else
#include "vellble/ble/simulated_central.hpp"
#endif
#if VELLBLE_WITH_GPSD
#include "vellble/platform/gpsd_location_source.hpp"
#endif

namespace vellble {

std::shared_ptr<Central> LiveReceiver::defaultCentral(RunLoop& runLoop, Console& console) {
#if VELLBLE_WITH_BLUEZ
    return std::make_shared<BlueZCentral>(runLoop, console);
#else
    (void)runLoop;
    (void)console;
    return std::make_shared<SimulatedCentral>();
#endif
}

std::shared_ptr<LocationSource> LiveReceiver::defaultLocationSource(RunLoop& runLoop,
                                                                    Console& console) {
#if VELLBLE_WITH_GPSD
    return std::make_shared<GpsdLocationSource>(runLoop, console);
#else
    (void)runLoop;
    (void)console;
    return std::make_shared<SimulatedLocationSource>();
#endif
}

LiveReceiver::LiveReceiver(RunLoop& runLoop, std::shared_ptr<SaboBLEDecoderDelegate> store,
                           Console& console, std::shared_ptr<VellBLE::PassReportSender> sender,
                           std::shared_ptr<Central> central, std::shared_ptr<LocationSource> source)
    : store_(std::move(store)),
      loop_(runLoop),
      central_(central ? std::move(central) : defaultCentral(runLoop, console)),
      source_(source ? std::move(source) : defaultLocationSource(runLoop, console)),
      scanner_(std::vector<ServiceUUID>(Config::BT::uuids.begin(), Config::BT::uuids.end()),
               central_, loop_, console),
      locationManager_(source_),
      receiver_(store_, loop_, scanner_, locationManager_, console,
                sender ? std::move(sender) : std::make_shared<VellBLE::HTTPPassReportSender>()) {}

LiveReceiver::~LiveReceiver() = default;

}  // namespace vellble
