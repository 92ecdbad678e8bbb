/*
 * Keeps one quiet flag for the process and points the library's console sink at stderr, or at
 * nothing, by it. Setting the flag installs the sink again at once, so the two stay in step. The
 * server functions hand a URL to the library, turn its exception into a usage error, and tell a
 * configured address from the placeholder by its host ending.
 */
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/receiver/server.hpp"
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
    try {
        vellble::setServer(url);
    } catch (const std::invalid_argument&) {
        throw UsageError("--server must be an http:// or https:// URL: \"" + url + "\"");
    }
}

bool isPlaceholderServer() {
    return Entry::base().find(".invalid/") != std::string::npos;
}

bool requireServer(const std::optional<std::string>& url) {
    // The URL is set before the check, since a valid --server replaces the placeholder.
    if (url) setServer(*url);
    if (!isPlaceholderServer()) return true;
    std::cerr << "vellble: no reference-data server is configured: pass --server URL or set "
                 "VELLBLE_SERVER\n";
    return false;
}

}  // namespace vellble::cli
