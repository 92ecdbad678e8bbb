// vellble simulate as a process: the bundled sample, the key it needs, the
// scenario's errors, and what a simulated drive sounds like.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "refdata/files.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"
#include "vellble/replay/capture.hpp"

namespace vellble {
namespace {

using Json = nlohmann::json;

// Runs the command-line tool's simulate command as a child process and checks its exit code,
// standard output and standard error. Every test makes its own temporary folder and starts the
// tool through simulate(), which always names a documents folder inside it, so the run is not
// pointed at one belonging to the machine. The first test compares a whole drive with a stored
// one, the next two provoke refusals, and the last parses the output with CaptureReader and then
// feeds the same text to the replay command. That last one therefore ties what is simulated to how
// it is judged.
test::ToolRun simulate(const std::filesystem::path& scenario,
                       const std::filesystem::path& resources, const test::TempDir& dir) {
    return test::runTool(VELLBLE_CLI_PATH,
                         {"simulate", scenario.string(), "--resources", resources.string(),
                          "--documents", (dir / "documents").string()});
}

// The scenario comes from the bundled resources but the reference data from the demo ones, because
// the bundled set is not what this drive is signed with. The comparison is byte for byte, so a
// change in number formatting or key order fails it as much as a change in the drive.
TEST(Simulate, TheBundledSampleDriveIsWhatItsScenarioGives) {
    test::TempDir dir;
    const auto resources = test::bundledResourcesDir();
    const auto run =
        simulate(resources / "sample-drive.scenario.json", test::demoResourcesDir(), dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Wrapped in EXPECT_TRUE rather than EXPECT_EQ so that a mismatch prints the short hint and
    // not both captures in full.
    EXPECT_TRUE(run.out == test::readWhole(resources / "sample-drive.jsonl"))
        << "resources/sample-drive.jsonl is out of date: regenerate it with vellble simulate";
}

TEST(Simulate, RefusesReferenceDataWithoutASigningKey) {
    test::TempDir dir;
    // copy_file does not make missing parent folders, so the target folder has to exist first.
    std::filesystem::create_directories(dir / "resources");
    for (const char* name : {"bttcs.json", "locations.json"})
        std::filesystem::copy_file(test::bundledResourcesDir() / name, dir / "resources" / name);
    test::writeFile(dir / "scenario.json", R"({"direction":"north","route":[{"unit":8}]})");
    // A nullopt means that no encryption.json is written at all; the other two write a record
    // whose key_d is absent or empty. All three must end in the same refusal.
    const struct {
        const char* name;
        std::optional<std::string> encryption;
    } cases[] = {
        {"no key record", std::nullopt},
        {"no key_d", R"({"id":1,"key_n":"b1df651e","active":true,"created_at":"x"})"},
        {"empty key_d", R"({"id":1,"key_n":"b1df651e","key_d":"","active":true,"created_at":"x"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the record of the case before, so the cases do not depend on their order.
        // Removing a file that is not there is no error, which the first case relies on.
        std::filesystem::remove(dir / "resources" / "encryption.json");
        if (c.encryption) test::writeFile(dir / "resources" / "encryption.json", *c.encryption);
        const auto run = simulate(dir / "scenario.json", dir / "resources", dir);
        EXPECT_EQ(run.exitCode, 1);
        // Nothing may reach standard output before the refusal, or a redirected run would leave
        // part of a capture behind.
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("has no signing key"), std::string::npos) << run.err;
    }
}

TEST(Simulate, NamesWhatIsWrongInAScenario) {
    test::TempDir dir;
    // The error is the text expected after the scenario's path. Positions in lists count from 0,
    // so a bad second unit is route[1]. Line and column of a syntax error count from 1: in the
    // third line of that case, two spaces and the text up to the trailing comma fill 24 columns,
    // which puts the stray bracket at column 25.
    const struct {
        const char* scenario;
        const char* error;
    } cases[] = {
        {"{\"direction\":\"north\",\"route\":[]}", "route: must be a list of at least one unit"},
        {"{\"direction\":\"up\",\"route\":[{\"unit\":8}]}",
         "direction: must be \"north\" or \"south\""},
        {"{\"direction\":\"north\",\"route\":[{\"unit\":8,\"colour\":1}]}",
         "route[0]: unknown key \"colour\""},
        {"{\"direction\":\"north\",\"route\":[{\"unit\":8},{\"unit\":424}]}",
         "route[1] (unit 424): the unit is not in the reference data: give its \"lat\" and "
         "\"lng\""},
        {"{\"direction\":\"north\",\"route\":[{\"unit\":8,\"at\":50},{\"unit\":2,\"at\":40}]}",
         "route[1].at: must be later than the pass before"},
        // The same place twice without an "at": nothing to blame but the position.
        {"{\"direction\":\"north\",\"route\":[{\"unit\":8},{\"unit\":8}]}",
         "route[1]: is where the unit before is, so the drive would pass both at once: give it "
         "an \"at\" later than the pass before or another position"},
        {"{\n  \"direction\": \"north\",\n  \"route\": [{\"unit\": 8},]\n}\n",
         "is not valid JSON: line 3, column 25: syntax error while parsing value - unexpected "
         "']'; expected '[', '{', or a literal"},
        {"{\"direction\":\"north\",\"route\":[{\"unit\":8,\"travelTime\":{\"minutes\":300}}]}",
         "route[0].travelTime.minutes: must be a whole number from 0 to 255, not 300"},
        {"{\"direction\":\"north\",\"route\":[{\"unit\":8,\"roadSegment\":{\"speeds\":[1,16]}}]}",
         "route[0].roadSegment.speeds[1]: must be a whole number from 0 to 15, not 16"},
        {"{\"direction\":\"north\",\"route\":[{\"unit\":8}],\"faint\":[{\"unit\":172,\"change\":{"
         "\"at\":0}}]}",
         "faint[0].change: is only for units of the route"},
        {"[1]", "must be an object, not [1]"},
    };
    const auto path = dir / "scenario.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        test::writeFile(path, c.scenario);
        const auto run = simulate(path, test::demoResourcesDir(), dir);
        EXPECT_EQ(run.exitCode, 1);
        // Compares all of standard error, so each scenario must give exactly one line, with the
        // path in front and no second complaint after it.
        EXPECT_EQ(run.err, "vellble simulate: " + path.string() + ": " + c.error + "\n");
    }
}

// Two units passed at 20 m/s, the second forged, and a faint one of the other
// carriageway heard after them: the strength of each unit's frames rises to its
// peak at the pass and falls again, and the frames are those the replay then
// judges.
TEST(Simulate, EachPassRisesAndFallsAndReplaysAsJudged) {
    test::TempDir dir;
    // At 20 m/s a range of 200 m is 10 s of driving, and the lead-in of 20 s puts the first pass
    // at about second 20. Unit 8 should thus be heard from about second 10 to second 30. The
    // expectations below are worked out from these numbers, so change them together.
    test::writeFile(dir / "scenario.json", R"({
      "start": "2026-05-01T08:00:00+08:00", "direction": "north", "speed": 20, "leadIn": 20, "tail": 20,
      "broadcast": {"interval": 0.5, "range": 200}, "rssi": {"peak": -40, "edge": -90},
      "route": [
        {"unit": 8, "events": [{"text": "測試", "graph": 2, "priority": 1}], "change": {"at": 5, "events": []}},
        {"unit": 2, "forged": true}
      ],
      "faint": [{"unit": 172, "lat": 24.52335, "lng": 121.79443, "rssi": -85, "range": 100}]
    })");
    const auto run = simulate(dir / "scenario.json", test::demoResourcesDir(), dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    std::istringstream in(run.out);
    CaptureReader reader(in, "simulated");
    ASSERT_TRUE(reader.start());
    // For each service UUID, the time in seconds and the strength of its frames, kept in the order
    // of the capture. The checks on first, last and sorted frames depend on that order.
    std::map<ServiceUUID, std::vector<std::pair<double, std::int64_t>>> heard;
    std::vector<double> locations;
    while (auto event = reader.next()) {
        // The event time counts microseconds: 1,500,000 becomes 1.5 s.
        const double t = static_cast<double>(event->t.count()) / 1e6;
        if (std::holds_alternative<Location>(event->what)) locations.push_back(t);
        if (const auto* ad = std::get_if<CaptureAdvertisement>(&event->what))
            heard[ad->serviceData.begin()->first].emplace_back(t, ad->rssi);
    }
    // One location a second from the start to the end of the drive.
    ASSERT_GT(locations.size(), 100u);
    // Index and second must agree, so one missing or doubled location shifts all later ones and
    // fails: locations[37] has to be at 37.0.
    for (std::size_t i = 0; i < locations.size(); ++i)
        EXPECT_DOUBLE_EQ(locations[i], static_cast<double>(i));

    // The UUIDs under which the frames of units 8, 2 and 172 are looked up, in that order.
    const ServiceUUID first(0xFF01), second(0xFF02), faint(0xFF05);
    for (const auto uuid : {first, second}) {
        SCOPED_TRACE(uuid.uuidString());
        const auto& frames = heard[uuid];
        // Indexing the map makes an empty list for a UUID that was never heard, so this check must
        // come before front() and back() are used.
        ASSERT_FALSE(frames.empty());
        // Compares strength only, not time. Of several equally strong frames max_element returns
        // the first, so the others fall into the descending half.
        const auto peak =
            std::max_element(frames.begin(), frames.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        // Heard within 200 m of the unit at 20 m/s: 10 s either side of the pass.
        EXPECT_NEAR(peak->first - frames.front().first, 10, 0.3);
        EXPECT_NEAR(frames.back().first - peak->first, 10, 0.3);
        // The scenario sets -40 at the peak and -90 at the edge. Frames come at intervals and need
        // not hit the pass or the edge exactly, hence the small margins.
        EXPECT_GE(peak->second, -41);
        EXPECT_LE(frames.front().second, -88);
        EXPECT_LE(frames.back().second, -88);
        // The end of a range is exclusive, so peak + 1 takes the peak itself into the rising half.
        // Equal neighbours are allowed in both halves.
        EXPECT_TRUE(std::is_sorted(frames.begin(), peak + 1,
                                   [](auto& a, auto& b) { return a.second < b.second; }));
        EXPECT_TRUE(std::is_sorted(peak, frames.end(),
                                   [](auto& a, auto& b) { return a.second > b.second; }));
    }
    EXPECT_NEAR(heard[first][0].first, 10, 0.3);  // the first pass comes after 20 s
    // The faint unit is heard after the others, never stronger than its peak.
    ASSERT_FALSE(heard[faint].empty());
    EXPECT_GT(heard[faint].front().first, heard[second].back().first);
    for (const auto& [t, rssi] : heard[faint]) EXPECT_LE(rssi, -85);

    // Replayed: unit 8's first message passes (first message, judgment unit);
    // its changed message is judged again and held back, as is the faint unit's;
    // the forged unit's message never verifies.
    test::writeFile(dir / "drive.jsonl", run.out);
    // Replays with the same reference data the drive was signed with; with another key unit 8's
    // messages would not verify either.
    const auto replay =
        test::runTool(VELLBLE_CLI_PATH, {"replay", (dir / "drive.jsonl").string(), "--resources",
                                         test::demoResourcesDir().string(), "--documents",
                                         (dir / "documents").string(), "--pretty"});
    ASSERT_EQ(replay.exitCode, 0) << replay.err;
    const auto results = test::lines(replay.out);
    ASSERT_EQ(results.size(), 1u) << replay.out;
    // The space after the number keeps units such as 80 from matching.
    EXPECT_NE(results[0].find("unit 8 "), std::string::npos);
    EXPECT_NE(results[0].find("event 2 \"測試\""), std::string::npos) << results[0];
    // Results are read from standard output, the tally from standard error. The run of spaces is
    // part of the expected text, so the tally's column layout is checked too.
    EXPECT_NE(replay.err.find("  held back          2 (2 without a direction guess, "),
              std::string::npos)
        << replay.err;
    // The leading space keeps a count such as 11 from passing as 1.
    EXPECT_NE(replay.err.find(" 1 with an invalid signature)"), std::string::npos) << replay.err;
}

}  // namespace
}  // namespace vellble
