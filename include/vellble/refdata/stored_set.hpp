#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/paths.hpp"

namespace vellble {

// The downloaded reference data as one set, the way the updater publishes it.
//
// Each update writes a whole set (the six files, their validators and the
// unpacked images) into a folder of its own, DOCUMENTS/.sets/N/, and makes
// it current with one rename(2) of the link DOCUMENTS/current -> .sets/N.
// A reader that opens `current` once and reads every file relative to that
// open folder (openat) reads one set, whatever update swaps the link meanwhile.
// The fixed names of the documents folder (bttcs.json, ..., images) are links
// through `current` for hosts that open them by path; this library never reads
// through them.
//
// A documents folder without `current` is the flat layout of older versions:
// the files lie in the documents folder itself, and that folder is the set.
class VELLBLE_EXPORT StoredSet {
  public:
    // No set: every file reads as missing.
    StoredSet() = default;

    // The set current in `paths`' documents folder, opened now; none without a
    // documents folder, or when it cannot be opened (said on `console`, naming
    // the folder and why).
    static StoredSet open(const Paths& paths, const Console& console = Console::default_());

    // The folder the set was read from (a generation, or the flat documents
    // folder); absent for no set.
    const std::optional<std::filesystem::path>& folder() const { return folder_; }
    // True for a published generation, false for the flat layout or no set.
    bool isGeneration() const { return generation_; }
    // The open folder's descriptor; -1 for no set. Valid as long as the value
    // (or a copy of it) lives.
    int descriptor() const { return fd_ ? *fd_ : -1; }

  private:
    std::shared_ptr<const int> fd_;
    std::optional<std::filesystem::path> folder_;
    bool generation_ = false;
};

// The link that names the current set, and the folder of the sets, in `documents`.
inline constexpr const char* currentSetLinkName = "current";
inline constexpr const char* setsFolderName = ".sets";

}  // namespace vellble
