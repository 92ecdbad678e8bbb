// vellbled as a process: its configuration from the file and the command line,
// --check-config, and its unit as installed, checked by systemd-analyze.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/read_whole.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace vellble::daemon {
namespace {

namespace fs = std::filesystem;

// Runs the built program as a child process, so exit code, standard output and standard error are
// those a user would get.
test::ToolRun vellbled(const std::vector<std::string>& args) {
    return test::runTool(VELLBLED_PATH, args);
}

// Returns the path so that a file can be written inside an argument list. The temporary stream is
// closed before the return, so the child process finds the whole text.
fs::path writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(Vellbled, CheckConfigPrintsTheFilesSettingsWithTheCommandLineOverThem) {
    test::TempDir dir;
    const auto file = writeFile(dir / "vellbled.conf",
                                "scan-mode = \"passive\"\nupload = true\nlog-level = \"debug\"\n");
    // The expected lines come from three sources: scan-mode from the file alone, upload and
    // log-level from the file but overridden here, recording-budget from the command line alone.
    // The gpsd line is set in neither and shows the default.
    const auto run = vellbled({"--config", file.string(), "--check-config", "--no-upload",
                               "--recording-budget", "2 GiB", "--log-level", "warning"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Searching backwards from position 0 can only match at the very start, so this tests that the
    // output begins with the header.
    EXPECT_EQ(
        run.out.rfind("# " + file.string() + ", with the command line's settings over it\n", 0), 0u)
        << run.out;
    for (const std::string line :
         {"scan-mode = \"passive\"\n", "upload = false\n", "recording-budget = \"2 GiB\"\n",
          "log-level = \"warning\"\n", "gpsd = \"localhost:2947\"\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
}

// Settings that cannot be written out are a failure that names its cause.
TEST(Vellbled, CheckConfigToAFullDeviceFailsSayingWhy) {
    test::TempDir dir;
    const auto file = writeFile(dir / "vellbled.conf", "");
    // The shell is there for the redirection: each write to /dev/full fails with "No space left on
    // device". Failing output exits with 1, in contrast to the 2 of a wrong setting.
    const auto run =
        test::runTool("/bin/sh", {"-c", std::string(VELLBLED_PATH) + " --config '" + file.string() +
                                            "' --check-config >/dev/full"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err, "vellbled: standard output: No space left on device\n");
}

// Nothing starts on a wrong setting: exit 2, and the error names where it is.
TEST(Vellbled, AWrongSettingStopsItBeforeAnythingStarts) {
    test::TempDir dir;
    // The misspelt setting stands on the third line, after a blank one, so the :3: expected below
    // also shows that blank lines are counted.
    const auto bad = writeFile(dir / "bad.conf", "adapter = \"hci0\"\n\nscan-mod = \"auto\"\n");
    const auto good = writeFile(dir / "good.conf", "gpsd = \"none\"\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--config", bad.string(), "--check-config"},
         "vellbled: " + bad.string() + ":3: scan-mod: unknown setting\n"},
        // Without --check-config the same, before anything starts.
        {{"--config", bad.string()},
         "vellbled: " + bad.string() + ":3: scan-mod: unknown setting\n"},
        {{"--config", (dir / "missing.conf").string()},
         "vellbled: " + (dir / "missing.conf").string() +
             ": cannot be read (No such file or directory)\n"},
        {{"--config", good.string(), "--update-interval", "soon"},
         "vellbled: --update-interval: must be a duration: a number of s, min, h or d (\"6h\", "
         "\"90min\") (not \"soon\")\n"},
        {{"--config", good.string(), "--scan-mode"},
         "vellbled: --scan-mode: 1 required MODE missing\n"},
        {{"--frobnicate"}, "vellbled: The following argument was not expected: --frobnicate\n"},
    };
    for (const auto& c : cases) {
        // Names the case by its last argument, so each case needs at least one.
        SCOPED_TRACE(c.args.back());
        const auto run = vellbled(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, c.err);
        // Standard output stays empty even with --check-config: no settings are printed when one
        // of them is wrong.
        EXPECT_EQ(run.out, "");
    }
}

TEST(Vellbled, HelpListsEverySettingAsAnOption) {
    const auto run = vellbled({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    // The two leading dashes keep a short name from being found inside a longer one: --no-upload
    // contains -upload but not --upload, so both have to be listed.
    for (const std::string option : {"--config",
                                     "--check-config",
                                     "--adapter",
                                     "--scan-mode",
                                     "--gpsd",
                                     "--server",
                                     "--upload",
                                     "--no-upload",
                                     "--documents",
                                     "--resources",
                                     "--update-interval",
                                     "--recordings",
                                     "--recording-budget",
                                     "--recording-period",
                                     "--log-level",
                                     "--plausibility",
                                     "--power-cycle",
                                     "--no-power-cycle",
                                     "--bus",
                                     "--version"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

// The unit as `cmake --install` makes it (naming the installed program)
// passes systemd-analyze verify, and keeps the service's promises: notify,
// watchdog, restart, its own user and state folder, the hardening.
TEST(Vellbled, TheInstalledUnitVerifies) {
    if (!fs::exists("/usr/bin/systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed (scripts/setup.sh installs systemd)";
    test::TempDir dir;
    const auto prefix = dir / "prefix";
    // Installs into a prefix inside the temporary folder, which needs no special rights and leaves
    // the system's own units alone. The output goes to a log that is shown only on failure.
    const std::string install = "cmake --install " + std::string(VELLBLE_BUILD_DIR) +
                                " --component daemon --prefix " + prefix.string() + " > " +
                                (dir / "install.log").string() + " 2>&1";
    // An assertion and not an expectation, because everything below reads the installed files.
    ASSERT_EQ(std::system(install.c_str()), 0) << test::readWhole(dir / "install.log");
    const auto unit = prefix / "lib/systemd/system/vellbled.service";
    const std::string text = test::readWhole(unit);
    // Entries that end in a line break fix the value to its end; WatchdogSec= and
    // After=bluetooth.service have none, so any time and further units may follow. ExecStart is
    // built from the temporary prefix, which shows that the installation wrote the real location
    // into the unit.
    for (const std::string& line : std::vector<std::string>{
             "Type=notify\n", "ExecStart=" + (prefix / "sbin/vellbled").string() + "\n",
             "Restart=on-failure\n", "WatchdogSec=", "User=vellble\n",
             "SupplementaryGroups=bluetooth\n", "StateDirectory=vellble\n",
             "ProtectSystem=strict\n", "ProtectHome=true\n", "PrivateTmp=true\n",
             "NoNewPrivileges=true\n", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n",
             "After=bluetooth.service", "Wants=bluetooth.service gpsd.socket\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_TRUE(fs::exists(prefix / "lib/sysusers.d/vellbled.conf"));
    EXPECT_TRUE(fs::exists(prefix / "etc/vellble/vellbled.conf"));
    // The man pages the unit names are found where they were installed.
    const std::string verify = "MANPATH=" + (prefix / "share/man").string() +
                               " systemd-analyze verify " + unit.string() + " > " +
                               (dir / "verify.log").string() + " 2>&1";
    EXPECT_EQ(std::system(verify.c_str()), 0) << test::readWhole(dir / "verify.log");
    // A warning need not change the exit status, so the log has to be empty as well.
    EXPECT_EQ(test::readWhole(dir / "verify.log"), "");
    // The installed example reads as the defaults.
    const auto example =
        vellbled({"--config", (prefix / "etc/vellble/vellbled.conf").string(), "--check-config"});
    const auto defaults =
        vellbled({"--config", writeFile(dir / "empty.conf", "").string(), "--check-config"});
    EXPECT_EQ(example.exitCode, 0) << example.err;
    // The first line names the file that was read and so differs between the two runs; the
    // comparison starts at the first line break. Output without one would make substr throw,
    // because find then returns npos.
    EXPECT_EQ(example.out.substr(example.out.find('\n')),
              defaults.out.substr(defaults.out.find('\n')));
}

}  // namespace
}  // namespace vellble::daemon
