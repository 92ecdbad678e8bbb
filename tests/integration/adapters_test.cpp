// vellble adapters against a private bus with the BlueZ mock, and the scan's
// choice of adapter by name, by address and by power.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ble/bluez/mock_bluez.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"

namespace vellble {
namespace {

using test::MockBlueZ;

// The adapters are handed over out of order, and hci2 is expected before hci10: the tool sorts by
// number, where a plain text sort would put hci10 first.
TEST(Adapters, ListsEveryAdapterAsATableAndAsJSONLines) {
    MockBlueZ bluez({"hci0", "hci10", "hci2"});
    bluez.setPowered("hci2", false);

    const auto table = test::runTool(VELLBLE_CLI_PATH, {"adapters"});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    // Compares the whole table, so column widths and gaps are pinned too. The mock's addresses end
    // in the adapter number in hexadecimal, hence 0A for hci10.
    EXPECT_EQ(table.out,
              "name   address            alias               powered  discovering  monitors\n"
              "hci0   00:00:00:00:00:00  vellble-mock        yes      no           no\n"
              "hci2   00:00:00:00:00:02  vellble-mock        no       no           no\n"
              "hci10  00:00:00:00:00:0A  vellble-mock        yes      no           no\n");

    const auto json = test::runTool(VELLBLE_CLI_PATH, {"adapters", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto lines = test::jsonLines(json.out);
    ASSERT_EQ(lines.size(), 3u) << json.out;
    // Compared as parsed JSON, so the order of keys does not matter, but the types do: powered is
    // a boolean here, not the yes or no of the table.
    EXPECT_EQ(lines[1], (nlohmann::json{{"name", "hci2"},
                                        {"address", "00:00:00:00:00:02"},
                                        {"alias", "vellble-mock"},
                                        {"powered", false},
                                        {"discovering", false},
                                        {"monitors", false}}));
}

// Three causes share exit code 1 and differ in the message alone. The blocks end each mock before
// the next case sets up its own bus.
TEST(Adapters, SaysWhyNothingCanBeListed) {
    {
        MockBlueZ none(std::vector<std::string>{});
        const auto run = test::runTool(VELLBLE_CLI_PATH, {"adapters"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("bluetoothd has no adapter"), std::string::npos) << run.err;
    }
    {
        // A bus without bluetoothd.
        MockBlueZ bluez;
        // An hour is far longer than the tool runs, so bluetoothd does not come back while it is
        // looking.
        bluez.restart(std::chrono::hours(1));
        const auto run = test::runTool(VELLBLE_CLI_PATH, {"adapters"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("bluetoothd is not on the system bus"), std::string::npos)
            << run.err;
    }
    test::TempDir dir;
    // A path inside a new temporary directory, where no socket exists. The tool takes the bus
    // address from its environment, which it inherits from this process.
    const std::string nowhere = "unix:path=" + (dir / "no-such-socket").string();
    test::ScopedEnvironment bus("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str());
    const auto run = test::runTool(VELLBLE_CLI_PATH, {"adapters"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("cannot reach the system bus"), std::string::npos) << run.err;
}

// The scan takes the adapter named by name or address; unnamed, the first
// powered one.
TEST(Adapters, TheScanChoosesByNameByAddressAndByPower) {
    MockBlueZ bluez({"hci0", "hci1"});
    // With hci0 off the first adapter and the first powered one differ, so the unnamed case can
    // tell the two rules apart. An adapter that is named is taken even though it is off.
    bluez.setPowered("hci0", false);
    test::TempDir dir;
    struct Case {
        std::vector<std::string> adapter;
        std::string chosen;
    };
    for (const Case& c : std::vector<Case>{{{}, "hci1"},
                                           {{"--adapter", "hci0"}, "hci0"},
                                           {{"--adapter", "00:00:00:00:00:01"}, "hci1"},
                                           {{"--adapter", "00:00:00:00:00:00"}, "hci0"}}) {
        // Half a second is enough, as the choice is made at the start. Documents go to the
        // temporary directory and not to the user's own.
        std::vector<std::string> args{"scan",
                                      "--for",
                                      "0.5",
                                      "--location",
                                      "none",
                                      "--documents",
                                      (dir / "documents").string()};
        args.insert(args.end(), c.adapter.begin(), c.adapter.end());
        const auto run = test::runTool(VELLBLE_CLI_PATH, args);
        // Checks just which adapter the report on stderr names, not what the scan found. The blank
        // and colon after the name keep hci1 from matching a longer name such as hci10.
        EXPECT_NE(run.err.find("scan of " + c.chosen + ": "), std::string::npos)
            << (c.adapter.empty() ? "unnamed" : c.adapter[1]) << ": " << run.err;
    }
}

}  // namespace
}  // namespace vellble
