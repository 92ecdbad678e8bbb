#pragma once

// The parts of the live wiring that `vellble scan` and the receiver service
// vellbled share: the BlueZ settings from the scan mode's name, the location
// source that writes what it hands on into the recording, and the watch that
// turns SIGINT/SIGTERM into the end of the run loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stop_signals.hpp"
#include "vellble/ble/bluez_central.hpp"
#include "vellble/platform/location.hpp"
#include "vellble/platform/location_source.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/replay/recording_central.hpp"

namespace vellble::cli {

// The central's settings for an adapter (none: the default one) and a scan
// mode named "active", "passive" or "auto" (anything else is active).
BlueZCentral::Settings bluezSettings(std::optional<std::string> adapter, std::string_view scanMode,
                                     bool powerCycle = false);

// A location source in front of another that passes everything through and
// writes each location it hands on to the capture as a location line.
class RecordingLocationSource final : public LocationSource {
  public:
    RecordingLocationSource(std::shared_ptr<LocationSource> source, RecordingCentral& recorder);

    void setDelegate(std::weak_ptr<LocationSourceDelegate> delegate) override {
        delegate_ = std::move(delegate);
    }
    void setDesiredAccuracy(double metres) override { source_->setDesiredAccuracy(metres); }
    void setDistanceFilter(double metres) override { source_->setDistanceFilter(metres); }
    void setActivityType(LocationActivityType type) override { source_->setActivityType(type); }
    void requestWhenInUseAuthorization() override { source_->requestWhenInUseAuthorization(); }
    void startUpdatingLocation() override { source_->startUpdatingLocation(); }

  private:
    class Forwarder;
    std::shared_ptr<LocationSource> source_;
    std::shared_ptr<Forwarder> forwarder_;
    std::weak_ptr<LocationSourceDelegate> delegate_;
};

// Calls `stop` on the loop once SIGINT or SIGTERM is caught by `signals`
// (draining its pipe); the watch ends with the returned handle.
FdWatch watchStopSignals(RunLoop& loop, const StopSignals& signals, std::function<void()> stop);

}  // namespace vellble::cli
