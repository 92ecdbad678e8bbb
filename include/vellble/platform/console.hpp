#pragma once

#include <string_view>

#include "vellble/common/line_sink.hpp"
#include "vellble/export.hpp"

namespace vellble {

// The one sink for the library's console lines: plain text, one item per line,
// without levels. Writes to standard output unless another sink is set; tests
// capture it and the command-line tool routes it to standard error so that
// standard output carries only results.
class VELLBLE_EXPORT Console {
  public:
    using Sink = LineSink;

    Console();  // writes to standard output
    explicit Console(Sink sink);

    // Writes one line (the sink adds the line break).
    void print(std::string_view line) const;
    void setSink(Sink sink);

    // The process-wide console used by the shared instances.
    static Console& default_();

  private:
    Sink sink_;
};

// Writes one line to the system log (syslog, facility user, level notice).
VELLBLE_EXPORT void systemLog(std::string_view line);

}  // namespace vellble
