// vellble import: a capture from Bluetooth recordings made outside the project.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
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

// An empty `output` is treated as "-", and an empty `track` means that no track points are merged
// in.
struct Options {
    std::vector<std::string> files;
    std::optional<std::string> track;
    std::optional<std::string> output;
    bool utc = false;
};

// The separator is chosen while `names` is still empty for the first file, so "a.log" and "b.log"
// give "a.log, b.log" without a leading comma.
std::string namesOf(const Options& options) {
    std::string names;
    for (const auto& file : options.files) names += (names.empty() ? "" : ", ") + file;
    return names;
}

// Relies on run() having returned already when no packet was read: `first` is dereferenced below
// with only `last` checked.
void writeSummary(std::ostream& err, const Options& options, const RecordingCounts& counts,
                  const CaptureStart& start, const std::optional<Track>& track,
                  std::size_t pointsWritten) {
    err << "import of " << namesOf(options) << ": " << counts.packets << " packets";
    if (counts.last)
        err << " over " << secondsText(duration_cast<microseconds>(*counts.last - *counts.first))
            << " from " << start.text();
    // The dropped figure is the sum of the four reasons in its parentheses: 5 without service
    // data, 2 malformed, 1 truncated and 0 with a failed CRC print as 8.
    err << "\n"
        << "  advertisements     " << counts.advertisements << "\n"
        << "  kept               " << counts.kept << " (with service data)\n"
        << "  dropped            "
        << counts.withoutServiceData + counts.malformedData + counts.truncated + counts.crcFailed
        << " (" << counts.withoutServiceData << " without service data, " << counts.malformedData
        << " with malformed advertising data, " << counts.truncated << " truncated, "
        << counts.crcFailed << " with a failed CRC)\n"
        << "  packets cut short  " << counts.cutShortPackets << " (recorded shorter than sent)\n"
        << "  damaged packets    " << counts.damagedPackets
        << " (from the air: a length or PDU type that does not read)\n";
    if (track)
        err << "  track points       " << pointsWritten << " of " << track->points.size()
            << " within the drive (" << track->skipped << " NMEA sentences skipped)\n";
}

// The longest drive a capture holds (its reader's limit on "t").
constexpr auto kLongestCapture = hours(24 * 365 * 100);

