// The records of the reference data: read from the server's JSON, and where a
// unit stands on the road, derived from its stretches, with the marks of the
// road-speed display.
#include "vellble/decoder/reference_data.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "vellble/decoder/json_reader.hpp"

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

LocationRecord LocationRecord::decode(const nlohmann::json& json) {
    LocationRecord value;
    value.id = R::int64(json, "id");
    value.type = R::nested(json, "type", NameID::decode);
    value.origin_id = R::int64(json, "origin_id");
    value.freeway = R::nested(json, "freeway", NameID::decode);
    value.name = R::text(json, "name");
    value.direction = R::int64(json, "direction");
    value.fmileAge = R::int64(json, "fmileAge");
    value.tmileAge = R::int64(json, "tmileAge");
    value.icType = R::nested(json, "icType", NameID::decode);
    // The one field here that may be missing or unusable without failing the record; here() then
    // counts it as 0.
    value.offset = R::optionalInt64(json, "offset");
    return value;
}

TCRecord TCRecord::decode(const nlohmann::json& json) {
    TCRecord value;
    value.id = R::int64(json, "id");
    value.ip = R::text(json, "ip");
    value.name = R::text(json, "name");
    value.place = R::text(json, "place");
    value.uuid = R::text(json, "uuid");
    value.type = R::text(json, "type");
    value.locationOffsets = R::nested(json, "locationOffsets", [](const nlohmann::json& list) {
        return R::list<LocationRecord>(list, LocationRecord::decode);
    });
    value.active = R::boolean(json, "active");
    value.judgment = R::boolean(json, "judgment");
    value.coordinate = R::nested(json, "coordinate", [](const nlohmann::json& c) {
        return Coordinate{R::number(c, "lat"), R::number(c, "lng")};
    });
    return value;
}

EncryptionRecord EncryptionRecord::decode(const nlohmann::json& json) {
    EncryptionRecord value;
    value.id = R::int64(json, "id");
    value.key_n = R::text(json, "key_n");
    value.key_d = R::text(json, "key_d");
    value.active = R::boolean(json, "active");
    value.created_at = R::text(json, "created_at");
    return value;
}

}  // namespace Entry

namespace {

// Mileages come from the server; arithmetic on them saturates instead of
// overflowing, so absurd values give absurd but defined answers.
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (!__builtin_add_overflow(a, b, &result)) return result;
    // A sum can overflow only when both operands have the same sign, so the sign of b tells which
    // limit was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

std::int64_t subtract(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (!__builtin_sub_overflow(a, b, &result)) return result;
    // The reverse of add: taking away a negative b can only overflow upwards, and a positive b
    // only downwards.
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

std::int64_t absolute(std::int64_t a) {
    // The lowest value has no positive counterpart, and negating it would be undefined behaviour.
    if (a == std::numeric_limits<std::int64_t>::min())
        return std::numeric_limits<std::int64_t>::max();
    return a < 0 ? -a : a;
}

// Cells between two mileages (1000 mileage units a cell, truncated).
std::int64_t cellsBetween(std::int64_t a, std::int64_t b) {
    // From 12500 to 15400 is 2900 units, which gives 2 cells. The order of the two mileages does
    // not matter.
    return absolute(subtract(b, a)) / 1000;
}

// Cuts the name at each hyphen. A name without one gives a single part, so the result is never
// empty and split() may take front() and back(). The parts are views into the name and must not
// outlive it.
std::vector<std::string_view> splitName(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto hyphen = name.find('-', start);
        parts.push_back(name.substr(
            start, hyphen == std::string_view::npos ? std::string_view::npos : hyphen - start));
        if (hyphen == std::string_view::npos) return parts;
        start = hyphen + 1;
    }
}

template <class Predicate>
std::optional<Entry::LocationRecord> first(const std::vector<Entry::LocationRecord>& list,
                                           Predicate p) {
    // The first match in list order wins, and the caller gets a copy that does not depend on the
    // list.
    const auto found = std::find_if(list.begin(), list.end(), p);
    if (found == list.end()) return std::nullopt;
    return *found;
}

}  // namespace

