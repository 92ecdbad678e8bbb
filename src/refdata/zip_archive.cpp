#include "zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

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

struct Entry {
    zip_uint64_t index = 0;
    fs::path relative;  // checked: relative, no ".." and no empty name
    bool directory = false;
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

// The entry's path inside the target, or a reason to refuse it.
Entry checkedEntry(zip_t* archive, zip_uint64_t index, const fs::path& file) {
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
    Entry entry{index, relative, name.back() == '/'};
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

void writeEntry(zip_t* archive, const Entry& entry, const fs::path& folder, const fs::path& file) {
    const fs::path destination = folder / entry.relative;
    std::error_code ec;
    if (entry.directory) {
        fs::create_directories(destination, ec);
        if (ec) fail(file, destination.string() + ": " + ec.message());
        return;
    }
    fs::create_directories(destination.parent_path(), ec);
    if (ec) fail(file, destination.parent_path().string() + ": " + ec.message());

    EntryFile input(zip_fopen_index(archive, entry.index, 0));
    if (!input) fail(file, zip_strerror(archive));
    // O_EXCL: never overwrite; O_NOFOLLOW: never write through a link.
    const int fd =
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail(file, destination.string() + ": " + std::strerror(errno));
    std::vector<char> buffer(65536);
    bool ok = true;
    std::string why;
    for (;;) {
        const zip_int64_t n = zip_fread(input.get(), buffer.data(), buffer.size());
        if (n < 0) {
            ok = false;
            why = zip_file_strerror(input.get());
            break;
        }
        if (n == 0) break;
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(n)) {
            const ssize_t w =
                ::write(fd, buffer.data() + written, static_cast<std::size_t>(n) - written);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                ok = false;
                why = std::strerror(errno);
                break;
            }
            written += static_cast<std::size_t>(w);
        }
        if (!ok) break;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        why = std::strerror(errno);
    }
    if (!ok) fail(file, entry.relative.string() + ": " + why);
}

}  // namespace

void extractArchive(const fs::path& file, const fs::path& target) {
    int error = 0;
    Archive archive(zip_open(file.c_str(), ZIP_RDONLY, &error));
    if (!archive) {
        zip_error_t description;
        zip_error_init_with_code(&description, error);
        const std::string why = zip_error_strerror(&description);
        zip_error_fini(&description);
        fail(file, why);
    }

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) fail(file, zip_strerror(archive.get()));
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i)
        entries.push_back(checkedEntry(archive.get(), static_cast<zip_uint64_t>(i), file));

    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) fail(file, target.string() + " exists already");
    std::string staging =
        (target.parent_path() / ("." + target.filename().string() + ".partial-XXXXXX")).string();
    if (::mkdtemp(staging.data()) == nullptr) fail(file, staging + ": " + std::strerror(errno));
    try {
        for (const auto& entry : entries) writeEntry(archive.get(), entry, staging, file);
        if (::rename(staging.c_str(), target.c_str()) != 0)
            fail(file, target.string() + ": " + std::strerror(errno));
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
}

}  // namespace vellble
