// Fuzzes the decoding of downloaded reference data: any bytes give records or
// nothing (with a console line), never a crash; the geometry of every unit read
// is computed as well.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vellble/refdata/entry.hpp"

using namespace vellble;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Console quiet([](std::string_view) {});
    const Bytes bytes(data, data + size);
    if (auto units = Entry::TC::getJSON(bytes, quiet)) {
        const auto locations = Entry::Location::getJSON(bytes, quiet)
                                   .value_or(std::vector<Entry::Location::Response>{});
        const std::vector<std::int64_t> speeds(30, 7);
        for (const auto& unit : *units) {
            (void)unit.direction();
            (void)unit.here();
            (void)unit.roadMark(speeds, locations);
        }
    }
    (void)Entry::Encryption::getJSON(bytes, quiet);
    (void)Entry::Events::getJSON(bytes, quiet);
    return 0;
}
