#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellble/decoder/direction.hpp"
#include "vellble/refdata/downloadable.hpp"
#include "vellble/refdata/endpoints.hpp"
#include "vellble/refdata/road_mark.hpp"

namespace vellble {

// An identifier with a display name.
struct NameID {
    static constexpr std::string_view typeName = "NameID";

    std::int64_t id = 0;
    std::string name;

    static NameID decode(const nlohmann::json& json);
    friend bool operator==(const NameID&, const NameID&) = default;
};

// The reference data resources. Each type names the files of one resource (its
// downloaded copy and fallback copy, and the validator of its last download in
// the nested Checksum) and, for JSON resources, the records it holds. A value of
// the type describes the request for the resource on the server (Endpoint).
namespace Entry {

struct Location : JSONDownloadable<Location>, Endpoint<Location> {
    using Endpoint::Endpoint;
    static constexpr std::string_view origin = "/locations";
    struct Response;
    using JSONType = std::vector<Response>;
    using ResponseType = JSONType;
    static constexpr std::string_view FILE_NAME = "locations";
    static constexpr std::string_view FILE_EXTENSION = "json";
    struct Checksum : TextDownloadable<Checksum> {
        static constexpr std::string_view FILE_NAME = "Location_Checksum";
    };
    using ChecksumType = Checksum;
};

struct TC : JSONDownloadable<TC>, Endpoint<TC> {
    using Endpoint::Endpoint;
    static constexpr std::string_view origin = "/bttcs";
    struct Response;
    using JSONType = std::vector<Response>;
    using ResponseType = JSONType;
    static constexpr std::string_view FILE_NAME = "bttcs";
    static constexpr std::string_view FILE_EXTENSION = "json";
    struct Checksum : TextDownloadable<Checksum> {
        static constexpr std::string_view FILE_NAME = "TC_Checksum";
    };
    using ChecksumType = Checksum;
};

struct Events : JSONDownloadable<Events>, Endpoint<Events> {
    using Endpoint::Endpoint;
    static constexpr std::string_view origin = "/events";
    using JSONType = std::vector<NameID>;
    using ResponseType = JSONType;
    static constexpr std::string_view FILE_NAME = "event";
    static constexpr std::string_view FILE_EXTENSION = "json";
    struct Checksum : TextDownloadable<Checksum> {
        static constexpr std::string_view FILE_NAME = "Events_Checksum";
    };
    using ChecksumType = Checksum;
};

struct Graphs : JSONDownloadable<Graphs>, Endpoint<Graphs> {
    using Endpoint::Endpoint;
    static constexpr std::string_view origin = "/graphs";
    using JSONType = std::vector<NameID>;
    using ResponseType = JSONType;
    static constexpr std::string_view FILE_NAME = "graph";
    static constexpr std::string_view FILE_EXTENSION = "json";
    struct Checksum : TextDownloadable<Checksum> {
        static constexpr std::string_view FILE_NAME = "Graphs_Checksum";
    };
    using ChecksumType = Checksum;
};

// The archive of event images; never read as JSON.
struct GraphData : Downloadable<GraphData>, Endpoint<GraphData> {
    using Endpoint::Endpoint;
    static constexpr std::string_view origin = "/graphs/images";
    using ResponseType = std::vector<NameID>;  // declared only; the body is never decoded
    static constexpr std::string_view FILE_NAME = "GraphData";
    static constexpr std::string_view FILE_EXTENSION = "zip";
    struct Checksum : TextDownloadable<Checksum> {
        static constexpr std::string_view FILE_NAME =
            "GraphData_checksum";  // lower-case c, as stored
    };
    using ChecksumType = Checksum;
};

struct Encryption : JSONDownloadable<Encryption>, Endpoint<Encryption> {
    using Endpoint::Endpoint;
    static constexpr std::string_view origin = "/encryptions/latest";
    struct Response;
    using JSONType = Response;
    using ResponseType = JSONType;
    static constexpr std::string_view FILE_NAME = "encryption";
    static constexpr std::string_view FILE_EXTENSION = "json";
    struct Checksum : TextDownloadable<Checksum> {
        static constexpr std::string_view FILE_NAME = "Encryption_Checksum";
    };
    using ChecksumType = Checksum;
};

// One stretch of road between two named places, on which a unit reports.
struct Location::Response {
    static constexpr std::string_view typeName = "Entry.Location.Response";