namespace Entry {

std::int64_t LocationRecord::here() const {
    const std::int64_t units = offset.value_or(0);
    // The offset is counted back from the end mileage in direction 0 and onwards from it
    // otherwise. With tmileAge 20000 and offset 1500, the unit stands at 18500 or at 21500.
    return direction == 0 ? subtract(tmileAge, units) : add(tmileAge, units);
}

std::int64_t LocationRecord::gray() const {
    // The distance is taken without its sign, since here() may lie on either side of from().
    return absolute(subtract(here(), from()));
}

std::pair<RoadMark, RoadMark> LocationRecord::split() const {
    // The outer parts name the two ends, so "A-B-C" gives A and C, and a name without a hyphen
    // gives both marks the same text. The end mark carries no grey length, because the unit's
    // position is measured from the start.
    const auto parts = splitName(name);
    RoadMark start{from(), std::string(parts.front()), gray(), {}};
    RoadMark end{to(), std::string(parts.back()), std::nullopt, {}};
    return {std::move(start), std::move(end)};
}

// With several matching stretches the first in the list counts; direction() and here() rest on the
// same choice.
std::optional<LocationRecord> TCRecord::location主線() const {
    return first(locationOffsets, [](const LocationRecord& l) { return l.is主線(); });
}

std::optional<LocationRecord> TCRecord::location區段() const {
    return first(locationOffsets, [](const LocationRecord& l) { return l.is區段(); });
}

std::optional<LocationRecord> TCRecord::location主線Oska() const {
    return first(locationOffsets, [](const LocationRecord& l) { return l.is主線() && l.isOska(); });
}

std::optional<BLEDecoder::Direction> TCRecord::direction() const {
    const auto mainline = location主線();
    if (!mainline) return std::nullopt;
    return mainline->directionNS();
}

std::optional<std::int64_t> TCRecord::here() const {
    const auto mainline = location主線();
    if (!mainline) return std::nullopt;
    return mainline->here();
}

// Shares out 30 cells among the stretch's start mark, its end mark and, if another stretch
// follows, that one's end mark. For a stretch from 10000 to 20000 with the unit at 12500 and the
// next end at 35000, the first mark gets 2 grey cells and 8 speeds, the second 15 speeds, and the
// third the remaining 5.
std::vector<RoadMark> TCRecord::roadMark(std::span<const std::int64_t> speeds,
                                         const std::vector<LocationRecord>& locations) const {
    constexpr std::int64_t cells = 30;
    // take() builds iterators into the speeds without looking at their size, so fewer than 30 must
    // be turned away here.
    if (speeds.size() < static_cast<std::size_t>(cells)) return {};
    const auto stretch = location主線Oska();
    if (!stretch) return {};
    const auto [a, b] = stretch->split();
    const auto next = findNext(locations, stretch);
    // The next stretch begins where this one ends, so its start mark would repeat b and just its
    // end mark is kept.
    const std::optional<RoadMark> c =
        next ? std::optional<RoadMark>(next->split().second) : std::nullopt;

    // The first mark starts with the grey part before the unit; the speed cells
    // then follow the unit. Every count is cut to the cells still free, so marks
    // never hold more than 30 cells and no index leaves the first 30 speeds.
    const std::int64_t g = a.gray.value_or(0) / 1000;
    const std::int64_t grey = std::min(g, cells);
    // This uses the uncut g, so a grey part longer than the display is still subtracted in full.
    // The result is negative when the grey part is longer than the stretch: 3 cells less 5 gives
    // -2, which take() turns into 0.
    const std::int64_t v = subtract(cellsBetween(a.location, b.location), g);
    std::int64_t used = 0;  // speed cells taken so far
    const std::int64_t available = cells - grey;
    auto take = [&](std::int64_t count) {
        // The upper bound cannot fall below 0, because used grows by counts that were already cut
        // to it. clamp needs that, as its bounds must be in order.
        count = std::clamp<std::int64_t>(count, 0, available - used);
        std::vector<std::int64_t> taken(speeds.begin() + used, speeds.begin() + used + count);
        used += count;
        return taken;
    };

    // The grey cells are zeros and use up no speeds, so the first speed belongs to the first cell
    // after the unit.
    std::vector<std::int64_t> firstCells(static_cast<std::size_t>(grey), 0);
    // Each call to take() goes on where the one before stopped, so the calls must follow the order
    // of the road.
    const auto afterUnit = take(v);
    firstCells.insert(firstCells.end(), afterUnit.begin(), afterUnit.end());
    std::vector<RoadMark> marks{a.create(std::move(firstCells))};
    if (c) {
        const std::int64_t nextLength = cellsBetween(b.location, c->location);
        marks.push_back(b.create(take(nextLength)));
        // Asking for the full number takes whatever is left, since take() cuts the count to it.
        marks.push_back(c->create(take(available)));
    } else {
        // Without a following stretch, the end mark gets all remaining speeds, however far they
        // reach.
        marks.push_back(b.create(take(available)));
    }
    return marks;
}

std::vector<RoadMark> TCRecord::roadMark(std::span<const std::int64_t> speeds) const {
    return roadMark(speeds, BLEDecoder::sharedReferenceData().locations());
}

}  // namespace Entry

std::optional<Entry::LocationRecord> findNext(const std::vector<Entry::LocationRecord>& list,
                                              const std::optional<Entry::LocationRecord>& from) {
    // An empty start gives an empty answer, so the result of a failed search can be passed on
    // directly.
    if (!from) return std::nullopt;
    return first(list, [&](const Entry::LocationRecord& e) {
        // The next stretch must start at exactly the mileage where this one ends. A gap or overlap
        // of a single unit means that none is found.
        return e.direction == from->direction && e.is主線() && e.isOska() &&
               e.fmileAge == from->tmileAge;
    });
}

namespace BLEDecoder {

namespace {

// Holds a function instead of a store, so the store is asked for at each use and not when the
// resolver is set.
ReferenceData& (*sharedResolver)() = nullptr;

}  // namespace

void setSharedReferenceData(ReferenceData& (*resolver)()) {
    // Has to run before anything uses an overload without a store argument; passing null brings
    // back the state in which those throw.
    sharedResolver = resolver;
}

ReferenceData& sharedReferenceData() {
    if (sharedResolver == nullptr)
        throw std::logic_error("no shared reference data store: the library's store is not loaded");
    return sharedResolver();
}

}  // namespace BLEDecoder

}  // namespace vellble
