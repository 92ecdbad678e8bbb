#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "commands.hpp"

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

}  // namespace

OutputFile::OutputFile(std::string name) : name_(std::move(name)) {
    if (name_ == "-") return;
    const fs::path target(name_);
    std::error_code ec;
    if (fs::is_directory(target, ec)) throw failure(name_, EISDIR);
    // A device or a pipe is written where it is: renaming a file over it would
    // replace it, and what is written would never reach it.
    struct stat existing {};
    if (::stat(name_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        file_.open(name_, std::ios::binary);
        if (!file_) throw failure(name_, errno ? errno : EIO);
        inPlace_ = true;
        return;
    }
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw failure(name_, errno);
    ::close(fd);
    temporary_ = pattern;
    file_.open(*temporary_, std::ios::binary | std::ios::trunc);
    if (!file_) {
        fs::remove(*temporary_, ec);
        temporary_.reset();
        throw failure(name_, errno ? errno : EIO);
    }
}

OutputFile::~OutputFile() {
    if (temporary_ && !committed_) {
        file_.close();
        std::error_code ec;
        fs::remove(*temporary_, ec);
    }
}

std::ostream& OutputFile::stream() {
    return temporary_ || inPlace_ ? static_cast<std::ostream&>(file_) : std::cout;
}

void OutputFile::commit() {
    if (!temporary_ && !inPlace_) {
        finishStandardOutput();
        return;
    }
    errno = 0;
    file_.flush();
    const bool written = static_cast<bool>(file_);
    const int writeError = errno;
    file_.close();
    if (!written || file_.fail()) {
        if (writeError != 0) throw failure(name_, writeError);  // the last flush failed
        const auto& path = temporary_ ? *temporary_ : fs::path(name_);
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const int reason = fd >= 0 ? writeFailure(fd) : EIO;
        if (fd >= 0) ::close(fd);
        throw failure(name_, reason);
    }
    if (inPlace_) {
        committed_ = true;
        return;
    }
    // Keep the permissions an existing file had; a new one gets the usual ones.
    struct stat existing {};
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const mode_t mode =
        ::stat(name_.c_str(), &existing) == 0 ? existing.st_mode & 07777 : (0666 & ~mask);
    ::chmod(temporary_->c_str(), mode);
    if (std::rename(temporary_->c_str(), name_.c_str()) != 0) throw failure(name_, errno);
    committed_ = true;
}

void refuseOverwritingInputs(const std::vector<std::string>& outputs,
                             const std::vector<std::string>& inputs) {
    for (const auto& output : outputs) {
        struct stat out {};
        if (output == "-" || ::stat(output.c_str(), &out) != 0) continue;
        for (const auto& input : inputs) {
            struct stat in {};
            if (input == "-" || ::stat(input.c_str(), &in) != 0) continue;
            if (in.st_dev == out.st_dev && in.st_ino == out.st_ino)
                throw std::runtime_error("will not overwrite the input " + input + " with " +
                                         output);
        }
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
