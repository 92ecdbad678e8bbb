/*
 * Turns the events of the wanted priorities into lines of rich text, keeping their order and
 * putting the event's image, if the store has one, in front of its text.
 */
#include "vellble/receiver/event_filter.hpp"

#include <algorithm>

#include "vellble/refdata/ble_decoder.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble {

std::vector<RichText> filter(std::span<const BLEDecoder::Event> events,
                             std::span<const BLEDecoder::Event::Piroity> piroities,
                             const SaboBLEDecoderDelegate& store) {
    std::vector<RichText> lines;
    for (const BLEDecoder::Event& event : events) {
        const auto piroity = event.pirorityType();
        // An event whose priority maps to no type is left out, and an empty list of wanted
        // priorities leaves out every event.
        if (!piroity || std::ranges::find(piroities, *piroity) == piroities.end()) continue;
        auto text = event.text();
        if (!text) continue;
        RichText line;
        if (auto image = store.image(event.content().graph))
            line.append(RichText::Attachment{std::move(*image), eventIconBounds});
        line.append(std::move(*text));
        lines.push_back(std::move(line));
    }
    // The result is never empty: when nothing passes, a single placeholder line stands in.
    if (lines.empty()) lines.emplace_back(std::string(eventsPlaceholderText));
    return lines;
}

std::vector<RichText> filter(std::span<const BLEDecoder::Event> events,
                             std::span<const BLEDecoder::Event::Piroity> piroities) {
    return filter(events, piroities, *BLEDecoder::default_().delegate);
}

}  // namespace vellble
