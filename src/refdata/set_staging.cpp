/*
 * Builds a new set in a staging folder beside the numbered sets, then makes it current by renaming
 * a link. Files are linked or copied in from a base set, publish() flushes the folder, renames it
 * to the next free number and swaps `current`, and tidyAfterPublishing() then repairs the fixed
 * names and removes older sets. The order matters: data reaches the disk before a link names it.
 * `folder_` follows the folder through its rename, and `published_` tells the destructor whether
 * to remove it.
 */
#include "set_staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "fault_point.hpp"
#include "zip_archive.hpp"

namespace vellble {

namespace fs = std::filesystem;

namespace {

// Folders of the reference data are 0755 and files 0644, whoever's umask made them.
constexpr mode_t folderMode = 0755;
constexpr mode_t fileMode = 0644;
// The largest file a set holds: the image archive.
constexpr std::uint64_t maxSetFileBytes = maxArchiveFileBytes;

// mkdtemp puts six characters after this prefix, and isSetStagingName() counts on that length.
// setNumber() refuses such names, so a staging folder never affects the numbering.
constexpr std::string_view stagingPrefix = ".staging-";

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw SetError(what + " " + path.string() + ": " + std::strerror(error));
}

// Makes the folder (0755); one that is there already is fine.
void makeFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), folderMode) == 0) {
        ::chmod(folder.c_str(), folderMode);  // not narrowed by the umask
        return;
    }
    // Saved before lstat can overwrite errno. lstat does not follow links, so a link to a folder
    // is not accepted as the folder; whatever else holds the name is reported as ENOTDIR rather
    // than EEXIST.
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    fail("cannot create the folder", folder, error == EEXIST ? ENOTDIR : error);
}

// `flags` is O_DIRECTORY for a folder and 0 for a file. With O_NOFOLLOW a link put in the path's
// last place makes the open fail instead of flushing its target.
void sync(const fs::path& path, int flags) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) fail("cannot flush", path, errno);
}

// Every file and folder below `folder`, and the folder itself, on the disk.
void syncTree(const fs::path& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // The type of the entry itself, not of a link's target: links and special files are passed
        // over.
        const auto type = it->symlink_status(ec).type();
        if (type == fs::file_type::directory)
            sync(it->path(), O_DIRECTORY);
        else if (type == fs::file_type::regular)
            sync(it->path(), 0);
    }
    if (ec) fail("cannot read the folder", folder, ec.value());
    // The iterator visits only what is below `folder`, so the folder's own entries need this
    // separate flush.
    sync(folder, O_DIRECTORY);
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t written = 0;
    // write may take fewer bytes than asked. If 10000 of 16384 go out, the next round starts at
    // offset 10000 with 6384 left. An interrupted call is repeated; on false, errno still holds
    // the reason for the caller to report.
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// `name` of the open folder `from` (shown as `source`) copied to `target`.
void copyFile(int from, const std::string& name, const fs::path& source, const fs::path& target) {
    std::optional<OpenedFile> opened;
    try {
        opened = openRegularFileAt(from, name, source, {maxSetFileBytes, false});
    } catch (const LocalFileError& e) {
        // Turned into SetError so that callers of the staging code have one failure type to
        // handle.
        throw SetError(e.what());
    }
    if (!opened) fail("cannot read", source, ENOENT);
    // O_EXCL makes an existing target an error, so a copy never writes into a file that may be
    // hard-linked to another set.
    FileDescriptor out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fileMode));
    if (out.get() < 0) fail("cannot write", target, errno);
    std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::read(opened->fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", source, errno);
        }
        if (n == 0) break;
        if (!writeAll(out.get(), buffer, static_cast<std::size_t>(n)))
            fail("cannot write", target, errno);
    }
    // Flushed and closed with both results checked, because a delayed write error may show only
    // here.
    if (::fsync(out.get()) != 0 || !out.close()) fail("cannot write", target, errno);
}

// Takes over the regular file `name` of the open folder `from` as `target`; false
// when there is none.
bool keepFile(int from, const std::string& name, const fs::path& source, const fs::path& target) {
    // Looks at the name itself, so a symbolic link counts as no regular file and gives false.
    struct stat info {};
    if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        fail("cannot read", source, errno);
    }
    if (!S_ISREG(info.st_mode)) return false;  // what a reader refuses is not taken over
    // A hard link shares the file's data with the base set, so the result must not be written in
    // place. A full disk, an exceeded quota, a read-only file system or a taken name would stop a
    // copy as well and fails at once; other errors, such as EXDEV across file systems, lead to the
    // copy.
    if (::linkat(from, name.c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
        // A folder that takes no hard links (or none to this file): a copy.
        if (errno == ENOSPC || errno == EDQUOT || errno == EROFS || errno == EEXIST)
            fail("cannot write", target, errno);
        copyFile(from, name, source, target);
    }
    return true;
}

std::optional<std::string> linkText(const fs::path& link) {
    // readlink adds no terminating zero, so the text is built from the returned length. A missing
    // name or one that is no link gives nullopt.
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length < 0) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(length));
}

