#pragma once

// SIGINT and SIGTERM for the commands: caught while a StopSignals lives, so
// that a command stops its work cleanly instead of dying with its temporary
// files left behind. The handler only notes the signal and writes a byte to a
// pipe: a command on a real run loop watches the pipe's read end, one that runs
// its own loop (a replay on the virtual clock) asks received() between steps.

#include <array>
#include <optional>
#include <streambuf>
#include <string>

namespace vellble::cli {

// A command stopped by a signal. main() says so and exits with exitCode().
struct Interrupted {
    int signal = 0;
    // Where the work stopped, when it says: "drive.jsonl:1200".
    std::string after;
    // 128 + the signal's number: 130 for SIGINT, 143 for SIGTERM.
    int exitCode() const { return 128 + signal; }
    // "SIGINT", "SIGTERM".
    std::string name() const;
};

class StopSignals {
  public:
    // Catches SIGINT and SIGTERM until destroyed; at most one instance at a time
    // (std::logic_error otherwise). Throws std::system_error when no pipe can be made.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Readable once a signal was caught (a byte per signal, for the reader to drain).
    int readEnd() const { return fds_[0]; }

    // The first signal caught while an instance lives; nothing before one.
    static std::optional<int> received();
    // Throws Interrupted when a signal was caught.
    static void throwIfReceived();
    // Forgets the signal caught: for a command whose normal end is a signal (scan).
    static void clear();

  private:
    int fds_[2] = {-1, -1};
};

// Reads a descriptor that may keep a reader waiting (a pipe, a terminal) and
// ends early, as at the end of the input, once a signal is caught: a read
// that waits for its writer would not see the signal otherwise. A failed read
// fails the stream (badbit). The descriptor stays open.
class InterruptibleInput final : public std::streambuf {
  public:
    InterruptibleInput(int fd, const StopSignals& signals) : fd_(fd), stop_(signals.readEnd()) {}

  protected:
    int_type underflow() override;

  private:
    int fd_;
    int stop_;
    std::array<char, 64 * 1024> buffer_{};
};

}  // namespace vellble::cli
