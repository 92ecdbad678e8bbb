#pragma once

// Output files named on the command line, one mechanism for every command.
//
// A name is resolved before anything is written:
// - "-", /dev/stdout (and /dev/fd/1, /proc/self/fd/1) is standard output and
//   /dev/stderr standard error, written through the streams the command
//   already writes, so that their lines keep their order;
// - /dev/fd/N is the open descriptor N, written where it is;
// - a symbolic link is followed to its final target (which need not exist
//   yet); the link stays a link;
// - a device or a pipe is written where it is;
// - anything else (a regular file, or a name that does not exist yet) is
//   written to a temporary file beside it, flushed to the disk and renamed over
//   it only when the command succeeds, so that a failed or interrupted run
//   never leaves a half-written or truncated result where the old one was.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vellble/platform/run_loop.hpp"

namespace vellble::cli {

// Where an output name leads.
struct OutputTarget {
    enum class Kind {
        standardOutput,  // "-", /dev/stdout
        standardError,   // /dev/stderr
        descriptor,      // /dev/fd/N of another N: written to that descriptor
        inPlace,         // a device or a pipe: opened and written where it is
        replaced,        // a regular file, new or existing: replaced by a rename
    };
    Kind kind = Kind::replaced;
    // The file written: the link's final target for `replaced`.
    std::filesystem::path path;
    int fd = -1;  // for `descriptor`
};

// Resolves an output name; throws std::runtime_error "NAME: reason" for a
// directory, a loop of links or a name that cannot be looked at.
OutputTarget resolveOutput(const std::string& name);

class FdBuffer;

class OutputFile {
  public:
    // What a signal does to the writing: `stop` has every write (and commit())
    // check for a caught SIGINT or SIGTERM and throw Interrupted, for an output
    // written in one long call of the library (an export, a simulation); the
    // default leaves the stop to the command.
    enum class OnSignal { leaveToCommand, stop };

    // Opens the temporary file (or takes the stream or descriptor named);
    // throws std::runtime_error "NAME: reason" when it cannot.
    explicit OutputFile(std::string name, OnSignal onSignal = OnSignal::leaveToCommand);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~OutputFile();

    std::ostream& stream();
    const std::string& name() const { return name_; }

    // Flushes the file to the disk and renames it into place (a device or
    // descriptor: writes out what is left); throws std::runtime_error "NAME:
    // reason" when a write failed.
    void commit();
    bool committed() const { return committed_; }

  private:
    std::string name_;
    OutputTarget target_;
    OnSignal onSignal_;
    std::optional<std::filesystem::path> temporary_;
    int fd_ = -1;
    std::unique_ptr<FdBuffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
    bool committed_ = false;
};

// A recording written while it happens (scan --record): whole lines only, to a
// visible NAME.part beside the file (the link's target for a link), pushed to
// the file (write(2), then fdatasync) every `interval` and whenever its stream
// is flushed, so that a killed process or a power cut loses at most the last
// interval and never leaves a line cut in two by the writer. commit() renames
// NAME.part to NAME. A device or a pipe is written in place.
class RecordingFile {
  public:
    // Refuses (std::runtime_error) a NAME.part that exists already: it is the
    // recording of an earlier session that did not end cleanly.
    RecordingFile(std::string name, RunLoop& loop,
                  std::chrono::milliseconds interval = std::chrono::seconds(1));
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;
    // Without commit() NAME.part stays, the recording so far; a NAME.part that
    // holds no more than the start line is removed.
    ~RecordingFile();

    std::ostream& stream();
    const std::string& name() const { return name_; }
    // The file written while recording: NAME.part, beside the link's target for
    // a link; the device itself for a device.
    std::string partName() const;

    // Writes the rest, flushes it to the disk and renames NAME.part to NAME;
    // throws std::runtime_error "NAME: reason" when a write failed (NAME.part
    // then stays).
    void commit();

  private:
    std::string name_;
    OutputTarget target_;
    std::filesystem::path written_;  // NAME.part, or the device
    int fd_ = -1;
    std::unique_ptr<FdBuffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
    Timer pushTimer_;
    bool committed_ = false;
};

// Refuses, before anything is written, outputs that would clash (throws
// UsageError): an output that is the same file as an input (same device and
// inode, so also through links or other spellings), and two outputs that are
// the same file (the same device and inode for files that exist, the same
// resolved path for new ones). Standard output, devices, pipes and "-" are
// never clashes.
void refuseClashingFiles(const std::vector<std::string>& outputs,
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
