/*
 * Reports answers that are incomplete or cannot be parsed, as lines sent to the given console.
 */
#include "vellble/request/request_debug.hpp"

#include <curl/curl.h>

namespace vellble {

namespace {

// The path of an absolute URL; empty when it cannot be parsed.
std::string urlPath(const std::string& url) {
    std::string path;
    CURLU* handle = curl_url();
    if (handle == nullptr) return path;
    char* part = nullptr;
    // The flag also admits schemes that libcurl itself cannot transfer, since only the path is
    // wanted here.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PATH, &part, 0) == CURLUE_OK) {
        path = part;
        // libcurl allocated the text, so it is copied into path first and then released with
        // curl_free().
        curl_free(part);
    }
    curl_url_cleanup(handle);
    return path;
}

}  // namespace

// Needs both the response and its data; when either is absent, one line is printed, with an empty
// URL if the request is absent too.
std::optional<std::pair<HTTPURLResponse, HTTPBody>> guardData(const DataResponse& res,
                                                              const LineSink& console) {
    if (res.response && res.data) return std::make_pair(*res.response, *res.data);
    console("API (" + (res.request ? res.request->url : std::string()) + "): No Response.");
    return std::nullopt;
}

namespace RequestDebug {

void parseErrorHandle(std::string_view type, const std::optional<std::string>& url,
                      const std::exception& error, const LineSink& console) {
    // Only the path is printed, which keeps the host and the query out of the output.
    console("API Data Parse Error.\nType : " + std::string(type) +
            "\nUrl : " + (url ? urlPath(*url) : std::string()));
    console("-----------------");
    console(error.what());
}

}  // namespace RequestDebug

}  // namespace vellble
