#include <nlohmann/json.hpp>

#include "vellble/refdata/entry.hpp"

namespace vellble {

namespace R = JSONReader;

// Keys are read in field order; the first failure is the error.

NameID NameID::decode(const nlohmann::json& json) {
    NameID value;
    value.id = R::int64(json, "id");
    value.name = R::text(json, "name");
    return value;
}

namespace Entry {

Location::Response Location::Response::decode(const nlohmann::json& json) {
    Location::Response value;
    value.id = R::int64(json, "id");
    value.type = R::nested(json, "type", NameID::decode);
    value.origin_id = R::int64(json, "origin_id");
    value.freeway = R::nested(json, "freeway", NameID::decode);
    value.name = R::text(json, "name");
    value.direction = R::int64(json, "direction");
    value.fmileAge = R::int64(json, "fmileAge");
    value.tmileAge = R::int64(json, "tmileAge");
    value.icType = R::nested(json, "icType", NameID::decode);
    value.offset = R::optionalInt64(json, "offset");
    return value;
}

TC::Response TC::Response::decode(const nlohmann::json& json) {
    TC::Response value;
    value.id = R::int64(json, "id");
    value.ip = R::text(json, "ip");
    value.name = R::text(json, "name");
    value.place = R::text(json, "place");
    value.uuid = R::text(json, "uuid");
    value.type = R::text(json, "type");
    value.locationOffsets = R::nested(json, "locationOffsets", [](const nlohmann::json& list) {
        return R::list<Location::Response>(list, Location::Response::decode);
    });
    value.active = R::boolean(json, "active");
    value.judgment = R::boolean(json, "judgment");
    value.coordinate = R::nested(json, "coordinate", [](const nlohmann::json& c) {
        return Coordinate{R::number(c, "lat"), R::number(c, "lng")};
    });
    return value;
}

Encryption::Response Encryption::Response::decode(const nlohmann::json& json) {
    Encryption::Response value;
    value.id = R::int64(json, "id");
    value.key_n = R::text(json, "key_n");
    value.key_d = R::text(json, "key_d");
    value.active = R::boolean(json, "active");
    value.created_at = R::text(json, "created_at");
    return value;
}

}  // namespace Entry

nlohmann::ordered_json toJSON(const NameID& value) {
    return {{"id", value.id}, {"name", value.name}};
}

nlohmann::ordered_json toJSON(const Entry::Location::Response& value) {
    nlohmann::ordered_json json{{"id", value.id},
                                {"type", toJSON(value.type)},
                                {"origin_id", value.origin_id},
                                {"freeway", toJSON(value.freeway)},
                                {"name", value.name},
                                {"direction", value.direction},
                                {"fmileAge", value.fmileAge},
                                {"tmileAge", value.tmileAge},
                                {"icType", toJSON(value.icType)}};
    if (value.offset) json["offset"] = *value.offset;
    return json;
}

nlohmann::ordered_json toJSON(const Entry::TC::Response& value) {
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
    json["gray"] =
        value.gray ? nlohmann::ordered_json(*value.gray) : nlohmann::ordered_json(nullptr);
    json["speeds"] = value.speeds;
    return json;
}

}  // namespace vellble
