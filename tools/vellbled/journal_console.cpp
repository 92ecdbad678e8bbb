#include "journal_console.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vellble::daemon {

namespace {

LogLevel levelOf(Console::Priority priority) {
    switch (priority) {
        case Console::Priority::error:
            return LogLevel::error;
        case Console::Priority::warning:
            return LogLevel::warning;
        case Console::Priority::info:
            return LogLevel::info;
        case Console::Priority::debug:
            return LogLevel::debug;
    }
    return LogLevel::info;
}

// The syslog priority journald reads from the start of a line ("<3>").
const char* prefixOf(LogLevel level) {
    switch (level) {
        case LogLevel::error:
            return "<3>";
        case LogLevel::warning:
            return "<4>";
        case LogLevel::info:
            return "<6>";
        case LogLevel::debug:
            return "<7>";
    }
    return "<6>";
}

}  // namespace

bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
    struct stat status {};
    if (::fstat(2, &status) != 0) return false;
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

Console::Sink daemonConsoleSink(LogLevel level, bool journal) {
    return [level, journal](Console::Priority priority, std::string_view line) {
        const LogLevel lineLevel = levelOf(priority);
        if (lineLevel > level) return;
        std::string out;
        out.reserve(line.size() + 5);
        // Each piece of a line that holds line breaks is an entry of its own
        // in the journal: each gets the priority.
        const char* prefix = journal ? prefixOf(lineLevel) : "";
        out += prefix;
        for (const char c : line) {
            out += c;
            if (c == '\n') out += prefix;
        }
        out += '\n';
        // One write per line, so that lines of two threads do not mix.
        std::fwrite(out.data(), 1, out.size(), stderr);
        std::fflush(stderr);
    };
}

}  // namespace vellble::daemon
