#include "vellble/refdata/downloadable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vellble {

namespace fs = std::filesystem;

namespace {

// Closes a file descriptor when it goes out of scope.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now; false when closing reported an error (a delayed write failure).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

bool writeAll(int fd, ByteView data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<Bytes> getData(const std::optional<fs::path>& url) {
    if (!url) return std::nullopt;
    FileDescriptor file(::open(url->c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

    Bytes bytes;
    std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

bool saveData(const std::optional<fs::path>& url, ByteView data, const LogSink& log) {
    if (!url) return false;
    const fs::path directory = url->parent_path();
    std::error_code ec;
    fs::create_directories(directory, ec);  // a failure shows as a failed write below

    std::string temporary = (directory / ("." + url->filename().string() + ".XXXXXX")).string();
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) return false;
    const bool written = writeAll(file.get(), data) && ::fsync(file.get()) == 0 && file.close();
    if (!written) {
        ::unlink(temporary.c_str());
        return false;
    }
    // mkstemp makes the file readable by its owner only; give it the usual mode.
    ::chmod(temporary.c_str(), 0644);
    if (::rename(temporary.c_str(), url->c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        log("cannot replace " + url->string() + ": " + std::strerror(error));
        return false;
    }
    return true;
}

std::optional<std::string> utf8Text(ByteView bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b = bytes[i];
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            length = 2;
            codePoint = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3;
            codePoint = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4;
            codePoint = b & 0x07;
        } else {
            return std::nullopt;
        }
        if (n - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const std::uint8_t c = bytes[i + k];
            if ((c & 0xC0) != 0x80) return std::nullopt;
            codePoint = (codePoint << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[length] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return std::nullopt;
        i += length;
    }
    return std::string(bytes.begin(), bytes.end());
}

bool isExistDirectory(const fs::path& url) {
    std::error_code ec;
    return fs::is_directory(url, ec);
}

}  // namespace vellble
