// vellble import: a capture from Bluetooth recordings made outside the project.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "drive_output.hpp"
#include "output.hpp"
#include "stop_signals.hpp"
#include "vellble/common/date_formatter.hpp"
#include "vellble/interop/recording.hpp"
#include "vellble/interop/track.hpp"

namespace vellble::cli {
namespace {

using namespace std::chrono;

struct Options {
    std::vector<std::string> files;
    std::optional<std::string> track;
    std::optional<std::string> output;
    bool utc = false;
};

void writeSummary(std::ostream& err, const Options& options, const RecordingCounts& counts,
                  const std::optional<CaptureStart>& start, const std::optional<Track>& track,
                  std::size_t pointsWritten) {
    std::string names;
    for (const auto& file : options.files) names += (names.empty() ? "" : ", ") + file;
    err << "import of " << names << ": " << counts.packets << " packets";
    if (start && counts.last)
        err << " over " << secondsText(duration_cast<microseconds>(*counts.last - *counts.first))
            << " from " << start->text();
    err << "\n"
        << "  advertisements     " << counts.advertisements << "\n"
        << "  kept               " << counts.kept << " (with service data)\n"
        << "  dropped            "
        << counts.withoutServiceData + counts.malformedData + counts.truncated + counts.crcFailed
        << " (" << counts.withoutServiceData << " without service data, " << counts.malformedData
        << " with malformed advertising data, " << counts.truncated << " truncated, "
        << counts.crcFailed << " with a failed CRC)\n"
        << "  packets cut short  " << counts.cutShortPackets << " (recorded shorter than sent)\n";
    if (track)
        err << "  track points       " << pointsWritten << " of " << track->points.size()
            << " within the drive (" << track->skipped << " NMEA sentences skipped)\n";
}

int run(const Options& options) {
    RecordingCounts counts;
    std::vector<RecordedAdvertisement> advertisements;
    for (const auto& file : options.files) requireReadable("recording", file);
    if (options.track) requireReadable("track", *options.track);
    std::vector<std::string> inputs(options.files.begin(), options.files.end());
    if (options.track) inputs.push_back(*options.track);
    refuseClashingFiles({options.output.value_or("-")}, inputs);
    StopSignals signals;
    try {
        for (const auto& file : options.files)
            readRecording(file, counts, [&](RecordedAdvertisement&& advertisement) {
                if (advertisements.size() % 4096 == 0) StopSignals::throwIfReceived();
                advertisements.push_back(std::move(advertisement));
            });
    } catch (const RecordingError& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::optional<Track> track;
    if (options.track) {
        try {
            track = Track::read(*options.track);
        } catch (const RecordingError& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }

    std::optional<CaptureStart> start;
    if (counts.first)
        start =
            CaptureStart{*counts.first, options.utc ? minutes(0) : localUtcOffset(*counts.first)};

    OutputFile file(options.output.value_or("-"), OutputFile::OnSignal::stop);
    std::ostream& out = file.stream();
    std::size_t pointsWritten = 0;
    if (start)
        pointsWritten = writeImportedCapture(std::move(advertisements),
                                             track ? track->points : std::vector<TrackPoint>{},
                                             start->time, start->utcOffset, out);
    file.commit();
    writeSummary(std::cerr, options, counts, start, track, pointsWritten);
    return 0;
}

}  // namespace

void addImportCommand(CLI::App& app, Action& action) {
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "import",
        "Write a capture from Bluetooth recordings made outside the project.\n"
        "FILE is a btsnoop file (an Android HCI snoop log, `btmon -w`) or a pcap or\n"
        "pcapng file (HCI H4 with pseudo-header, or a BLE sniffer's link layer with\n"
        "pseudo-header). Every advertisement with service data (AD type 0x16) becomes\n"
        "an advertisement line with its signal strength and time; several files are\n"
        "merged by time. The start line is the first packet's time. The capture goes\n"
        "to stdout (or -o), a summary to stderr. A broken file stops the import with\n"
        "FILE:OFFSET: what is wrong (exit 1).");
    command->footer(
        "Examples:\n"
        "  vellble import btsnoop_hci.log -o drive.jsonl\n"
        "  vellble import sniffer.pcapng --track drive.gpx -o drive.jsonl\n"
        "  vellble import morning.btsnoop noon.btsnoop --utc | vellble replay -\n"
        "Environment: TZ (the UTC offset of the start line, unless --utc).");
    command->add_option("FILE", options->files, "btsnoop, pcap or pcapng files")
        ->required()
        ->type_name("FILE");
    command
        ->add_option("--track", options->track,
                     "GNSS track in FILE merged by time: GPX 1.1 or an NMEA log (RMC, GGA)")
        ->type_name("FILE");
    command
        ->add_option("-o,--output", options->output,
                     "Write the capture to FILE instead of stdout (\"-\": stdout)")
        ->type_name("FILE");
    command->add_flag("--utc", options->utc,
                      "Write the start line in UTC instead of the machine's UTC offset");
    command->callback([options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli
