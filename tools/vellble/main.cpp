#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "commands.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/version.hpp"

int main(int argc, char** argv) {
    using namespace vellble;

    // Results go to stdout; the library's console lines go to stderr.
    Console::default_().setSink([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
    });

    CLI::App app{"vellble: receive, decode and replay freeway roadside-unit broadcasts", "vellble"};
    app.set_version_flag("--version", std::string(versionString),
                         "Print the library's version and exit");
    app.require_subcommand(1);

    cli::Action action;
    cli::addDecodeCommand(app, action);
    cli::addDirectionCommand(app, action);
    cli::addExportCommand(app, action);
    cli::addImportCommand(app, action);
    cli::addReplayCommand(app, action);
    cli::addSimulateCommand(app, action);
    cli::addUnitsCommand(app, action);
    cli::addUpdateCommand(app, action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    try {
        return action ? action() : 2;
    } catch (const cli::UsageError& e) {
        std::cerr << "vellble: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "vellble: " << e.what() << "\n";
        return 1;
    }
}
