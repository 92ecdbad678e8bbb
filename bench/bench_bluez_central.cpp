// The BlueZ central's per-advertisement path: PropertiesChanged signals of a
// device, as bluetoothd sends one per advertisement with DuplicateData, parsed
// and handed on as service data. A small sender process plays org.bluez on a
// private dbus-daemon (one powered adapter, the discovery methods) and emits a
// batch of signals on request; the central runs on the benchmark's thread.
//
// Reported: advertisements per second of wall time (the sender works on another
// core, so this says whether the central keeps up), the central thread's CPU
// time per advertisement, and the allocations per advertisement of this process
// (the central, its delegate call and the batch request).
#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.hpp"
#include "vellble/ble/bluez_central.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/run_loop.hpp"

extern char** environ;

namespace {

using namespace vellble;
using namespace std::chrono_literals;

constexpr const char* kControl = "org.vellble.Bench";
constexpr std::uint32_t kBatch = 2000;

// The sender: org.bluez with one adapter, and Send(count) emitting `count`
// advertisements of one device before it answers.
[[noreturn]] void runSender() {
    try {
        // The socket appears a moment before the daemon listens on it.
        std::unique_ptr<sdbus::IConnection> bus;
        for (int attempt = 0; !bus; ++attempt) {
            try {
                bus = sdbus::createSystemBusConnection();
            } catch (const sdbus::Error&) {
                if (attempt == 500) throw;
                std::this_thread::sleep_for(10ms);
            }
        }
        auto root = sdbus::createObject(*bus, "/");
        auto adapter = sdbus::createObject(*bus, "/org/bluez/hci0");
        using Properties = std::map<std::string, sdbus::Variant>;
        // sd-bus answers GetManagedObjects from the objects registered below /.
        root->addObjectManager();
        adapter->registerProperty("Powered").onInterface("org.bluez.Adapter1").withGetter([] {
            return true;
        });
        adapter->registerMethod("SetDiscoveryFilter")
            .onInterface("org.bluez.Adapter1")
            .implementedAs([](const Properties&) {});
        adapter->registerMethod("StartDiscovery")
            .onInterface("org.bluez.Adapter1")
            .implementedAs([] {});
        adapter->registerMethod("StopDiscovery")
            .onInterface("org.bluez.Adapter1")
            .implementedAs([] {});
        auto device = sdbus::createObject(*bus, "/org/bluez/hci0/dev_00_00_00_00_00_01");
        root->registerMethod("Send").onInterface(kControl).implementedAs([&device](
                                                                             std::uint32_t count) {
            std::vector<std::uint8_t> frame(19);
            for (std::uint32_t i = 0; i < count; ++i) {
                frame[0] = static_cast<std::uint8_t>(i % 10 + 1);
                Properties serviceData{
                    {"0000ff01-0000-1000-8000-00805f9b34fb", sdbus::Variant(frame)}};
                Properties changed{
                    {"ServiceData", sdbus::Variant(serviceData)},
                    {"RSSI",
                     sdbus::Variant(static_cast<std::int16_t>(-60 - static_cast<int>(i % 20)))}};
                auto signal =
                    device->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
                signal << std::string("org.bluez.Device1") << changed << std::vector<std::string>{};
                device->emitSignal(signal);
            }
        });
        root->finishRegistration();
        adapter->finishRegistration();
        bus->requestName("org.bluez");
        bus->enterEventLoop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sender: %s\n", e.what());
    }
    std::_Exit(1);
}

}  // namespace

namespace {

// Counts the advertisements and stops the loop at the target.
class Counter final : public CentralDelegate {
  public:
    explicit Counter(AsioRunLoop& loop) : loop_(loop) {}
    void centralManagerDidUpdateState(Central& central) override {
        if (central.state() == Central::State::poweredOn) {
            central.scanForPeripherals({}, {});
            loop_.stop();
        }
    }
    void didDiscover(Central&, const BLEDictionary& advertisementData, std::int64_t) override {
        benchmark::DoNotOptimize(advertisementData);
        if (++received == target) loop_.stop();
    }
    std::uint64_t received = 0;
    std::uint64_t target = 0;

  private:
    AsioRunLoop& loop_;
};

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_BlueZCentralAdvertisements(benchmark::State& state) {
    AsioRunLoop loop;
    Console console([](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    auto counter = std::make_shared<Counter>(loop);
    BlueZCentral central(loop, console);
    central.setDelegate(counter);
    Timer limit = loop.oneShotTimer(60s, [&] { loop.stop(); });
    loop.run();  // until poweredOn
    if (central.state() != Central::State::poweredOn) {
        state.SkipWithError("no powered adapter on the private bus");
        return;
    }
    auto control = sdbus::createSystemBusConnection();
    auto sender = sdbus::createProxy(*control, "org.bluez", "/");
    Timer check;

    double cpu = 0;
    std::uint64_t ads = 0;
    const auto allocations = vellble::bench::allocationCount();
    for (auto _ : state) {
        counter->target = counter->received + kBatch;
        const double before = threadSeconds();
        sender->callMethod("Send").onInterface(kControl).withArguments(kBatch);
        limit = loop.oneShotTimer(60s, [&] { loop.stop(); });
        loop.run();
        cpu += threadSeconds() - before;
        ads += kBatch;
        if (counter->received < counter->target) {
            state.SkipWithError("advertisements missing");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(ads));
    state.counters["cpu_ns_per_ad"] = cpu * 1e9 / static_cast<double>(ads);
    state.counters["allocs_per_ad"] =
        static_cast<double>(vellble::bench::allocationCount() - allocations) /
        static_cast<double>(ads);
}
BENCHMARK(BM_BlueZCentralAdvertisements)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

pid_t spawnDaemon(const std::string& address) {
    std::vector<std::string> args = {"/usr/bin/dbus-daemon", "--config-file=" VELLBLE_BUS_CONFIG,
                                     "--address=" + address, "--nofork", "--nopidfile"};
    std::vector<char*> raw;
    for (auto& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return -1;
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    // The private bus and the sender first, before any thread exists.
    char pattern[] = "/tmp/vellble-bench-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) return 1;
    const std::string socket = std::string(dir) + "/system_bus_socket";
    const std::string address = "unix:path=" + socket;
    const pid_t daemon = spawnDaemon(address);
    if (daemon <= 0) return 1;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(10ms);
    const pid_t sender = fork();
    if (sender == 0) runSender();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    kill(sender, SIGTERM);
    kill(daemon, SIGTERM);
    int status = 0;
    waitpid(sender, &status, 0);
    waitpid(daemon, &status, 0);
    std::filesystem::remove_all(dir);
    return 0;
}
