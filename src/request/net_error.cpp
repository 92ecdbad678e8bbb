/*
 * Connects NetError to the standard error codes, so that its values can be thrown in a
 * std::system_error and carry a text.
 */
#include "vellble/request/net_error.hpp"

#include <string>

namespace vellble {

namespace {

class NetErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "vellble.request"; }
    std::string message(int value) const override {
        switch (static_cast<NetError>(value)) {
            case NetError::unknown:
                return "unknown: the answer is incomplete";
            case NetError::headerTooLarge:
                return "header too large";
        }
        return "unrecognised request error";
    }
};

}  // namespace

// Error categories compare by address, so every code has to refer to this one object.
const std::error_category& netErrorCategory() {
    static const NetErrorCategory category;
    return category;
}

std::error_code make_error_code(NetError error) {
    return {static_cast<int>(error), netErrorCategory()};
}

}  // namespace vellble
