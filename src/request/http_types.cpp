/*
 * Small helpers for HTTP requests and answers: method names, a line sink on standard output and
 * header lookup that ignores ASCII case.
 */
#include "vellble/request/http_types.hpp"

#include <cstdio>
#include <mutex>

namespace vellble {

std::string_view methodName(HTTPMethod method) {
    switch (method) {
        case HTTPMethod::get:
            return "GET";
        case HTTPMethod::head:
            return "HEAD";
        case HTTPMethod::post:
            return "POST";
        case HTTPMethod::put:
            return "PUT";
        case HTTPMethod::patch:
            return "PATCH";
        case HTTPMethod::delete_:
            return "DELETE";
    }
    // Reached only by a value outside the enumeration.
    return "GET";
}

LineSink standardOutputSink() {
    return [](std::string_view line) {
        // Shared by all sinks returned here, so that a line and its newline stay together when
        // several threads print.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

bool headerNameEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// When a name occurs more than once, the first field wins; a field that is present but empty gives
// an empty string, not nullopt.
std::optional<std::string> HTTPURLResponse::value(std::string_view name) const {
    for (const auto& [field, text] : headerFields) {
        if (headerNameEquals(field, name)) return text;
    }
    return std::nullopt;
}

}  // namespace vellble
