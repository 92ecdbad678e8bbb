#include "vellble/platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace vellble {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> environmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> homeDirectory() {
    if (auto home = environmentPath("HOME")) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return fs::path(entry->pw_dir);
    return std::nullopt;
}

// True when the running program lies inside the installation prefix that holds
// the installed resources (prefix/share/vellble/resources).
bool runFromInstallation(const fs::path& installedResources) {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    const fs::path prefix = installedResources.parent_path().parent_path().parent_path();
    const auto relative = executable.lexically_relative(prefix);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

Paths::Paths() : documents_(defaultDocuments()), resources_(defaultResources()) {}

Paths::Paths(std::optional<fs::path> documents, fs::path resources)
    : documents_(std::move(documents)), resources_(std::move(resources)) {}

std::optional<fs::path> Paths::defaultDocuments() {
    if (auto documents = environmentPath("VELLBLE_DOCUMENTS")) return documents;
    // The XDG rules ignore a relative XDG_DATA_HOME.
    if (auto data = environmentPath("XDG_DATA_HOME"); data && data->is_absolute())
        return *data / "vellble";
    if (auto home = homeDirectory()) return *home / ".local" / "share" / "vellble";
    return std::nullopt;
}

fs::path Paths::defaultResources() {
    if (auto resources = environmentPath("VELLBLE_RESOURCES")) return *resources;
    const fs::path installed = VELLBLE_INSTALL_RESOURCES;
    std::error_code ec;
    if (runFromInstallation(installed) && fs::is_directory(installed, ec)) return installed;
    return VELLBLE_SOURCE_RESOURCES;
}

}  // namespace vellble
