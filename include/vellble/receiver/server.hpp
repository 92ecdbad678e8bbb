#pragma once

#include <string>

#include "vellble/export.hpp"

namespace vellble {

// Points the library at the server `url`, its scheme and host (a path is kept
// as given; trailing slashes are dropped): the reference data is then asked
// for under `url`/api/v1 (Entry::setBase) and the pass reports sent under
// `url`/api/v1/api/bt_ttp (CKEntry::setBase). Throws std::invalid_argument,
// changing nothing, for anything but an http:// or https:// URL.
VELLBLE_EXPORT void setServer(const std::string& url);

}  // namespace vellble
