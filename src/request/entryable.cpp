/*
 * Turns a finished DataResponse into a Response whose parts are known to be present, or throws the
 * reason they are not.
 */
#include "vellble/request/entryable.hpp"

#include <system_error>

#include "vellble/request/net_error.hpp"

namespace vellble::detail {

namespace {

// A stored error takes precedence; NetError::unknown covers an answer that lacks a part without
// saying why.
[[noreturn]] void rejectIncomplete(const DataResponse& res) {
    if (res.error) std::rethrow_exception(res.error);
    throw std::system_error(NetError::unknown);
}

}  // namespace

Response<HTTPBody> requireData(const DataResponse& res) {
    if (!res.data || !res.request || !res.response) rejectIncomplete(res);
    return {*res.data, *res.request, *res.response};
}

Response<std::monostate> requireResponse(const DataResponse& res) {
    if (!res.request || !res.response) rejectIncomplete(res);
    return {{}, *res.request, *res.response};
}

}  // namespace vellble::detail
