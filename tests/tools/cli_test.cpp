// The command-line tool as a user meets it: exit codes and messages of its
// failures, writes that fail, and its man pages and shell completion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "refdata/files.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"

namespace vellble {
namespace {

namespace fs = std::filesystem;

const std::string kEmpty = "@EMPTY@";  // replaced by an empty folder

struct FailureCase {
    std::vector<std::string> args;
    int exitCode;
    std::string fragment;  // expected on stderr
};

TEST(CommandLine, FailuresSayWhatWentWrongWithTheirExitCode) {
    const std::string frame = "0150";
    const std::vector<FailureCase> cases = {
        {{}, 2, "vellble: a command is required"},
        {{"rplay"}, 2, "vellble: unknown command 'rplay' (did you mean 'replay'?)"},
        {{"frobnicate"}, 2, "vellble: unknown command 'frobnicate'\n"},
        {{"help", "nonsense"}, 2, "unknown command 'nonsense'"},
        {{"units", "-5"}, 2, "a unit id must be a whole number from 0 to 65535: \"-5\""},
        {{"units", "65536"}, 2, "from 0 to 65535"},
        {{"units", "999"}, 1, "vellble: unit 999 is not in the reference data (looked in "},
        {{"units", "--speeds", "1,2", "8"}, 2, "--speeds needs exactly 30 comma-separated values"},
        {{"units", "--documents", kEmpty, "--resources", kEmpty},
         0,
         "warning: the reference data has no roadside units (looked in "},
        {{"decode", "--documents", kEmpty, "--resources", kEmpty, frame}, 1, "message incomplete"},
        {{"decode", "--uuid", "XYZ", frame}, 2, "--uuid: not a 16-bit service identifier"},
        {{"update", "--server", "ftp://example.org"}, 2, "--server must be an http:// or https://"},
        {{"direction", "--filter", "none", "8"}, 2, "--filter"},
        {{"--versoin", "replay"},
         2,
         "vellble: unknown option '--versoin' (did you mean '--version'?)\n"},
        {{"--versoin"}, 2, "vellble: unknown option '--versoin'"},
        {{"-x", "replay"}, 2, "vellble: unknown option '-x'\n"},
        {{"-qz", "units"}, 2, "vellble: unknown option '-qz'\n"},
        {{"--quiet", "--frobnicate", "units"}, 2, "vellble: unknown option '--frobnicate'\n"},
        {{"replay", "@DIR@"}, 1, "vellble: cannot read the capture @DIR@: Is a directory\n"},
        {{"replay", "@DIR@/empty.jsonl"}, 1, "vellble: @DIR@/empty.jsonl: no lines\n"},
        {{"replay", "@DIR@/absolute.jsonl"},
         0,
         "t looks like absolute time: t counts seconds from the start\n"},
        {{"replay", "--documents", kEmpty, "--resources", kEmpty, "@DIR@/absolute.jsonl"},
         0,
         "warning: the reference data has no roadside units and no signature key (looked in "},
        {{"replay", "--server", "ftp://example.org"}, 2, "--server must be an http:// or https://"},
        {{"replay", "@DIR@/absolute.jsonl", "--reports", "@DIR@/absolute.jsonl"},
         2,
         "will not overwrite the input"},
        {{"replay", "--server", "http://127.0.0.1:9", "@DIR@/absolute.jsonl"},
         0,
         "vellble: warning: --server has no effect without --upload: nothing is sent to a "
         "server\n"},
        {{"simulate", "@DIR@/absolute.jsonl", "-o", "@DIR@/absolute.jsonl"},
         2,
         "will not overwrite the input"},
    };
    test::TempDir files;
    std::ofstream(files / "empty.jsonl").flush();
    std::ofstream(files / "absolute.jsonl") << "{\"t\":1777594956.0,\"state\":\"poweredOn\"}\n";
    const auto withFiles = [&](std::string text) {
        for (auto at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@"))
            text.replace(at, 5, files.path().string());
        return text;
    };
    for (const auto& c : cases) {
        test::TempDir empty;
        std::vector<std::string> args = c.args;
        for (auto& arg : args) arg = arg == kEmpty ? empty.path().string() : withFiles(arg);
        std::string shown;
        for (const auto& arg : c.args) shown += " " + arg;
        SCOPED_TRACE("vellble" + shown);
        const auto run = test::runTool(VELLBLE_CLI_PATH, args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(withFiles(c.fragment)), std::string::npos) << run.err;
    }
    // A refused output leaves the input as it was.
    EXPECT_EQ(test::readWhole(files / "absolute.jsonl"),
              "{\"t\":1777594956.0,\"state\":\"poweredOn\"}\n");
}

// Every command that reads a file says the same of one that is missing or is a
// folder: what the file is for, its name and why (exit 1), and writes nothing.
TEST(CommandLine, AFileThatCannotBeReadIsNamedTheSameWayByEveryCommand) {
    test::TempDir dir;
    std::ofstream(dir / "recording.btsnoop") << "btsnoop";
    struct Case {
        std::vector<std::string> args;  // @IN@: the file
        std::string what;
    };
    std::vector<Case> cases = {
        {{"replay", "@IN@"}, "capture"},
        {{"replay", "@IN@", "--pretty", "--summary-json", "@DIR@/summary.json"}, "capture"},
        {{"export", "@IN@"}, "capture"},
        {{"export", "@IN@", "-o", "@DIR@/out.btsnoop"}, "capture"},
        {{"import", "@IN@"}, "recording"},
        {{"import", "@DIR@/recording.btsnoop", "@IN@"}, "recording"},
        {{"import", "@DIR@/recording.btsnoop", "--track", "@IN@"}, "track"},
        {{"simulate", "@IN@"}, "scenario"},
        {{"simulate", "@IN@", "-o", "@DIR@/out.jsonl"}, "scenario"},
    };
    if (test::runTool(VELLBLE_CLI_PATH, {"report", "--help"}).exitCode == 0)
        cases.push_back({{"report", "@IN@", "-o", "@DIR@/out.html"}, "capture"});
    const struct {
        std::string file;
        const char* reason;
    } inputs[] = {
        {(dir / "none.jsonl").string(), "No such file or directory"},
        {(dir / "no-folder" / "none.jsonl").string(), "No such file or directory"},
        {dir.path().string(), "Is a directory"},
    };
    for (const auto& c : cases) {
        for (const auto& input : inputs) {
            std::vector<std::string> args = c.args;
            for (auto& arg : args) {
                if (arg == "@IN@") arg = input.file;
                if (arg.starts_with("@DIR@")) arg = dir.path().string() + arg.substr(5);
            }
            std::string shown;
            for (const auto& arg : args) shown += " " + arg;
            SCOPED_TRACE("vellble" + shown);
            const auto run = test::runTool(VELLBLE_CLI_PATH, args);
            EXPECT_EQ(run.exitCode, 1) << run.err;
            EXPECT_EQ(run.err, "vellble: cannot read the " + c.what + " " + input.file + ": " +
                                   input.reason + "\n");
            EXPECT_EQ(run.out, "");
        }
    }
    // Nothing was written beside the recording.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The tool's help, and each command's, shows examples and names each option's
// value after what it is; the environment lines list every variable the tool
// and the library read.
TEST(CommandLine, EveryHelpHasExamplesAndPlaceholdersThatSayWhatTheValueIs) {
    const auto commands =
        test::lines(test::runTool(VELLBLE_CLI_PATH, {"completion", "commands"}).out);
    ASSERT_GE(commands.size(), 6u);
    static const std::regex generic(R"((^|[ ,=\[])(TEXT|FLOAT|INT|UINT|NUMBER)\b)");
    for (const auto& command : commands) {
        if (command == "completion") continue;
        SCOPED_TRACE(command);
        const auto help = test::runTool(VELLBLE_CLI_PATH, {command, "--help"});
        ASSERT_EQ(help.exitCode, 0) << help.err;
        EXPECT_NE(help.out.find("\nExamples:\n  vellble " + command), std::string::npos)
            << help.out;
        std::smatch match;
        EXPECT_FALSE(std::regex_search(help.out, match, generic)) << match.str() << "\n"
                                                                  << help.out;
    }
    const auto main = test::runTool(VELLBLE_CLI_PATH, {"--help"}).out;
    for (const char* variable : {"VELLBLE_DOCUMENTS", "VELLBLE_RESOURCES", "XDG_DATA_HOME", "HOME",
                                 "VELLBLE_SERVER", "VELLBLE_ADAPTER", "VELLBLE_GPSD", "TZ"})
        EXPECT_NE(main.find(variable), std::string::npos) << variable;
    const auto scan = test::runTool(VELLBLE_CLI_PATH, {"scan", "--help"});
    if (scan.exitCode == 0) {
        for (const char* part : {"--for SECONDS", "--adapter ADAPTER", "--gpsd HOST:PORT",
                                 "VELLBLE_ADAPTER (", "VELLBLE_GPSD\n(", "VELLBLE_SERVER ("})
            EXPECT_NE(scan.out.find(part), std::string::npos) << part << "\n" << scan.out;
    }
}

// export writes to stdout without -o, exactly what -o FILE writes.
TEST(CommandLine, ExportWritesToStandardOutputWithoutOutput) {
    test::TempDir dir;
    const auto capture = (dir / "drive.jsonl").string();
    test::writeFile(capture,
                    "{\"start\":\"2026-05-01T08:00:00+08:00\"}\n"
                    "{\"t\":1,\"uuid\":\"FF01\",\"data\":\"0110800000000c002a\","
                    "\"rssi\":-70}\n");
    const auto file = (dir / "drive.btsnoop").string();
    const auto toFile = test::runTool(VELLBLE_CLI_PATH, {"export", capture, "-o", file});
    ASSERT_EQ(toFile.exitCode, 0) << toFile.err;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"export", capture},
          std::vector<std::string>{"export", capture, "-o", "-"}}) {
        const auto toStdout = test::runTool(VELLBLE_CLI_PATH, args);
        EXPECT_EQ(toStdout.exitCode, 0) << toStdout.err;
        EXPECT_EQ(toStdout.out, test::readWhole(file));
        EXPECT_EQ(toStdout.err, "export of " + capture + ": 1 advertisements to -\n");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(CommandLine, ScanRefusesADurationOutsideItsRangeNamingTheRange) {
    if (test::runTool(VELLBLE_CLI_PATH, {"scan", "--help"}).exitCode != 0)
        GTEST_SKIP() << "built without the BlueZ central";
    for (const char* seconds : {"1e9", "0", "-5", "10000000.5", "inf", "nan"}) {
        SCOPED_TRACE(seconds);
        const auto run =
            test::runTool(VELLBLE_CLI_PATH, {"scan", "--location", "none", "--for", seconds});
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find("vellble: --for needs a number of seconds above 0 and at most "
                               "10000000 (about 115 days), not "),
                  std::string::npos)
            << run.err;
    }
    const auto server = test::runTool(VELLBLE_CLI_PATH, {"scan", "--location", "none", "--for", "0",
                                                         "--server", "http://127.0.0.1:9"});
    EXPECT_NE(server.err.find("vellble: warning: --server has no effect without --upload"),
              std::string::npos)
        << server.err;
}

TEST(CommandLine, HelpListsTheCommandsAndTheExitCodes) {
    const auto run = test::runTool(VELLBLE_CLI_PATH, {"help"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const char* word : {"replay", "simulate", "units", "update", "upload", "decode",
                             "direction", "Exit codes:", "VELLBLE_SERVER"})
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    // Each command on one line with its summary, the first line of its own help.
    for (const char* command : {"replay", "import", "update", "upload"}) {
        SCOPED_TRACE(command);
        const auto own = test::runTool(VELLBLE_CLI_PATH, {command, "--help"}).out;
        const std::string summary = own.substr(0, own.find('\n'));
        EXPECT_EQ(summary.back(), '.');
        const auto at = run.out.find("  " + std::string(command) + " ");
        ASSERT_NE(at, std::string::npos);
        const auto line = run.out.substr(at, run.out.find('\n', at) - at);
        EXPECT_TRUE(line.ends_with(summary)) << line;
        EXPECT_EQ(run.out.find(own.substr(own.find('\n') + 1, 30)), std::string::npos);
        // `vellble help COMMAND` is the command's own help, its usage line included.
        EXPECT_EQ(test::runTool(VELLBLE_CLI_PATH, {"help", command}).out, own);
    }
}

// Runs a shell command line; its exit status and its standard error.
test::ToolRun shell(const std::string& command) {
    return test::runTool("/bin/sh", {"-c", command});
}

TEST(CommandLine, AWriteThatFailsFailsTheCommand) {
    const std::string tool = VELLBLE_CLI_PATH;
    for (const std::string& args :
         {std::string("replay"), std::string("replay --pretty"), std::string("units"),
          std::string("units 8"), std::string("direction 8 2 3"), std::string("--help"),
          std::string("-h"), std::string("--version"), std::string("--quiet --version"),
          std::string("help"), std::string("help replay"), std::string("replay --help"),
          std::string("export --help")}) {
        SCOPED_TRACE(args);
        const auto run = shell(tool + " " + args + " >/dev/full");
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("vellble: standard output: No space left on device"),
                  std::string::npos)
            << run.err;
    }
    // The same help and version to a device that takes them.
    for (const std::string& args :
         {std::string("--help"), std::string("--version"), std::string("help replay")}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(shell(tool + " " + args + " >/dev/null").exitCode, 0);
    }
}

// A device named as an output file is written where it is, never replaced by
// a file: a private node of the full device fails the write, one of the null
// device takes it and stays a device.
TEST(CommandLine, AnOutputThatIsADeviceIsWrittenInPlace) {
    test::TempDir dir;
    const auto full = dir / "full";
    const auto null = dir / "null";
    if (::mknod(full.c_str(), S_IFCHR | 0600, ::makedev(1, 7)) != 0 && errno == EPERM)
        GTEST_SKIP() << "device nodes cannot be made here (the test needs root)";
    ASSERT_TRUE(fs::is_character_file(full)) << std::strerror(errno);
    ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << std::strerror(errno);
    for (const std::string option : {"--reports", "--summary-json"}) {
        SCOPED_TRACE(option);
        const auto failed = test::runTool(VELLBLE_CLI_PATH, {"replay", option, full.string()});
        EXPECT_EQ(failed.exitCode, 1) << failed.err;
        EXPECT_NE(failed.err.find("vellble: " + full.string() + ": No space left on device"),
                  std::string::npos)
            << failed.err;
        const auto written = test::runTool(VELLBLE_CLI_PATH, {"replay", option, null.string()});
        EXPECT_EQ(written.exitCode, 0) << written.err;
        for (const auto& node : {full, null}) {
            EXPECT_TRUE(fs::is_character_file(node)) << node;
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(CommandLine, QuietDropsTheLibrarysConsoleLinesOnly) {
    const auto loud = test::runTool(VELLBLE_CLI_PATH, {"replay"});
    const auto quiet = test::runTool(VELLBLE_CLI_PATH, {"--quiet", "replay"});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.out, loud.out);
    EXPECT_NE(loud.err.find("BLE State : "), std::string::npos);
    EXPECT_EQ(quiet.err.find("BLE State : "), std::string::npos) << quiet.err;
    EXPECT_NE(quiet.err.find("delivered"), std::string::npos) << quiet.err;  // the summary stays
}

// The options a command's --help lists, as "--name".
std::set<std::string> optionsInHelp(const std::string& help) {
    std::set<std::string> options;
    static const std::regex option(R"((^|[ ,])(--[a-z][a-z-]*))");
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("  ", 0) != 0) continue;  // option lines are indented
        for (std::sregex_iterator it(line.begin(), line.end(), option), end; it != end; ++it)
            options.insert((*it)[2]);
    }
    return options;
}

TEST(CommandLine, ManPagesAndCompletionListEveryCommandAndOption) {
    if (std::string(VELLBLE_DOCS_DIR).empty()) GTEST_SKIP() << "built without help2man";
    const fs::path docs = VELLBLE_DOCS_DIR;
    const std::string bash = test::readWhole(docs / "vellble.bash");
    const std::string zsh = test::readWhole(docs / "_vellble");
    const auto commands =
        test::lines(test::runTool(VELLBLE_CLI_PATH, {"completion", "commands"}).out);
    ASSERT_GE(commands.size(), 6u);
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        const std::string man = test::readWhole(docs / "man1" / ("vellble-" + command + ".1"));
        ASSERT_FALSE(man.empty());
        EXPECT_NE(bash.find(" " + command + ")"), std::string::npos);
        EXPECT_NE(zsh.find("'" + command + ":"), std::string::npos);
        const auto help = test::runTool(VELLBLE_CLI_PATH, {command, "--help"}).out;
        for (const auto& option : optionsInHelp(help)) {
            SCOPED_TRACE(option);
            EXPECT_NE(bash.find(option), std::string::npos);
            EXPECT_NE(zsh.find("'" + option + "["), std::string::npos);
            // help2man writes a dash as \-.
            EXPECT_NE(man.find(std::regex_replace(option, std::regex("-"), "\\-")),
                      std::string::npos);
        }
    }
}

TEST(CommandLine, BashCompletesCommandsAndTheirOptions) {
    if (std::string(VELLBLE_DOCS_DIR).empty()) GTEST_SKIP() << "built without help2man";
    const std::string script = (fs::path(VELLBLE_DOCS_DIR) / "vellble.bash").string();
    const auto complete = [&](const std::string& words, int index) {
        return shell("bash -c '. " + script + "; COMP_WORDS=(" + words +
                     "); COMP_CWORD=" + std::to_string(index) + "; _vellble; echo ${COMPREPLY[@]}'")
            .out;
    };
    EXPECT_EQ(complete("vellble repl", 1), "replay\n");
    EXPECT_EQ(complete("vellble u", 1), "units update upload\n");
    EXPECT_EQ(complete("vellble units --sp", 2), "--speeds\n");
    EXPECT_EQ(complete("vellble --quiet replay --up", 3), "--upload --upload-wait\n");
}

// Runs the bash completion in `dir` for the words (the last one is completed,
// "" for an empty one); the words offered, sorted.
std::vector<std::string> bashCompletes(const fs::path& dir, const std::string& words) {
    const std::string script = (fs::path(VELLBLE_DOCS_DIR) / "vellble.bash").string();
    const auto run = shell("cd " + dir.string() + " && bash -c '. " + script + "; COMP_WORDS=(" +
                           words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vellble; " +
                           "printf \"%s\\n\" \"${COMPREPLY[@]}\"' | sort");
    auto offered = test::lines(run.out);
    std::erase(offered, "");
    return offered;
}

// A value the command line accepts from a fixed set is completed from that
// set, a directory as a directory, a number not at all; a file name only where
// a file goes.
TEST(CommandLine, BashCompletesTheValuesAnOptionAccepts) {
    if (std::string(VELLBLE_DOCS_DIR).empty()) GTEST_SKIP() << "built without help2man";
    test::TempDir dir;
    std::ofstream(dir / "drive.jsonl").flush();
    fs::create_directory(dir / "data");
    using Words = std::vector<std::string>;
    const Words files = {"data", "drive.jsonl"};
    const std::vector<std::pair<std::string, Words>> cases = {
        {"vellble direction --filter \"\"", {"graph2", "history"}},
        {"vellble direction --filter h", {"history"}},
        {"vellble direction --filter = \"\"", {"graph2", "history"}},  // --filter=
        {"vellble direction --filter = g", {"graph2"}},
        {"vellble completion \"\"", {"bash", "commands", "zsh"}},
        {"vellble -q completion z", {"zsh"}},
        {"vellble replay --documents \"\"", {"data"}},
        {"vellble -q replay --reports out.jsonl \"\"", files},
        {"vellble replay --summary-json = x \"\"", files},
        {"vellble export drive.jsonl --output \"\"", files},
        {"vellble -q replay --p", {"--plausibility", "--pretty"}},
        {"vellble --quiet \"\"",
         {"decode", "direction", "export", "import", "replay", "simulate", "units", "update",
          "upload"}},
        // Past the one capture replay takes, its options.
        {"vellble replay drive.jsonl --pretty --u", {"--upload", "--upload-wait"}},
        {"vellble completion bash \"\"", {"--help", "-h"}},
    };
    for (const auto& [words, expected] : cases) {
        SCOPED_TRACE(words);
        auto offered = bashCompletes(dir.path(), words);
        if (words ==
            "vellble --quiet \"\"")  // adapters, report, scan and watch exist only in some builds
            std::erase_if(offered, [](const std::string& w) {
                return w == "adapters" || w == "report" || w == "scan" || w == "watch";
            });
        EXPECT_EQ(offered, expected);
    }
    const auto commands =
        test::lines(test::runTool(VELLBLE_CLI_PATH, {"completion", "commands"}).out);
    if (std::find(commands.begin(), commands.end(), "scan") != commands.end()) {
        EXPECT_EQ(bashCompletes(dir.path(), "vellble scan --location \"\""),
                  Words({"gpsd", "none"}));
        EXPECT_EQ(bashCompletes(dir.path(), "vellble scan --for \"\""), Words());
    }
}

// `vellble help COMMAND` is answered before the command line is parsed, so the
// scripts know it apart from the commands: as the first word it completes to
// help, and after it the name of a command the tool gives help for. The tool's
// own options before it make it an unknown command, and then nothing is offered.
TEST(CommandLine, BashCompletesACommandNameAfterHelp) {
    if (std::string(VELLBLE_DOCS_DIR).empty()) GTEST_SKIP() << "built without help2man";
    test::TempDir dir;
    std::ofstream(dir / "drive.jsonl").flush();
    using Words = std::vector<std::string>;
    Words commands = test::lines(test::runTool(VELLBLE_CLI_PATH, {"completion", "commands"}).out);
    std::erase(commands, "completion");  // left out of the help's list, and not offered
    std::sort(commands.begin(), commands.end());
    Words first = commands;
    first.push_back("help");
    std::sort(first.begin(), first.end());
    const std::vector<std::pair<std::string, Words>> cases = {
        {"vellble \"\"", first},
        {"vellble h", {"help"}},
        {"vellble help \"\"", commands},
        {"vellble help u", {"units", "update", "upload"}},
        {"vellble help repl", {"replay"}},
        {"vellble help replay \"\"", {}},  // one command only
        {"vellble help -", {}},
        {"vellble -q help d", {}},
        {"vellble -q h", {}},
    };
    for (const auto& [words, expected] : cases) {
        SCOPED_TRACE(words);
        EXPECT_EQ(bashCompletes(dir.path(), words), expected);
    }
    // What is offered works; help after an option does not.
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        const auto help = test::runTool(VELLBLE_CLI_PATH, {"help", command});
        EXPECT_EQ(help.exitCode, 0) << help.err;
        const auto own = test::runTool(VELLBLE_CLI_PATH, {command, "--help"}).out;
        EXPECT_EQ(help.out.substr(0, help.out.find('\n')), own.substr(0, own.find('\n')));
    }
    EXPECT_EQ(test::runTool(VELLBLE_CLI_PATH, {"-q", "help", "replay"}).exitCode, 2);
}

