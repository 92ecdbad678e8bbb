#pragma once

#include <concepts>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "vellble/export.hpp"
#include "vellble/request/http_types.hpp"

namespace vellble {

// A record that builds itself from a JSON value: `static T decode(const nlohmann::json&)`,
// throwing when the value does not fit.
template <class T>
concept JSONDecodable = requires(const nlohmann::json& json) {
    { T::decode(json) } -> std::convertible_to<T>;
};

namespace detail {
template <class T>
struct ListElement {};
template <class U, class A>
struct ListElement<std::vector<U, A>> {
    using type = U;
};
template <class T>
concept JSONList = requires {
    typename ListElement<T>::type;
};

VELLBLE_EXPORT std::string unqualifiedTypeName(const std::type_info& type);
}  // namespace detail

// What a response body can decode to: a record, or a list of records.
template <class T>
concept ResponseDecodable = JSONDecodable<T> ||
    (detail::JSONList<T>&& JSONDecodable<typename detail::ListElement<T>::type>);

// Decodes a record, or a list element by element in array order: a value that is not an
// array gives an empty list, and one element that fails fails the whole list.
template <ResponseDecodable T>
T decodeJSON(const nlohmann::json& json) {
    if constexpr (detail::JSONList<T>) {
        T list;
        if (!json.is_array()) return list;
        list.reserve(json.size());
        for (const auto& element : json) {
            list.push_back(decodeJSON<typename detail::ListElement<T>::type>(element));
        }
        return list;
    } else {
        return T::decode(json);
    }
}

// The name of a response type for diagnostics: the type's own `static constexpr
// std::string_view typeName` when it has one ("Entry.TC.Response"), else its unqualified
// C++ name ("Response"); a list as "Array<Element>".
template <class T>
std::string responseTypeName() {
    if constexpr (detail::JSONList<T>) {
        return "Array<" + responseTypeName<typename detail::ListElement<T>::type>() + ">";
    } else if constexpr (requires { std::string_view(T::typeName); }) {
        return std::string(std::string_view(T::typeName));
    } else {
        return detail::unqualifiedTypeName(typeid(T));
    }
}

// Parses a body as JSON; a body that is empty or not JSON (an HTML error page) gives null.
VELLBLE_EXPORT nlohmann::json parseBodyLeniently(const HTTPBody& body);

}  // namespace vellble
