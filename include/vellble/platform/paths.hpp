#pragma once

#include <filesystem>
#include <optional>

#include "vellble/export.hpp"

namespace vellble {

// Where the library keeps its files: a writable documents directory (downloaded
// reference data, validators, extracted images) and a read-only resource
// directory (the fallback copies that ship with the library).
//
// A default-constructed value takes, for each directory, the environment
// variable (VELLBLE_DOCUMENTS, VELLBLE_RESOURCES) when it is set and not
// empty, and otherwise the default: $XDG_DATA_HOME/vellble, or
// ~/.local/share/vellble, for the documents (absent when no home directory is
// known); the installed share/vellble/resources for the resources, or the
// source tree's resources/ when the program was not run from the installation.
class VELLBLE_EXPORT Paths {
  public:
    Paths();
    Paths(std::optional<std::filesystem::path> documents, std::filesystem::path resources);

    const std::optional<std::filesystem::path>& documents() const { return documents_; }
    const std::filesystem::path& resources() const { return resources_; }

    void setDocuments(std::optional<std::filesystem::path> documents) {
        documents_ = std::move(documents);
    }
    void setResources(std::filesystem::path resources) { resources_ = std::move(resources); }

    static std::optional<std::filesystem::path> defaultDocuments();
    static std::filesystem::path defaultResources();

    friend bool operator==(const Paths&, const Paths&) = default;

  private:
    std::optional<std::filesystem::path> documents_;
    std::filesystem::path resources_;
};

}  // namespace vellble
