#pragma once

// A receiver on a virtual run loop with fresh collaborators, reference data of
// its own signed with the test key, and messages made with the message builder.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "decoder/test_store.hpp"
#include "receiver/recording_sender.hpp"
#include "vellble/ble/ble_manager.hpp"
#include "vellble/ble/central.hpp"
#include "vellble/ble/config.hpp"
#include "vellble/ble/simulated_central.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/virtual_run_loop.hpp"
#include "vellble/receiver/offline_receiver.hpp"
#include "vellble/receiver/receiver.hpp"
#include "vellble/receiver/sabo_location_manager.hpp"
#include "vellble/testing/capturing_console.hpp"
#include "vellble/testing/message_builder.hpp"

namespace vellble::test {

inline const auto rigStart =
    std::chrono::system_clock::time_point{} + std::chrono::seconds(1'800'000'000);
inline constexpr ServiceUUID ff01 = Config::BT::bt_ff01;
inline constexpr ServiceUUID ff02 = Config::BT::bt_ff02;
inline constexpr ServiceUUID ff03 = Config::BT::bt_ff03;

// A roadside unit record. `direction` is the raw direction of its mainline
// stretch (none: no mainline stretch); an off-ramp unit is of type "btg" with a
// section leading down to a surface road.
struct UnitData {
    std::int64_t id = 0;
    std::optional<std::int64_t> direction = 1;  // north
    bool judgment = false;
    bool active = true;
    bool offRamp = false;
};

inline nlohmann::json stretch(std::int64_t id, std::int64_t type, std::int64_t direction) {
    return {{"id", id},
            {"type", {{"id", type}, {"name", "stretch"}}},
            {"origin_id", 1},
            {"freeway", {{"id", 10050}, {"name", "freeway"}}},
            {"name", "A-B"},
            {"direction", direction},
            {"fmileAge", 0},
            {"tmileAge", 1000},
            {"icType", {{"id", 1}, {"name", "ic"}}}};
}

inline nlohmann::json unit(const UnitData& wanted) {
    nlohmann::json record = unitRecord(wanted.id, wanted.active, wanted.judgment,
                                       wanted.offRamp ? "btg" : "bt", wanted.offRamp ? 5 : 4);
    if (wanted.direction)
        record["locationOffsets"].insert(record["locationOffsets"].begin(),
                                         stretch(800 + wanted.id, 1, *wanted.direction));
    return record;
}

// Records every JSON text it is told of.
class RecordingDelegate : public VellBLEReceiverDelegate {
  public:
    void didReceiveNewSet(const std::string& json) override { received.push_back(json); }
    std::vector<std::string> received;
};

// A message of unit `tcID`, broadcast with road attribute `attr` (1 main line,
// 4 surface-road section). `variant` changes the travel time so that two
// messages of one unit differ; `events` are its events.
inline testkit::Message message(
    std::uint16_t tcID, std::uint8_t attr = 1, std::uint8_t variant = 0,
    std::vector<testkit::EventFields> events = {
        {.meta = {.metaPirority = 1}, .graph = 3, .freetext = testkit::utf16be("施工")}}) {
    testkit::Message m;
    m.info = testkit::encode(testkit::UnitFields{.attr = attr, .tcID = tcID});
    m.roadSegment = testkit::encode(testkit::RoadSegmentFields{.roadID = 1, .speeds = {3, 4, 5}});
    m.travelTime = testkit::encode(
        testkit::TravelTimeFields{.averageSpeed = 5, .levelOfService = 2, .travelDelay = variant});
    m.events = testkit::encodeEvents(events);
    return m;
}

inline std::vector<Bytes> payloads(const testkit::Message& m) {
    return m.payloads(testKey());
}

struct ReceiverRig {
    explicit ReceiverRig(const std::vector<UnitData>& units) {
        data.writeTestKey();
        setUnits(units);
        receiver.setDelegate(delegate);
    }

    void setUnits(const std::vector<UnitData>& units) {
        std::vector<nlohmann::json> records;
        for (const auto& wanted : units) records.push_back(unit(wanted));
        data.writeUnits(records);
    }

    void feed(const std::vector<Bytes>& frames, ServiceUUID uuid = ff01, std::int64_t rssi = -60) {
        for (const Bytes& frame : frames) receiver.receive(uuid, frame, rssi);
    }

    // A fresh direction filter that has just seen `ids`: after "16", unit 18 is
    // going north; after "122", unit 123 is going both ways.
    void aim(std::initializer_list<const char*> ids) {
        receiver.pathFilter = GraphFilter2::defualt();
        for (const char* id : ids) receiver.pathFilter.predict(id);
    }

    // The process gate's lines, in order.
    std::vector<std::string> gateLines() const {
        std::vector<std::string> out;
        for (const auto& line : console.lines())
            if (line.find(" 方向 ") != std::string::npos) out.push_back(line);
        return out;
    }

    TestStore data;
    std::shared_ptr<SaboBLEDecoderDelegate> store{std::shared_ptr<void>(), &data.store()};
    CapturingConsole console;
    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
    OfflineReceiver wiring{store, console.console(), sender, rigStart, Central::State::poweredOn};
    VirtualRunLoop& loop = wiring.loop();
    SimulatedCentral* central = &wiring.central();
    BLEManager& scanner = wiring.scanner();
    SimulatedLocationSource* source = &wiring.locationSource();
    SaboLocationManager& location = wiring.locationManager();
    VellBLE::Receiver& receiver = wiring.receiver();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

}  // namespace vellble::test
