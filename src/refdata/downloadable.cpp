/*
 * Saves bytes so that the target path holds either the old file or the complete new one, and
 * checks the form of entity tags. saveData() writes a temporary file beside the target, flushes
 * it, renames it over the target and then flushes the folder; the replacement survives a crash
 * only in that order. validatorProblem() says why a tag is refused, and acceptedValidator() turns
 * a refused or absent tag into an empty string.
 */
#include "vellble/refdata/downloadable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "fault_point.hpp"
#include "local_file.hpp"
#include "vellble/common/utf8.hpp"

namespace vellble {

namespace fs = std::filesystem;

namespace {

// Hands a folder's entries to the disk: a rename in it survives a power cut
// only once the folder is written.
bool syncFolder(const fs::path& folder) {
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.get() >= 0 && ::fsync(dir.get()) == 0;
}

// write() may take fewer bytes than offered, so the loop goes on from `written`: when 4 of 10 are
// taken, the next call offers the 6 from offset 4. After a failure errno still holds the reason,
// which saveData() reports.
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

bool saveData(const std::optional<fs::path>& url, ByteView data, const LineSink& log) {
    if (!url) return false;
    const fs::path directory = url->parent_path();
    const auto failed = [&](int error) {
        log("cannot write " + url->string() + ": " + std::strerror(error));
        return false;
    };
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) return failed(ec.value());

    // In the target's own folder, because rename() cannot cross file systems. mkostemp() replaces
    // the X's in place, so `temporary` then holds the real name for the calls below.
    std::string temporary = (directory / ("." + url->filename().string() + ".XXXXXX")).string();
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) return failed(errno);
    // On the disk before it replaces the old copy.
    const int injected = faultError("write:" + url->filename().string());
    const bool written =
        injected == 0 && writeAll(file.get(), data) && ::fsync(file.get()) == 0 && file.close();
    if (!written) {
        // Taken before unlink(), which may overwrite errno.
        const int error = injected != 0 ? injected : errno;
        ::unlink(temporary.c_str());
        return failed(error);
    }
    // mkstemp makes the file readable by its owner only; give it the usual mode.
    ::chmod(temporary.c_str(), 0644);
    faultPoint("save:" + url->filename().string());
    if (::rename(temporary.c_str(), url->c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        log("cannot replace " + url->string() + ": " + std::strerror(error));
        return false;
    }
    // The new copy is already in place here; false means that the rename may not survive a power
    // cut.
    if (!syncFolder(directory)) {
        log("cannot flush the folder " + directory.string() + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

std::optional<std::string> utf8Text(ByteView bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (!isValidUTF8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> validatorProblem(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.size() > maxValidatorBytes)
        return "it holds " + std::to_string(text.size()) + " bytes, more than the " +
               std::to_string(maxValidatorBytes) + " allowed";
    if (!isValidUTF8(std::string(text))) return std::string("it is not UTF-8");
    std::string_view tag = text;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    // Without the size test a lone quote would pass as both front and back, and the length below
    // would wrap around.
    if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"')
        return std::string("it is not a quoted entity tag");
    for (const char ch : tag.substr(1, tag.size() - 2)) {
        const auto c = static_cast<unsigned char>(ch);
        // Refuses control characters, the space, an inner double quote (0x22) and DEL (0x7F).
        if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
        return std::string("it holds a character an entity tag may not hold");
    }
    return std::nullopt;
}

std::string acceptedValidator(const std::optional<std::string>& etag) {
    if (!etag || validatorProblem(*etag)) return {};
    return *etag;
}

bool isExistDirectory(const fs::path& url) {
    std::error_code ec;
    return fs::is_directory(url, ec);
}

}  // namespace vellble
