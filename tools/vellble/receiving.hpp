#pragma once

// The receiver wiring shared by `vellble replay` and `vellble scan`: the whole
// library (store, scanner, location and pass trackers, receiver) on a given run
// loop, central and location source, with the delegate's lines on a stream, the
// pass reports in a file and/or uploaded, and the closing counter summary.

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iosfwd>
#include <memory>
#include <optional>

#include "vellble/ble/ble_manager.hpp"
#include "vellble/ble/central.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/location_source.hpp"
#include "vellble/platform/paths.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/receiver/receiver.hpp"
#include "vellble/receiver/sabo_location_manager.hpp"
#include "vellble/request/session.hpp"

namespace vellble::cli {

struct ReceivingSettings {
    Paths paths;
    std::optional<std::filesystem::path> reports;  // one JSON body per pass report
    bool upload = false;                           // also send the reports to the server
    bool pretty = false;                           // readable lines instead of the delegate JSON
};

// --reports FILE, --upload and --pretty, as the commands that receive take them.
struct ReceivingOptions {
    std::optional<std::string> reports;
    bool upload = false;
    bool pretty = false;

    void addTo(CLI::App& command);
    // The settings with these options and `paths`.
    ReceivingSettings settings(Paths paths) const;
};

class Output;
class ReportSender;

class Receiving {
  public:
    // Builds the receiver on `loop`, `central` and `source`, its console lines
    // on `console`, one line per delegate call on `out`; times of readable lines
    // in `utcOffset` (the local time zone when absent). Throws
    // std::runtime_error when the reports file cannot be written.
    Receiving(const ReceivingSettings& settings, RunLoop& loop, std::shared_ptr<Central> central,
              std::shared_ptr<LocationSource> source, Console& console, std::ostream& out,
              std::optional<std::chrono::minutes> utcOffset);
    ~Receiving();
    Receiving(const Receiving&) = delete;
    Receiving& operator=(const Receiving&) = delete;

    VellBLE::Receiver& receiver() { return *receiver_; }

    // With --upload: pass reports sent, and answers come back (on the loop).
    bool uploading() const { return session_ != nullptr; }
    std::uint64_t reportsSent() const;
    std::uint64_t answers() const { return answers_.load(); }

    // Flushes the delegate lines and the reports file; std::runtime_error when
    // the reports could not be written.
    void finish(std::ostream& out);

    // The summary lines after the first two (which say what ran and what
    // arrived): payloads, units, messages, deliveries, reports.
    void summary(std::ostream& err) const;

  private:
    const ReceivingSettings settings_;
    std::ofstream reportsFile_;
    std::atomic<std::uint64_t> answers_{0};
    std::shared_ptr<Session> session_;
    std::shared_ptr<ReportSender> sender_;
    std::shared_ptr<SaboBLEDecoderDelegate> store_;
    std::unique_ptr<SaboLocationManager> locationManager_;
    std::unique_ptr<BLEManager> scanner_;
    std::unique_ptr<VellBLE::Receiver> receiver_;
    std::shared_ptr<Output> output_;
};

}  // namespace vellble::cli
