#pragma once

#include <string_view>

namespace vellble {

// A place where a test may have the process killed, to show what a crash at
// that moment leaves behind: when the environment variable VELLBLE_FAULT_POINT
// (read once) names `where`, the process ends here with SIGKILL. The points
// are "save:<file name>" (the new copy written, not yet renamed over the old
// one) and "extract" (the first entry of an archive unpacked into its staging
// folder). Only test builds have them (VELLBLE_FAULT_POINTS); elsewhere a
// point is nothing at all.
#if VELLBLE_FAULT_POINTS
void faultPoint(std::string_view where);
#else
inline void faultPoint(std::string_view) {}
#endif

}  // namespace vellble
