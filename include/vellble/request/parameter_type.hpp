#pragma once

#include <functional>

#include "vellble/export.hpp"
#include "vellble/request/http_types.hpp"

namespace vellble {

// Puts parameters into a request: into its URL, its body or its header fields. Throws
// (std::invalid_argument) when the parameters cannot be encoded; the request then fails
// without being sent.
using ParameterEncoding = std::function<void(URLRequest& request, const Parameters& parameters)>;

// How an endpoint's parameters travel. Wire forms:
//  - url: for GET, HEAD and DELETE a query string appended to the URL; for every other
//    method an "application/x-www-form-urlencoded; charset=utf-8" body. Members are
//    sorted by name, names and values are percent-encoded (everything but A-Z a-z 0-9
//    - . _ ~), arrays become "name[]=v", nested objects "name[key]=v", Booleans
//    "true"/"false", null an empty value. No parameters: nothing is added.
//  - json: the parameters as a compact JSON body, "Content-Type: application/json".
//  - propertyList: an XML property list body, "Content-Type: application/x-plist"
//    (a JSON null has no property-list form and fails the encoding).
//  - custom: the caller's encoding.
// A Content-Type the caller set among the headers is kept. Null parameters add nothing.
class VELLBLE_EXPORT ParameterType {
  public:
    enum class Kind { custom, url, json, propertyList };

    static ParameterType custom(ParameterEncoding encoding);
    static const ParameterType url;
    static const ParameterType json;
    static const ParameterType propertyList;

    Kind kind() const { return kind_; }
    // The encoding handed to the session.
    ParameterEncoding encoder() const;

  private:
    ParameterType(Kind kind, ParameterEncoding custom) : kind_(kind), custom_(std::move(custom)) {}

    Kind kind_;
    ParameterEncoding custom_;
};

inline const ParameterType ParameterType::url{Kind::url, {}};
inline const ParameterType ParameterType::json{Kind::json, {}};
inline const ParameterType ParameterType::propertyList{Kind::propertyList, {}};

}  // namespace vellble
