#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <system_error>

#include "commands.hpp"
#include "stop_signals.hpp"

namespace vellble::cli {

namespace fs = std::filesystem;

namespace {

std::runtime_error failure(const std::string& name, int error) {
    return std::runtime_error(name + ": " + std::strerror(error));
}

// Why writes to `fd` fail. The failed write's reason is gone by the time its
// stream reports the failure: one more byte tells it.
int writeFailure(int fd) {
    errno = 0;
    return ::write(fd, "\n", 1) < 0 && errno != 0 ? errno : EIO;
}

// The descriptor a name stands for: /dev/stdout, /dev/fd/3, /proc/self/fd/3.
// These are links to whatever the descriptor has open, so following them would
// write over a file the shell opened (or into /dev) instead of into the
// descriptor.
std::optional<int> namedDescriptor(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const std::string text = (ec ? path : absolute).lexically_normal().string();
    if (text == "/dev/stdin") return 0;
    if (text == "/dev/stdout") return 1;
    if (text == "/dev/stderr") return 2;
    for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
        if (!text.starts_with(prefix)) continue;
        const std::string_view number = std::string_view(text).substr(prefix.size());
        if (number.empty() || number.size() > 9 ||
            !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return std::atoi(std::string(number).c_str());
    }
    return std::nullopt;
}

bool writeAll(int fd, const char* data, std::size_t size, int& error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

mode_t usualMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

// The buffer of an output on a file descriptor. A failed write is kept (error())
// and what follows is dropped, so that the command goes on to the end and its
// commit names the cause; the stream itself never fails. In the whole-lines mode
// only complete lines are written, so the file never ends in the middle of a
// line the writer was still writing.
class FdBuffer final : public std::streambuf {
  public:
    enum class Mode { everything, wholeLines };

    // `stopOnSignal`: each time the buffer fills, a caught SIGINT or SIGTERM
    // throws Interrupted. `toDisk`: a flush of the stream also hands what was
    // written to the disk (fdatasync).
    FdBuffer(int fd, Mode mode, bool stopOnSignal, bool toDisk)
        : fd_(fd), mode_(mode), stopOnSignal_(stopOnSignal), toDisk_(toDisk), buffer_(kBytes) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }

    int error() const { return error_; }
    // Line ends written to the file so far.
    std::uint64_t linesWritten() const { return lines_; }

    // Writes what the buffer holds (complete lines only, in that mode); false
    // once a write failed.
    bool push() {
        const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
        std::size_t count = pending;
        if (mode_ == Mode::wholeLines) {
            const auto* last = static_cast<const char*>(::memrchr(pbase(), '\n', pending));
            count = last ? static_cast<std::size_t>(last - pbase()) + 1 : 0;
        }
        if (error_ == 0 && count > 0) {
            if (writeAll(fd_, pbase(), count, error_)) {
                lines_ += static_cast<std::uint64_t>(std::count(pbase(), pbase() + count, '\n'));
                unsynced_ = true;
            }
        }
        if (error_ != 0) count = pending;  // dropped
        std::memmove(buffer_.data(), pbase() + count, pending - count);
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        pbump(static_cast<int>(pending - count));
        return error_ == 0;
    }

  protected:
    int_type overflow(int_type c) override {
        if (stopOnSignal_) StopSignals::throwIfReceived();
        push();
        if (pptr() == epptr()) {
            // A line longer than the buffer: room for the rest of it.
            const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
            buffer_.resize(buffer_.size() * 2);
            setp(buffer_.data(), buffer_.data() + buffer_.size());
            pbump(static_cast<int>(pending));
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override {
        push();
        if (toDisk_ && unsynced_ && error_ == 0) {
            if (::fdatasync(fd_) != 0 && errno != EINVAL) error_ = errno;
            unsynced_ = false;
        }
        return 0;
    }

  private:
    static constexpr std::size_t kBytes = 64 * 1024;

    int fd_;
    Mode mode_;
    bool stopOnSignal_;
    bool toDisk_;
    std::vector<char> buffer_;
    int error_ = 0;
    std::uint64_t lines_ = 0;
    bool unsynced_ = false;
};

OutputTarget resolveOutput(const std::string& name) {
    using Kind = OutputTarget::Kind;
    if (name == "-") return {Kind::standardOutput, {}, STDOUT_FILENO};
    fs::path path(name);
    for (int links = 0;; ++links) {
        if (const auto fd = namedDescriptor(path)) {
            if (*fd == STDOUT_FILENO) return {Kind::standardOutput, path, *fd};
            if (*fd == STDERR_FILENO) return {Kind::standardError, path, *fd};
            return {Kind::descriptor, path, *fd};
        }
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            // A new file (its folder's absence shows when it is made).
            if (errno == ENOENT) return {Kind::replaced, path, -1};
            throw failure(name, errno);
        }
        if (S_ISLNK(status.st_mode)) {
            // The link stays: what it points to is written.
            if (links >= 40) throw failure(name, ELOOP);
            std::error_code ec;
            const fs::path next = fs::read_symlink(path, ec);
            if (ec) throw failure(name, ec.value());
            path = next.is_absolute() ? next : path.parent_path() / next;
            continue;
        }
        if (S_ISDIR(status.st_mode)) throw failure(name, EISDIR);
        if (S_ISREG(status.st_mode)) return {Kind::replaced, path, -1};
        // A device or a pipe: renaming a file over it would replace it, and what
        // is written would never reach it.
        return {Kind::inPlace, path, -1};
    }
}

namespace {

// Opens where a target other than a stream is written: a copy of the
// descriptor, or the device or pipe.
int openInPlace(const OutputTarget& target, const std::string& name) {
    const int fd = target.kind == OutputTarget::Kind::inPlace
                       ? ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY)
                       : ::fcntl(target.fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) throw failure(name, errno);
    return fd;
}

}  // namespace

OutputFile::OutputFile(std::string name, OnSignal onSignal)
    : name_(std::move(name)), target_(resolveOutput(name_)), onSignal_(onSignal) {
    using Kind = OutputTarget::Kind;
    if (target_.kind == Kind::standardOutput || target_.kind == Kind::standardError) return;
    if (target_.kind == Kind::replaced) {
        const fs::path& path = target_.path;
        const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
        std::string pattern = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) throw failure(name_, errno);
        temporary_ = pattern;
    } else {
        fd_ = openInPlace(target_, name_);
    }
    const bool stop = onSignal_ == OnSignal::stop;
    buffer_ = std::make_unique<FdBuffer>(fd_, FdBuffer::Mode::everything, stop, false);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
    // The buffer itself never fails a write: only a signal's Interrupted leaves it.
    if (stop) stream_->exceptions(std::ios::badbit);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (temporary_ && !committed_) ::unlink(temporary_->c_str());
}

std::ostream& OutputFile::stream() {
    if (target_.kind == OutputTarget::Kind::standardOutput) return std::cout;
    if (target_.kind == OutputTarget::Kind::standardError) return std::cerr;
    return *stream_;
}

void OutputFile::commit() {
    if (target_.kind == OutputTarget::Kind::standardOutput) {
        finishStandardOutput();
        committed_ = true;
        return;
    }
    if (target_.kind == OutputTarget::Kind::standardError) {
        std::cerr.flush();
        if (!std::cerr) throw failure("standard error", writeFailure(STDERR_FILENO));
        committed_ = true;
        return;
    }
    if (onSignal_ == OnSignal::stop) StopSignals::throwIfReceived();
    if (!buffer_->push()) throw failure(name_, buffer_->error());
    // On the disk before it replaces the old copy: a power cut after the
    // rename must not leave an empty file.
    if (temporary_ && ::fsync(fd_) != 0) throw failure(name_, errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw failure(name_, errno);
    if (!temporary_) {
        committed_ = true;
        return;
    }
    // Keep the permissions an existing file had; a new one gets the usual ones.
    struct stat existing {};
    const mode_t mode =
        ::stat(target_.path.c_str(), &existing) == 0 ? existing.st_mode & 07777 : usualMode();
    ::chmod(temporary_->c_str(), mode);
    if (std::rename(temporary_->c_str(), target_.path.c_str()) != 0) throw failure(name_, errno);
    committed_ = true;
}

RecordingFile::RecordingFile(std::string name, RunLoop& loop, std::chrono::milliseconds interval)
    : name_(std::move(name)), target_(resolveOutput(name_)) {
    using Kind = OutputTarget::Kind;
    const bool file = target_.kind == Kind::replaced;
    if (file) {
        written_ = target_.path;
        written_ += ".part";
        fd_ = ::open(written_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno == EEXIST)
            throw std::runtime_error(partName() +
                                     " exists: the recording of a session that did not end "
                                     "cleanly; replay it, move it or remove it first");
        if (fd_ < 0) throw failure(partName(), errno);
    } else {
        written_ = target_.path;
        fd_ = openInPlace(target_, name_);
    }
    buffer_ = std::make_unique<FdBuffer>(fd_, FdBuffer::Mode::wholeLines, false, file);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
    pushTimer_ = loop.repeatingTimer(interval, [this] { stream_->flush(); });
}

RecordingFile::~RecordingFile() {
    pushTimer_.cancel();
    if (fd_ < 0) return;
    // What was recorded is kept, whole lines only.
    stream_->flush();
    ::close(fd_);
    if (target_.kind == OutputTarget::Kind::replaced && buffer_->linesWritten() <= 1)
        ::unlink(written_.c_str());
}

std::ostream& RecordingFile::stream() {
    return *stream_;
}

std::string RecordingFile::partName() const {
    return written_.string();
}

void RecordingFile::commit() {
    pushTimer_.cancel();
    stream_->flush();
    const auto fail = [&](int error) {
        if (target_.kind != OutputTarget::Kind::replaced) return failure(name_, error);
        return std::runtime_error(name_ + ": " + std::strerror(error) +
                                  " (what was recorded is in " + partName() + ")");
    };
    if (buffer_->error() != 0) throw fail(buffer_->error());
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw fail(errno);
    if (target_.kind == OutputTarget::Kind::replaced &&
        std::rename(written_.c_str(), target_.path.c_str()) != 0)
        throw fail(errno);
    committed_ = true;
}

namespace {

// What makes two outputs the same file: its device and inode when it exists,
// else its path with the links of its folders resolved.
struct FileIdentity {
    std::optional<std::pair<dev_t, ino_t>> inode;
    fs::path path;

    bool sameAs(const FileIdentity& other) const {
        if (inode && other.inode) return *inode == *other.inode;
        return path == other.path;
    }
};

FileIdentity identity(const fs::path& path) {
    FileIdentity id;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) id.inode = std::pair(status.st_dev, status.st_ino);
    std::error_code ec;
    id.path = fs::weakly_canonical(path, ec);
    if (ec) id.path = fs::absolute(path, ec).lexically_normal();
    return id;
}

}  // namespace

void refuseClashingFiles(const std::vector<std::string>& outputs,
                         const std::vector<std::string>& inputs) {
    for (const auto& output : outputs) {
        struct stat out {};
        if (output == "-" || ::stat(output.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) continue;
        for (const auto& input : inputs) {
            struct stat in {};
            if (input == "-" || ::stat(input.c_str(), &in) != 0) continue;
            if (in.st_dev == out.st_dev && in.st_ino == out.st_ino)
                throw UsageError("will not overwrite the input " + input + " with " + output);
        }
    }
    std::vector<std::pair<std::string, FileIdentity>> files;
    for (const auto& output : outputs) {
        if (output == "-") continue;
        const OutputTarget target = resolveOutput(output);
        if (target.kind != OutputTarget::Kind::replaced) continue;
        FileIdentity id = identity(target.path);
        for (const auto& [other, otherId] : files)
            if (id.sameAs(otherId))
                throw UsageError("will not write two outputs to one file: " + other + " and " +
                                 output);
        files.emplace_back(output, std::move(id));
    }
}

void requireReadable(const std::string& what, const std::string& name) {
    if (name == "-") return;
    const auto refuse = [&](int error) {
        return std::runtime_error("cannot read the " + what + " " + name + ": " +
                                  std::strerror(error));
    };
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) throw refuse(errno);
    if (S_ISDIR(status.st_mode)) throw refuse(EISDIR);
    // A pipe (a process substitution) is left to its reader: opening and closing
    // it here could end what its writer sends.
    if (!S_ISREG(status.st_mode)) return;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw refuse(errno);
    ::close(fd);
}

void finishStandardOutput() {
    std::cout.flush();
    if (std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
    throw failure("standard output", writeFailure(STDOUT_FILENO));
}

}  // namespace vellble::cli
