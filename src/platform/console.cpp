/*
 * Sends text lines to a replaceable sink, standard output by default, or separately to the system
 * log.
 */
#include "vellble/platform/console.hpp"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace vellble {

namespace {

void writeStdout(Console::Priority, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per line, since stdout into a pipe is otherwise block-buffered.
    std::fflush(stdout);
}

}  // namespace

Console::Console() : sink_(writeStdout) {}

// An empty sink would make print throw std::bad_function_call.
Console::Console(Sink sink) : sink_(sink ? std::move(sink) : Sink(writeStdout)) {}

void Console::print(std::string_view line, Priority priority) const {
    sink_(priority, line);
}

void Console::setSink(Sink sink) {
    sink_ = sink ? std::move(sink) : Sink(writeStdout);
}

Console& Console::default_() {
    static Console instance;
    return instance;
}

void systemLog(std::string_view line) {
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("vellble", LOG_PID, LOG_USER); });
    // The precision bounds the read: a string_view need not be null-terminated.
    syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace vellble
