#pragma once

#include <array>

#include "vellble/common/service_uuid.hpp"

// The service identifiers roadside units broadcast under.
namespace vellble::Config::BT {

inline constexpr ServiceUUID bt_ff01{0xFF01};
inline constexpr ServiceUUID bt_ff02{0xFF02};
inline constexpr ServiceUUID bt_ff03{0xFF03};
inline constexpr ServiceUUID bt_ff04{0xFF04};
inline constexpr ServiceUUID bt_ff05{0xFF05};
inline constexpr ServiceUUID bt_ff06{0xFF06};
inline constexpr ServiceUUID bt_ff07{0xFF07};
inline constexpr ServiceUUID bt_ff08{0xFF08};

// All eight, in this order: what the scanner scans for.
inline constexpr std::array<ServiceUUID, 8> uuids{bt_ff01, bt_ff02, bt_ff03, bt_ff04,
                                                  bt_ff05, bt_ff06, bt_ff07, bt_ff08};

}  // namespace vellble::Config::BT
