#pragma once

// The files of the drive report's page, built into the program (see
// src/report/CMakeLists.txt): the template, our style sheet and script, and the
// chart library's script, style sheet and licence.

#include <string_view>

namespace vellble::report_assets {

extern const std::string_view html;
extern const std::string_view css;
extern const std::string_view js;
extern const std::string_view uplotJs;
extern const std::string_view uplotCss;
extern const std::string_view uplotLicense;

}  // namespace vellble::report_assets
