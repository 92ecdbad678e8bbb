// Fuzzes the importer. The first byte chooses what the rest is: a btsnoop file
// (read from memory; what it gives is exported and imported again and must come
// back the same), a pcap or pcapng file for libpcap, or a GNSS track. Any bytes
// give advertisements or a RecordingError, never a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vellble/interop/recording.hpp"
#include "vellble/interop/track.hpp"

using namespace vellble;

namespace {

std::vector<RecordedAdvertisement> readSnoop(const std::string& bytes, RecordingCounts& counts) {
    std::vector<RecordedAdvertisement> found;
    std::istringstream in(bytes);
    readBtsnoop(in, "fuzz.btsnoop", counts,
                [&](RecordedAdvertisement&& a) { found.push_back(std::move(a)); });
    return found;
}

// Exported and imported again, the advertisements come back as they were.
void roundTrip(const std::vector<RecordedAdvertisement>& found, const RecordingCounts& counts) {
    if (!counts.first) return;
    std::ostringstream capture;
    writeImportedCapture(found, {}, *counts.first, std::chrono::minutes(0), capture);
    std::istringstream lines(capture.str());
    CaptureReader reader(lines, "fuzz.jsonl");
    std::ostringstream snoop;
    try {
        writeBtsnoop(reader, snoop);
    } catch (const CaptureError&) {
        std::abort();  // the importer wrote a capture its reader refuses
    } catch (const std::runtime_error&) {
        return;  // service data longer than one advertisement carries
    }
    RecordingCounts again;
    const auto back = readSnoop(snoop.str(), again);
    if (back.size() != found.size()) std::abort();
    for (std::size_t i = 0; i < back.size(); ++i) {
        // Where the recording had no sender address (an anonymous advertisement)
        // the export gives the unit a stand-in address of its own, so that other
        // tools can tell the units apart: the address that comes back is that one.
        auto returned = back[i].advertisement;
        if (!found[i].advertisement.address) returned.address.reset();
        if (returned != found[i].advertisement) std::abort();
    }
}

std::filesystem::path scratch() {
    return std::filesystem::temp_directory_path() /
           ("vellble-fuzz-import-" + std::to_string(::getpid()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 3) {
            case 0: {
                RecordingCounts counts;
                auto found = readSnoop(bytes, counts);
                // Times in file order for the comparison, as the capture sorts them.
                std::stable_sort(found.begin(), found.end(),
                                 [](const auto& a, const auto& b) { return a.time < b.time; });
                roundTrip(found, counts);
                break;
            }
            case 1: {
                const auto file = scratch();
                std::ofstream(file, std::ios::binary) << bytes;
                RecordingCounts counts;
                readRecording(file, counts, [](RecordedAdvertisement&&) {});
                break;
            }
            default: {
                const auto file = scratch();
                std::ofstream(file, std::ios::binary) << bytes;
                (void)Track::read(file);
                break;
            }
        }
    } catch (const RecordingError&) {
    }
    return 0;
}
