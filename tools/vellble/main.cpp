/*
 * Builds the command line, runs the chosen command and turns its outcome into the process's exit
 * code. The commands are registered first, and their callbacks leave the work in one shared
 * Action, which runs only after parsing has succeeded and --quiet has been applied. A missing or
 * unknown command word is answered before CLI11 parses, by looking at the commands registered so
 * far. Standard output is finished before a normal return, so a failed write still changes the
 * exit code to 1.
 */
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "output.hpp"
#include "stop_signals.hpp"
#include "vellble/config.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/version.hpp"

namespace {

using namespace vellble;

// Shown as the footer of the tool's help; keep it in step with the values main() returns. 130 and
// 143 are 128 plus the numbers of SIGINT (2) and SIGTERM (15).
constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0  the work was done\n"
    "  1  the input or the environment made it fail (a malformed file, a failed\n"
    "     download or upload, an output that could not be written)\n"
    "  2  the command line was wrong (unknown command or option, a bad value, an\n"
    "     output that is an input, two outputs that are one file)\n"
    "  130, 143  SIGINT or SIGTERM stopped the command: temporary files removed,\n"
    "     earlier files left as they were (scan ends cleanly on them: 0)\n"
    "Outputs: \"-\" and /dev/stdout are stdout, /dev/fd/N descriptor N; a device or\n"
    "pipe is written in place, a link through to its target (the link stays); any\n"
    "other file through a temporary file renamed over it at the end.\n"
    "\n"
    "Environment: VELLBLE_DOCUMENTS, VELLBLE_RESOURCES (reference data folders;\n"
    "without VELLBLE_DOCUMENTS: XDG_DATA_HOME, else HOME), VELLBLE_SERVER\n"
    "(reference-data and pass-report server), VELLBLE_ADAPTER (the adapter scan\n"
    "uses), VELLBLE_GPSD (the gpsd scan asks), TZ (local times).\n"
    "Run 'vellble COMMAND --help' for each command; 'man vellble-COMMAND' when installed.";

// Edit distance of two short words, for "did you mean".
std::size_t distance(std::string_view a, std::string_view b) {
    // Levenshtein distance kept in a single row: after round i, row[j] is the distance between the
    // first i letters of `a` and the first j of `b`. Two swapped letters count as 2, as in "scna"
    // and "scan".
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous round's value at j - 1, which the row itself has already overwritten
        // by the time it is needed.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The cheapest of dropping a letter of `a`, adding a letter of `b`, and replacing one,
            // which costs nothing when the letters are equal.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// A command's summary: the first line of its description.
std::string summary(const CLI::App& command) {
    const std::string description = command.get_description();
    // Without a line break find() gives npos, and substr() then returns the whole description.
    return description.substr(0, description.find('\n'));
}

std::string commandList(const CLI::App& app) {
    std::string list;
    for (const auto* command :
         app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); })) {
        std::string name = command->get_name();
        // Pads names to 12 columns: "scan" gets 8 spaces, and a name of 12 letters or more still
        // gets one.
        list += "  " + name + std::string(name.size() < 12 ? 12 - name.size() : 1, ' ') +
                summary(*command) + "\n";
    }
    return list;
}

// The tool's help lists each command with its summary; `vellble COMMAND
// --help` gives the whole description.
class SummaryFormatter : public CLI::Formatter {
  public:
    std::string make_subcommand(const CLI::App* command) const override {
        std::stringstream out;
        CLI::detail::format_help(out, command->get_display_name(true), summary(*command),
                                 get_column_width());
        return out.str();
    }
};

// `exitCode` once what was written to standard output is out; 1, with the
// cause on stderr, when writing it failed (a full disk, a closed pipe).
int afterStandardOutput(int exitCode) {
    try {
        cli::finishStandardOutput();
    } catch (const std::exception& e) {
        std::cerr << "vellble: " << e.what() << "\n";
        return 1;
    }
    return exitCode;
}

// The closest of `words` to `word`, when one is close.
std::string closest(std::string_view word, const std::vector<std::string>& words) {
    std::string best;
    // The comparison below is strict, so at most 2 edits are accepted and the earlier candidate
    // wins a tie: "exprot" still finds "export". Without a close word the result is empty.
    std::size_t bestDistance = 3;  // suggest only close words
    for (const auto& candidate : words) {
        const std::size_t d = distance(word, candidate);
        if (d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    }
    return best;
}

// The first option before the command that the tool does not have ("-qx"
// checks -q and -x); nothing when all are known.
std::optional<std::string> unknownOptionBeforeCommand(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The first word that is not an option ends the search, since options after it may belong
        // to the command.
        if (!arg.starts_with('-') || arg == "-" || arg == "--") return std::nullopt;
        // Cuts off a value given with "=", because CLI11 knows the option by its bare name.
        const std::string name(arg.substr(0, arg.find('=')));
        if (name.starts_with("--") || name.size() == 2) {
            if (app.get_option_no_throw(name) == nullptr) return name;
            continue;
        }
        // Several short options in one word are looked up letter by letter, but the whole word is
        // returned for the message.
        for (const char letter : name.substr(1))
            if (app.get_option_no_throw(std::string("-") + letter) == nullptr) return name;
    }
    return std::nullopt;
}

