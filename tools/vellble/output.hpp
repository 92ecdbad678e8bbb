#pragma once

// Output files named on the command line. "-" is standard output; a device or
// a pipe that exists is written where it is. Any other name is written to a
// temporary file in the same directory and renamed over the name only when the
// command succeeds, so a failed run never leaves a half-written or truncated
// result where the old one was.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vellble::cli {

class OutputFile {
  public:
    // Opens the temporary file (or takes standard output); throws
    // std::runtime_error "NAME: reason" when it cannot.
    explicit OutputFile(std::string name);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~OutputFile();

    std::ostream& stream();
    const std::string& name() const { return name_; }

    // Flushes and closes the file and renames it into place; throws
    // std::runtime_error "NAME: reason" when a write failed.
    void commit();

  private:
    std::string name_;
    std::optional<std::filesystem::path> temporary_;
    bool inPlace_ = false;  // a device or pipe, written where it is
    std::ofstream file_;
    bool committed_ = false;
};

// Refuses, before anything is written, an output that is the same file as an
// input (same device and inode, so also through links or other spellings):
// throws std::runtime_error naming both. "-" and names that do not exist yet are never
// the same file.
void refuseOverwritingInputs(const std::vector<std::string>& outputs,
                             const std::vector<std::string>& inputs);

// An input file named on the command line (a capture, a recording, a track, a
// scenario), checked before it is read so that every command says the same:
// throws std::runtime_error "cannot read the WHAT NAME: reason" when NAME does
// not exist, is a directory or cannot be opened for reading. "-" (stdin) is
// never checked.
void requireReadable(const std::string& what, const std::string& name);

// Flushes standard output and throws std::runtime_error "standard output:
// reason" when anything written to it failed.
void finishStandardOutput();

}  // namespace vellble::cli
