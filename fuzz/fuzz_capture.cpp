// Fuzzes the capture reader: any bytes give events or a CaptureError, never a crash.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "vellble/replay/capture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        vellble::CaptureReader reader(in, "fuzz.jsonl");
        while (reader.next()) {
        }
    } catch (const vellble::CaptureError&) {
    }
    return 0;
}
