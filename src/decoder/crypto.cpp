/*
 * Checks and describes a message signed with RSA over SHA-1. decode keeps the signature and the
 * signed bytes; isValidData raises the signature to the public exponent modulo key_n and compares
 * the result with the digest of the signed bytes. The other hash methods make such values singly
 * for info(), which json() and description() turn into text. Key parts are read from a
 * ReferenceData store on each call, and a missing one gives an empty optional or a false verdict.
 * Digest context and last verdict belong to the thread, so checks need no lock.
 */
#include "vellble/decoder/crypto.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "raw_data_info.hpp"
#include "vellble/cstruct/decode_error.hpp"
#include "vellble/decoder/reference_data.hpp"

namespace vellble::BLEDecoder {

namespace {

// Parsed on first use; the initialisation of a local static is thread-safe.
const BigUInt& publicExponentValue() {
    static const BigUInt value = *BigUInt::fromHex(Crypto::publicExponent);
    return value;
}

constexpr std::size_t sha1Size = 20;

// What each thread keeps for its checks: its digest context, so a digest costs
// its arithmetic, and the check it made last with everything that check was
// computed from.
struct ThreadState {
    // Creation can fail and leave null, which sha1Into tests before use.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digestContext{EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free};
    struct {
        bool kept = false;  // false while the inputs below are being replaced
        bool valid = false;
        // Empty until this thread has stored its first check.
        std::optional<BigUInt> modulus;
        Bytes signature;
        Bytes data;
    } last;
};

ThreadState& threadState() {
    thread_local ThreadState state;
    return state;
}

// The SHA-1 digest of `data`. The method is fetched once.
void sha1Into(ThreadState& state, ByteView data, std::array<std::uint8_t, sha1Size>& digest) {
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> method(
        EVP_MD_fetch(nullptr, "SHA1", nullptr), EVP_MD_free);
    EVP_MD_CTX* context = state.digestContext.get();
    unsigned int size = 0;
    // The init call starts a new digest, so a context left halfway by an earlier failure can be
    // used again.
    if (!method || !context || EVP_DigestInit_ex2(context, method.get(), nullptr) != 1 ||
        EVP_DigestUpdate(context, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context, digest.data(), &size) != 1 || size != sha1Size)
        throw std::runtime_error("SHA-1 digest failed");
}

// An absent value becomes an empty string, which is how info() shows a missing key part.
std::string hexOf(const std::optional<BigUInt>& value) {
    return value ? value->toHex() : std::string();
}

}  // namespace

Crypto Crypto::decode(SharedBytes data, SharedBytes allData) {
    // A longer data is accepted, and only its first signatureSize bytes are kept.
    if (data.size() < signatureSize) throw GenericDecodeError();
    return Crypto(std::move(data).part(0, signatureSize), std::move(allData));
}

Crypto Crypto::decode(ByteView data, ByteView allData) {
    // Tested before first() below, which requires that many bytes to be there.
    if (data.size() < signatureSize) throw GenericDecodeError();
    // The views may end with the call, so both are copied into one buffer, the signature in front
    // and the signed bytes right behind it.
    auto [buffer, room] = SharedBytes::make(signatureSize + allData.size());
    SharedBytes::put(SharedBytes::put(room.data(), data.first(signatureSize)), allData);
    // Taken before the next statement moves buffer away.
    SharedBytes signature = buffer.part(0, signatureSize);
    return decode(std::move(signature), std::move(buffer).part(signatureSize));
}

std::optional<BigUInt> Crypto::key_n(ReferenceData& store) {
    return store.key_n();
}

std::optional<BigUInt> Crypto::key_d(ReferenceData& store) {
    return store.key_d();
}

std::optional<Crypto::Function> Crypto::genDecrypt(BigUInt power, BigUInt modulus) {
    // modExp has no result for a zero modulus, so no function is made for one.
    if (modulus.isZero()) return std::nullopt;
    // The function owns both numbers and does not refer back to the store.
    return Function([power = std::move(power), modulus = std::move(modulus)](const BigUInt& x) {
        return *x.modExp(power, modulus);
    });
}

std::optional<Crypto::Function> Crypto::decryptFunction(ReferenceData& store) {
    auto n = key_n(store);
    if (!n) return std::nullopt;
    return genDecrypt(publicExponentValue(), std::move(*n));
}

std::optional<Crypto::Function> Crypto::encryptFunction(ReferenceData& store) {
    auto n = key_n(store);
    auto d = key_d(store);
    if (!n || !d) return std::nullopt;
    // Signing is the same modular power with d in place of the public exponent.
    return genDecrypt(std::move(*d), std::move(*n));
}

BigUInt Crypto::encrypted_hash() const {
    return BigUInt::fromBytes(signData_);
}

BigUInt Crypto::allDataHash() const {
    return BigUInt::fromBytes(sha1(allData_));
}

std::optional<BigUInt> Crypto::decrypted_hash(ReferenceData& store) const {
    const auto decrypt = decryptFunction(store);
    if (!decrypt) return std::nullopt;
    return (*decrypt)(encrypted_hash());
}

// The signature that key_d would give for these signed bytes; empty when either key part is
// missing.
std::optional<BigUInt> Crypto::saboComputeHash(ReferenceData& store) const {
    const auto encrypt = encryptFunction(store);
    if (!encrypt) return std::nullopt;
    return (*encrypt)(allDataHash());
}

// Signs the digest and undoes it again. With a matching key pair and a modulus larger than the
// digest, this gives allDataHash() back.
std::optional<BigUInt> Crypto::saboDecryptedHash(ReferenceData& store) const {
    const auto decrypt = decryptFunction(store);
    const auto computed = saboComputeHash(store);
    if (!decrypt || !computed) return std::nullopt;
    return (*decrypt)(*computed);
}

bool Crypto::isValidData(ReferenceData& store) const {
    // decrypted_hash() == allDataHash(), computed without making the values.
    const auto n = key_n(store);
    // Without a modulus nothing can be checked, so the answer is false and not an error.
    if (!n) return false;
    // A unit repeats its message for as long as it is in range, so the check
    // made last is often asked for again: its verdict is kept with everything it
    // was computed from (the key's modulus as read now, the signature, the
    // signed bytes) and given again for exactly those alone.
    ThreadState& state = threadState();
    auto& last = state.last;
    // kept has to be tested first: it is true only once modulus has been set, which makes the
    // dereference at the end valid.
    if (last.kept && signData_ == last.signature && allData_ == last.data && *last.modulus == *n)
        return last.valid;
    std::array<std::uint8_t, sha1Size> digest{};
    sha1Into(state, allData_, digest);
    // Both sides are compared as numbers, so leading zero bytes make no difference.
    const bool valid = BigUInt::powerEquals(signData_, publicExponentValue(), *n, digest);
    // Cleared before the copies are replaced: if an assign throws for lack of memory, the
    // half-written entry cannot match a later check.
    last.kept = false;
    last.signature.assign(signData_.begin(), signData_.end());
    last.data.assign(allData_.begin(), allData_.end());
    if (!last.modulus || !(*last.modulus == *n)) last.modulus = *n;
    last.valid = valid;
    last.kept = true;
    return valid;
}

bool Crypto::isValidData() const {
    return isValidData(sharedReferenceData());
}

// dataSha1 is written from a number and so drops leading zero bytes of the digest, while
// encryptedHash and allData are written byte for byte.
Info Crypto::info(ReferenceData& store) const {
    return Info{
        {"type", typeName},
        {"saboComputeEncryptedHash", hexOf(saboComputeHash(store))},
        {"saboDecryptedHash", hexOf(saboDecryptedHash(store))},
        {"encryptedHash", toHex(signData_)},
        {"key_n", hexOf(key_n(store))},
        {"decryptedHash", hexOf(decrypted_hash(store))},
        {"dataSha1", allDataHash().toHex()},
        {"isValid", isValidData(store)},
        {"allData", toHex(allData_)},
    };
}

Info Crypto::info() const {
    return info(sharedReferenceData());
}

// Returns the digest as its full 20 bytes, in a buffer of its own.
Bytes Crypto::sha1(ByteView data) {
    std::array<std::uint8_t, sha1Size> digest{};
    sha1Into(threadState(), data, digest);
    return Bytes(digest.begin(), digest.end());
}

// Emits the members of RawDataInfo for Crypto in this translation unit, so that others can link to
// them.
template class RawDataInfo<Crypto>;

std::string Crypto::json(ReferenceData& store) const {
    return jsonText(info(store));
}

std::string Crypto::description(ReferenceData& store) const {
    return descriptionText(json(store));
}

}  // namespace vellble::BLEDecoder
