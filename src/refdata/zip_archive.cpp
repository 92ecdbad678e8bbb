#include "zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "fault_point.hpp"
#include "local_file.hpp"

namespace vellble {

namespace fs = std::filesystem;

namespace {

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryFile = std::unique_ptr<zip_file_t, EntryCloser>;

struct ArchiveEntry {
    zip_uint64_t index = 0;
    fs::path relative;  // checked: relative, no ".." and no empty name
    bool directory = false;
    std::uint64_t size = 0;  // declared uncompressed size
};

// Entry names come from the archive; control characters in them would break
// the one-line error text.
std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

[[noreturn]] void fail(const fs::path& archive, const std::string& why) {
    throw ArchiveError(printable("cannot extract " + archive.string() + ": " + why));
}

std::string openError(int error) {
    zip_error_t description;
    zip_error_init_with_code(&description, error);
    std::string why = zip_error_strerror(&description);
    zip_error_fini(&description);
    return why;
}

// The entry's path inside the target, or a reason to refuse it.
ArchiveEntry checkedEntry(zip_t* archive, zip_uint64_t index, const fs::path& file) {
    const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (rawName == nullptr) fail(file, zip_strerror(archive));
    const std::string name = rawName;
    if (name.empty() || name.front() == '/')
        fail(file, "entry \"" + name + "\" has an absolute path");

    fs::path relative;
    for (const auto& component : fs::path(name)) {
        if (component == "..") fail(file, "entry \"" + name + "\" leaves its folder");
        if (component.empty() || component == ".") continue;
        relative /= component;
    }
    ArchiveEntry entry{index, relative, name.back() == '/', 0};
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) fail(file, zip_strerror(archive));
    if (stat.valid & ZIP_STAT_SIZE) entry.size = stat.size;
    if (relative.empty()) {
        if (entry.directory) return entry;  // "./": the target itself
        fail(file, "entry \"" + name + "\" has no name");
    }

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
        const auto mode = static_cast<mode_t>(attributes >> 16);
        const auto type = mode & S_IFMT;
        if (type == S_IFLNK) fail(file, "entry \"" + name + "\" is a link");
        if (type == S_IFDIR)
            entry.directory = true;
        else if (type != 0 && type != S_IFREG)
            fail(file, "entry \"" + name + "\" is not a regular file");
    }
    return entry;
}

// Reads the entry through `sink` in pieces, never more than it declared: an
// entry that unpacks to more fails before the excess reaches the sink.
void readEntry(zip_t* archive, const ArchiveEntry& entry, const fs::path& file,
               const std::function<void(const char*, std::size_t)>& sink) {
    EntryFile input(zip_fopen_index(archive, entry.index, 0));
    if (!input) fail(file, zip_strerror(archive));
    std::vector<char> buffer(65536);
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(input.get(), buffer.data(), buffer.size());
        if (n < 0) fail(file, entry.relative.string() + ": " + zip_file_strerror(input.get()));
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > entry.size)
            fail(file, "entry \"" + entry.relative.string() + "\" unpacks to more than the " +
                           std::to_string(entry.size) + " bytes it declares");
        sink(buffer.data(), static_cast<std::size_t>(n));
    }
}

void writeEntry(zip_t* archive, const ArchiveEntry& entry, const fs::path& folder,
                const fs::path& file, const fs::path& target) {
    const fs::path destination = folder / entry.relative;
    std::error_code ec;
    if (entry.directory) {
        fs::create_directories(destination, ec);
        if (ec) fail(file, destination.string() + ": " + ec.message());
        return;
    }
    fs::create_directories(destination.parent_path(), ec);
    if (ec) fail(file, destination.parent_path().string() + ": " + ec.message());

    // O_EXCL: never overwrite; O_NOFOLLOW: never write through a link.
    const int fd =
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail(file, destination.string() + ": " + std::strerror(errno));
    // The mode of the other files of the reference data, whatever the umask.
    ::fchmod(fd, 0644);
    try {
        readEntry(archive, entry, file, [&](const char* data, std::size_t size) {
            std::size_t written = 0;
            while (written < size) {
                const ssize_t w = ::write(fd, data + written, size - written);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) fail(file, destination.string() + ": " + std::strerror(errno));
                written += static_cast<std::size_t>(w);
            }
        });
    } catch (...) {
        ::close(fd);
        throw;
    }
    // On the disk before the folder is renamed into place.
    if (const int injected = faultError("extract:" + target.filename().string());
        injected != 0 || ::fsync(fd) != 0) {
        const int error = injected != 0 ? injected : errno;
        ::close(fd);
        fail(file, destination.string() + ": " + std::strerror(error));
    }
    if (::close(fd) != 0) fail(file, destination.string() + ": " + std::strerror(errno));
}

// Hands a folder's entries to the disk.
void syncFolder(const fs::path& folder, const fs::path& file) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) fail(file, folder.string() + ": " + std::strerror(error));
}

