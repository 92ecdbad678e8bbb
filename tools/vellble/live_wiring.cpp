/*
 * Joins the live scan's parts: a scan mode's name becomes BlueZ settings, locations are recorded
 * on their way to the delegate, and a stop signal calls a function on the run loop. Locations go
 * from the source to the Forwarder, into the recording, then to the outer delegate.
 */
#include "live_wiring.hpp"

#include <unistd.h>

#include <utility>

namespace vellble::cli {

BlueZCentral::Settings bluezSettings(std::optional<std::string> adapter, std::string_view scanMode,
                                     bool powerCycle) {
    BlueZCentral::Settings settings;
    settings.adapter = std::move(adapter);
    settings.scanMode = scanMode == "passive" ? BlueZCentral::ScanMode::passive
                        : scanMode == "auto"  ? BlueZCentral::ScanMode::automatic
                                              : BlueZCentral::ScanMode::active;
    settings.powerCycle = powerCycle;
    return settings;
}

class RecordingLocationSource::Forwarder final : public LocationSourceDelegate {
  public:
    Forwarder(RecordingLocationSource& owner, RecordingCentral& recorder)
        : owner_(owner), recorder_(recorder) {}
    void didUpdateLocations(LocationSource&, const std::vector<Location>& locations) override {
        // Recorded before the delegate hears of them, and also when the delegate is gone.
        for (const auto& location : locations) recorder_.recordLocation(location);
        if (const auto delegate = owner_.delegate_.lock())
            delegate->didUpdateLocations(owner_, locations);
    }

  private:
    RecordingLocationSource& owner_;
    RecordingCentral& recorder_;
};

RecordingLocationSource::RecordingLocationSource(std::shared_ptr<LocationSource> source,
                                                 RecordingCentral& recorder)
    : source_(std::move(source)), forwarder_(std::make_shared<Forwarder>(*this, recorder)) {
    source_->setDelegate(forwarder_);
}

FdWatch watchStopSignals(RunLoop& loop, const StopSignals& signals, std::function<void()> stop) {
    const int fd = signals.readEnd();
    return loop.watchReadable(fd, [fd, stop = std::move(stop)] {
        // Empties the pipe so that several signals lead to one stop(); the loop ends when read()
        // returns 0 or fails, so the descriptor must not block.
        char bytes[16];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        stop();
    });
}

}  // namespace vellble::cli
