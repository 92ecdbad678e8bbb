#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local_file.hpp"
#include "vellble/platform/paths.hpp"
#include "vellble/refdata/stored_set.hpp"

namespace vellble {

// A failure to stage or publish a set; the text names the file or folder and
// the system's reason ("... : No space left on device").
class SetError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A new set of the reference data, written into a folder of its own
// (<documents>/.sets/.staging-XXXXXX) and then made current in one step.
// Until publish() nothing a reader sees has changed; a staging folder that
// was never published is removed with this value (and one left by a killed
// process by the sweep of leftovers).
class SetStaging {
  public:
    // Makes the staging folder; throws SetError when it cannot be made.
    explicit SetStaging(const std::filesystem::path& documents);
    ~SetStaging();
    SetStaging(const SetStaging&) = delete;
    SetStaging& operator=(const SetStaging&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    // `paths` with the staging folder as the documents folder: the files of
    // the set are saved there by their usual names.
    Paths paths(const Paths& paths) const { return Paths(folder_, paths.resources()); }

    // Makes the folder `relative` (0755) in the staging folder, with its parents.
    void makeFolder(const std::filesystem::path& relative) const;
    // The file `name` of `base` taken over unchanged (a hard link: the files
    // of a set are never written in place; a copy where the folder takes no
    // link). Nothing when `base` has no such regular file. Throws SetError.
    void keep(const StoredSet& base, const std::string& name);
    // The same for each regular file of the folder `relative` of `base`
    // (images/<version>); false, with nothing made, when `base` has no such
    // folder.
    bool keepFolder(const StoredSet& base, const std::filesystem::path& relative);

    // Flushes the set to the disk, gives it the next number in .sets and swaps
    // the link `current` to it with one rename(2). Returns the folder that was
    // current before (absent for none or the flat layout). Throws SetError;
    // then the current set is what it was.
    std::optional<std::filesystem::path> publish();
    // The published folder (.sets/<n>), after publish().
    const std::filesystem::path& published() const { return folder_; }

  private:
    std::filesystem::path documents_;
    std::filesystem::path folder_;
    bool published_ = false;
};

// After a set was published: the documents folder is flushed (the swap on the
// disk), the fixed names of the documents folder
// (`names`, and "images") become links through `current`, replacing the files
// of the flat layout, and the sets other than `current` and `previous` that are
// older than both are removed. Returns the problems, one line each; none of
// them changes the current set.
std::vector<std::string> tidyAfterPublishing(const std::filesystem::path& documents,
                                             const std::filesystem::path& current,
                                             const std::optional<std::filesystem::path>& previous,
                                             const std::vector<std::string>& names);

// The number of a set's folder name in .sets ("17"); nothing for other names.
std::optional<unsigned long long> setNumber(const std::string& name);

// Whether `name`, in .sets, is a staging folder; in the documents folder, a
// temporary link or an images folder set aside.
bool isSetStagingName(const std::string& name);
bool isTemporaryLinkName(const std::string& name);

}  // namespace vellble
