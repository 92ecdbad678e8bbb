/*
 * Appends console output to a shared vector, kept alive by the callback's own pointer.
 */
#include "vellble/testing/capturing_console.hpp"

namespace vellble {

CapturingConsole::CapturingConsole()
    : lines_(std::make_shared<std::vector<std::string>>()),
      console_([lines = lines_](std::string_view line) { lines->emplace_back(line); }) {}

}  // namespace vellble
