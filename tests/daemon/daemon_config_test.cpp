/*
 * Follows the daemon's settings from text to DaemonConfig and back. readDaemonConfig lays a file
 * over a base, applySetting sets one key from command-line text by the same rules, and
 * effectiveSettings prints a configuration in the form the reader takes. A bad file gives a
 * ConfigError with file, line and key, and a bad single setting gives std::invalid_argument. The
 * tests write their files into a temporary folder, and one of them also holds the shipped example
 * against the defaults in code.
 */
#include "daemon_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/read_whole.hpp"
#include "support/temp_dir.hpp"

namespace vellble::daemon {
namespace {

namespace fs = std::filesystem;

fs::path writeConfig(const test::TempDir& dir, const std::string& text) {
    const auto path = dir / "vellbled.conf";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a reader. Binary mode keeps the bytes as given, which the expected
    // line numbers rely on.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Compares the printed form and the fields one by one, because a field that printing leaves out or
// rounds would not show in the text. A new setting needs its own term here, or a difference in it
// could go unnoticed.
bool sameConfig(const DaemonConfig& a, const DaemonConfig& b) {
    return effectiveSettings(a) == effectiveSettings(b) && a.adapter == b.adapter &&
           a.scanMode == b.scanMode && a.gpsd == b.gpsd && a.server == b.server &&
           a.upload == b.upload && a.documents == b.documents && a.resources == b.resources &&
           a.updateInterval == b.updateInterval && a.recordings == b.recordings &&
           a.recordingBudget == b.recordingBudget && a.recordingPeriod == b.recordingPeriod &&
           a.logLevel == b.logLevel && a.plausibility == b.plausibility &&
           a.powerCycle == b.powerCycle && a.bus == b.bus;
}

TEST(DaemonConfig, ReadsEverySettingOverTheDefaults) {
    test::TempDir dir;
    const auto config = readDaemonConfig(writeConfig(dir, R"(# a vehicle's service
adapter = "00:1A:7D:DA:71:13"
scan-mode = "auto"
gpsd = "127.0.0.1:2948:/dev/ttyACM0"
server = "https://example.org/base"
upload = true
documents = "/srv/vellble/"
resources = "/opt/vellble/resources"
update-interval = "90min"
recordings = "/srv/vellble/drives"
recording-budget = "2 GiB"
recording-period = "day"
log-level = "debug"
plausibility = "hold"
power-cycle = false
bus = "session"
)"));
    EXPECT_EQ(config.adapter, "00:1A:7D:DA:71:13");
    EXPECT_EQ(config.scanMode, "auto");
    EXPECT_EQ(config.gpsd, "127.0.0.1:2948:/dev/ttyACM0");
    EXPECT_EQ(config.server, "https://example.org/base");
    EXPECT_TRUE(config.upload);
    // The trailing slash is kept: the path is taken as written and not normalised.
    EXPECT_EQ(config.documents, "/srv/vellble/");
    EXPECT_EQ(config.resources, fs::path("/opt/vellble/resources"));
    EXPECT_EQ(config.updateInterval, std::chrono::minutes(90));
    EXPECT_EQ(config.recordings, fs::path("/srv/vellble/drives"));
    // 2 GiB is 2 x 2^30 = 2,147,483,648 bytes, one more than a 32-bit int holds, hence the ull.
    EXPECT_EQ(config.recordingBudget, 2ull << 30);
    EXPECT_EQ(config.recordingPeriod, RecordingPeriod::day);
    EXPECT_EQ(config.logLevel, LogLevel::debug);
    EXPECT_EQ(config.plausibility, "hold");
    EXPECT_FALSE(config.powerCycle);
    EXPECT_EQ(config.bus, "session");
}

TEST(DaemonConfig, ReadsDurationsAndSizesInEachUnit) {
    struct Case {
        std::string line;
        std::chrono::seconds interval;
        std::uint64_t budget;
    };
    // Each line below sets one of the two fields and expects the default in the other, so a
    // setting that spills into its neighbour is noticed too.
    const DaemonConfig defaults;
    // A bare number counts seconds or bytes. MB is decimal and KiB binary: 500MB is 500,000,000
    // while 64 KiB is 64 x 1024 = 65,536. A space before the unit is allowed, and both m and min
    // mean minutes.
    const std::vector<Case> cases = {
        {"update-interval = \"45s\"", std::chrono::seconds(45), defaults.recordingBudget},
        {"update-interval = \"2m\"", std::chrono::seconds(120), defaults.recordingBudget},
        {"update-interval = \"12h\"", std::chrono::hours(12), defaults.recordingBudget},
        {"update-interval = \"1d\"", std::chrono::hours(24), defaults.recordingBudget},
        {"update-interval = 0", std::chrono::seconds(0), defaults.recordingBudget},
        {"update-interval = 600", std::chrono::seconds(600), defaults.recordingBudget},
        {"recording-budget = \"500MB\"", defaults.updateInterval, 500'000'000},
        {"recording-budget = \"64 KiB\"", defaults.updateInterval, 65536},
        {"recording-budget = \"1 TiB\"", defaults.updateInterval, 1ull << 40},
        {"recording-budget = 4096", defaults.updateInterval, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        test::TempDir dir;
        const auto config = readDaemonConfig(writeConfig(dir, c.line + "\n"));
        EXPECT_EQ(config.updateInterval, c.interval);
        EXPECT_EQ(config.recordingBudget, c.budget);
    }
}

// Each bad file is refused with the line and the key at fault, before any
// setting of it is taken.
TEST(DaemonConfig, ABadFileNamesItsLineAndKey) {
    // Lines count from 1. An empty key marks a fault found in the file's syntax, where no setting
    // can be named, and says is a piece of the expected message.
    struct Case {
        std::string text;
        int line;
        std::string key;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"adapter = \"hci0\"\nscan-mod = \"active\"\n", 2, "scan-mod", "unknown setting"},
        {"\n\n[scan]\nmode = \"active\"\n", 3, "scan", "unknown section"},
        {"scan-mode = \"fast\"\n", 1, "scan-mode",
         "must be one of active, passive, auto (not \"fast\")"},
        {"upload = \"yes\"\n", 1, "upload", "must be true or false"},
        {"upload = 1\n", 1, "upload", "must be true or false"},
        {"adapter = 0\n", 1, "adapter", "must be an adapter name or address in quotes"},
        {"adapter = \"wlan0\"\n", 1, "adapter", "must be an adapter name or address"},
        {"gpsd = \"host:99999\"\n", 1, "gpsd", "must be HOST:PORT[:DEVICE]"},
        {"server = \"ftp://example.org\"\n", 1, "server", "http:// or https:// URL"},
        {"documents = \"var/lib/vellble\"\n", 1, "documents", "must be an absolute path"},
        {"documents = \"\"\n", 1, "documents", "must be an absolute path"},
        {"recordings = \"/srv/a\\u0001b\"\n", 1, "recordings", "without control characters"},
        {"update-interval = \"6 hours\"\n", 1, "update-interval", "must be a duration"},
        {"update-interval = -5\n", 1, "update-interval", "must not be negative"},
        {"update-interval = \"400d\"\n", 1, "update-interval", "must be at most 366d"},
        {"update-interval = 1.5\n", 1, "update-interval", "not a floating-point number"},
        {"recording-budget = \"2 GiBs\"\n", 1, "recording-budget", "must be a size"},
        {"recording-budget = \"99999999999 TiB\"\n", 1, "recording-budget", "must be a size"},
        {"recording-budget = 0\n", 1, "recording-budget", "must be above 0"},
        {"recording-period = \"week\"\n", 1, "recording-period", "must be one of start, day"},
        {"log-level = \"verbose\"\n", 1, "log-level", "must be one of error, warning, info, debug"},
        {"plausibility = [\"mark\"]\n", 1, "plausibility", "not a table, an array or a date"},
        {"bus = \"user\"\n", 1, "bus", "must be one of system, session"},
        {"power-cycle = true\n# fine so far\npower-cycle = false\n", 3, "", ""},
        {"adapter = \"hci0\"\nscan-mode = \"active\n", 2, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::TempDir dir;
        const auto file = writeConfig(dir, c.text);
        // Written out instead of using EXPECT_THROW, because the fields of the error are examined
        // afterwards.
        try {
            readDaemonConfig(file);
            ADD_FAILURE() << "read without an error";
        } catch (const ConfigError& e) {
            EXPECT_EQ(e.file(), file);
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.key(), c.key);
            // The message starts with file, line and key, for example vellbled.conf:2: scan-mod:
            // after the folder. The key part is left out when there is none.
            const std::string prefix = file.string() + ":" + std::to_string(c.line) + ": " +
                                       (c.key.empty() ? "" : c.key + ": ");
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
            // An empty text is found in any string, so the wording for syntax faults is left open.
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(DaemonConfig, AFileThatCannotBeAConfigurationIsNamed) {
    test::TempDir dir;
    struct Case {
        fs::path file;
        std::string says;
    };
    fs::create_directory(dir / "folder");
    // 70 x 1024 is 71,680 bytes, above the limit of 65,536. The content is one long comment, so
    // only the size can be the reason for refusal.
    std::ofstream(dir / "huge") << std::string(70 * 1024, '#');
    const std::vector<Case> cases = {
        {dir / "missing.conf", "cannot be read (No such file or directory)"},
        {dir / "folder", "is not a regular file"},
        {dir / "huge", "is larger than 64 KiB: not a configuration file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            readDaemonConfig(c.file);
            ADD_FAILURE() << "read without an error";
        } catch (const ConfigError& e) {
            // The whole message is compared here: with no line to blame it has no line number, and
            // line() gives 0.
            EXPECT_EQ(std::string(e.what()), c.file.string() + ": " + c.says);
            EXPECT_EQ(e.line(), 0);
        }
    }
}

TEST(DaemonConfig, AFileIsReadOverTheBaseItIsGiven) {
    test::TempDir dir;
    // Settings the file does not mention keep the base's value, as gpsd does here, and those it
    // does mention replace it, even when that turns true back into false.
    DaemonConfig base;
    base.gpsd = "none";
    base.upload = true;
    const auto config = readDaemonConfig(writeConfig(dir, "upload = false\n"), base);
    EXPECT_EQ(config.gpsd, "none");
    EXPECT_FALSE(config.upload);
    // "none" turns the recordings off again.
    base.recordings = "/srv/drives";
    EXPECT_FALSE(readDaemonConfig(writeConfig(dir, "recordings = \"none\"\n"), base).recordings);
}

// What --check-config prints reads back as the same settings.
TEST(DaemonConfig, TheEffectiveSettingsReadBackAsTheSame) {
    DaemonConfig config;
    // A whole number of hours is printed in hours, and a setting without a value becomes a
    // comment, so that it is still unset when read back.
    EXPECT_NE(effectiveSettings(config).find("update-interval = \"6h\"\n"), std::string::npos);
    EXPECT_NE(effectiveSettings(config).find("# recordings is not set\n"), std::string::npos);
    config.adapter = "hci1";
    config.server = "http://10.0.0.1:8080";
    // The path holds quotes and a backslash, which have to be escaped in the file to come back
    // unchanged.
    config.documents = "/srv/a \"quoted\" \\ folder";
    config.resources = "/opt/res";
    // One second over an hour fits no larger unit, so printing it in minutes or hours would lose
    // the second. The budget below is likewise no whole number of KiB.
    config.updateInterval = std::chrono::seconds(3601);
    config.recordings = "/srv/drives";
    config.recordingBudget = 1'500'000;
    config.recordingPeriod = RecordingPeriod::day;
    config.logLevel = LogLevel::warning;
    config.powerCycle = false;
    // The defaults go through as well, since they include settings that are not set at all.
    for (const auto& settings : {DaemonConfig{}, config}) {
        test::TempDir dir;
        const auto text = effectiveSettings(settings);
        SCOPED_TRACE(text);
        EXPECT_TRUE(sameConfig(readDaemonConfig(writeConfig(dir, text)), settings));
    }
}

// The example installed as /etc/vellble/vellbled.conf holds every setting
// with its default, commented out: as it is and with each line taken in.
TEST(DaemonConfig, TheExampleFileShowsEverySettingWithItsDefault) {
    const auto example = test::readWhole(fs::path(VELLBLED_SOURCE_DIR) / "vellbled.conf");
    test::TempDir dir;
    // Taken as it is, the example must change nothing.
    EXPECT_TRUE(sameConfig(readDaemonConfig(writeConfig(dir, example)), DaemonConfig{}));
    std::string uncommented;
    std::size_t taken = 0;
    // The key has to follow the # directly, so prose comments with a space after it are passed
    // over. The group leaves out the #, which turns the line into a live setting.
    const std::regex setting("^#([a-z-]+ = .*)$");
    std::istringstream lines(example);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        // The resources and recordings folders are shown as examples.
        if (std::regex_match(line, match, setting) && !line.starts_with("#resources") &&
            !line.starts_with("#recordings")) {
            uncommented += match[1].str() + "\n";
            ++taken;
        }
    }
    // Two settings were skipped above, and the rest must each have given one line. A setting added
    // in code but not in the example makes this count fail.
    EXPECT_EQ(taken, daemonSettings().size() - 2);
    // An example value that no longer agrees with its default in code shows up here.
    EXPECT_TRUE(sameConfig(readDaemonConfig(writeConfig(dir, uncommented)), DaemonConfig{}))
        << uncommented;
}

TEST(DaemonConfig, TheCommandLineSetsEachSettingByTheFilesRules) {
    DaemonConfig config;
    // Values arrive as bare text without the quotes a file needs, but go through the same units
    // and checks: 2 GiB and 30min read as they do in a file.
    applySetting(config, "recording-budget", "2 GiB");
    applySetting(config, "update-interval", "30min");
    applySetting(config, "upload", "true");
    applySetting(config, "recordings", "/srv/drives");
    EXPECT_EQ(config.recordingBudget, 2ull << 30);
    EXPECT_EQ(config.updateInterval, std::chrono::minutes(30));
    EXPECT_TRUE(config.upload);
    EXPECT_EQ(config.recordings, fs::path("/srv/drives"));
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"scan-mode", "fast"}, {"upload", "yes"}, {"documents", "relative"}, {"nothing", "x"}};
    // Covers a word outside the list, a wrong truth value, a relative path and an unknown key,
    // each refused with the same exception type.
    for (const auto& [key, value] : bad) {
        SCOPED_TRACE(key);
        EXPECT_THROW(applySetting(config, key, value), std::invalid_argument);
    }
    // The refused "fast" left the default in place, so a failed call does not change the setting
    // it names.
    EXPECT_EQ(config.scanMode, "active");
}

}  // namespace
}  // namespace vellble::daemon
