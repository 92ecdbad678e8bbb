// The receiver's per-advertisement path: a unit repeats its ten frames many
// times a second, so almost every payload repeats a frame its set already holds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "vellble/ble/ble_manager.hpp"
#include "vellble/ble/central.hpp"
#include "vellble/ble/config.hpp"
#include "vellble/ble/simulated_central.hpp"
#include "vellble/platform/virtual_run_loop.hpp"
#include "vellble/receiver/offline_receiver.hpp"
#include "vellble/receiver/pass_report_endpoint.hpp"
#include "vellble/receiver/receiver.hpp"
#include "vellble/receiver/sabo_location_manager.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/replay/replay.hpp"
#include "vellble/testing/message_builder.hpp"

namespace {

using namespace vellble;

// A receiver with fresh collaborators; the store knows unit 18 and the test key.
struct Rig {
    Rig() {
        const auto key = testkit::KeyPair::load(VELLBLE_TEST_KEY);
        store->setEncryption(Entry::Encryption::Response{
            .id = 1, .key_n = key.n.toHex(), .key_d = key.d.toHex(), .active = true});
        // On the main line going north.
        Entry::Location::Response mainLine;
        mainLine.type = NameID{.id = 1, .name = "mainline"};
        mainLine.direction = 1;
        Entry::TC::Response unit;
        unit.id = 18;
        unit.active = true;
        unit.locationOffsets = {mainLine};
        store->setTc({unit});
        store->setTcDict({{18, unit}});
    }

    std::vector<Bytes> broadcast(std::uint8_t variant) const {
        testkit::Message message;
        message.info = testkit::encode(testkit::UnitFields{.attr = 1, .tcID = 18});
        message.travelTime = testkit::encode(testkit::TravelTimeFields{.travelDelay = variant});
        message.events = testkit::encodeEvents(
            {{.meta = {.metaPirority = 1}, .graph = 3, .freetext = testkit::utf16be("前方施工")}});
        return message.payloads(testkit::KeyPair::load(VELLBLE_TEST_KEY));
    }

    Console console{[](std::string_view) {}};
    std::shared_ptr<SaboBLEDecoderDelegate> store =
        std::make_shared<SaboBLEDecoderDelegate>(Paths(std::nullopt, "/nonexistent"), console);
    OfflineReceiver wiring{store, console};
    VellBLE::Receiver& receiver = wiring.receiver();
};

// A frame of order range(0) that its set already holds (frames 1 to 9 stored, so
// the set is not full). Order 1 is also seen by the pass tracker and the
// off-ramp check.
void BM_ReceiveRepeatedFrame(benchmark::State& state) {
    Rig rig;
    const auto frames = rig.broadcast(0);
    for (std::size_t i = 0; i < 9; ++i) rig.receiver.receive(Config::BT::bt_ff01, frames[i], -60);
    const Bytes& frame = frames.at(static_cast<std::size_t>(state.range(0)) - 1);
    const std::size_t before = bench::allocationCount();
    for (auto _ : state) rig.receiver.receive(Config::BT::bt_ff01, frame, -60);
    bench::reportAllocations(state, before);
}
BENCHMARK(BM_ReceiveRepeatedFrame)->Arg(5)->Arg(1);

// The information frame of a unit heard again after a main-line delivery: the
// off-ramp fast path is armed and looks the unit up for its road status.
void BM_ReceiveRepeatedInfoFrameOnTheMainLine(benchmark::State& state) {
    Rig rig;
    rig.receiver.pathFilter.predict("16");  // unit 18 is then going north
    const auto frames = rig.broadcast(0);
    for (const Bytes& frame : frames) rig.receiver.receive(Config::BT::bt_ff01, frame, -60);
    if (rig.receiver.status路況() != BLEDecoder::TCInfo::Status::主線) {
        state.SkipWithError("no main-line delivery");
        return;
    }
    const std::size_t before = bench::allocationCount();
    for (auto _ : state) rig.receiver.receive(Config::BT::bt_ff02, frames[0], -60);
    bench::reportAllocations(state, before);
}
BENCHMARK(BM_ReceiveRepeatedInfoFrameOnTheMainLine);

// Two messages broadcast in turn, ten frames each: every frame changes the set,
// and every tenth completes a message that is decoded, verified and judged.
void BM_ReceiveAlternatingBroadcasts(benchmark::State& state) {
    Rig rig;
    const std::vector<Bytes> broadcasts[2] = {rig.broadcast(0), rig.broadcast(1)};
    std::size_t i = 0;
    const std::size_t before = bench::allocationCount();
    for (auto _ : state) {
        rig.receiver.receive(Config::BT::bt_ff01, broadcasts[(i / 10) % 2][i % 10], -60);
        ++i;
    }
    bench::reportAllocations(state, before);
    state.counters["delivered+held"] =
        static_cast<double>(rig.receiver.counters().delivered + rig.receiver.counters().heldBack);
}
BENCHMARK(BM_ReceiveAlternatingBroadcasts);

// A whole replay through the library's engine, from capture text: a location a
// second and unit 18's ten frames ten times a second, two messages in turn.
// Items per second are capture lines.
void BM_ReplayCapture(benchmark::State& state) {
    Rig rig;
    const std::vector<Bytes> broadcasts[2] = {rig.broadcast(0), rig.broadcast(1)};
    std::ostringstream text;
    CaptureWriter writer(text);
    writer.start(*CaptureStart::parse("2026-05-01T08:00:00+08:00"));
    std::int64_t lines = 0;
    for (std::int64_t second = 0; second < state.range(0); ++second) {
        Location location;
        location.coordinate = {24.5 + static_cast<double>(second) * 1e-4, 121.7};
        location.speed = 25;
        writer.location(std::chrono::seconds(second), location);
        ++lines;
        for (std::int64_t i = 0; i < 100; ++i, ++lines)
            writer.advertisement(
                std::chrono::seconds(second) + std::chrono::milliseconds(10 * i),
                CaptureAdvertisement{
                    {{Config::BT::bt_ff01,
                      broadcasts[(second / 30) % 2][static_cast<std::size_t>(i % 10)]}},
                    -60});
    }
    const std::string capture = text.str();
    for (auto _ : state) {
        std::istringstream in(capture);
        CaptureReader reader(in, "bench.jsonl");
        Replay replay(rig.store, rig.console, reader.start()->time);
        benchmark::DoNotOptimize(replay.run(reader));
    }
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_ReplayCapture)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
