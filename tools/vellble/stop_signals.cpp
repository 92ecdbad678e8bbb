/*
 * Turns SIGINT and SIGTERM into a recorded number and a byte in a pipe, so that a loop that polls
 * and a reader that waits both notice a stop. The constructor makes the pipe and installs the
 * handler; the handler and the static methods share the file-level state. InterruptibleInput polls
 * its input together with the pipe's read end and answers end of file once a signal is in.
 */
#include "stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vellble::cli {

namespace {

// What the handler may touch: plain numbers.
volatile sig_atomic_t caughtSignal = 0;
volatile sig_atomic_t pipeWriteEnd = -1;
bool installed = false;
struct sigaction previousInt {};
struct sigaction previousTerm {};

extern "C" void onStopSignal(int number) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    // The first signal wins: SIGINT followed by SIGTERM keeps 2, so the exit code stays 130.
    if (caughtSignal == 0) caughtSignal = number;
    const char byte = 1;
    if (pipeWriteEnd >= 0) (void)!::write(pipeWriteEnd, &byte, 1);
    errno = saved;
}

}  // namespace

std::string Interrupted::name() const {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "signal " + std::to_string(signal);
    }
}

StopSignals::StopSignals() {
    if (installed) throw std::logic_error("StopSignals: one instance at a time");
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
    caughtSignal = 0;
    // Set before sigaction(), because a signal can arrive as soon as the handler is in place.
    pipeWriteEnd = fds_[1];
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted reads resume by themselves; poll() still fails with EINTR, which underflow()
    // retries.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previousInt);
    ::sigaction(SIGTERM, &action, &previousTerm);
    installed = true;
}

StopSignals::~StopSignals() {
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    // Reset only after the old handlers are back, and before the descriptors close.
    pipeWriteEnd = -1;
    installed = false;
    ::close(fds_[0]);
    ::close(fds_[1]);
}

std::optional<int> StopSignals::received() {
    const int number = caughtSignal;
    if (number == 0) return std::nullopt;
    return number;
}

void StopSignals::throwIfReceived() {
    if (const auto number = received()) throw Interrupted{*number, {}};
}

void StopSignals::clear() {
    caughtSignal = 0;
}

InterruptibleInput::int_type InterruptibleInput::underflow() {
    for (;;) {
        if (StopSignals::received()) return traits_type::eof();
        pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // A stop goes before input that is ready at the same time.
        if (watched[1].revents != 0 || StopSignals::received()) return traits_type::eof();
        if (watched[0].revents == 0) continue;
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The stream catches this and fails (badbit); its reader names the file.
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (n == 0) return traits_type::eof();
        setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
        return traits_type::to_int_type(buffer_[0]);
    }
}

}  // namespace vellble::cli