    std::int64_t id = 0;
    NameID type;  // 1: mainline stretch; 4, 5: sections
    std::int64_t origin_id = 0;
    NameID freeway;              // 10050: the freeway the display marks follow
    std::string name;            // "start place-end place"
    std::int64_t direction = 0;  // raw value of BLEDecoder::Direction
    std::int64_t fmileAge = 0;
    std::int64_t tmileAge = 0;
    NameID icType;
    std::optional<std::int64_t> offset;

    static Response decode(const nlohmann::json& json);
    friend bool operator==(const Response&, const Response&) = default;

    // Derived from the fields; nothing is cached.
    bool is主線() const { return type.id == 1; }
    bool is區段() const { return type.id == 4 || type.id == 5; }
    bool isOska() const { return freeway.id == 10050; }
    std::optional<BLEDecoder::Direction> directionNS() const {
        return BLEDecoder::Direction::fromRaw(direction);
    }
    std::int64_t from() const { return fmileAge; }
    std::int64_t to() const { return tmileAge; }
    // The unit's own mileage: tmileAge minus the offset going south (direction
    // 0), plus the offset for any other direction; no offset counts as 0.
    std::int64_t here() const;
    // Mileage units from the start of the stretch to the unit, never negative.
    std::int64_t gray() const;
    // The two ends of the stretch as display marks (first and last place of
    // the name); the start mark carries gray().
    std::pair<RoadMark, RoadMark> split() const;
};

// One roadside unit.
struct TC::Response {
    static constexpr std::string_view typeName = "Entry.TC.Response";

    struct Coordinate {
        double latitude = 0;
        double longitude = 0;
        friend bool operator==(const Coordinate&, const Coordinate&) = default;
    };

    std::int64_t id = 0;
    std::string ip;
    std::string name;
    std::string place;
    std::string uuid;
    std::string type;  // "btg" for off-ramp units
    std::vector<Location::Response> locationOffsets;
    bool active = false;
    bool judgment = false;
    Coordinate coordinate;

    static Response decode(const nlohmann::json& json);
    friend bool operator==(const Response&, const Response&) = default;

    // The first stretch (in locationOffsets order) that is a mainline stretch,
    // a section, or a mainline stretch on freeway 10050.
    std::optional<Location::Response> location主線() const;
    std::optional<Location::Response> location區段() const;
    std::optional<Location::Response> location主線Oska() const;
    // directionNS() and here() of the first mainline stretch.
    std::optional<BLEDecoder::Direction> direction() const;
    std::optional<std::int64_t> here() const;

    // The marks of the road-speed display for the speed cells received from
    // this unit, laid out from its position onward: empty, or two or three marks
    // with 30 cells in all. `locations` are all stretches known (the next
    // mainline stretch is looked up there); the overload without it uses the
    // shared store's. Data that breaks the layout's assumptions (a unit outside
    // its stretch, stretches longer than 30 cells) gives marks cut to 30 cells.
    std::vector<RoadMark> roadMark(std::span<const std::int64_t> speeds,
                                   const std::vector<Location::Response>& locations) const;
    std::vector<RoadMark> roadMark(std::span<const std::int64_t> speeds) const;
};

// The current signature key.
struct Encryption::Response {
    static constexpr std::string_view typeName = "Entry.Encryption.Response";

    std::int64_t id = 0;
    std::string key_n;  // modulus, hexadecimal
    std::string key_d;  // private exponent, hexadecimal
    bool active = false;
    std::string created_at;

    static Response decode(const nlohmann::json& json);
    friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace Entry

// The first mainline stretch of freeway 10050 in `from`'s direction that
// begins where `from` ends; nothing when `from` is absent or none does.
std::optional<Entry::Location::Response> findNext(
    const std::vector<Entry::Location::Response>& list,
    const std::optional<Entry::Location::Response>& from);

// The records as JSON, keys in field order (an absent offset is left out).
nlohmann::ordered_json toJSON(const NameID& value);
nlohmann::ordered_json toJSON(const Entry::Location::Response& value);
nlohmann::ordered_json toJSON(const Entry::TC::Response& value);
nlohmann::ordered_json toJSON(const Entry::Encryption::Response& value);
nlohmann::ordered_json toJSON(const RoadMark& value);

}  // namespace vellble
