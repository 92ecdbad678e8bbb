#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "vellble/decoder/event.hpp"
#include "vellble/export.hpp"
#include "vellble/receiver/rich_text.hpp"

namespace vellble {

class SaboBLEDecoderDelegate;

// What the event views show when no event passes their filter.
inline constexpr std::string_view eventsPlaceholderText = "經過藍牙推播點將提供資訊";

// The event icon's bounds in a rich-text line: 22 by 22 points, lowered by 5.
inline constexpr RichText::Bounds eventIconBounds{.x = 0, .y = -5, .width = 22, .height = 22};

// The events whose priority is one of `piroities`, in order, as display lines:
// the event's icon from `store` (image(number) of its graph byte) when there is
// one, then its text. Events without a priority or whose text does not decode
// are left out; when nothing is left, one line holding the placeholder text.
// Piroity, piroities: kept spelling (docs/glossary.md)
VELLBLE_EXPORT std::vector<RichText> filter(std::span<const BLEDecoder::Event> events,
                                            std::span<const BLEDecoder::Event::Piroity> piroities,
                                            const SaboBLEDecoderDelegate& store);
// The same with the icons of the shared store.
// Piroity, piroities: kept spelling (docs/glossary.md)
VELLBLE_EXPORT std::vector<RichText> filter(std::span<const BLEDecoder::Event> events,
                                            std::span<const BLEDecoder::Event::Piroity> piroities);

}  // namespace vellble
