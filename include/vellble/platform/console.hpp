#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

#include "vellble/common/line_sink.hpp"
#include "vellble/export.hpp"

namespace vellble {

// The one sink for the library's console lines: plain text, one item per line.
// Writes to standard output unless another sink is set; tests capture it and
// the command-line tool routes it to standard error so that standard output
// carries only results. Each line has a priority: the lines that tell of a
// failure or an outage say so where they are written, every other line is
// information (debug is for a program's own detail lines). A sink that takes
// only the line ignores it; the service's sink hands it to the journal.
class VELLBLE_EXPORT Console {
  public:
    enum class Priority { error, warning, info, debug };

    // Where the lines go: a function of the line alone, or of its priority and
    // the line. Empty (nullptr) means standard output.
    class Sink {
      public:
        using Lines = std::function<void(Priority priority, std::string_view line)>;

        Sink() = default;
        Sink(std::nullptr_t) {}
        template <class F>
        requires std::invocable<F&, Priority, std::string_view> Sink(F lines)
            : lines_(std::move(lines)) {}
        template <class F>
        requires(std::invocable<F&, std::string_view> &&
                 !std::invocable<F&, Priority, std::string_view>) Sink(F lines) {
            LineSink plain(std::move(lines));
            if (plain)
                lines_ = [plain = std::move(plain)](Priority, std::string_view line) {
                    plain(line);
                };
        }

        void operator()(Priority priority, std::string_view line) const { lines_(priority, line); }
        explicit operator bool() const noexcept { return static_cast<bool>(lines_); }

      private:
        Lines lines_;
    };

    Console();  // writes to standard output
    explicit Console(Sink sink);

    // Writes one line (the sink adds the line break).
    void print(std::string_view line, Priority priority = Priority::info) const;
    void setSink(Sink sink);

    // The process-wide console used by the shared instances.
    static Console& default_();

  private:
    Sink sink_;
};

// Writes one line to the system log (syslog, facility user, level notice).
VELLBLE_EXPORT void systemLog(std::string_view line);

}  // namespace vellble