// The text of a single-quoted shell word, from just after its opening quote:
// '\'' is a quote.
std::string shellWord(const std::string& text, std::size_t from) {
    std::string word;
    for (std::size_t at = from; at < text.size() && text[at] != '\'';) {
        word += text[at++];
        if (at + 3 < text.size() && text.compare(at, 4, "'\\''") == 0) {
            word += '\'';
            at += 4;
        }
    }
    return word;
}

// The zsh script hands _arguments every option with its help text unchanged
// (a backslash before the characters that would end or split the field), the
// words a value accepts, and skips the tool's own options before the command.
TEST(CommandLine, ZshCompletionKeepsDescriptionsAndOffersValues) {
    if (std::string(VELLBLE_DOCS_DIR).empty()) GTEST_SKIP() << "built without help2man";
    const fs::path script = fs::path(VELLBLE_DOCS_DIR) / "_vellble";
    const std::string zsh = test::readWhole(script);
    const auto commands =
        test::lines(test::runTool(VELLBLE_CLI_PATH, {"completion", "commands"}).out);
    std::string helps = test::runTool(VELLBLE_CLI_PATH, {"--help"}).out;
    for (const auto& command : commands)
        helps += test::runTool(VELLBLE_CLI_PATH, {command, "--help"}).out;
    std::size_t entries = 0;
    for (auto at = zsh.find("'-"); at != std::string::npos; at = zsh.find("'-", at + 1)) {
        const std::string entry = shellWord(zsh, at + 1);
        const auto open = entry.find('[');
        if (open == std::string::npos) continue;
        SCOPED_TRACE(entry);
        std::string description;
        std::size_t end = open + 1;
        for (; end < entry.size() && entry[end] != ']'; ++end) {
            if (entry[end] == '\\') {
                ++end;
            } else {
                EXPECT_EQ(std::string(":[").find(entry[end]), std::string::npos);
            }
            description += entry[end];
        }
        ASSERT_LT(end, entry.size());
        EXPECT_NE(helps.find(description), std::string::npos) << description;
        ++entries;
    }
    EXPECT_GT(entries, 20u);
    for (const std::string fragment :
         {"]:filter:(graph2 history)'", "'1:text:(bash zsh commands)'", "case $words[1] in",
          "_arguments -C '--help[", "'-q[", " '1:command:->command' '*::argument:->argument'",
          // help: offered first only, then one of the commands.
          "help=('help:", "_describe -t commands 'vellble command' commands -- help\n",
          "help) (( CURRENT == 2 && ${#opt_args} == 0 )) && _describe -t commands "
          "'vellble command' commands && ret=0 ;;"})
        EXPECT_NE(zsh.find(fragment), std::string::npos) << fragment;
    if (std::find(commands.begin(), commands.end(), "scan") != commands.end()) {
        EXPECT_NE(zsh.find("]:source:(none gpsd)'"), std::string::npos);
        EXPECT_NE(zsh.find("'--for[Stop after SECONDS (above 0, at most 10000000)]:seconds: '"),
                  std::string::npos);
    }
    if (fs::exists("/usr/bin/zsh")) {  // a syntax check where zsh is installed
        EXPECT_EQ(shell("zsh -n " + script.string()).exitCode, 0);
    }
}

