// Fuzzes the check a downloaded body passes before it may replace the stored
// copy: the same bytes as each of the six resources. Any bytes give a reason or
// nothing, never a crash; an archive is read whole in memory, bounded by the
// archive limits, and nothing is written.
#include <cstddef>
#include <cstdint>

#include "vellble/refdata/data_update.hpp"

using namespace vellble;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView body(data, size);
    (void)downloadProblem<Entry::Location>(body);
    (void)downloadProblem<Entry::Events>(body);
    (void)downloadProblem<Entry::Graphs>(body);
    (void)downloadProblem<Entry::Encryption>(body);
    (void)downloadProblem<Entry::TC>(body);
    (void)downloadProblem<Entry::GraphData>(body);
    return 0;
}