// Keeps every advertisement in memory and opens the output only after the recordings and the track
// have been read, so input that fails here never gets as far as the output.
int run(const Options& options) {
    RecordingCounts counts;
    std::vector<RecordedAdvertisement> advertisements;
    // The first read uses standard input up, so a second "-" would have nothing left to read.
    if (std::count(options.files.begin(), options.files.end(), "-") > 1)
        throw UsageError("standard input (\"-\") can be read only once");
    for (const auto& file : options.files) requireReadable("recording", file);
    if (options.track) requireReadable("track", *options.track);
    // The track counts as an input too, so -o can name neither a recording nor the track.
    std::vector<std::string> inputs(options.files.begin(), options.files.end());
    if (options.track) inputs.push_back(*options.track);
    refuseClashingFiles({options.output.value_or("-")}, inputs);
    StopSignals signals;
    // Called for each advertisement that is kept. The stop signal is looked at only when the total
    // over all files is a multiple of 4096 (0, 4096, 8192 and so on), which keeps the check cheap
    // and still lets a long import be interrupted.
    const auto keep = [&](RecordedAdvertisement&& advertisement) {
        if (advertisements.size() % 4096 == 0) StopSignals::throwIfReceived();
        advertisements.push_back(std::move(advertisement));
    };
    try {
        for (const auto& file : options.files) {
            // `counts` is shared by all files and its warnings pile up, so the number before this
            // file marks where its own begin: if the first file left 2, the second file's are
            // printed from index 2.
            const std::size_t warnings = counts.warnings.size();
            if (file == "-")
                readRecording(std::cin, "-", counts, keep);
            else
                readRecording(std::filesystem::path(file), counts, keep);
            for (std::size_t i = warnings; i < counts.warnings.size(); ++i)
                std::cerr << counts.warnings[i] << "\n";
        }
    } catch (const RecordingError& e) {
        // One unreadable recording ends the whole import, even when the files before it were read
        // in full.
        std::cerr << e.what() << "\n";
        return 1;
    }
    // A capture of nothing would not replay: say so here.
    if (!counts.first) {
        std::cerr << "import of " << namesOf(options) << ": no packets, nothing to import\n";
        return 1;
    }
    // The limit is 24 * 365 * 100 = 876,000 hours, a hundred years of 365 days without leap days.
    // A span of exactly that length is refused too, since the capture's reader could not take it
    // back.
    if (*counts.last - *counts.first >= kLongestCapture) {
        std::cerr << "import of " << namesOf(options)
                  << ": the packets' times span more than 100 years, from "
                  << CaptureStart{*counts.first}.text() << " to "
                  << CaptureStart{*counts.last}.text() << " (a recorder's clock that jumped)\n";
        return 1;
    }
    // Stays empty without --track, which also leaves the track line out of the summary.
    std::optional<Track> track;
    if (options.track) {
        try {
            track = Track::read(*options.track);
        } catch (const RecordingError& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }

    // The local offset is asked for at the first packet's time, not for the present, and that one
    // offset then serves the whole capture. With --utc it is 0 minutes; the moment itself stays
    // the same.
    const CaptureStart start{*counts.first,
                             options.utc ? minutes(0) : localUtcOffset(*counts.first)};
    // A recorder's clock may read a time no start line holds (before 1970):
    // then the capture has none, and its times count from the first packet.
    if (!CaptureStart::parse(start.text()))
        std::cerr << "import of " << namesOf(options) << ": the recording's clock reads "
                  << start.text()
                  << ", outside the years 1970 to 2100 of a start line: the capture has none, "
                     "its times count from the first packet\n";

    // Opened only now, when each check that can end the import with exit code 1 has been passed.
    OutputFile file(options.output.value_or("-"), OutputFile::OnSignal::stop);
    std::ostream& out = file.stream();
    // The advertisements are moved out and must not be used after this call. The track's points
    // are copied, because writeSummary() still needs their number.
    const std::size_t pointsWritten = writeImportedCapture(
        std::move(advertisements), track ? track->points : std::vector<TrackPoint>{}, start.time,
        start.utcOffset, out);
    // The summary comes after the commit, so it is printed only once commit() has returned.
    file.commit();
    writeSummary(std::cerr, options, counts, start, track, pointsWritten);
    return 0;
}

}  // namespace

// Works like the export command: CLI11 fills the shared Options during parsing, and the callback
// leaves run() in `action` for main() to call.
void addImportCommand(CLI::App& app, Action& action) {
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "import",
        "Write a capture from Bluetooth recordings made outside the project.\n"
        "FILE is a btsnoop file (an Android HCI snoop log, `btmon -w`) or a pcap or\n"
        "pcapng file of link type 187 or 201 (HCI H4), 254 (Linux monitor), 251 or\n"
        "256 (a BLE sniffer's link layer) or 272 (the nRF Sniffer), gzip-compressed or\n"
        "not; \"-\" (standard input) and pipes are read too. Every advertisement with\n"
        "service data (AD type 0x16) becomes an advertisement line with its signal\n"
        "strength and time; several files are merged by time. The start line is the\n"
        "first packet's time. The capture goes to stdout (or -o), a summary to stderr.\n"
        "Damaged packets from the air are skipped and counted; a file cut in its last\n"
        "record gives the packets before the cut and a warning. A broken file stops\n"
        "the import with FILE:OFFSET: what is wrong (exit 1), and so does a recording\n"
        "of no packets.");
    command->footer(
        "Examples:\n"
        "  vellble import btsnoop_hci.log -o drive.jsonl\n"
        "  vellble import sniffer.pcapng --track drive.gpx -o drive.jsonl\n"
        "  vellble import morning.btsnoop noon.btsnoop --utc | vellble replay -\n"
        "  adb exec-out cat /data/misc/bluetooth/logs/btsnoop_hci.log | vellble import -\n"
        "Environment: TZ (the UTC offset of the start line, unless --utc).");
    // Bound to a vector, so it takes several files; required() makes a command line without any a
    // parse error, for which main() returns 2.
    command->add_option("FILE", options->files, "btsnoop, pcap or pcapng files (\"-\": stdin)")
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
