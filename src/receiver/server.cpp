/*
 * Points both endpoint groups at one server; a URL with another scheme throws before either base
 * changes.
 */
#include "vellble/receiver/server.hpp"

#include <stdexcept>

#include "vellble/receiver/pass_report_endpoint.hpp"
#include "vellble/refdata/endpoints.hpp"

namespace vellble {

void setServer(const std::string& url) {
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        throw std::invalid_argument("not an http:// or https:// URL: \"" + url + "\"");
    // Trailing slashes go so that the joined path has no double slash: "host//" becomes
    // "host/api/v1".
    std::string schemeAndHost = url;
    while (schemeAndHost.size() > 1 && schemeAndHost.back() == '/') schemeAndHost.pop_back();
    Entry::setBase(schemeAndHost + "/api/v1");
    CKEntry::setBase(schemeAndHost + "/api/v1/api/bt_ttp");
}

}  // namespace vellble
