#include "vellble/receiver/offline_receiver.hpp"

#include <vector>

#include "vellble/ble/config.hpp"

namespace vellble {

namespace {

// Where the pass reports go when nobody wants them.
class DroppingSender final : public VellBLE::PassReportSender {
  public:
    void send(const CKEntry::Sighting&) override {}
};

}  // namespace

OfflineReceiver::OfflineReceiver(std::shared_ptr<SaboBLEDecoderDelegate> store, Console& console,
                                 std::shared_ptr<VellBLE::PassReportSender> sender,
                                 RunLoop::TimePoint start, Central::State initialState)
    : store_(std::move(store)),
      loop_(start),
      central_(std::make_shared<SimulatedCentral>(initialState)),
      source_(std::make_shared<SimulatedLocationSource>()),
      scanner_(std::vector<ServiceUUID>(Config::BT::uuids.begin(), Config::BT::uuids.end()),
               central_, loop_, console),
      locationManager_(source_),
      receiver_(store_, loop_, scanner_, locationManager_, console,
                sender ? std::move(sender) : std::make_shared<DroppingSender>()) {}

OfflineReceiver::~OfflineReceiver() = default;

}  // namespace vellble
