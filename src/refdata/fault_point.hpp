#pragma once

#include <string_view>

namespace vellble {

// A place where a test may have the process killed, to show what a crash at
// that moment leaves behind: when the environment variable VELLBLE_FAULT_POINT
// (read once) names `where`, the process ends here with SIGKILL. The points
// are "save:<file name>" (the new copy written, not yet renamed over the old
// one), "extract" (the first entry of an archive unpacked into its staging
// folder), and those of publishing a set: "stage:<file name>" (a file of the
// current set taken over into the staging folder), "staged" (the staging
// folder complete and on the disk), "swap" (the link to the new set made, not
// yet renamed over `current`), "swapped" (just after) and "cleanup" (the fixed
// names linked, the old sets not yet removed).
//
// faultError(where) is the same for a failure instead of a kill: when the
// variable is "full:<where>" it gives ENOSPC, which the caller reports as the
// write's own error (a full disk where none can be made); 0 otherwise. The
// points are "write:<file name>" (saveData()'s write) and "extract:<folder
// name>" (each entry of an archive written, by the name of its images folder). Unlike a kill point
// it is read at each call.
//
// Only test builds have them (VELLBLE_FAULT_POINTS); elsewhere a point is
// nothing at all.
#if VELLBLE_FAULT_POINTS
void faultPoint(std::string_view where);
int faultError(std::string_view where);
#else
inline void faultPoint(std::string_view) {}
inline int faultError(std::string_view) {
    return 0;
}
#endif

}  // namespace vellble
