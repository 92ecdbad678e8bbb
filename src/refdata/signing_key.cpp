/*
 * Describes the stored signing key by a SHA-256 fingerprint of its modulus, its bit length,
 * whether a private exponent is present and where it was read from. One path goes through a
 * store's parsed keys, the other straight from a set's record; both end in keyFingerprint(), so
 * their results can be compared.
 */
#include "vellble/refdata/signing_key.hpp"

#include <openssl/evp.h>

#include <array>
#include <bit>
#include <stdexcept>

#include "vellble/refdata/downloadable.hpp"

namespace vellble {

std::string keyFingerprint(const BigUInt& modulus) {
    const Bytes bytes = modulus.toBytes();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // Sets `size` to the digest's real length, 32 bytes, so the text is "SHA256:" and 64 lowercase
    // hex digits.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text = "SHA256:";
    for (unsigned int i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

std::optional<SigningKey> signingKey(SaboBLEDecoderDelegate& store) {
    const auto modulus = store.key_n();
    // A zero modulus is no key, and refusing it here ensures there is a first byte to look at
    // below.
    if (!modulus || modulus->isZero()) return std::nullopt;
    SigningKey key;
    // The big-endian bytes start with the highest non-zero byte.
    const Bytes bytes = modulus->toBytes();
    // Leading zero bits of the top byte do not count: bytes 01 00 give 16 - 7 = 9 bits.
    key.bits = bytes.size() * 8 - static_cast<std::size_t>(std::countl_zero(bytes.front()));
    key.fingerprint = keyFingerprint(*modulus);
    const auto privateExponent = store.key_d();
    // Records only that a non-zero exponent exists; its value does not enter the result.
    key.hasPrivateExponent = privateExponent && !privateExponent->isZero();
    // The copy the store reads: the downloaded one when it can be read.
    using File = Downloadable<Entry::Encryption>;
    const Paths& paths = store.paths();
    if (getData(File::downloadedURL(paths))) {
        key.source = File::downloadedURL(paths);
    } else {
        key.source = File::appJSONURL(paths);
    }
    return key;
}

std::optional<std::string> storedKeyFingerprint(const Paths& paths) {
    const Console quiet([](std::string_view) {});
    return storedKeyFingerprint(StoredSet::open(paths, quiet), paths);
}

std::optional<std::string> storedKeyFingerprint(const StoredSet& set, const Paths& paths) {
    const Console quiet([](std::string_view) {});
    const auto record = Entry::Encryption::currentJSON(set, paths, quiet);
    if (!record) return std::nullopt;
    // Text that does not parse as hex gives nothing, just like a missing record.
    const auto modulus = BigUInt::fromHex(record->key_n);
    if (!modulus || modulus->isZero()) return std::nullopt;
    return keyFingerprint(*modulus);
}

}  // namespace vellble
