#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vellble/export.hpp"

namespace vellble {

// The machine identifier that the device identifier is derived from.
inline const std::filesystem::path kMachineIdPath = "/etc/machine-id";

// This device's identifier for vellble, as standard UUID text (36 characters,
// upper-case hexadecimal digits in groups of 8-4-4-4-12 joined by hyphens).
//
// It is derived from the machine identifier in `machineIdPath` (32 hexadecimal
// digits) by a SHA-256 hash over an application label and that identifier, laid
// out as a name-based (version 5 style) UUID. The same machine always gives the
// same value, other programs reading the machine identifier get a different one,
// and the machine identifier itself cannot be recovered from it. Absent when the
// file cannot be read or does not hold a machine identifier. Read afresh on
// every call.
VELLBLE_EXPORT std::optional<std::string> deviceUUID(
    const std::filesystem::path& machineIdPath = kMachineIdPath);

}  // namespace vellble
