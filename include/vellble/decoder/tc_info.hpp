#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vellble/common/direction.hpp"
#include "vellble/cstruct/cstruct_decodable.hpp"
#include "vellble/decoder/raw_data.hpp"
#include "vellble/decoder/records.hpp"
#include "vellble/decoder/reference_data.hpp"
#include "vellble/export.hpp"

namespace vellble::BLEDecoder {

// The roadside unit that sends a message (frame 1), joined with what the
// reference data knows about it.
//
// Everything taken from the reference data is looked up in the store on every
// read; nothing is cached here. Each such member takes the store; the forms
// without it use the shared store, BLEDecoder::default_().
class VELLBLE_EXPORT TCInfo : public RawDataInfo<TCInfo> {
  public:
    static constexpr std::string_view typeName = "TCInfo";

    // The road attribute of the unit's position.
    enum class BT_ATTR : std::uint8_t {
        預留 = 0,             // 預留: reserved (kept name, docs/glossary.md)
        主線 = 1,             // 主線: mainline (kept name, docs/glossary.md)
        交流道_上閘道 = 2,    // interchange on-ramp (kept name, docs/glossary.md)
        交流道_下閘道 = 3,    // interchange off-ramp (kept name, docs/glossary.md)
        平面路段_上閘道 = 4,  // surface-road on-ramp (kept name, docs/glossary.md)
        平面路段_下閘道 = 5,  // surface-road off-ramp (kept name, docs/glossary.md)
        unknown = 6,
    };

    // The kind of unit, compared with the reference record's `type` text.
    enum class BT_TYPE { btg };

    // The road status with which the receiver gates results.
    // mainline, surface road, off-ramp, not enabled, unknown (kept names, docs/glossary.md)
    enum class Status { 主線, 平面, 下閘道, 未啟用, 未知 };

    // init(content:): an attribute of 7 or more becomes `unknown`; direction
    // bit 0 is south, 1 north.
    explicit TCInfo(const BTInfo& content);

    // Reads a BTInfo at `offset`; a reading failure is passed on unchanged.
    static TCInfo decode(ByteView data, ByteOrder targetEndian, std::int64_t offset);

    BT_ATTR roadType() const { return roadType_; }
    std::int64_t bttcID() const { return bttcID_; }
    Direction direction() const { return direction_; }

    // The unit's reference record, or nothing when the data does not know it.
    std::optional<Entry::TCRecord> tc(ReferenceData& store) const;
    std::optional<Entry::TCRecord> tc() const;

    Status status(ReferenceData& store) const;
    Status status() const;

    // The record's `judgment`; false for an unknown unit.
    bool isJudgement(ReferenceData& store) const;
    bool isJudgement() const;

    // The record's position; nothing for an unknown unit.
    std::optional<Entry::TCRecord::Coordinate> coordinate(ReferenceData& store) const;
    std::optional<Entry::TCRecord::Coordinate> coordinate() const;

    // An enabled off-ramp unit leading to a surface road: its record's type is
    // "btg" and the attribute of its section location is 平面路段_下閘道. Looks
    // at the reference data only, not at the broadcast roadType.
    // 下閘道至平面道路: off-ramp to a surface road (kept name, docs/glossary.md)
    bool is下閘道至平面道路(ReferenceData& store) const;
    bool is下閘道至平面道路() const;

    // 主線: mainline, 區段: section (kept names, docs/glossary.md)
    bool isHaveLocation主線() const { return roadType_ == BT_ATTR::主線; }
    bool isHaveLocation區段() const {
        return roadType_ == BT_ATTR::平面路段_上閘道 || roadType_ == BT_ATTR::平面路段_下閘道;
    }

    // "type", "id", "isJudgement", "direction" (its text, as in "往南").
    Info info(ReferenceData& store) const;
    using RawDataInfo::description;
    using RawDataInfo::json;
    std::string json(ReferenceData& store) const;
    std::string description(ReferenceData& store) const;
    Info info() const;

    friend bool operator==(const TCInfo&, const TCInfo&) = default;

  private:
    // Derived from a record that was found.
    bool is下閘道至平面道路(const Entry::TCRecord& record) const;

    BT_ATTR roadType_;
    std::int64_t bttcID_;
    Direction direction_;
};

template <>
inline std::optional<TCInfo::BT_ATTR> fromRaw<TCInfo::BT_ATTR>(std::int64_t raw) {
    if (raw < 0 || raw > 6) return std::nullopt;
    return static_cast<TCInfo::BT_ATTR>(raw);
}

// Inline: an information frame is read on the per-advertisement path.
inline TCInfo::TCInfo(const BTInfo& content)
    : roadType_(fromRaw<BT_ATTR>(content.attr).value_or(BT_ATTR::unknown)),
      bttcID_(content.tcID),
      direction_(content.directionBit == 0 ? Direction::south : Direction::north) {}

// The order byte of an information frame: the frame that carries the BTInfo of
// the sending unit, frame 1 of a message.
inline constexpr std::uint8_t infoOrder = 1;

// The BTInfo an information frame's body (the frame without its order byte)
// starts with, big-endian as on the air, and its sending unit (the tcID, the
// bttcID() that TCInfo::decode(body, ByteOrder::big, 0) gives). Nothing when
// the body is shorter than a BTInfo. Inline and never throw: the receiver's
// intake reads them from every advertisement.
inline std::optional<BTInfo> infoRecord(ByteView body) noexcept {
    if (body.size() < BTInfo::wireSize) return std::nullopt;
    return BTInfo::fromBytes(body.first<BTInfo::wireSize>()).toHost(ByteOrder::big);
}
inline std::optional<std::int64_t> infoUnit(ByteView body) noexcept {
    const auto record = infoRecord(body);
    if (!record) return std::nullopt;
    return record->tcID;
}

// The sending unit of a frame as received (its order byte, then its body):
// infoUnit() of the body when the order byte is infoOrder; nothing for an empty
// frame or a frame of any other order. (A frame already split by
// DecodeSet::extract() is read as `order == infoOrder ? infoUnit(body) : nothing`.)
inline std::optional<std::int64_t> infoFrameUnit(ByteView frame) noexcept {
    if (frame.empty() || frame[0] != infoOrder) return std::nullopt;
    return infoUnit(frame.subspan(1));
}

constexpr std::uint8_t rawValue(TCInfo::BT_ATTR value) {
    return static_cast<std::uint8_t>(value);
}
// "btg".
constexpr std::string_view rawValue(TCInfo::BT_TYPE) {
    return "btg";
}
// The case names, as in "平面路段_下閘道" and "未啟用".
VELLBLE_EXPORT std::string_view name(TCInfo::BT_ATTR value);
VELLBLE_EXPORT std::string_view name(TCInfo::Status value);

}  // namespace vellble::BLEDecoder
