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
    // The name of the type in error messages.
    static constexpr std::string_view typeName = "NameID";

    // The identifier.
    std::int64_t id = 0;
    // The display name.
    std::string name;

    // The record of a JSON object; throws a decoding error when a field is missing or of the wrong
    // type.
    static NameID decode(const nlohmann::json& json);
    friend bool operator==(const NameID&, const NameID&) = default;
};

namespace Entry {

// The records of the resources, reached by their resource types as
// Entry::Location::Response, Entry::TC::Response and Entry::Encryption::Response.

// One stretch of road between two named places, on which a unit reports.
struct VELLBLE_EXPORT LocationRecord {
    // The name of the type in error messages.
    static constexpr std::string_view typeName = "Entry.Location.Response";

    // The stretch's identifier.
    std::int64_t id = 0;
    NameID type;  // 1: mainline stretch; 4, 5: sections
    // As the server sends it.
    std::int64_t origin_id = 0;
    NameID freeway;              // 10050: the freeway the display marks follow
    std::string name;            // "start place-end place"
    std::int64_t direction = 0;  // raw value of BLEDecoder::Direction
    std::int64_t fmileAge = 0;   // from; kept spelling (docs/glossary.md)
    std::int64_t tmileAge = 0;   // to; kept spelling (docs/glossary.md)
    // As the server sends it.
    NameID icType;
    // The unit's offset from the end mileage (see here()); nothing counts as 0.
    std::optional<std::int64_t> offset;

    // The record of a JSON object; throws a decoding error when a field is missing or of the wrong
    // type.
    static LocationRecord decode(const nlohmann::json& json);
    friend bool operator==(const LocationRecord&, const LocationRecord&) = default;

    // Derived from the fields; nothing is cached.
    // 主線: mainline, 區段: section, Oska: freeway 10050 (kept names, docs/glossary.md)
    bool is主線() const { return type.id == 1; }
    // Whether the stretch is a section (types 4 and 5).
    bool is區段() const { return type.id == 4 || type.id == 5; }
    // Whether the stretch is on freeway 10050.
    bool isOska() const { return freeway.id == 10050; }
    // The direction of travel; nothing for a raw value it does not name.
    std::optional<BLEDecoder::Direction> directionNS() const {
        return BLEDecoder::Direction::fromRaw(direction);
    }
    // The mileage at the start.
    std::int64_t from() const { return fmileAge; }
    // The mileage at the end.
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
    // The name of the type in error messages.
    static constexpr std::string_view typeName = "Entry.TC.Response";

    // Where the unit stands, in degrees.
    struct Coordinate {
        // The latitude.
        double latitude = 0;
        // The longitude.
        double longitude = 0;
        friend bool operator==(const Coordinate&, const Coordinate&) = default;
    };

    // The unit's identifier, as its broadcasts carry it.
    std::int64_t id = 0;
    // As the server sends it.
    std::string ip;
    // The unit's name.
    std::string name;
    // Where the unit stands, as text.
    std::string place;
    // The service identifier the unit broadcasts under, as text ("FF01").
    std::string uuid;
    std::string type;  // "btg" for off-ramp units
    // The stretches the unit reports on.
    std::vector<LocationRecord> locationOffsets;
    // Whether the unit is in service; messages of an inactive unit are dropped.
    bool active = false;
    // Whether the unit bypasses the direction check before the first message.
    bool judgment = false;
    // Where the unit stands.
    Coordinate coordinate;

    // The record of a JSON object; throws a decoding error when a field is missing or of the wrong
    // type.
    static TCRecord decode(const nlohmann::json& json);
    friend bool operator==(const TCRecord&, const TCRecord&) = default;

    // The first stretch (in locationOffsets order) that is a mainline stretch,
    // a section, or a mainline stretch on freeway 10050.
    // 主線: mainline, 區段: section, Oska: freeway 10050 (kept names, docs/glossary.md)
    std::optional<LocationRecord> location主線() const;
    // The first section.
    std::optional<LocationRecord> location區段() const;
    // The first mainline stretch on freeway 10050.
    std::optional<LocationRecord> location主線Oska() const;
    // directionNS() and here() of the first mainline stretch.
    std::optional<BLEDecoder::Direction> direction() const;
    // here() of the first mainline stretch.
    std::optional<std::int64_t> here() const;

    // The marks of the road-speed display for the speed cells received from
    // this unit, laid out from its position onward: empty, or two or three marks
    // with 30 cells in all. `locations` are all stretches known (the next
    // mainline stretch is looked up there); the overload without it uses the
    // shared store's. Data that breaks the layout's assumptions (a unit outside
    // its stretch, stretches longer than 30 cells) gives marks cut to 30 cells.
    std::vector<RoadMark> roadMark(std::span<const std::int64_t> speeds,
                                   const std::vector<LocationRecord>& locations) const;
    // The same over the stretches of the shared store.
    std::vector<RoadMark> roadMark(std::span<const std::int64_t> speeds) const;
};

// The current signature key.
struct VELLBLE_EXPORT EncryptionRecord {
    // The name of the type in error messages.
    static constexpr std::string_view typeName = "Entry.Encryption.Response";

    // The key record's identifier.
    std::int64_t id = 0;
    // key_n, key_d: kept names (docs/glossary.md)
    std::string key_n;  // modulus, hexadecimal
    std::string key_d;  // private exponent, hexadecimal
    // Whether the key is in use.
    bool active = false;
    // As the server sends it.
    std::string created_at;

    // The record of a JSON object; throws a decoding error when a field is missing or of the wrong
    // type.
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
    // The key's private exponent; nothing as for key_n().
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
// Sets the function that gives the shared reference data.
VELLBLE_EXPORT void setSharedReferenceData(ReferenceData& (*resolver)());

}  // namespace BLEDecoder

// The first mainline stretch of freeway 10050 in `from`'s direction that
// begins where `from` ends; nothing when `from` is absent or none does.
VELLBLE_EXPORT std::optional<Entry::LocationRecord> findNext(
    const std::vector<Entry::LocationRecord>& list,
    const std::optional<Entry::LocationRecord>& from);

}  // namespace vellble
