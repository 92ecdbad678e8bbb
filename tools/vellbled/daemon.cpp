// The receiver service's run: the live receiver on the BlueZ central with the
// location from gpsd, its results on the D-Bus API, the reference data kept
// fresh, the drives recorded, the service manager told how it goes.
#include "daemon.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "bus_service.hpp"
#include "commands.hpp"
#include "drive_output.hpp"
#include "live_wiring.hpp"
#include "output.hpp"
#include "recording_rotation.hpp"
#include "stop_signals.hpp"
#include "vellble/ble/bluez_central.hpp"
#include "vellble/common/date_formatter.hpp"
#include "vellble/config.hpp"
#include "vellble/platform/location_source.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/receiver/live_receiver.hpp"
#include "vellble/receiver/pass_report_endpoint.hpp"
#include "vellble/receiver/pass_report_queue.hpp"
#include "vellble/receiver/receiver.hpp"
#include "vellble/receiver/server.hpp"
#include "vellble/refdata/ble_decoder.hpp"
#include "vellble/refdata/data_update.hpp"
#include "vellble/refdata/entry.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/replay/capture.hpp"
#include "vellble/replay/recording_central.hpp"
#if VELLBLE_WITH_GPSD
#include "vellble/platform/gpsd_location_source.hpp"
#endif

namespace vellble::daemon {
namespace {

using namespace std::chrono;

// How many results GetResults returns at most: the latest ones.
constexpr std::size_t kResultsKept = 100;
// How long the pass reports still waiting in the queue may take at the end.
constexpr seconds kQueueWait{35};

// The validators of the reference data as one JSON object, resource name to
// its entity tag ("" for the bundled copy or a download without one).
std::string referenceDataVersion(const Paths& paths) {
    const Console quiet([](std::string_view) {});
    nlohmann::ordered_json version = nlohmann::ordered_json::object();
    version["Location"] = Entry::Location::Checksum::text(paths, quiet);
    version["Events"] = Entry::Events::Checksum::text(paths, quiet);
    version["Graphs"] = Entry::Graphs::Checksum::text(paths, quiet);
    version["Encryption"] = Entry::Encryption::Checksum::text(paths, quiet);
    version["TC"] = Entry::TC::Checksum::text(paths, quiet);
    version["GraphData"] = Entry::GraphData::Checksum::text(paths, quiet);
    return cli::jsonText(version);
}

// Each pass report made: PassReported on the bus, then to the queue when
// reports are uploaded.
class BusPassReportSender final : public VellBLE::PassReportSender {
  public:
    BusPassReportSender(BusService& bus, std::shared_ptr<VellBLE::PassReportSender> next)
        : bus_(bus), next_(std::move(next)) {}
    void send(const CKEntry::Sighting& request) override {
        bus_.passReported(request.parameters(CKEntry::deviceID()).dump());
        if (next_) next_->send(request);
    }

  private:
    BusService& bus_;
    std::shared_ptr<VellBLE::PassReportSender> next_;
};

// Each delivered result: kept for GetResults and sent out as NewSet, with the
// readable line `vellble replay --pretty` prints for it.
class BusResultDelegate final : public VellBLEReceiverDelegate {
  public:
    BusResultDelegate(BusService& bus, SaboBLEDecoderDelegate& store) : bus_(bus), store_(store) {}
    void attach(const VellBLE::Receiver& receiver) { receiver_ = &receiver; }

    void didReceiveNewSet(const std::string& json) override {
        // The receiver has stored the result before telling its delegate.
        std::string line;
        if (receiver_ && !receiver_->results.empty())
            line = cli::prettyLine(receiver_->results.back(), store_, std::nullopt);
        kept_.push_back(json);
        if (kept_.size() > kResultsKept) kept_.pop_front();
        ++delivered_;
        last_ = system_clock::now();
        bus_.newSet(json, line);
    }

    std::vector<std::string> results() const { return {kept_.begin(), kept_.end()}; }
    std::uint64_t delivered() const { return delivered_; }
    std::optional<system_clock::time_point> last() const { return last_; }

