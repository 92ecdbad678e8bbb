/*
 * Opens and reads local files, checking kind and size on the open descriptor and not on the path,
 * so that the file checked is the file read. openRegularFile() makes these checks,
 * readRegularFile() applies the size limit again while reading, and getData() and
 * readCurrentCopy() turn a LocalFileError into an empty result or a fallback. A missing file is an
 * empty optional, not an error.
 */
#include "local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vellble/decoder/json_reader.hpp"
#include "vellble/refdata/downloadable.hpp"

namespace vellble {

namespace fs = std::filesystem;

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Assigning an object to itself would otherwise close the descriptor and then keep its stale
    // number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

bool FileDescriptor::close() {
    // Given up before closing, so that the destructor cannot close the same number again, which
    // may by then belong to another file. With nothing open the result is true.
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
}

namespace {

const char* typeName(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFIFO:
            return "a FIFO";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFDIR:
            return "a directory";
        case S_IFSOCK:
            return "a socket";
        case S_IFLNK:
            return "a symbolic link";
        default:
            return "not a regular file";
    }
}

[[noreturn]] void refuse(const fs::path& file, const std::string& why) {
    throw LocalFileError("cannot read " + file.string() + ": " + why);
}

}  // namespace

std::optional<OpenedFile> openRegularFile(const fs::path& file, const LocalFileRules& rules) {
    // O_NOFOLLOW concerns only the last part of the path; links among the folders above it are
    // still followed.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (rules.followLinks ? 0 : O_NOFOLLOW);
    FileDescriptor fd(::open(file.c_str(), flags));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        // When links are followed, ELOOP means a circular or overlong chain instead, and
        // strerror() below describes it.
        if (error == ELOOP && !rules.followLinks) refuse(file, "it is a symbolic link");
        refuse(file, std::strerror(error));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) refuse(file, std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        refuse(file, std::string("it is ") + typeName(info.st_mode) + ", not a regular file");
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > rules.maxBytes)
        refuse(file, "it holds " + std::to_string(size) + " bytes, more than the " +
                         std::to_string(rules.maxBytes) + " allowed");
    return OpenedFile{std::move(fd), size};
}

std::optional<Bytes> readRegularFile(const fs::path& file, const LocalFileRules& rules,
                                     std::size_t padding) {
    auto opened = openRegularFile(file, rules);
    if (!opened) return std::nullopt;
    // Room for the whole file and the padding, so that neither growing nor a
    // padded copy doubles the memory.
    Bytes bytes;
    // The padding is capacity only: bytes.size() stays the length of the contents. Given enough
    // capacity, JSONReader::readList() parses in place instead of copying the text.
    bytes.reserve(static_cast<std::size_t>(opened->size) + padding);
    std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::read(opened->fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            refuse(file, std::strerror(errno));
        }
        if (n == 0) break;
        // Tested before the insert: with a limit of 100 and 90 bytes held, a further 10 are
        // accepted, while 11 are refused and not stored.
        if (bytes.size() + static_cast<std::size_t>(n) > rules.maxBytes)
            refuse(file, "it grew beyond the " + std::to_string(rules.maxBytes) +
                             " bytes allowed while it was read");
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

}  // namespace vellble

// The reading side of downloadable.hpp, on the checked open above.
namespace vellble {

namespace {

// Bytes of room after a file's contents (simdjson's padding).
constexpr std::size_t kReadPadding = 64;

}  // namespace

std::optional<Bytes> getData(const std::optional<std::filesystem::path>& url) {
    if (!url) return std::nullopt;
    try {
        // Links are followed here. A missing file and a refused one look the same to the caller.
        return readRegularFile(*url, {JSONReader::maxDocumentBytes, true}, kReadPadding);
    } catch (const LocalFileError&) {
        return std::nullopt;
    }
}

std::optional<Bytes> readCurrentCopy(const std::optional<std::filesystem::path>& stored,
                                     const std::optional<std::filesystem::path>& bundled,
                                     std::uint64_t maxBytes, const Console& console) {
    if (stored) {
        try {
            // A missing stored copy leads to the bundled one without a warning, a refused one with
            // a warning. An empty file is still returned, since the test is for presence and not
            // for size.
            if (auto data = readRegularFile(*stored, {maxBytes, false}, kReadPadding)) return data;
        } catch (const LocalFileError& e) {
            console.print(std::string(e.what()) +
                              (bundled ? "; using the bundled copy" : "; there is no bundled copy"),
                          Console::Priority::warning);
        }
    }
    if (!bundled) return std::nullopt;
    try {
        // Unlike the stored copy, the bundled one may be a link.
        return readRegularFile(*bundled, {maxBytes, true}, kReadPadding);
    } catch (const LocalFileError& e) {
        console.print(e.what(), Console::Priority::warning);
        return std::nullopt;
    }
}

}  // namespace vellble
