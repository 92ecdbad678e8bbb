#pragma once

// The members of RawDataInfo, for the explicit instantiation beside each
// decoded type.

#include <nlohmann/json.hpp>

#include "vellble/decoder/raw_data.hpp"

namespace vellble::BLEDecoder {

template <class Derived>
std::string RawDataInfo<Derived>::json() const {
    return jsonText(static_cast<const Derived&>(*this).info());
}

template <class Derived>
std::string RawDataInfo<Derived>::description() const {
    return descriptionText(json());
}

}  // namespace vellble::BLEDecoder
