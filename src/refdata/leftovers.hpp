#pragma once

#include "vellble/platform/paths.hpp"

namespace vellble {

// Removes what an earlier process left behind when it was killed while saving
// or extracting: the temporary copies of the reference data files
// (".<file name>.XXXXXX" beside each downloaded file and validator) in the
// documents directory, the staging folders of archive extraction
// (".<version>.partial-XXXXXX") in the flat layout's images folder, the
// staging folders of sets (.sets/.staging-XXXXXX), the sets numbered after
// the current one (never made current), and the temporary links and
// set-aside folder of publishing one (".current-<pid>", ".<name>.link-<pid>",
// ".images.old-<pid>"). Only names of that form
// and only those older than this process are taken: what another process is
// writing at this moment, or this one, stays. Nothing else is touched, and a
// failed removal is left for the next sweep.
void sweepLeftovers(const Paths& paths);

}  // namespace vellble
