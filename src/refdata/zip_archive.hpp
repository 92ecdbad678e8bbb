#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "vellble/common/bytes.hpp"

namespace vellble {

// An archive that could not be unpacked; the text says why.
class ArchiveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How much an archive from the server may unpack to.
struct ArchiveLimits {
    // The event images are at most 256 small files (one per image number).
    std::uint64_t entries = 1024;
    // One image far below this; a bigger entry is a bomb, not an image.
    std::uint64_t entryBytes = 16ull << 20;
    // What the images folder may grow by for one archive version.
    std::uint64_t totalBytes = 64ull << 20;
};

// The largest archive file extractArchive() opens: the most its entries may
// unpack to, stored without compression, and room for the zip's own records.
inline constexpr std::uint64_t maxArchiveFileBytes = ArchiveLimits{}.totalBytes + (16ull << 20);

// Checks an archive held in memory as extractArchive() would before and while
// writing, without writing anything: it opens as a zip, every entry passes the
// path checks below, the declared sizes and the entry count are within
// `limits`, and every entry reads whole (its real size within its declared size
// and the limits, its checksum right). Throws ArchiveError naming the reason;
// `name` names the archive in that text.
void checkArchive(ByteView archive, const std::string& name, const ArchiveLimits& limits = {});

// Unpacks the whole zip archive into `target`, which must not exist yet.
//
// The archive comes from a server, so every entry is checked before anything
// is written: a name that is absolute, has a ".." component, or an entry that
// is a link or any other non-regular file fails the whole archive, and so do
// more entries or larger declared sizes than `limits` allow. Declared sizes can
// lie, so the bytes are counted while they are written as well: an entry that
// unpacks to more than it declared fails, which caps what is written at the
// limits. Nothing is overwritten (two entries of one name fail too). The
// entries are unpacked into a fresh folder beside the target
// (".<target name>.partial-XXXXXX") that is renamed to the target once
// complete, so after a failure nothing of the archive is left behind.
void extractArchive(const std::filesystem::path& archive, const std::filesystem::path& target,
                    const ArchiveLimits& limits = {});

// The same for an archive held in memory (`name` names it in errors), except
// that a folder at `target` is replaced: the new folder is complete before the
// old one is swapped out, so a failure leaves the old one as it was.
void extractArchive(ByteView archive, const std::string& name, const std::filesystem::path& target,
                    const ArchiveLimits& limits = {});

// The name of extractArchive()'s staging folders: ".<anything>.partial-XXXXXX".
bool isArchiveStagingName(const std::string& name);

}  // namespace vellble