// "vellble", "vellble help [COMMAND]", an unknown option before the command and
// an unknown first word, answered before CLI11 parses; nothing when the command
// line is for CLI11.
std::optional<int> answerWithoutParsing(CLI::App& app, int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "vellble: a command is required\n\nCommands:\n"
                  << commandList(app) << "\nRun 'vellble --help' for more.\n";
        return 2;
    }
    const std::string_view first = argv[1];
    if (first.starts_with('-')) {
        const auto unknown = unknownOptionBeforeCommand(app, argc, argv);
        // All options are known, as in "vellble -q scan", so CLI11 takes over.
        if (!unknown) return std::nullopt;
        std::vector<std::string> names;
        // CLI11 gives long names without their dashes; they are put back because the unknown word
        // is compared with its own.
        for (const auto* option : app.get_options())
            for (const auto& name : option->get_lnames()) names.push_back("--" + name);
        const std::string best = closest(*unknown, names);
        std::cerr << "vellble: unknown option '" << *unknown << "'";
        if (!best.empty()) std::cerr << " (did you mean '" << best << "'?)";
        std::cerr << "\nRun 'vellble --help' for the options and the commands.\n";
        return 2;
    }
    if (first == "help") {
        if (argc == 2) {
            std::cout << app.help();
            return afterStandardOutput(0);
        }
        try {
            // get_subcommand() throws OptionNotFound for a name that is not registered, which
            // becomes exit code 2 below.
            std::cout << app.get_subcommand(argv[2])->help(app.get_name());
            return afterStandardOutput(0);
        } catch (const CLI::OptionNotFound&) {
            std::cerr << "vellble: unknown command '" << argv[2] << "'\n";
            return 2;
        }
    }
    // With an empty filter CLI11 returns all registered subcommands, including any that
    // commandList() leaves out for having no group; without an argument it would return only those
    // parsed.
    for (const auto* command : app.get_subcommands({}))
        if (command->get_name() == first) return std::nullopt;
    std::vector<std::string> names;
    for (const auto* command : app.get_subcommands({})) names.push_back(command->get_name());
    const std::string best = closest(first, names);
    std::cerr << "vellble: unknown command '" << first << "'";
    if (!best.empty()) std::cerr << " (did you mean '" << best << "'?)";
    std::cerr << "\n\nCommands:\n" << commandList(app);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Results go to stdout; the library's console lines go to stderr.
    cli::restoreConsole();

    CLI::App app{"vellble: receive, decode and replay freeway roadside-unit broadcasts", "vellble"};
    app.formatter(std::make_shared<SummaryFormatter>());
    app.set_version_flag("--version", std::string(versionString),
                         "Print the library's version and exit");
    app.require_subcommand(1);
    app.footer(kExitCodes);
    // Lets an option the subcommand does not know be tried on the tool itself, so -q also works
    // after the command. Subcommands inherit this setting and the formatter when they are created,
    // so both must be set before the commands are added.
    app.fallthrough();
    bool quiet = false;
    app.add_flag("-q,--quiet", quiet,
                 "Drop the library's console lines (errors and summaries are still shown)");

    cli::Action action;
#if VELLBLE_WITH_BLUEZ
    cli::addAdaptersCommand(app, action);
#endif
    cli::addDecodeCommand(app, action);
    cli::addDirectionCommand(app, action);
    cli::addExportCommand(app, action);
    cli::addImportCommand(app, action);
    cli::addReplayCommand(app, action);
#if VELLBLE_WITH_REPORT
    cli::addReportCommand(app, action);
#endif
#if VELLBLE_WITH_BLUEZ
    cli::addScanCommand(app, action);
#endif
    cli::addSimulateCommand(app, action);
    cli::addUnitsCommand(app, action);
    cli::addUpdateCommand(app, action);
    cli::addUploadCommand(app, action);
#if VELLBLE_WITH_BLUEZ
    cli::addWatchCommand(app, action);
#endif
    cli::addCompletionCommand(app, action);

    // Must follow the registrations above, since it looks words up among the commands and options.
    if (const auto answered = answerWithoutParsing(app, argc, argv)) return *answered;

    try {
        // Runs the chosen subcommand's callback, which only fills `action`.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // The help and version exceptions derive from ParseError in CLI11, so their handlers must
        // stand before it; otherwise asking for help would end with 2.
        return afterStandardOutput(app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return afterStandardOutput(app.exit(e));
    } catch (const CLI::CallForVersion& e) {
        return afterStandardOutput(app.exit(e));
    } catch (const CLI::ParseError& e) {
        // Used only to print the message; CLI11's own error code is replaced by 2.
        app.exit(e);
        return 2;
    }

    // `quiet` has its value only after parsing.
    cli::setQuiet(quiet);

    int exitCode = 2;
    try {
        exitCode = action ? action() : 2;
        // Inside the try block, so output that cannot be written ends with 1 even when the command
        // itself returned 0.
        cli::finishStandardOutput();
    } catch (const cli::UsageError& e) {
        std::cerr << "vellble: " << e.what() << "\n";
        return 2;
    } catch (const cli::Interrupted& e) {
        // Pushes out results already printed before the message about the interruption appears.
        std::cout.flush();
        std::cerr << "vellble: interrupted by " << e.name()
                  << (e.after.empty() ? "" : " after " + e.after)
                  << ": what was not complete was not written\n";
        return e.exitCode();
    } catch (const std::exception& e) {
        std::cerr << "vellble: " << e.what() << "\n";
        return 1;
    }
    return exitCode;
}