// Every page, the format pages included, is one man and whatis read: man
// renders it without a warning from troff, and lexgrog finds the NAME line that
// whatis and apropos show.
TEST(CommandLine, EveryManPageRendersAndHasAWhatisEntry) {
    if (std::string(VELLBLE_DOCS_DIR).empty()) GTEST_SKIP() << "built without help2man";
    if (!fs::exists("/usr/bin/man") || !fs::exists("/usr/bin/lexgrog"))
        GTEST_SKIP() << "man-db is not installed (scripts/setup.sh installs it)";
    const fs::path docs = VELLBLE_DOCS_DIR;
    std::size_t pages = 0;
    // The tool's pages as made, and the service's, written by hand.
    std::vector<fs::path> folders = {docs / "man1", docs / "man5"};
    if (!std::string(VELLBLED_DOCS_DIR).empty()) folders.emplace_back(VELLBLED_DOCS_DIR);
    for (const auto& folder : folders) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string page = entry.path().string();
            const std::string name = entry.path().stem().string();
            SCOPED_TRACE(page);
            ++pages;
            const auto whatis = shell("lexgrog " + page);
            EXPECT_EQ(whatis.exitCode, 0) << whatis.out << whatis.err;
            EXPECT_EQ(whatis.out.rfind(page + ": \"" + name + " - ", 0), 0u) << whatis.out;
            const auto rendered =
                shell("MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l " + page + " 2>&1 >/dev/null");
            EXPECT_EQ(rendered.exitCode, 0);
            EXPECT_EQ(rendered.out, "");
        }
    }
    EXPECT_GE(pages, 10u);
}

