#include "leftovers.hpp"

#include <array>
#include <string>
#include <system_error>

#include "vellble/refdata/entry.hpp"
#include "zip_archive.hpp"

namespace vellble {

namespace fs = std::filesystem;

namespace {

// When the library was loaded into this process: leftovers are older.
const fs::file_time_type loaded = fs::file_time_type::clock::now();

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
    std::error_code ec;
    const auto time = fs::last_write_time(entry.path(), ec);
    return !ec && time < loaded;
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
    sweep(*paths.documents(), fs::file_type::regular, isTemporaryCopyName);
    sweep(*paths.documents() / "images", fs::file_type::directory, isArchiveStagingName);
}

}  // namespace vellble
