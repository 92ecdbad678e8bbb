#include "vellble/platform/paths.hpp"

#include <dlfcn.h>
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

// The installed resources next to the file this code was loaded from: the
// shared library in libdir, or a program in bindir that linked it statically.
// Nothing when that file is not part of an installation.
std::optional<fs::path> installedResources() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&installedResources), &info) == 0 ||
        info.dli_fname == nullptr)
        return std::nullopt;
    std::error_code ec;
    const fs::path loaded = fs::canonical(info.dli_fname, ec);
    if (ec) return std::nullopt;
    const bool isLibrary = loaded.filename().string().starts_with("libvellble");
    const fs::path resources = (loaded.parent_path() / (isLibrary ? VELLBLE_RESOURCES_FROM_LIBDIR
                                                                  : VELLBLE_RESOURCES_FROM_BINDIR))
                                   .lexically_normal();
    if (!fs::is_directory(resources, ec)) return std::nullopt;
    return resources;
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
    if (auto installed = installedResources()) return *installed;
    return VELLBLE_SOURCE_RESOURCES;
}

}  // namespace vellble
