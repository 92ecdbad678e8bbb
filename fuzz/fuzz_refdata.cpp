// Fuzzes the decoding of downloaded reference data: any bytes give records or
// nothing (with a console line), never a crash; the geometry of every unit read
// is computed as well. The records read straight from the text must be those
// the decoders read from the parsed document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
    std::vector<Entry::TCRecord> fast;
    if (JSONReader::readList(bytes, bytes.size(), fast)) {
        try {
            if (JSONDecoder<Entry::TC::JSONType>::decode(JSONReader::parse(bytes)) != fast)
                std::abort();
        } catch (const JSONDecodeError&) {
            std::abort();  // the fast reader took a text the decoders refuse
        }
    }
    (void)Entry::Encryption::getJSON(bytes, quiet);
    (void)Entry::Events::getJSON(bytes, quiet);
    return 0;
}
