#include "vellble/replay/summary_table.hpp"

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
    const auto verified = c.setsCompleted - c.decodingFailures - c.invalidSignatures;
    return {
        {{"payloadsReceived", c.payloadsReceived, "payloads"}, {}, {}},
        {{"unitsHeard", unitsHeard, "units heard"}, {}, {}},
        {{"setsCompleted", c.setsCompleted, "complete messages"},
         {{"decodingFailures", c.decodingFailures, "undecodable"},
          {"invalidSignatures", c.invalidSignatures, "with an invalid signature"}},
         {}},
        {{"messagesVerified", verified, "messages verified"},
         {{"unknownOrInactiveUnits", c.unknownOrInactiveUnits, "from a unit unknown or not active"},
          {"repeats", c.repeats, "repeats"}},
         {}},
        {{"delivered", c.delivered, "delivered"}, {}, {}},
        {{"heldBack", c.heldBack, "held back"},
         {{"heldBackNoDirection", c.heldBackNoDirection, "without a direction guess"},
          {"heldBackWrongDirection", c.heldBackWrongDirection, "of the other direction"},
          {"heldBackRoadStatus", c.heldBackRoadStatus, "for their road status"},
          {"heldBackOffRampRange", c.heldBackOffRampRange, "within the off-ramp range"}},
         {}},
        {{"fastPathFrames", c.fastPathFrames, "fast-path exits"},
         {},
         "off-ramp information frames ending the freeway drive"},
        {{"passReportsSent", c.passReportsSent, "pass reports"}, {}, {}},
    };
}

}  // namespace vellble
