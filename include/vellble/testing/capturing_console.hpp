#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vellble/platform/console.hpp"

namespace vellble {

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

}  // namespace vellble