// Keeps the temporary names of processes running side by side apart, and gives them the digit
// ending that isTemporaryLinkName() looks for.
std::string pidSuffix() {
    return std::to_string(::getpid());
}

// At least one digit must follow the prefix: ".current-42" matches ".current-", the bare prefix
// does not.
bool endsWithDigits(std::string_view name, std::string_view prefix) {
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
    const auto rest = name.substr(prefix.size());
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

SetStaging::SetStaging(const fs::path& documents) : documents_(documents) {
    const fs::path sets = documents / setsFolderName;
    makeFolder(sets);
    // A mutable string, since mkdtemp writes the chosen characters over the X's in place.
    std::string staging = (sets / (std::string(stagingPrefix) + "XXXXXX")).string();
    if (::mkdtemp(staging.data()) == nullptr) fail("cannot create the folder", staging, errno);
    folder_ = staging;
    // mkdtemp creates the folder as 0700, which would shut out readers under other users. The
    // destructor does not run when a constructor throws, so a failure has to remove the folder
    // here.
    if (::chmod(staging.c_str(), folderMode) != 0) {
        const int error = errno;
        ::rmdir(staging.c_str());
        fail("cannot create the folder", staging, error);
    }
}

SetStaging::~SetStaging() {
    if (published_) return;
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    fs::remove_all(folder_, ec);
}

void SetStaging::makeFolder(const fs::path& relative) const {
    fs::path target = folder_;
    // Goes down one part at a time: "images/3" makes "images", then "images/3". Parts that exist
    // already are accepted.
    for (const auto& part : relative) {
        target /= part;
        vellble::makeFolder(target);
    }
}

void SetStaging::keep(const StoredSet& base, const std::string& name) {
    if (!base.folder()) return;
    // Read through the base's open descriptor, so a change of `current` meanwhile does not switch
    // the source to another set.
    if (keepFile(base.descriptor(), name, *base.folder() / name, folder_ / name))
        faultPoint("stage:" + name);
}

bool SetStaging::keepFolder(const StoredSet& base, const fs::path& relative) {
    if (!base.folder()) return false;
    FileDescriptor from(::openat(base.descriptor(), relative.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from.get() < 0) {
        // A missing name, a file or a link in the folder's place all count as no such folder;
        // other errors throw.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
        fail("cannot read the folder", *base.folder() / relative, errno);
    }
    // Names first: the descriptor the listing takes is its own.
    std::vector<std::string> names;
    {
        DIR* listing = ::fdopendir(::dup(from.get()));
        if (listing == nullptr) fail("cannot read the folder", *base.folder() / relative, errno);
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(listing);
    }
    makeFolder(relative);
    const fs::path target = folder_ / relative;
    // One level only: keepFile() returns false for subfolders and links, and they are left out.
    for (const auto& name : names)
        keepFile(from.get(), name, *base.folder() / relative / name, target / name);
    faultPoint("stage:" + relative.string());
    return true;
}

std::optional<fs::path> SetStaging::publish() {
    // Must come before the link swap, or a power cut could leave `current` naming a set whose
    // contents never reached the disk.
    syncTree(folder_);
    faultPoint("staged");
    const fs::path sets = documents_ / setsFolderName;
    // One above the highest number present: with 3 and 7 there the new set becomes 8, and with
    // none it becomes 1.
    unsigned long long next = 1;
    std::error_code ec;
    for (fs::directory_iterator it(sets, ec), end; !ec && it != end; it.increment(ec))
        if (const auto n = setNumber(it->path().filename().string())) next = std::max(next, *n + 1);
    if (ec) fail("cannot read the folder", sets, ec.value());
    // Its time is now: the sweep of leftovers takes a numbered set that was
    // never made current only when it is older than the sweeping process.
    ::utimensat(AT_FDCWD, folder_.c_str(), nullptr, 0);
    // Another process may take a number at the same moment: then the next one.
    fs::path numbered;
    // Renaming onto a folder with contents fails with EEXIST or ENOTEMPTY, which means the number
    // is taken. At most 101 numbers are tried.
    for (int attempt = 0;; ++attempt, ++next) {
        numbered = sets / std::to_string(next);
        if (::rename(folder_.c_str(), numbered.c_str()) == 0) break;
        if ((errno != EEXIST && errno != ENOTEMPTY) || attempt == 100)
            fail("cannot publish the reference data set", numbered, errno);
    }
    // Should a later step throw, the destructor now removes the numbered folder.
    folder_ = numbered;
    sync(sets, O_DIRECTORY);

    const fs::path current = documents_ / currentSetLinkName;
    std::optional<fs::path> previous;
    // The link text is relative to the documents folder, so ".sets/7" becomes <documents>/.sets/7.
    if (const auto text = linkText(current)) previous = documents_ / *text;
    const fs::path link = documents_ / (".current-" + pidSuffix());
    ::unlink(link.c_str());
    const std::string target = (fs::path(setsFolderName) / numbered.filename()).string();
    if (::symlink(target.c_str(), link.c_str()) != 0)
        fail("cannot publish the reference data set", link, errno);
    faultPoint("swap");
    // symlink cannot replace an existing name, hence the temporary link. rename replaces `current`
    // in one step, so a reader finds either the old target or the new one.
    if (::rename(link.c_str(), current.c_str()) != 0) {
        const int error = errno;
        ::unlink(link.c_str());
        fail("cannot publish the reference data set", current, error);
    }
    // Set directly after the swap: from here on the destructor would delete the set that readers
    // use.
    published_ = true;
    faultPoint("swapped");
    return previous;
}

std::vector<std::string> tidyAfterPublishing(const fs::path& documents, const fs::path& current,
                                             const std::optional<fs::path>& previous,
                                             const std::vector<std::string>& names) {
    std::vector<std::string> problems;
    const auto problem = [&](const std::string& what, const fs::path& path, int error) {
        problems.push_back(what + " " + path.string() + ": " + std::strerror(error));
    };
    // The swap survives a power cut once the documents folder is on the disk.
    // (The new set is current either way: a failure here is said, not undone.)
    try {
        sync(documents, O_DIRECTORY);
    } catch (const SetError& e) {
        problems.emplace_back(e.what());
    }
    std::vector<std::string> fixed = names;
    fixed.emplace_back("images");
    for (const auto& name : fixed) {
        const fs::path path = documents / name;
        const std::string target = std::string(currentSetLinkName) + "/" + name;
        struct stat info {};
        const bool exists = ::lstat(path.c_str(), &info) == 0;
        // A link that already has the right text is left alone, so later updates do not touch it.
        if (exists && S_ISLNK(info.st_mode) && linkText(path) == target) continue;
        // The images folder of the flat layout goes aside first: no rename
        // replaces a folder with a link.
        std::optional<fs::path> aside;
        if (exists && S_ISDIR(info.st_mode)) {
            aside = documents / (".images.old-" + pidSuffix());
            std::error_code ec;
            // A leftover with the same process id would block the rename, which cannot replace a
            // folder that has contents.
            fs::remove_all(*aside, ec);
            if (::rename(path.c_str(), aside->c_str()) != 0) {
                problem("cannot replace", path, errno);
                continue;
            }
        }
        const fs::path link = documents / ("." + name + ".link-" + pidSuffix());
        ::unlink(link.c_str());
        // Renaming the finished link over a regular file replaces it in one step, with no moment
        // when the name is missing.
        if (::symlink(target.c_str(), link.c_str()) != 0 ||
            ::rename(link.c_str(), path.c_str()) != 0) {
            problem("cannot link", path, errno);
            ::unlink(link.c_str());
        }
        if (aside) {
            std::error_code ec;
            fs::remove_all(*aside, ec);
        }
    }
    faultPoint("cleanup");
    // The current set and the one before it stay (a reader may still be on
    // it); the older ones go, and with them their images.
    auto keepFrom = setNumber(current.filename().string());
    // Only a previous set inside .sets can lower the limit. With current 8 and previous 6 the
    // limit is 6: sets up to 5 go, while 6, 7 and 8 stay.
    if (previous && previous->parent_path().filename() == setsFolderName)
        if (const auto n = setNumber(previous->filename().string()); n && keepFrom)
            keepFrom = std::min(*keepFrom, *n);
    if (!keepFrom) return problems;
    const fs::path sets = documents / setsFolderName;
    std::error_code ec;
    std::vector<fs::path> old;
    // Collected first and removed afterwards, so the folder does not change while it is being
    // listed.
    for (fs::directory_iterator it(sets, ec), end; !ec && it != end; it.increment(ec))
        if (const auto n = setNumber(it->path().filename().string()); n && *n < *keepFrom)
            old.push_back(it->path());
    for (const auto& folder : old) {
        std::error_code removeError;
        fs::remove_all(folder, removeError);
        if (removeError) problem("cannot remove", folder, removeError.value());
    }
    return problems;
}

std::optional<unsigned long long> setNumber(const std::string& name) {
    // Eighteen digits always fit in 64 bits, so stoull cannot overflow. Leading zeros are
    // accepted: "007" gives 7.
    if (name.empty() || name.size() > 18 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(name);
}

bool isSetStagingName(const std::string& name) {
    return name.size() == stagingPrefix.size() + 6 && name.starts_with(stagingPrefix);
}

bool isTemporaryLinkName(const std::string& name) {
    if (endsWithDigits(name, ".current-") || endsWithDigits(name, ".images.old-")) return true;
    // Matches names such as ".images.link-42", where the marker is at index 7. Requiring an index
    // above 1 means some name must stand between the leading dot and the marker, so ".link-42" is
    // refused.
    const auto marker = name.rfind(".link-");
    return name.size() > 1 && name.front() == '.' && marker != std::string::npos && marker > 1 &&
           endsWithDigits(std::string_view(name).substr(marker), ".link-");
}

}  // namespace vellble
