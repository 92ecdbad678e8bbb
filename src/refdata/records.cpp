/*
 * Turns reference-data records into nlohmann ordered_json objects, whose keys come out in the
 * order they are inserted here. The overloads build on each other: a TC response converts its
 * locations, which convert their nested NameID values. Nothing is shared or kept between calls.
 */
#include <nlohmann/json.hpp>

#include "vellble/refdata/entry.hpp"

namespace vellble {

nlohmann::ordered_json toJSON(const NameID& value) {
    return {{"id", value.id}, {"name", value.name}};
}

nlohmann::ordered_json toJSON(const Entry::Location::Response& value) {
    // The list order is the output order, so moving a line changes the text that is produced.
    nlohmann::ordered_json json{{"id", value.id},
                                {"type", toJSON(value.type)},
                                {"origin_id", value.origin_id},
                                {"freeway", toJSON(value.freeway)},
                                {"name", value.name},
                                {"direction", value.direction},
                                {"fmileAge", value.fmileAge},
                                {"tmileAge", value.tmileAge},
                                {"icType", toJSON(value.icType)}};
    // An absent offset leaves the key out altogether, unlike `gray` of a RoadMark, which is
    // written as null.
    if (value.offset) json["offset"] = *value.offset;
    return json;
}

nlohmann::ordered_json toJSON(const Entry::TC::Response& value) {
    // Made as an array explicitly, so a record with no locations gives [] and not null.
    auto locations = nlohmann::ordered_json::array();
    for (const auto& location : value.locationOffsets) locations.push_back(toJSON(location));
    return {
        {"id", value.id},
        {"ip", value.ip},
        {"name", value.name},
        {"place", value.place},
        {"uuid", value.uuid},
        {"type", value.type},
        {"locationOffsets", std::move(locations)},
        {"active", value.active},
        {"judgment", value.judgment},
        {"coordinate", {{"lat", value.coordinate.latitude}, {"lng", value.coordinate.longitude}}}};
}

nlohmann::ordered_json toJSON(const Entry::Encryption::Response& value) {
    return {{"id", value.id},
            {"key_n", value.key_n},
            {"key_d", value.key_d},
            {"active", value.active},
            {"created_at", value.created_at}};
}

nlohmann::ordered_json toJSON(const RoadMark& value) {
    nlohmann::ordered_json json{{"location", value.location}, {"place", value.place}};
    // Both branches are wrapped in ordered_json because the conditional operator needs one common
    // type.
    json["gray"] =
        value.gray ? nlohmann::ordered_json(*value.gray) : nlohmann::ordered_json(nullptr);
    json["speeds"] = value.speeds;
    return json;
}

}  // namespace vellble
