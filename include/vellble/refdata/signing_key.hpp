#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "vellble/common/big_uint.hpp"
#include "vellble/export.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble {

// What can be told of the key that messages are verified with, without showing it.
struct SigningKey {
    std::size_t bits = 0;             // the modulus' size in bits
    std::string fingerprint;          // "SHA256:" and the 64 lower-case hex digits of the
                                      // SHA-256 digest of the modulus' big-endian bytes
    bool hasPrivateExponent = false;  // the record also carries key_d
    // The file the key was read from: the downloaded copy, else the fallback copy
    // among the resources.
    std::optional<std::filesystem::path> source;

    bool operator==(const SigningKey&) const = default;
};

// The fingerprint of a modulus as SigningKey has it.
VELLBLE_EXPORT std::string keyFingerprint(const BigUInt& modulus);

// The key of the store's encryption record; nothing when it has none (no record,
// or a modulus that is not hexadecimal or is zero).
VELLBLE_EXPORT std::optional<SigningKey> signingKey(SaboBLEDecoderDelegate& store);

// The fingerprint of the key in the encryption record the files hold now (the
// downloaded copy, else the fallback copy); nothing without a usable key. Reads
// the files alone and prints nothing, so it may run off the main thread.
VELLBLE_EXPORT std::optional<std::string> storedKeyFingerprint(const Paths& paths);
// The same for the copy in `set`.
VELLBLE_EXPORT std::optional<std::string> storedKeyFingerprint(const StoredSet& set,
                                                               const Paths& paths);

}  // namespace vellble
