// vellble export: a capture as a btsnoop file that Wireshark, tshark and btmon open.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "commands.hpp"
#include "output.hpp"
#include "stop_signals.hpp"
#include "vellble/interop/recording.hpp"
#include "vellble/replay/capture.hpp"

namespace vellble::cli {
namespace {

// Filled by CLI11 while it parses and read by run() afterwards; output keeps "-" (standard output)
// when -o is not given.
struct Options {
    std::string capture;
    std::string output = "-";
};

// Returns 1 for failures it prints itself, with the capture's name; an exception thrown outside
// the try block reaches main(), which turns it into a message and an exit code.
int run(const Options& options) {
    requireReadable("capture", options.capture);
    std::ifstream in(options.capture, std::ios::binary);
    // A stream need not set errno when it fails to open, so EIO stands in for 0 and the message
    // never ends in the text for "no error".
    if (!in)
        throw std::runtime_error("cannot read the capture " + options.capture + ": " +
                                 std::strerror(errno ? errno : EIO));
    // Comes before the OutputFile is made, so that exporting a capture onto itself is refused
    // while the input is still whole.
    refuseClashingFiles({options.output}, {options.capture});
    StopSignals signals;
    OutputFile file(options.output, OutputFile::OnSignal::stop);
    std::uint64_t written = 0;
    try {
        CaptureReader reader(in, options.capture);
        written = writeBtsnoop(reader, file.stream());
        // Asked only after writeBtsnoop() has read the capture to its end. A cut last line is a
        // warning, not a failure: the export is still committed and the exit code stays 0.
        if (const auto cut = reader.cutLine())
            std::cerr << "vellble export: warning: " << options.capture << ":" << *cut
                      << ": the last line is cut off (the recording was interrupted); exported "
                         "up to it\n";
    } catch (const CaptureError& e) {
        // This text is printed as it is, while the handler below puts the capture's name in front.
        // Both return before commit().
        std::cerr << e.what() << "\n";
        return 1;
    } catch (const std::runtime_error& e) {
        std::cerr << options.capture << ":" << e.what() << "\n";
        return 1;
    }
    file.commit();
    std::cerr << "export of " << options.capture << ": " << written << " advertisements to "
              << options.output << "\n";
    return 0;
}

}  // namespace

// Parsing only stores the work in `action`; main() runs it later. CLI11 keeps references to the
// fields of Options, so they live in a shared_ptr that outlasts this function.
void addExportCommand(CLI::App& app, Action& action) {
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "export",
        "Write a capture as a btsnoop file (HCI UART, LE Advertising Reports).\n"
        "Wireshark, tshark and `btmon -r` open it. Each advertisement line becomes a\n"
        "report with the line's service data, signal strength and time (the start line\n"
        "plus t), from an address made up per roadside unit; the other lines are left\n"
        "out. `vellble import` of the file gives back the advertisement lines.\n"
        "The btsnoop file goes to stdout (or -o), a summary to stderr. A malformed\n"
        "capture line stops the export with FILE:LINE: what is wrong (exit 1).\n"
        "\n"
        "Wireshark and tshark show the roadside frames in it field by field (order,\n"
        "unit, each frame's records, the messages' signatures and events) with the\n"
        "dissector installed with the tool as share/vellble/wireshark/vellble.lua\n"
        "(/usr/share/vellble/wireshark/vellble.lua from the Debian package): load it\n"
        "with -X lua_script:FILE, or copy it into ~/.local/lib/wireshark/plugins/.");
    command->footer(
        "Examples:\n"
        "  vellble export drive.jsonl -o drive.btsnoop\n"
        "  vellble export drive.jsonl > drive.btsnoop\n"
        "  vellble simulate trip.json -o trip.jsonl && vellble export trip.jsonl -o trip.btsnoop\n"
        "  vellble export drive.jsonl -o drive.btsnoop && btmon -r drive.btsnoop\n"
        "  wireshark -X lua_script:/usr/share/vellble/wireshark/vellble.lua drive.btsnoop");
    command->add_option("CAPTURE", options->capture, "Capture file to export")
        ->required()
        ->type_name("FILE");
    command
        ->add_option("-o,--output", options->output,
                     "Write the btsnoop file to FILE instead of stdout (\"-\": stdout)")
        ->type_name("FILE");
    // The inner lambda holds its own copy of the pointer, while `action` is taken by reference and
    // must still exist when the command line is parsed.
    command->callback([options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli
