#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellble/decoder/reference_data.hpp"
#include "vellble/export.hpp"
#include "vellble/refdata/downloadable.hpp"
#include "vellble/refdata/endpoints.hpp"

namespace vellble {

// The reference data resources. Each type names the files of one resource (its
// downloaded copy and fallback copy, and the validator of its last download in
// the nested Checksum) and, for JSON resources, the records it holds. A value of
// the type describes the request for the resource on the server (Endpoint).
namespace Entry {

struct VELLBLE_EXPORT Location : JSONDownloadable<Location>, Endpoint<Location> {
    using Endpoint::Endpoint;
    static constexpr std::string_view origin = "/locations";
    using Response = LocationRecord;
    using JSONType = std::vector<Response>;
    using ResponseType = JSONType;
    static constexpr std::string_view FILE_NAME = "locations";
    static constexpr std::string_view FILE_EXTENSION = "json";
    struct Checksum : TextDownloadable<Checksum> {
        static constexpr std::string_view FILE_NAME = "Location_Checksum";
    };
    using ChecksumType = Checksum;
};

struct VELLBLE_EXPORT TC : JSONDownloadable<TC>, Endpoint<TC> {
    using Endpoint::Endpoint;
    static constexpr std::string_view origin = "/bttcs";
    using Response = TCRecord;
    using JSONType = std::vector<Response>;
    using ResponseType = JSONType;
    static constexpr std::string_view FILE_NAME = "bttcs";
    static constexpr std::string_view FILE_EXTENSION = "json";
    struct Checksum : TextDownloadable<Checksum> {
        static constexpr std::string_view FILE_NAME = "TC_Checksum";
    };
    using ChecksumType = Checksum;
};

struct VELLBLE_EXPORT Events : JSONDownloadable<Events>, Endpoint<Events> {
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

struct VELLBLE_EXPORT Graphs : JSONDownloadable<Graphs>, Endpoint<Graphs> {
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
struct VELLBLE_EXPORT GraphData : Downloadable<GraphData>, Endpoint<GraphData> {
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

struct VELLBLE_EXPORT Encryption : JSONDownloadable<Encryption>, Endpoint<Encryption> {
    using Endpoint::Endpoint;
    static constexpr std::string_view origin = "/encryptions/latest";
    using Response = EncryptionRecord;
    using JSONType = Response;
    using ResponseType = JSONType;
    static constexpr std::string_view FILE_NAME = "encryption";
    static constexpr std::string_view FILE_EXTENSION = "json";
    struct Checksum : TextDownloadable<Checksum> {
        static constexpr std::string_view FILE_NAME = "Encryption_Checksum";
    };
    using ChecksumType = Checksum;
};

}  // namespace Entry

// The records as JSON, keys in field order (an absent offset is left out).
VELLBLE_EXPORT nlohmann::ordered_json toJSON(const NameID& value);
VELLBLE_EXPORT nlohmann::ordered_json toJSON(const Entry::Location::Response& value);
VELLBLE_EXPORT nlohmann::ordered_json toJSON(const Entry::TC::Response& value);
VELLBLE_EXPORT nlohmann::ordered_json toJSON(const Entry::Encryption::Response& value);
VELLBLE_EXPORT nlohmann::ordered_json toJSON(const RoadMark& value);

}  // namespace vellble
