#pragma once

// The reference data as the decoder reads it: the records of the roadside units,
// their road stretches and the signature key, and the interface through which
// the decoder looks them up. The store of the reference data implements it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellble/common/big_uint.hpp"
#include "vellble/common/direction.hpp"
#include "vellble/decoder/road_mark.hpp"
#include "vellble/export.hpp"

namespace vellble {

// An identifier with a display name.
struct VELLBLE_EXPORT NameID {
    static constexpr std::string_view typeName = "NameID";

    std::int64_t id = 0;
    std::string name;

    static NameID decode(const nlohmann::json& json);
    friend bool operator==(const NameID&, const NameID&) = default;
};

namespace Entry {

// The records of the resources, reached by their resource types as
// Entry::Location::Response, Entry::TC::Response and Entry::Encryption::Response.

// One stretch of road between two named places, on which a unit reports.
struct VELLBLE_EXPORT LocationRecord {
    static constexpr std::string_view typeName = "Entry.Location.Response";

    std::int64_t id = 0;
    NameID type;  // 1: mainline stretch; 4, 5: sections
    std::int64_t origin_id = 0;
    NameID freeway;              // 10050: the freeway the display marks follow
    std::string name;            // "start place-end place"
    std::int64_t direction = 0;  // raw value of BLEDecoder::Direction
    std::int64_t fmileAge = 0;   // from; kept spelling (docs/glossary.md)
    std::int64_t tmileAge = 0;   // to; kept spelling (docs/glossary.md)
    NameID icType;
    std::optional<std::int64_t> offset;

    static LocationRecord decode(const nlohmann::json& json);
    friend bool operator==(const LocationRecord&, const LocationRecord&) = default;

    // Derived from the fields; nothing is cached.
    // 主線: mainline, 區段: section, Oska: freeway 10050 (kept names, docs/glossary.md)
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
struct VELLBLE_EXPORT TCRecord {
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
    std::vector<LocationRecord> locationOffsets;
    bool active = false;
    bool judgment = false;
    Coordinate coordinate;

    static TCRecord decode(const nlohmann::json& json);
    friend bool operator==(const TCRecord&, const TCRecord&) = default;

    // The first stretch (in locationOffsets order) that is a mainline stretch,
    // a section, or a mainline stretch on freeway 10050.
    // 主線: mainline, 區段: section, Oska: freeway 10050 (kept names, docs/glossary.md)
    std::optional<LocationRecord> location主線() const;
    std::optional<LocationRecord> location區段() const;
    std::optional<LocationRecord> location主線Oska() const;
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
                                   const std::vector<LocationRecord>& locations) const;
    std::vector<RoadMark> roadMark(std::span<const std::int64_t> speeds) const;
};

// The current signature key.
struct VELLBLE_EXPORT EncryptionRecord {
    static constexpr std::string_view typeName = "Entry.Encryption.Response";

    std::int64_t id = 0;
    // key_n, key_d: kept names (docs/glossary.md)
    std::string key_n;  // modulus, hexadecimal
    std::string key_d;  // private exponent, hexadecimal
    bool active = false;
    std::string created_at;

    static EncryptionRecord decode(const nlohmann::json& json);
    friend bool operator==(const EncryptionRecord&, const EncryptionRecord&) = default;
};

}  // namespace Entry

namespace BLEDecoder {

// What the decoder looks up in the reference data, each time it needs it.
class VELLBLE_EXPORT ReferenceData {
  public:
    virtual ~ReferenceData() = default;

    // The unit with this id; nothing when it is not in the data.
    virtual std::optional<Entry::TCRecord> search(std::int64_t tcID) = 0;
    // The same record without copying it: valid until the data changes; null
    // when it is not in the data.
    virtual const Entry::TCRecord* find(std::int64_t tcID) = 0;
    // The key's modulus and private exponent; nothing without a key record or
    // when its text is not hexadecimal.
    // key_n, key_d: kept names (docs/glossary.md)
    virtual std::optional<BigUInt> key_n() = 0;
    virtual std::optional<BigUInt> key_d() = 0;
    // Every stretch of road, in the data's order.
    virtual const std::vector<Entry::LocationRecord>& locations() = 0;
};

// The reference data that the decoder's calls without a store argument read:
// the store of the shared instance BLEDecoder::default_(), which is made by the
// reference data's own code above the decoder. That code hands the decoder the
// way to reach it when the library is loaded (setSharedReferenceData); until
// then sharedReferenceData() throws std::logic_error.
VELLBLE_EXPORT ReferenceData& sharedReferenceData();
VELLBLE_EXPORT void setSharedReferenceData(ReferenceData& (*resolver)());

}  // namespace BLEDecoder

// The first mainline stretch of freeway 10050 in `from`'s direction that
// begins where `from` ends; nothing when `from` is absent or none does.
VELLBLE_EXPORT std::optional<Entry::LocationRecord> findNext(
    const std::vector<Entry::LocationRecord>& list,
    const std::optional<Entry::LocationRecord>& from);

}  // namespace vellble
