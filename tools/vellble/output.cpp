#include "output.hpp"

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

}  // namespace

OutputFile::OutputFile(std::string name) : name_(std::move(name)) {
    if (name_ == "-") return;
    const fs::path target(name_);
    std::error_code ec;
    if (fs::is_directory(target, ec)) throw failure(name_, EISDIR);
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
    return temporary_ ? static_cast<std::ostream&>(file_) : std::cout;
}

void OutputFile::commit() {
    if (!temporary_) {
        finishStandardOutput();
        return;
    }
    errno = 0;
    file_.flush();
    const bool written = static_cast<bool>(file_);
    const int writeError = errno;
    file_.close();
    if (!written || file_.fail()) throw failure(name_, writeError ? writeError : EIO);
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

void finishStandardOutput() {
    std::cout.flush();
    if (std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
    // The failed write's reason is gone by now: one more byte tells it.
    errno = 0;
    const int reason = ::write(STDOUT_FILENO, "\n", 1) < 0 && errno != 0 ? errno : EIO;
    throw failure("standard output", reason);
}

}  // namespace vellble::cli
