#include <cstdio>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/receiver/pass_report_endpoint.hpp"
#include "vellble/refdata/endpoints.hpp"

namespace vellble::cli {

namespace {

bool quietConsole = false;

}  // namespace

void setQuiet(bool quiet) {
    quietConsole = quiet;
    restoreConsole();
}

bool isQuiet() {
    return quietConsole;
}

void restoreConsole() {
    if (quietConsole) {
        Console::default_().setSink([](std::string_view) {});
        return;
    }
    Console::default_().setSink([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
    });
}

void setServer(const std::string& url) {
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        throw UsageError("--server must be an http:// or https:// URL: \"" + url + "\"");
    std::string schemeAndHost = url;
    while (schemeAndHost.size() > 1 && schemeAndHost.back() == '/') schemeAndHost.pop_back();
    Entry::setBase(schemeAndHost + "/api/v1");
    CKEntry::setBase(schemeAndHost + "/api/v1/api/bt_ttp");
}

bool isPlaceholderServer() {
    return Entry::base().find(".invalid/") != std::string::npos;
}

}  // namespace vellble::cli
