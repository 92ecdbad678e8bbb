#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "vellble/common/bytes.hpp"
#include "vellble/export.hpp"

namespace vellble {

// Base of every decoding failure. The receiving chain catches this one type and
// drops the frame or message, whatever the reason was.
class DecodeFailure : public std::exception {};

// A record could not be read from a buffer: the buffer is too short for the
// record at the offset, or the offset is negative ("parseFail").
class VELLBLE_EXPORT CStructDecodeError : public DecodeFailure {
  public:
    // `data` is the whole buffer that was being read, `type` the record type asked
    // for, `offset` where reading was attempted.
    static CStructDecodeError parseFail(ByteView data, std::string_view type, std::int64_t offset);

    const Bytes& data() const noexcept { return state_->data; }
    const std::string& type() const noexcept { return state_->type; }
    std::int64_t offset() const noexcept { return state_->offset; }

    const char* what() const noexcept override { return state_->message.c_str(); }

  private:
    struct State {
        Bytes data;
        std::string type;
        std::int64_t offset;
        std::string message;
    };
    explicit CStructDecodeError(std::shared_ptr<const State> state) : state_(std::move(state)) {}

    // Shared so that copying the exception never throws.
    std::shared_ptr<const State> state_;
};

// Every decoding failure that is not a record-reading failure. It deliberately
// carries nothing: callers treat all decoding failures alike.
class VELLBLE_EXPORT GenericDecodeError : public DecodeFailure {
  public:
    const char* what() const noexcept override { return "decoding failed"; }
};

}  // namespace vellble
