// Fuzzes the reader of gpsd's report lines: any bytes give a report or a
// GpsdReportError, never a crash or another exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vellble/platform/gpsd_report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)vellble::readGpsdReport(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const vellble::GpsdReportError&) {
    }
    return 0;
}
