/*
 * Gives readable type names, and parses JSON bodies without throwing.
 */
#include "vellble/request/json_decoding.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

namespace vellble {

namespace detail {

std::string unqualifiedTypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : type.name();
    // Drop the qualifiers outside template brackets: "a::b::Response" gives "Response".
    int depth = 0;
    // Moves past each "::" found at depth 0, so "a::B<c::D>" gives "B<c::D>": the one inside the
    // brackets is skipped.
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '<' || name[i] == '(') ++depth;
        if (name[i] == '>' || name[i] == ')') --depth;
        if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':')
            start = i + 2;
    }
    return name.substr(start);
}

}  // namespace detail

nlohmann::json parseBodyLeniently(const HTTPBody& body) {
    // With exceptions turned off, malformed input yields a discarded value; the next line makes it
    // null, so a caller cannot tell it from a body holding "null".
    nlohmann::json json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    return json.is_discarded() ? nlohmann::json() : json;
}

}  // namespace vellble