  private:
    BusService& bus_;
    SaboBLEDecoderDelegate& store_;
    const VellBLE::Receiver* receiver_ = nullptr;
    std::deque<std::string> kept_;
    std::uint64_t delivered_ = 0;
    std::optional<system_clock::time_point> last_;
};

// One capture's worth of the live wiring: the central, the location source and
// the receiver over them, recording into `capture` when one is given. A new
// capture (per day) is a new session: the old one reports its open passes
// and closes its file first, so that each capture replays on its own.
class Session {
  public:
    Session(const DaemonConfig& config, AsioRunLoop& loop, Console& console,
            std::shared_ptr<SaboBLEDecoderDelegate> store,
            std::shared_ptr<cli::ReportWriter> sender, std::shared_ptr<BusResultDelegate> output,
            std::optional<std::filesystem::path> capture) {
        const auto now = system_clock::now();
        const CaptureStart start{floor<microseconds>(now), localUtcOffset(now)};
        if (capture) captureFile_.emplace(capture->string(), loop);
        bluez_ = std::make_shared<BlueZCentral>(
            loop, console,
            cli::bluezSettings(
                config.adapter.empty() ? std::nullopt : std::optional<std::string>(config.adapter),
                config.scanMode, config.powerCycle));
        central_ = std::make_shared<RecordingCentral>(
            bluez_, loop, start, captureFile_ ? &captureFile_->stream() : nullptr);
        std::shared_ptr<LocationSource> source;
#if VELLBLE_WITH_GPSD
        if (config.gpsd != "none")
            source =
                std::make_shared<GpsdLocationSource>(loop, console, GpsdServer::parse(config.gpsd));
#endif
        if (!source) source = std::make_shared<SimulatedLocationSource>();  // gpsd = none
        if (captureFile_)
            source = std::make_shared<cli::RecordingLocationSource>(source, *central_);
        live_.emplace(loop, std::move(store), console, std::move(sender), central_,
                      std::move(source));
        VellBLE::Receiver& receiver = live_->receiver();
        output->attach(receiver);
        receiver.setDelegate(output);
        VellBLE::PlausibilitySettings plausibility = receiver.plausibility();
        plausibility.action = config.plausibility == "hold"
                                  ? VellBLE::PlausibilitySettings::Action::hold
                                  : VellBLE::PlausibilitySettings::Action::mark;
        receiver.setPlausibility(plausibility);
        receiver.start();
    }

    // Stops the scan and reports the units still in range as passed now.
    void finish() {
        if (finished_) return;
        finished_ = true;
        live_->receiver().stop();
        live_->receiver().reportOpenPasses();
    }
    // Writes the rest of the capture and renames it into place.
    void commit() {
        if (captureFile_) captureFile_->commit();
    }

    BlueZCentral& bluez() {
        return *bluez_;
    }
    Central::State state() const {
        return central_->state();
    }
    bool isScanning() const {
        return central_->isScanning();
    }

  private:
    std::optional<cli::RecordingFile> captureFile_;
    std::shared_ptr<BlueZCentral> bluez_;
    std::shared_ptr<RecordingCentral> central_;
    std::optional<LiveReceiver> live_;
    bool finished_ = false;
};

std::string timeOfDay(system_clock::time_point time) {
    return DateFormatter("en_US_POSIX", "HH:mm:ss").string(time);
}

class Daemon {
  public:
    Daemon(const DaemonConfig& config, SystemdNotifier& notifier, Console& console)
        : config_(config), notifier_(notifier), console_(console) {}

    int run() {
        if (!config_.server.empty()) vellble::setServer(config_.server);
        const Paths paths(config_.documents, config_.resources.value_or(Paths().resources()));
        std::error_code ec;
        std::filesystem::create_directories(config_.documents, ec);
        if (ec)
            throw std::runtime_error("cannot create the documents folder " +
                                     config_.documents.string() + ": " + ec.message());

        // The shared loop, store and updater: the update runs the same way as
        // `vellble update` and a host's updateData().
        AsioRunLoop& loop = RunLoop::default_();
        store_ = std::make_shared<SaboBLEDecoderDelegate>(paths, Console::default_());
        BLEDecoder::default_().delegate = store_;

        BusService::Handlers handlers;
        handlers.results = [this] { return output_->results(); };
        handlers.updateReferenceData = [this](std::function<void(bool)> done) {
            update(std::move(done));
        };
        bus_.emplace(loop, config_.bus, std::move(handlers), [this, &loop](const std::string& why) {
            console_.print("vellbled: lost the " + config_.bus + " bus (" + why + "), stopping",
                           Console::Priority::error);
            busLost_ = true;
            loop.stop();
        });
        bus_->setReferenceDataVersion(referenceDataVersion(paths));

        std::shared_ptr<VellBLE::PassReportQueue> queue;
        if (config_.upload) queue = cli::openPassReportQueue(loop, console_, paths);
        sender_ = std::make_shared<cli::ReportWriter>(
            nullptr, std::make_shared<BusPassReportSender>(*bus_, queue));
        output_ = std::make_shared<BusResultDelegate>(*bus_, *store_);
        if (config_.recordings)
            rotation_.emplace(*config_.recordings, config_.recordingBudget,
                              config_.recordingPeriod);

        cli::StopSignals signals;
        FdWatch stopWatch = cli::watchStopSignals(loop, signals, [&loop] { loop.stop(); });
        Timer watchdog;
        if (const auto interval = notifier_.watchdogPingInterval())
            watchdog = loop.repeatingTimer(duration_cast<RunLoop::Duration>(*interval),
                                           [this] { notifier_.watchdog(); });

        startSession(loop);
        // The first update: READY=1 waits for it, so that what the service
        // serves from then on is the data it will keep using.
        bool updated = false;
        update([&](bool) { updated = true; });
        bool ready = false;
        Timer tick = loop.repeatingTimer(milliseconds(200), [&] {
            if (!ready && updated && session_->state() != Central::State::unknown) {
                ready = true;
                notifier_.ready();
            }
            refresh(loop, queue.get());
        });
        Timer updates;
        if (config_.updateInterval > seconds(0))
            updates = loop.repeatingTimer(duration_cast<RunLoop::Duration>(config_.updateInterval),
                                          [this] { update({}); });
        loop.run();
        tick.cancel();
        updates.cancel();

        notifier_.stopping();
        notifier_.status("stopping");
        bus_->setState("stopping");
        session_->finish();
        // What is still to go out: the queue's reports within its wait, and
        // the signals of the last passes in any case.
        const auto deadline = steady_clock::now() + kQueueWait;
        Timer check = loop.repeatingTimer(milliseconds(20), [&] {
            if ((!queue || queue->isIdle()) || steady_clock::now() > deadline) loop.stop();
        });
        loop.run();
        check.cancel();
        session_->commit();
        if (queue && !queue->isIdle())
            console_.print("vellbled: " + cli::queueNote(*queue) +
                               "; the reports waiting are sent at the next start",
                           Console::Priority::warning);
        return busLost_ ? 1 : 0;
    }

