#pragma once

#include <filesystem>
#include <stdexcept>

namespace vellble {

// An archive that could not be unpacked; the text says why.
class ArchiveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Unpacks the whole zip archive into `target`, which must not exist yet.
//
// The archive comes from a server, so every entry is checked before anything
// is written: a name that is absolute, has a ".." component, or an entry that
// is a link or any other non-regular file fails the whole archive. Nothing is
// overwritten (two entries of one name fail too). The entries are unpacked
// into a fresh folder beside the target that is renamed to the target once
// complete, so after a failure nothing of the archive is left behind.
void extractArchive(const std::filesystem::path& archive, const std::filesystem::path& target);

}  // namespace vellble
