#pragma once

// The counters of a drive's closing summary as one table, in the order they are
// shown: the replay's text summary, its summary JSON and the drive report are
// all written from it, so they always show the same numbers under the same names.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vellble/export.hpp"
#include "vellble/receiver/receiver.hpp"
#include "vellble/replay/replay.hpp"

namespace vellble {

// One count: its JSON key, its value and the words that follow it in a text.
struct VELLBLE_EXPORT SummaryCount {
    std::string_view key;  // "decodingFailures"
    std::uint64_t value = 0;
    std::string_view label;  // "undecodable"
    // Left out of the texts (the summary lines, the report) while zero; the
    // summary JSON always has it.
    bool quiet = false;
    friend bool operator==(const SummaryCount&, const SummaryCount&) = default;
};

// One line of the summary: its count (whose label leads the line), the counts
// it breaks down into, or else a note explaining it.
struct VELLBLE_EXPORT SummaryRow {
    SummaryCount count;
    std::vector<SummaryCount> parts;
    std::string_view note;
    friend bool operator==(const SummaryRow&, const SummaryRow&) = default;
};

// Every line of a replay's summary, from "advertisements" to "pass reports".
VELLBLE_EXPORT std::vector<SummaryRow> summaryTable(const ReplaySummary& summary);

// The rows as the texts show them: quiet counts that are zero left out, a quiet
// row with them.
VELLBLE_EXPORT std::vector<SummaryRow> shownRows(std::vector<SummaryRow> rows);

// The receiver's part of them, from "payloads" on, with `unitsHeard` distinct
// units with a pass report; for a drive whose advertisements are counted
// elsewhere (the live scan).
VELLBLE_EXPORT std::vector<SummaryRow> receiverSummaryTable(const VellBLE::Receiver::Counters& c,
                                                            std::size_t unitsHeard);

}  // namespace vellble
