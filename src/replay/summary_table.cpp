/*
 * Turns the counters of a replay into rows for display, each with a main count, the parts that
 * explain it and a note. summaryTable puts the row of advertisements ahead of the receiver's rows,
 * which can also be had alone. Both give the rows in full; leaving out quiet zeros is a separate
 * step, shownRows, for the caller to apply.
 */
#include "vellble/replay/summary_table.hpp"

#include "vellble/receiver/hold_back_reasons.hpp"

namespace vellble {

std::vector<SummaryRow> summaryTable(const ReplaySummary& summary) {
    std::vector<SummaryRow> rows{{{"advertisements", summary.advertisements, "advertisements"},
                                  {{"notReceived", summary.notReceived,
                                    "not received: adapter off, not scanning or not scanned for"}},
                                  {}}};
    auto receiver = receiverSummaryTable(summary.counters, summary.unitsHeard);
    rows.insert(rows.end(), receiver.begin(), receiver.end());
    return rows;
}

std::vector<SummaryRow> receiverSummaryTable(const VellBLE::Receiver::Counters& c,
                                             std::size_t unitsHeard) {
    // The parts follow the table of hold-back reasons, each naming its counter by a pointer to
    // member, so a reason added to that table gets its part here without a change.
    std::vector<SummaryCount> heldBackParts;
    for (const auto& reason : VellBLE::holdBackReasons)
        heldBackParts.push_back({reason.key, c.*reason.counter, reason.label, reason.quiet});
    return {
        {{"payloadsReceived", c.payloadsReceived, "payloads"}, {}, {}},
        {{"unitsHeard", unitsHeard, "units heard"}, {}, {}},
        {{"setsCompleted", c.setsCompleted, "complete messages"},
         {{"decodingFailures", c.decodingFailures, "undecodable"},
          {"invalidSignatures", c.invalidSignatures, "with an invalid signature"},
          {"mixedFrames", c.mixedFrames, "with mixed frames", true}},
         {}},
        {{"messagesVerified", c.messagesVerified(), "messages verified"},
         {{"unknownOrInactiveUnits", c.unknownOrInactiveUnits, "from a unit unknown or not active"},
          {"repeats", c.repeats, "repeats"}},
         {}},
        {{"delivered", c.delivered, "delivered"}, {}, {}},
        {{"heldBack", c.heldBack, "held back"}, std::move(heldBackParts), {}},
        {{"implausible", c.implausible, "implausible", true},
         {},
         "new verified messages from a unit far from where the vehicle is"},
        {{"fastPathFrames", c.fastPathFrames, "fast-path exits"},
         {},
         "off-ramp information frames ending the freeway drive"},
        {{"unknownUnits", c.unknownUnitPasses, "unknown units", true},
         {},
         "passes reported of units the reference data does not know"},
        {{"passesEvicted", c.passesEvicted, "passes evicted", true},
         {},
         "passes reported early: more units were tracked at once than the tracker holds"},
        {{"passReportsSent", c.passReportsSent, "pass reports"}, {}, {}},
    };
}

// A row goes when its own count is quiet and zero, and takes its parts with it, whatever they
// count. In the rows that stay, quiet parts at zero go one by one. So mixedFrames at 0 disappears
// from the row of complete messages, while implausible at 3 stays. The rows are taken by value,
// which leaves a table passed as an lvalue whole.
std::vector<SummaryRow> shownRows(std::vector<SummaryRow> rows) {
    const auto hidden = [](const SummaryCount& count) { return count.quiet && count.value == 0; };
    std::erase_if(rows, [&](const SummaryRow& row) { return hidden(row.count); });
    for (auto& row : rows) std::erase_if(row.parts, hidden);
    return rows;
}

}  // namespace vellble
