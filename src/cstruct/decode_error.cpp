/*
 * Builds the error for a failed read. parseFail copies the data and the type name, so they outlast
 * the caller's buffer, and puts type, offset and buffer size into the message.
 */
#include "vellble/cstruct/decode_error.hpp"

namespace vellble {

CStructDecodeError CStructDecodeError::parseFail(ByteView data, std::string_view type,
                                                 std::int64_t offset) {
    std::string message = "parseFail: cannot read " + std::string(type) + " at offset " +
                          std::to_string(offset) + " of a " + std::to_string(data.size()) +
                          "-byte buffer";
    return CStructDecodeError(std::make_shared<const State>(
        State{Bytes(data.begin(), data.end()), std::string(type), offset, std::move(message)}));
}

}  // namespace vellble
