// vellble upload: sends the pass reports that wait in the queue (left by
// `scan --upload --queue` or `replay --upload --queue`) and tells what became
// of them.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "drive_output.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/paths.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/receiver/pass_report_queue.hpp"

namespace vellble::cli {
namespace {

using namespace std::chrono;

// Both stay empty when the option is not given, which run() can tell apart from an empty value.
struct Options {
    std::optional<std::string> documents;
    std::optional<std::string> server;
};

int run(const Options& options) {
    // Checked before the queue is opened, because opening it already starts the sending.
    if (!requireServer(options.server)) return 1;
    Paths paths;
    // Without the option `paths` keeps the documents folder it found by itself.
    if (options.documents) paths.setDocuments(std::filesystem::path(*options.documents));

    // The loop and the console are declared before the queue that is given both, so they are
    // destroyed after it.
    AsioRunLoop loop;
    Console console([](std::string_view line) {
        // The quiet setting is asked for at each line, not once when the console is made.
        if (!isQuiet()) std::cerr << line << '\n';
    });
    // The queue starts sending what waits as soon as it is open; the command
    // ends once nothing is on its way and the queue is empty or, after a
    // failure, waits before trying again: what is left waits for a later run.
    const auto queue = openPassReportQueue(loop, console, paths);
    // Taken before the loop runs, as accepted reports leave the queue and waiting() falls with
    // them.
    const auto found = queue->waiting();
    // Looks every 20 ms whether the queue has come to rest; this is what ends loop.run() below. An
    // empty queue ends the command the same way, at a check soon after the start.
    Timer check = loop.repeatingTimer(milliseconds(20), [&] {
        if (queue->isIdle()) loop.stop();
    });
    loop.run();

    const auto& counts = queue->counts();
    // With 5 reports found and 3 accepted, this shows "left: 2" and the command exits with 1.
    // "failed" counts attempts, not reports, so it need not equal what is left.
    std::cout << "queue: " << queue->folder().string() << "\n"
              << "found: " << found << "\n"
              << "accepted: " << counts.accepted << "\n"
              << "failed: " << counts.failedAttempts << causesText(counts.failures) << "\n"
              << "left: " << queue->waiting() << std::endl;
    // What is left decides the exit code; failed attempts alone do not make it 1.
    if (queue->waiting() == 0) return 0;
    std::cerr << "vellble upload: " << queue->waiting() << " of " << found
              << " pass reports are left in the queue: the server did not accept them (try "
                 "again later)\n";
    return 1;
}

}  // namespace

// Only registers the subcommand and its options. The callback puts the run into `action` for the
// caller to start later.
void addUploadCommand(CLI::App& app, Action& action) {
    // Held by shared pointer because CLI11 fills the fields after this function has returned; the
    // callback's copy keeps them alive until the run.
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "upload",
        "Send the pass reports that wait in the queue to the server.\n"
        "`vellble scan --upload --queue` and `vellble replay --upload --queue` keep each\n"
        "pass report in the queue (the folder pass-reports in the documents folder) until\n"
        "the server accepts it. This command sends them, oldest first and at most four at\n"
        "a time, removes each one the server accepted (its answer has a data_id) and\n"
        "prints the queue's folder and how many reports it found, how many were accepted,\n"
        "how many attempts failed (by cause) and how many are left. After a failed\n"
        "attempt it stops once the reports on their way are answered: what is left waits\n"
        "for a later run. Exits with 0 when the queue is empty at the end, else with 1.\n"
        "A file in the folder that is not a queued report is skipped with one line on\n"
        "stderr and left alone. Without a server (--server or VELLBLE_SERVER) nothing is\n"
        "contacted and the command exits with 1.");
    command->footer(
        "Examples:\n"
        "  vellble upload --server https://refdata.example.org\n"
        "  VELLBLE_SERVER=http://127.0.0.1:8080 vellble upload --documents /tmp/vellble\n"
        "Environment: VELLBLE_SERVER (scheme and host of the server; --server overrides it),\n"
        "VELLBLE_DOCUMENTS (the folder --documents DIR overrides).");
    command
        ->add_option("--server", options->server,
                     "Scheme and host of the server the reports go to (default: the "
                     "VELLBLE_SERVER setting)")
        ->type_name("URL");
    // Names the parent folder: the queue is the pass-reports folder inside it.
    command
        ->add_option("--documents", options->documents,
                     "Documents directory whose pass-reports folder is the queue (default: "
                     "VELLBLE_DOCUMENTS, else $XDG_DATA_HOME/vellble or ~/.local/share/vellble)")
        ->type_name("DIR");
    command->callback([options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli
