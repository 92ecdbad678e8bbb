#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "vellble/common/bytes.hpp"

namespace vellble {

// A local file that may not be read: the text names the file and why.
class LocalFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How a local file of the reference data is opened.
struct LocalFileRules {
    // The most bytes the file may hold.
    std::uint64_t maxBytes = 0;
    // False for the files this library writes itself (the documents folder
    // holds no links of its own): a link there is refused, not followed.
    bool followLinks = false;
};

// An open descriptor, closed when it goes out of scope.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now; false when closing reported an error (a delayed write failure).
    bool close();

  private:
    int fd_;
};

// The regular file at `file`, opened for reading, and its size. It is opened
// without blocking (a FIFO without a writer would block the open and every read)
// and checked with fstat before anything is read: a FIFO, device, socket,
// directory, a link where `rules` allow none, or a file larger than
// rules.maxBytes is refused. Nothing when the file does not exist; throws
// LocalFileError for everything else that keeps it from being read.
struct OpenedFile {
    FileDescriptor fd;
    std::uint64_t size = 0;
};
std::optional<OpenedFile> openRegularFile(const std::filesystem::path& file,
                                          const LocalFileRules& rules);
// The same for `name` in the open folder `folder` (openat: the folder is the
// one already open, whatever its path names by now); `file` is the path the
// errors name.
std::optional<OpenedFile> openRegularFileAt(int folder, const std::filesystem::path& name,
                                            const std::filesystem::path& file,
                                            const LocalFileRules& rules);

// openRegularFile(), then the whole file; never more than rules.maxBytes, even
// when the file grows while it is read. `padding` bytes of room are reserved
// after the contents (for the JSON reader).
std::optional<Bytes> readRegularFile(const std::filesystem::path& file, const LocalFileRules& rules,
                                     std::size_t padding = 0);
// The same for `name` in the open folder `folder`, as openRegularFileAt().
std::optional<Bytes> readRegularFileAt(int folder, const std::filesystem::path& name,
                                       const std::filesystem::path& file,
                                       const LocalFileRules& rules, std::size_t padding = 0);

}  // namespace vellble
