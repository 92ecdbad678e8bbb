#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "vellble/ble/central.hpp"
#include "vellble/export.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/replay/capture.hpp"

namespace vellble {

// A central in front of another one that passes everything through and
// records what reaches its delegate as a capture: the start line, then each
// adapter state and each advertisement (its service data and RSSI) with its
// time since the start in whole microseconds, read from `clock`. Replaying the
// capture hands the same calls to a scanner. Counts the advertisements it
// passed on. The stream is flushed after the start line and after each state
// line, so that a recording's file holds each change of the adapter's state as
// soon as it happened.
class VELLBLE_EXPORT RecordingCentral final : public Central {
  public:
    // Writes the start line to `out` at once when `out` is given; without it
    // the central only counts. `out` must outlive the central.
    RecordingCentral(std::shared_ptr<Central> central, const RunLoop& clock, CaptureStart start,
                     std::ostream* out = nullptr);
    ~RecordingCentral() override;
    RecordingCentral(const RecordingCentral&) = delete;
    RecordingCentral& operator=(const RecordingCentral&) = delete;

    void setDelegate(std::weak_ptr<CentralDelegate> delegate) override {
        delegate_ = std::move(delegate);
    }
    State state() const override { return central_->state(); }
    bool isScanning() const override { return central_->isScanning(); }
    void scanForPeripherals(const std::vector<ServiceUUID>& services,
                            const BLEDictionary& options) override {
        central_->scanForPeripherals(services, options);
    }
    void stopScan() override { central_->stopScan(); }

    std::uint64_t advertisementCount() const { return advertisements_; }
    // Location lines for a location source beside the central.
    void recordLocation(const Location& location);

  private:
    class Forwarder;

    std::chrono::microseconds sinceStart() const;

    std::shared_ptr<Central> central_;
    const RunLoop& clock_;
    CaptureStart start_;
    std::unique_ptr<CaptureWriter> writer_;
    std::shared_ptr<Forwarder> forwarder_;
    std::weak_ptr<CentralDelegate> delegate_;
    std::uint64_t advertisements_ = 0;
};

}  // namespace vellble
