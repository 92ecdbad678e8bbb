// Fuzzes everything a message from the air goes through after assembly: the
// input is cut into ten frame bodies (each preceded by a one-byte length), the
// set is decoded and its diagnostics, display scenes and host JSON are made with
// the bundled reference data.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "vellble/cstruct/decode_error.hpp"
#include "vellble/decoder/decode_result.hpp"
#include "vellble/decoder/decode_set.hpp"
#include "vellble/present/host_records.hpp"
#include "vellble/present/scenes.hpp"
#include "vellble/refdata/store.hpp"

using namespace vellble;

namespace {

Console& quiet() {
    static Console console([](std::string_view) {});
    return console;
}

SaboBLEDecoderDelegate& store() {
    static SaboBLEDecoderDelegate instance(Paths(std::nullopt, VELLBLE_FUZZ_RESOURCES), quiet());
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    BLEDecoder::DecodeSet set(ServiceUUID(0xFF01));
    for (std::uint8_t order = 1; order <= 10; ++order) {
        std::size_t length = 0;
        if (!input.empty()) {
            length = std::min<std::size_t>(input[0], input.size() - 1);
            input = input.subspan(1);
        }
        set.append(BTOrderHeader{order}, input.first(length));
        input = input.subspan(length);
    }
    try {
        const auto result = set.decode();
        (void)result.json(store());
        (void)result.crypto().isValidData(store());
        (void)BLEDecoder::scene2Data(result, store());
        (void)BLEDecoder::scene3Data(result, store());
        (void)DataLumo::encode(result, store(), quiet());
    } catch (const DecodeFailure&) {
    }
    return 0;
}