// The roff text of plain text as help2man and make_docs.sh write it.
std::string roff(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\\)"), R"(\e)");
    return std::regex_replace(text, std::regex("-"), "\\-");
}

// The example lines of a help text: the indented lines under "Examples:".
std::vector<std::string> examplesIn(const std::string& help) {
    std::vector<std::string> examples;
    bool inside = false;
    for (const auto& line : test::lines(help)) {
        if (line == "Examples:") {
            inside = true;
        } else if (inside && line.starts_with("  ")) {
            examples.push_back(line.substr(2));
        } else {
            inside = false;
        }
    }
    return examples;
}

// Each command's page is its own: a title and a NAME line whatis reads, its
// examples one per line, and links to the tool's page, the other commands'
// pages and the capture format's page (the README is not installed).
TEST(CommandLine, EachCommandHasItsOwnManPage) {
    if (std::string(VELLBLE_DOCS_DIR).empty()) GTEST_SKIP() << "built without help2man";
    const fs::path docs = VELLBLE_DOCS_DIR;
    const auto commands =
        test::lines(test::runTool(VELLBLE_CLI_PATH, {"completion", "commands"}).out);
    const std::string tool = test::readWhole(docs / "man1" / "vellble.1");
    EXPECT_NE(tool.find(".SH NAME\nvellble \\- "), std::string::npos);
    // The file formats' pages, written by hand.
    std::set<std::string> formats;
    for (const auto& entry : fs::directory_iterator(docs / "man5"))
        formats.insert(entry.path().stem().string());
    EXPECT_TRUE(formats.contains("vellble-capture"));
    EXPECT_TRUE(formats.contains("vellble-json"));
    for (const auto& format : formats) {
        SCOPED_TRACE(format);
        const std::string page = test::readWhole(docs / "man5" / (format + ".5"));
        std::string upper = format;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_NE(page.find(".TH " + upper + " 5"), std::string::npos);
        EXPECT_NE(page.find(".SH NAME\n" + format + " \\- "), std::string::npos);
        EXPECT_NE(tool.find(".BR " + roff(format) + " (5)"), std::string::npos);
    }
    std::size_t withExamples = 0;
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        const std::string name = roff("vellble-" + command);
        const std::string page = test::readWhole(docs / "man1" / ("vellble-" + command + ".1"));
        std::string upper = name;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_NE(page.find(".TH " + upper + " \"1\""), std::string::npos);
        EXPECT_NE(page.find(".SH NAME\n" + name + " \\- "), std::string::npos);
        EXPECT_NE(tool.find(".BR " + name + " (1)"), std::string::npos);
        EXPECT_NE(page.find(".BR vellble (1)"), std::string::npos);
        for (const auto& other : commands)
            EXPECT_EQ(page.find(".BR " + roff("vellble-" + other) + " (1)") != std::string::npos,
                      other != command)
                << other;
        EXPECT_EQ(page.find("README"), std::string::npos);
        const auto help = test::runTool(VELLBLE_CLI_PATH, {command, "--help"}).out;
        if (help.find("README") != std::string::npos) {
            EXPECT_NE(page.find("\\fBvellble\\-capture\\fR(5)"), std::string::npos);
        }
        // The commands that write the JSON outputs link their page.
        const bool writesJson = help.find("--reports") != std::string::npos;
        EXPECT_EQ(page.find(".BR vellble\\-json (5)") != std::string::npos, writesJson);
        if (command == "replay") {
            EXPECT_TRUE(writesJson);
            EXPECT_NE(page.find("The formats in full: \\fBvellble\\-capture\\fR(5) and "
                                "\\fBvellble\\-json\\fR(5)."),
                      std::string::npos);
        }
        const auto examples = examplesIn(help);
        if (examples.empty()) continue;
        ++withExamples;
        const auto section = page.find(".SH EXAMPLES\n");
        ASSERT_NE(section, std::string::npos);
        const auto start = page.find(".nf\n", section), end = page.find(".fi\n", section);
        ASSERT_LT(start, end);
        std::vector<std::string> laidOut = test::lines(page.substr(start + 4, end - start - 4));
        std::vector<std::string> expected;
        for (const auto& example : examples) expected.push_back(roff(example));
        EXPECT_EQ(laidOut, expected);
    }
    EXPECT_GE(withExamples, 3u);
}

}  // namespace
}  // namespace vellble
