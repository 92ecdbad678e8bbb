/*
 * Holds the information record sent by a unit and answers questions about that unit from the
 * reference data, looked up by bttcID_. The overloads without a store pass the shared one on,
 * which must have been set up before. Most answers read the found record in place through a
 * pointer, and a unit without a record gives false, nothing or 未知. status() combines the record
 * with what the received information itself says about the location.
 */
#include "vellble/decoder/tc_info.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "raw_data_info.hpp"
#include "vellble/decoder/reference_data.hpp"

namespace vellble::BLEDecoder {

namespace {}  // namespace

TCInfo TCInfo::decode(ByteView data, ByteOrder targetEndian, std::int64_t offset) {
    return TCInfo(vellble::decode<BTInfo>(data, targetEndian, offset));
}

std::optional<Entry::TCRecord> TCInfo::tc(ReferenceData& store) const {
    // The caller receives a record of its own here, unlike the methods below that read through the
    // pointer from find.
    return store.search(bttcID_);
}

std::optional<Entry::TCRecord> TCInfo::tc() const {
    return tc(sharedReferenceData());
}

bool TCInfo::is下閘道至平面道路(const Entry::TCRecord& record) const {
    // The first section (location區段()), found without copying it: this runs
    // for information frames on the per-advertisement path.
    const auto found = std::ranges::find_if(
        record.locationOffsets, [](const Entry::LocationRecord& l) { return l.is區段(); });
    if (found == record.locationOffsets.end()) return false;
    const auto* section = &*found;
    // The id comes from the reference data and may have no enumerator, in which case the answer is
    // no.
    const auto attr = fromRaw<BT_ATTR>(section->type.id);
    if (!attr) return false;
    // Both must match: the record's type must be btg and its first section must be 平面路段_下閘道. Later
    // sections are not looked at, even if one of them would match.
    if (record.type != rawValue(BT_TYPE::btg) || *attr != BT_ATTR::平面路段_下閘道) return false;
    return record.active;
}

bool TCInfo::is下閘道至平面道路(ReferenceData& store) const {
    const auto* record = store.find(bttcID_);
    // The null check comes first, so a unit without a record gives false.
    return record && is下閘道至平面道路(*record);
}

bool TCInfo::is下閘道至平面道路() const {
    return is下閘道至平面道路(sharedReferenceData());
}

TCInfo::Status TCInfo::status(ReferenceData& store) const {
    // One lookup serves every step; the record is not copied, since this runs
    // for information frames on the per-advertisement path.
    const auto* record = store.find(bttcID_);
    if (!record) return Status::未知;
    // The order of these tests decides the answer. An inactive unit is 未啟用 wherever it stands, and
    // a matching exit to the surface road is 下閘道 even if the location tests below would also hold.
    if (!record->active) return Status::未啟用;
    if (is下閘道至平面道路(*record)) return Status::下閘道;
    // From here on the received information decides, not the record. If it has both locations, 主線
    // wins; if it has neither, the result is 未知, the same as for a unit without a record.
    if (isHaveLocation主線()) return Status::主線;
    if (isHaveLocation區段()) return Status::平面;
    return Status::未知;
}

TCInfo::Status TCInfo::status() const {
    return status(sharedReferenceData());
}

bool TCInfo::isJudgement(ReferenceData& store) const {
    const auto* record = store.find(bttcID_);
    // An unknown unit counts as not judged, so info() shows false for it and does not tell the two
    // cases apart.
    return record && record->judgment;
}

bool TCInfo::isJudgement() const {
    return isJudgement(sharedReferenceData());
}

std::optional<Entry::TCRecord::Coordinate> TCInfo::coordinate(ReferenceData& store) const {
    const auto* record = store.find(bttcID_);
    if (!record) return std::nullopt;
    // The coordinate is copied into the result, so it stays valid whatever happens to the record.
    return record->coordinate;
}

std::optional<Entry::TCRecord::Coordinate> TCInfo::coordinate() const {
    return coordinate(sharedReferenceData());
}

Info TCInfo::info(ReferenceData& store) const {
    return Info{
        {"type", typeName},
        {"id", bttcID_},
        {"isJudgement", isJudgement(store)},
        {"direction", direction_.description()},
    };
}

Info TCInfo::info() const {
    return info(sharedReferenceData());
}

std::string_view name(TCInfo::BT_ATTR value) {
    switch (value) {
        case TCInfo::BT_ATTR::預留:
            return "預留";
        case TCInfo::BT_ATTR::主線:
            return "主線";
        case TCInfo::BT_ATTR::交流道_上閘道:
            return "交流道_上閘道";
        case TCInfo::BT_ATTR::交流道_下閘道:
            return "交流道_下閘道";
        case TCInfo::BT_ATTR::平面路段_上閘道:
            return "平面路段_上閘道";
        case TCInfo::BT_ATTR::平面路段_下閘道:
            return "平面路段_下閘道";
        case TCInfo::BT_ATTR::unknown:
            return "unknown";
    }
    // Reached when the value is none of the enumerators; unknown is one of them and has its own
    // text.
    return "";
}

std::string_view name(TCInfo::Status value) {
    switch (value) {
        case TCInfo::Status::主線:
            return "主線";
        case TCInfo::Status::平面:
            return "平面";
        case TCInfo::Status::下閘道:
            return "下閘道";
        case TCInfo::Status::未啟用:
            return "未啟用";
        case TCInfo::Status::未知:
            return "未知";
    }
    return "";
}

template class RawDataInfo<TCInfo>;

// The inherited json() takes no store and goes through info() to the shared one. This overload
// keeps the whole path on the given store, and description(store) builds on it.
std::string TCInfo::json(ReferenceData& store) const {
    return jsonText(info(store));
}

std::string TCInfo::description(ReferenceData& store) const {
    return descriptionText(json(store));
}

}  // namespace vellble::BLEDecoder
