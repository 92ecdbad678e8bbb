/*
 * Turns one decoded BLE result into the text of a JSON array of records for the host. The
 * transform functions copy what they need out of the result into plain records, looking up the
 * sending unit through the store where its position matters. The toJSON overloads then lay the
 * records out as ordered objects. encode drives both steps: it makes the records, lets the scene
 * checks choose which go out, and joins the serialized pieces by hand. The overloads without a
 * store borrow the delegate of the default decoder.
 */
#include "vellble/present/host_records.hpp"

#include <nlohmann/json.hpp>

#include "vellble/refdata/ble_decoder.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble::DataLumo {

namespace {

SaboBLEDecoderDelegate& sharedStore() {
    return *BLEDecoder::default_().delegate;
}

std::int64_t directionRaw(const BLEDecoder::DecodeResult& result) {
    return result.tcInfo().direction().rawValue();
}

// An empty optional leaves its key out altogether, so a reader finds the key missing rather than
// set to null.
template <class T>
void putIfPresent(nlohmann::ordered_json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

void putEntry(nlohmann::ordered_json& object, const char* key, const std::optional<Entry>& value) {
    if (value) object[key] = toJSON(*value);
}

}  // namespace

// A record type that no longer meets its concept stops the build here, instead of failing
// somewhere in a caller.
static_assert(TransformLumo<RoadSegment>);
static_assert(TransformLumo<TravelTime>);
static_assert(TransformEventLumo<Event>);

// All or nothing for the main fields: without a road segment, its scene data, a known unit or that
// unit's own position there is no record. The three neighbouring entries are looser and may each
// be empty.
std::optional<RoadSegment> RoadSegment::transform(const BLEDecoder::DecodeResult& result,
                                                  SaboBLEDecoderDelegate& store) {
    const auto& roadSegment = result.roadSegment();
    if (!roadSegment) return std::nullopt;
    const auto scene = BLEDecoder::scene3Data(result, store);
    if (!scene) return std::nullopt;
    const auto unit = result.tcInfo().tc(store);
    if (!unit) return std::nullopt;
    const auto here = unit->here();
    if (!here) return std::nullopt;
    RoadSegment record;
    record.pirority = roadSegment->content().meta.metaPirority;
    record.directionOfTravel = directionRaw(result);
    record.roadSpeeds = roadSegment->_speeds();
    record.mileAge = *here;
    // The marks are told apart by position alone: 0 is the previous, 1 the current and 2 the next.
    // With two marks, nextEntry stays empty and the record is still returned.
    record.prevEntry = getEntry(*scene, 0);
    record.nowEntry = getEntry(*scene, 1);
    record.nextEntry = getEntry(*scene, 2);
    return record;
}

std::optional<RoadSegment> RoadSegment::transform(const BLEDecoder::DecodeResult& result) {
    return transform(result, sharedStore());
}

std::optional<Entry> RoadSegment::getEntry(const BLEDecoder::Scene3Data& scene3Data,
                                           std::size_t index) {
    if (index >= scene3Data.marks.size()) return std::nullopt;
    const auto& mark = scene3Data.marks[index];
    return Entry{mark.place, mark.location};
}

std::optional<TravelTime> TravelTime::transform(const BLEDecoder::DecodeResult& result,
                                                SaboBLEDecoderDelegate& store) {
    const auto& travelTime = result.travelTime();
    if (!travelTime) return std::nullopt;
    const auto& header = travelTime->content();
    TravelTime record;
    record.pirority = header.meta.metaPirority;
    record.directionOfTravel = directionRaw(result);
    record.averageSpeed = header.roadPerformance.averageSpeed;
    record.levelOfServcie = header.roadPerformance.levelOfService;
    record.travelDelay = travelTime->travelDelay();
    // A missing text becomes an empty string, so the freeText key is present in the JSON either
    // way.
    record.freeText = travelTime->text().value_or("");
    const auto unit = result.tcInfo().tc(store);
    // The section only adds to the record. Without a unit or a section the distance and title stay
    // unset, and the travel time is still returned, unlike a road segment without its unit.
    if (const auto section = unit ? unit->location區段() : std::nullopt) {
        record.distanceM = section->offset;
        record.titleText = section->name;
    }
    return record;
}

std::optional<TravelTime> TravelTime::transform(const BLEDecoder::DecodeResult& result) {
    return transform(result, sharedStore());
}

// Gives one record per event in the order of the result. They all carry the direction of the
// sending unit, since an event has none of its own here.
std::vector<Event> Event::transform(const BLEDecoder::DecodeResult& result) {
    std::vector<Event> records;
    records.reserve(result.events().size());
    for (const auto& event : result.events())
        records.push_back(Event{event.content().meta.metaPirority, directionRaw(result),
                                event.text().value_or("")});
    return records;
}

// Each inner pair starts with a string, which is what makes the JSON library read the braces as an
// object and not as an array of arrays.
nlohmann::ordered_json toJSON(const Entry& value) {
    return {{"name", value.name}, {"mileage", value.mileage}};
}

nlohmann::ordered_json toJSON(const RoadSegment& value) {
    nlohmann::ordered_json object{{"messageType", RoadSegment::messageType},
                                  {"pirority", value.pirority},
                                  {"directionOfTravel", value.directionOfTravel},
                                  {"roadSpeeds", value.roadSpeeds},
                                  {"mileAge", value.mileAge}};
    putEntry(object, "prevEntry", value.prevEntry);
    putEntry(object, "nowEntry", value.nowEntry);
    putEntry(object, "nextEntry", value.nextEntry);
    return object;
}

nlohmann::ordered_json toJSON(const TravelTime& value) {
    nlohmann::ordered_json object{{"messageType", TravelTime::messageType},
                                  {"pirority", value.pirority},
                                  {"directionOfTravel", value.directionOfTravel},
                                  {"averageSpeed", value.averageSpeed},
                                  {"levelOfServcie", value.levelOfServcie},
                                  {"travelDelay", value.travelDelay},
                                  {"freeText", value.freeText}};
    putIfPresent(object, "distanceM", value.distanceM);
    putIfPresent(object, "titleText", value.titleText);
    return object;
}

nlohmann::ordered_json toJSON(const Event& value) {
    return {{"messageType", Event::messageType},
            {"pirority", value.pirority},
            {"directionOfTravel", value.directionOfTravel},
            {"freeText", value.freeText}};
}

std::string encode(const BLEDecoder::DecodeResult& result, SaboBLEDecoderDelegate& store,
                   Console& console) {
    // Every record is made each time, whichever the scenes keep.
    const auto roadSegment = RoadSegment::transform(result, store);
    const auto travelTime = TravelTime::transform(result, store);
    const auto events = Event::transform(result);
    // Serializing throws when a string is not valid UTF-8. One such text gives up the whole array,
    // so the caller gets "[]" and never a half-written one.
    try {
        // An entry may be empty, because a scene check can pass while a record is absent: scene 3
        // does not ask for a travel time. The joining loop skips such entries.
        std::vector<std::optional<std::string>> texts;
        // Scene 3 is tested first and takes both records, so a result that meets both checks does
        // not send its travel time twice. Events go out whichever scene applies, or none.
        if (BLEDecoder::isMoveToScene3(result, store)) {
            texts.push_back(json(roadSegment));
            texts.push_back(json(travelTime));
        } else if (BLEDecoder::isMoveToScene2(result, store)) {
            texts.push_back(json(travelTime));
        }
        for (const auto& event : events) texts.push_back(toJSON(event).dump());

        std::string array = "[";
        for (const auto& text : texts) {
            if (!text) continue;
            // The comma depends on what has been written, not on the index: an empty entry
            // followed by A and B gives "[A,B]" with no leading comma.
            if (array.size() > 1) array += ",";
            array += *text;
        }
        return array + "]";
    } catch (const nlohmann::json::exception& error) {
        console.print(error.what());
        return "[]";
    }
}

std::string encode(const BLEDecoder::DecodeResult& result) {
    return encode(result, sharedStore());
}

}  // namespace vellble::DataLumo
