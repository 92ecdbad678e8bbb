#include "leftovers.hpp"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <string>
#include <system_error>

#include "set_staging.hpp"
#include "vellble/refdata/entry.hpp"
#include "zip_archive.hpp"

namespace vellble {

namespace fs = std::filesystem;

namespace {

// When the library was loaded into this process: leftovers are older.
const std::chrono::system_clock::time_point loaded = std::chrono::system_clock::now();

template <class... T>
std::array<std::string, 2 * sizeof...(T)> fileNames() {
    return {T::FILE_FULL_NAME()..., T::ChecksumType::FILE_FULL_NAME()...};
}

// ".<one of the files>.XXXXXX", as saveData() names its temporary copies.
bool isTemporaryCopyName(const std::string& name) {
    static const auto files = fileNames<Entry::Location, Entry::Events, Entry::Graphs,
                                        Entry::Encryption, Entry::TC, Entry::GraphData>();
    for (const auto& file : files) {
        if (name.size() == 1 + file.size() + 1 + 6 && name.front() == '.' &&
            name.compare(1, file.size(), file) == 0 && name[1 + file.size()] == '.')
            return true;
    }
    return false;
}

bool isOld(const fs::directory_entry& entry) {
    // The entry's own time: a link's, not its target's.
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) return false;
    const auto since =
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
               std::chrono::duration_cast<std::chrono::system_clock::duration>(since)) < loaded;
}

template <class Match>
void sweep(const fs::path& folder, fs::file_type type, const Match& match) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        std::error_code statusError;
        if (entry.symlink_status(statusError).type() != type || statusError) continue;
        if (!match(entry.path().filename().string()) || !isOld(entry)) continue;
        std::error_code removeError;
        fs::remove_all(entry.path(), removeError);
    }
}

}  // namespace

void sweepLeftovers(const Paths& paths) {
    if (!paths.documents()) return;
    const fs::path& documents = *paths.documents();
    sweep(documents, fs::file_type::regular, isTemporaryCopyName);
    sweep(documents, fs::file_type::symlink, isTemporaryLinkName);
    sweep(documents, fs::file_type::directory, isTemporaryLinkName);
    sweep(documents / setsFolderName, fs::file_type::directory, isSetStagingName);
    // A set numbered after the current one was never made current: its update
    // was killed between naming it and the swap (a newer one is another
    // update's, about to be). Those below the current one are the previous
    // set and what publishing removes.
    std::optional<unsigned long long> current;
    std::error_code linkError;
    const fs::path target = fs::read_symlink(documents / currentSetLinkName, linkError);
    if (!linkError && target.parent_path() == setsFolderName)
        current = setNumber(target.filename().string());
    sweep(documents / setsFolderName, fs::file_type::directory, [&](const std::string& name) {
        const auto number = setNumber(name);
        return number && (!current || *number > *current);
    });
    // The images folder of the flat layout (in a set, "images" is a link to
    // the current set's folder, which a staging folder never was).
    std::error_code ec;
    if (fs::symlink_status(documents / "images", ec).type() == fs::file_type::directory)
        sweep(documents / "images", fs::file_type::directory, isArchiveStagingName);
}

}  // namespace vellble
