/*
 * Gathers numbered frames in a dictionary keyed by order and joins them into the byte runs that
 * are decoded. A received payload goes through extract, which splits off its header, and then
 * append, which stores the data and tells whether anything changed. Once isFull holds, the getters
 * can join their ranges of orders; before that, a range with a gap gives nothing.
 */
#include "vellble/decoder/decode_set.hpp"

#include <algorithm>

namespace vellble::BLEDecoder {

std::optional<DecodeSet::Frame> DecodeSet::extract(ByteView payload) noexcept {
    // Reading the header can only fail on an empty payload; that frame is ignored.
    if (payload.empty()) return std::nullopt;
    // The data is a view into the payload, so it must be used or stored while the payload lives. A
    // payload of one byte gives a header with empty data.
    return Frame{vellble::decode<BTOrderHeader>(payload, ByteOrder::big, 0), payload.subspan(1)};
}

bool DecodeSet::append(BTOrderHeader header, ByteView data) {
    auto it = dictionary_.find(header.order);
    if (it == dictionary_.end()) {
        dictionary_.emplace(header.order, Bytes(data.begin(), data.end()));
        return true;
    }
    // A repeat of the stored bytes returns false; different bytes for a known order replace the
    // old ones and count as a change.
    if (std::ranges::equal(it->second, data)) return false;
    it->second.assign(data.begin(), data.end());
    return true;
}

bool DecodeSet::isFull() const {
    // The count is a quick refusal. The loop is still needed because append takes whatever order
    // the header gives, so enough entries can be held while one in the range is missing.
    if (dictionary_.size() < lastOrder - firstOrder + 1) return false;
    for (std::uint8_t order = firstOrder; order <= lastOrder; ++order)
        if (!dictionary_.contains(order)) return false;
    return true;
}

std::optional<Bytes> DecodeSet::joined(std::uint8_t first, std::uint8_t last) const {
    std::size_t size = 0;
    // This pass adds up the size and finds gaps, so the at() calls below cannot throw and the
    // output is allocated once.
    for (std::uint8_t order = first; order <= last; ++order) {
        auto it = dictionary_.find(order);
        if (it == dictionary_.end()) return std::nullopt;
        size += it->second.size();
    }
    Bytes out;
    out.reserve(size);
    for (std::uint8_t order = first; order <= last; ++order)
        vellble::append(out, dictionary_.at(order));
    return out;
}

std::optional<Bytes> DecodeSet::infoData() const {
    return joined(1, 1);
}
std::optional<Bytes> DecodeSet::signData() const {
    return joined(2, 3);
}
std::optional<Bytes> DecodeSet::roadSegmentData() const {
    return joined(4, 4);
}
std::optional<Bytes> DecodeSet::travelTimeData() const {
    return joined(5, 5);
}
std::optional<Bytes> DecodeSet::eventsData() const {
    return joined(6, 10);
}
std::optional<Bytes> DecodeSet::fullData() const {
    return joined(firstOrder, lastOrder);
}

std::set<std::uint8_t> DecodeSet::insertedSet() const {
    std::set<std::uint8_t> out;
    // The keys come in ascending order, so the hint at the end is right for each insertion.
    for (const auto& entry : dictionary_) out.insert(out.end(), entry.first);
    return out;
}

}  // namespace vellble::BLEDecoder