// Every entry checked, and the declared sizes and count within the limits.
std::vector<ArchiveEntry> checkedEntries(zip_t* archive, const fs::path& file,
                                         const ArchiveLimits& limits) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) fail(file, zip_strerror(archive));
    if (static_cast<std::uint64_t>(count) > limits.entries)
        fail(file, std::to_string(count) + " entries, more than the " +
                       std::to_string(limits.entries) + " allowed");
    std::vector<ArchiveEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        ArchiveEntry entry = checkedEntry(archive, static_cast<zip_uint64_t>(i), file);
        if (entry.size > limits.entryBytes)
            fail(file, "entry \"" + entry.relative.string() + "\" declares " +
                           std::to_string(entry.size) + " bytes, more than the " +
                           std::to_string(limits.entryBytes) + " allowed");
        total += entry.size;  // each at most entryBytes: no overflow
        if (total > limits.totalBytes)
            fail(file, "the entries declare more than the " + std::to_string(limits.totalBytes) +
                           " bytes allowed");
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

namespace {

// The archive held in memory, opened read-only; `file` names it in errors.
Archive openInMemory(ByteView bytes, const fs::path& file) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        const std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        fail(file, why);
    }
    Archive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        zip_source_free(source);
        const std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        fail(file, why);
    }
    zip_error_fini(&error);
    return archive;
}

// Unpacks the open archive into a staging folder beside `target` and renames it
// to `target`; with `replace`, a folder at `target` is swapped out and removed.
void extractInto(zip_t* archive, const fs::path& file, const fs::path& target,
                 const ArchiveLimits& limits, bool replace) {
    const auto entries = checkedEntries(archive, file, limits);
    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(target, ec));
    if (exists && !(replace && fs::is_directory(fs::symlink_status(target, ec))))
        fail(file, target.string() + " exists already");
    const auto stagingName = [&] {
        return (target.parent_path() / ("." + target.filename().string() + ".partial-XXXXXX"))
            .string();
    };
    std::string staging = stagingName();
    if (::mkdtemp(staging.data()) == nullptr) fail(file, staging + ": " + std::strerror(errno));
    try {
        // mkdtemp makes the folder its owner's only; the images are as readable
        // as the other files of the reference data (0644, folders 0755).
        if (::chmod(staging.c_str(), 0755) != 0) fail(file, staging + ": " + std::strerror(errno));
        for (const auto& entry : entries) {
            writeEntry(archive, entry, staging, file, target);
            faultPoint("extract");
        }
        syncFolder(staging, file);
        if (exists) {
            // The old folder goes to a staging name of its own (an empty folder
            // made there is replaced by the rename), so a crash leaves it for
            // the sweep of leftovers; then the new one takes its place.
            std::string aside = stagingName();
            if (::mkdtemp(aside.data()) == nullptr) fail(file, aside + ": " + std::strerror(errno));
            if (::rename(target.c_str(), aside.c_str()) != 0) {
                const int error = errno;
                fs::remove(aside, ec);
                fail(file, target.string() + ": " + std::strerror(error));
            }
            if (::rename(staging.c_str(), target.c_str()) != 0) {
                const int error = errno;
                ::rename(aside.c_str(), target.c_str());
                fail(file, target.string() + ": " + std::strerror(error));
            }
            fs::remove_all(aside, ec);
        } else if (::rename(staging.c_str(), target.c_str()) != 0) {
            fail(file, target.string() + ": " + std::strerror(errno));
        }
        syncFolder(target.parent_path(), file);
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
}

}  // namespace

void checkArchive(ByteView bytes, const std::string& name, const ArchiveLimits& limits) {
    const fs::path file = name;
    const Archive archive = openInMemory(bytes, file);
    const auto entries = checkedEntries(archive.get(), file, limits);
    for (const auto& entry : entries) {
        if (!entry.directory)
            readEntry(archive.get(), entry, file, [](const char*, std::size_t) {});
    }
}

void extractArchive(const fs::path& file, const fs::path& target, const ArchiveLimits& limits) {
    // Opened as every local file is: without blocking, no link followed, a
    // regular file of a size an archive from the server may have.
    std::optional<OpenedFile> opened;
    try {
        opened = openRegularFile(file, {maxArchiveFileBytes, false});
    } catch (const LocalFileError& e) {
        throw ArchiveError(printable(e.what()));
    }
    if (!opened) fail(file, std::strerror(ENOENT));
    int error = 0;
    // zip_fdopen owns the descriptor once it succeeds.
    Archive archive(zip_fdopen(opened->fd.get(), ZIP_RDONLY, &error));
    if (!archive) fail(file, openError(error));
    opened->fd.release();
    extractInto(archive.get(), file, target, limits, false);
}

void extractArchive(ByteView bytes, const std::string& name, const fs::path& target,
                    const ArchiveLimits& limits) {
    const fs::path file = name;
    const Archive archive = openInMemory(bytes, file);
    extractInto(archive.get(), file, target, limits, true);
}

bool isArchiveStagingName(const std::string& name) {
    // "." + name + ".partial-" + six characters of mkdtemp.
    static constexpr std::string_view marker = ".partial-";
    if (name.size() < 1 + 1 + marker.size() + 6 || name.front() != '.') return false;
    return name.compare(name.size() - 6 - marker.size(), marker.size(), marker) == 0;
}

}  // namespace vellble
