#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellble {

// The one sink for the library's console lines: plain text, one item per line,
// without levels. Writes to standard output unless another sink is set; tests
// capture it and the command-line tool routes it to standard error so that
// standard output carries only results.
class Console {
public:
    using Sink = std::function<void(std::string_view line)>;

    Console();                   // writes to standard output
    explicit Console(Sink sink);

    // Writes one line (the sink adds the line break).
    void print(std::string_view line) const;
    void setSink(Sink sink);

    // The process-wide console used by the shared instances.
    static Console& default_();

private:
    Sink sink_;
};

// A console whose lines are kept in memory, for tests.
class CapturingConsole {
public:
    CapturingConsole();
    Console& console() { return console_; }
    const std::vector<std::string>& lines() const { return *lines_; }
    void clear() { lines_->clear(); }

private:
    std::shared_ptr<std::vector<std::string>> lines_;
    Console console_;
};

// Writes one line to the system log (syslog, facility user, level notice).
void systemLog(std::string_view line);

}  // namespace vellble
