/*
 * Checks the destination against the inputs, then collects the output under a temporary name;
 * commit() renames it into place, and destruction without a successful commit() deletes it.
 */
#include "output_file.hpp"

#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace vellble::cli {

namespace {

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    // equivalent() reports an error when a path does not exist, as with a new output, so resolved
    // paths are compared next.
    if (std::filesystem::equivalent(a, b, error)) return true;
    return std::filesystem::weakly_canonical(a, error) ==
           std::filesystem::weakly_canonical(b, error);
}

}  // namespace

OutputFile::OutputFile(std::filesystem::path path, const std::vector<std::filesystem::path>& inputs)
    : path_(std::move(path)) {
    for (const auto& input : inputs)
        if (sameFile(path_, input))
            throw std::runtime_error("will not overwrite the input " + input.string() + " with " +
                                     path_.string());
    if (std::filesystem::is_directory(path_))
        throw std::runtime_error("cannot write " + path_.string() + ": it is a directory");
    temporary_ = path_;
    // The suffix extends the file name, so out.csv in process 42 becomes out.csv.tmp-42 in the
    // same folder, where a rename need not cross filesystems.
    temporary_ += ".tmp-" + std::to_string(::getpid());
    out_.open(temporary_, std::ios::binary | std::ios::trunc);
    if (!out_) throw std::runtime_error("cannot write " + path_.string());
}

OutputFile::~OutputFile() {
    if (committed_) return;
    out_.close();
    std::error_code error;
    std::filesystem::remove(temporary_, error);
}

void OutputFile::commit() {
    out_.flush();
    out_.close();
    // Stream errors are sticky, so this one test after close() covers earlier writes, the flush
    // and the close.
    if (!out_) throw std::runtime_error("cannot write " + path_.string());
    std::error_code error;
    std::filesystem::rename(temporary_, path_, error);
    if (error) throw std::runtime_error("cannot write " + path_.string() + ": " + error.message());
    committed_ = true;
}

}  // namespace vellble::cli
