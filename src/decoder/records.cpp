/*
 * Gives the wire records their readable and JSON forms; a record with a meta header starts from
 * that header's fields and adds its own beside them in one flat object.
 */
#include "vellble/decoder/records.hpp"

#include <nlohmann/json.hpp>

namespace vellble {

std::string BTOrderHeader::description() const {
    return "order : " + std::to_string(order);
}

nlohmann::ordered_json BTMetaHeader::info() const {
    return {{"msgType", msgType}, {"metaOrder", metaOrder}, {"metaPirority", metaPirority}};
}

nlohmann::ordered_json BTRoadSegment::info() const {
    nlohmann::ordered_json out = meta.info();
    out["roadID"] = roadID;
    return out;
}

nlohmann::ordered_json BTRoadPerformance::info() const {
    return {{"averageSpeed", averageSpeed}, {"levelOfService", levelOfService}};
}

nlohmann::ordered_json BTTravelTime::info() const {
    nlohmann::ordered_json out = meta.info();
    // update would overwrite equal keys, so the performance fields need names that differ from
    // those of the meta header.
    out.update(roadPerformance.info());
    out["travelDelay"] = travelDelay;
    return out;
}

}  // namespace vellble
