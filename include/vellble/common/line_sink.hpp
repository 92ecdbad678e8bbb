#pragma once

#include <functional>
#include <string_view>

namespace vellble {

// Where one line of text goes: the library's console, the request layer's
// diagnostics, the system log. The receiver adds the line break.
using LineSink = std::function<void(std::string_view line)>;

}  // namespace vellble