  private:
    void startSession(AsioRunLoop& loop) {
        std::optional<std::filesystem::path> capture;
        if (rotation_) capture = rotation_->start(system_clock::now());
        session_.emplace(config_, loop, console_, store_, sender_, output_, capture);
    }

    // Queues a data update (updates run one after another); `done` (may be
    // empty) gets its outcome. A failed update keeps the set at hand and says why.
    void update(std::function<void(bool)> done) {
        if (cli::isPlaceholderServer()) {
            console_.print(
                "vellbled: no reference-data server is configured (server in the "
                "configuration, or VELLBLE_SERVER): the reference data at hand is used",
                Console::Priority::warning);
            if (done) done(false);
            return;
        }
        auto failed = std::make_shared<std::optional<ResourceUpdate>>();
        DataUpdater::default_().update(
            [this, failed, done = std::move(done)](bool ok) {
                if (ok) {
                    bus_->setReferenceDataVersion(referenceDataVersion(store_->paths()));
                    console_.print("vellbled: reference data updated");
                } else if (*failed) {
                    console_.print("vellbled: the reference-data update failed (" +
                                       (*failed)->resource + ": " + (*failed)->detail +
                                       "); the reference data at hand stays",
                                   Console::Priority::warning);
                } else {
                    console_.print(
                        "vellbled: the reference-data update failed (a resource could not be "
                        "saved); the reference data at hand stays",
                        Console::Priority::warning);
                }
                if (done) done(ok);
            },
            [failed](const std::vector<ResourceUpdate>& resources) {
                for (const auto& resource : resources)
                    if (resource.outcome == ResourceUpdate::Outcome::failed && !*failed)
                        *failed = resource;
            });
    }

    // The properties, STATUS= and a new capture when the day asks for one.
    void refresh(AsioRunLoop& loop, const VellBLE::PassReportQueue* queue) {
        const auto now = system_clock::now();
        if (rotation_ && rotation_->due(now)) {
            session_->finish();
            session_->commit();
            session_.reset();
            startSession(loop);
        }
        const std::string adapter = session_->bluez().adapterName().value_or("");
        const std::string state = session_->isScanning()
                                      ? std::string("scanning")
                                      : std::string(description(session_->state()));
        bus_->setAdapter(adapter);
        bus_->setState(state);
        bus_->setUnitsHeard(sender_->units());
        const auto last = output_->last();
        std::string status = (adapter.empty() ? std::string("no adapter") : adapter) + " " + state +
                             ": " + std::to_string(sender_->units()) + " units heard, " +
                             std::to_string(output_->delivered()) + " results, last " +
                             (last ? timeOfDay(*last) : std::string("none"));
        if (queue) status += ", " + std::to_string(queue->waiting()) + " reports queued";
        if (status != status_) {
            status_ = status;
            notifier_.status(status_);
        }
    }

    const DaemonConfig& config_;
    SystemdNotifier& notifier_;
    Console& console_;
    std::shared_ptr<SaboBLEDecoderDelegate> store_;
    std::optional<BusService> bus_;
    std::shared_ptr<cli::ReportWriter> sender_;
    std::shared_ptr<BusResultDelegate> output_;
    std::optional<RecordingRotation> rotation_;
    std::optional<Session> session_;
    std::string status_;
    bool busLost_ = false;
};

}  // namespace

int runDaemon(const DaemonConfig& config, SystemdNotifier& notifier, Console& console) {
    try {
        Daemon daemon(config, notifier, console);
        return daemon.run();
    } catch (const std::exception& e) {
        console.print(std::string("vellbled: ") + e.what(), Console::Priority::error);
        notifier.stopping();
        return 1;
    }
}

}  // namespace vellble::daemon
