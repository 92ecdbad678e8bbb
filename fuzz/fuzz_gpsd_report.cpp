// Fuzzes the reader of gpsd's report lines: any bytes give a report or a
// GpsdReportError, never a crash or another exception, and a time always fits
// the system clock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vellble/platform/gpsd_report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto report =
            vellble::readGpsdReport(std::string_view(reinterpret_cast<const char*>(data), size));
        // What the location source does with a fix's time: it must fit the clock.
        if (report.time) (void)std::chrono::system_clock::time_point(*report.time);
    } catch (const vellble::GpsdReportError&) {
    }
    return 0;
}
