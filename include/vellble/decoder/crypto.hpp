#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "vellble/common/big_uint.hpp"
#include "vellble/common/bytes.hpp"
#include "vellble/common/shared_bytes.hpp"
#include "vellble/decoder/raw_data.hpp"
#include "vellble/decoder/reference_data.hpp"
#include "vellble/export.hpp"

namespace vellble::BLEDecoder {

// The signature of a message and the bytes it signs. The message is valid when
// the signature, read as a big-endian integer and raised to the public
// exponent modulo the key's modulus, equals the SHA-1 digest of the signed
// bytes read the same way (no padding scheme).
//
// The key comes from the reference data store on every read, never cached, so
// a message judged after a data update is judged with the new key. Each member
// that needs the key takes the store; the forms without it use the shared
// store, BLEDecoder::default_().
class VELLBLE_EXPORT Crypto : public RawDataInfo<Crypto> {
  public:
    static constexpr std::string_view typeName = "Crypto";
    // The signature's length in the signature part.
    static constexpr std::size_t signatureSize = 32;
    // The public exponent of the roadside units' signing key, in the form the
    // key texts take (hexadecimal).
    static constexpr std::string_view publicExponent = "10001";

    using Function = std::function<BigUInt(const BigUInt&)>;

    // The first 32 bytes of `data` (the signature part; later bytes are not
    // part of the signature) and the signed bytes. Throws GenericDecodeError
    // when `data` is shorter than 32 bytes. The first form shares the buffers
    // it is given, the second copies the bytes into one of its own.
    static Crypto decode(SharedBytes data, SharedBytes allData);
    static Crypto decode(ByteView data, ByteView allData);

    // The signature (32 bytes) and the signed bytes.
    const SharedBytes& signData() const { return signData_; }
    const SharedBytes& allData() const { return allData_; }

    // The verdict: false without a usable key. Each thread keeps its last
    // verdict with the modulus, signature and signed bytes it was computed from,
    // and gives it again, without the arithmetic, for the same three.
    bool isValidData(ReferenceData& store) const;
    bool isValidData() const;

    // The key's modulus and private exponent as the store has them now.
    // kept name (docs/glossary.md)
    static std::optional<BigUInt> key_n(ReferenceData& store);
    static std::optional<BigUInt> key_d(ReferenceData& store);

    // x -> x^e mod key_n; nothing without a modulus.
    static std::optional<Function> decryptFunction(ReferenceData& store);
    // x -> x^key_d mod key_n; nothing without both.
    static std::optional<Function> encryptFunction(ReferenceData& store);

    // signData as a big-endian integer.
    BigUInt encrypted_hash() const;
    // The SHA-1 digest of allData as a big-endian integer.
    BigUInt allDataHash() const;
    // encrypted_hash^e mod n.
    std::optional<BigUInt> decrypted_hash(ReferenceData& store) const;
    // The signature this library would make itself: allDataHash^d mod n.
    std::optional<BigUInt> saboComputeHash(ReferenceData& store) const;
    // saboComputeHash^e mod n: allDataHash again when the key pair matches.
    std::optional<BigUInt> saboDecryptedHash(ReferenceData& store) const;

    // Nine entries of diagnostics, hexadecimal in lower case, absent values as
    // the empty text. Computing it costs powers with the private exponent; the
    // exponent itself is never part of it.
    Info info(ReferenceData& store) const;
    using RawDataInfo::description;
    using RawDataInfo::json;
    std::string json(ReferenceData& store) const;
    std::string description(ReferenceData& store) const;
    Info info() const;

    // The 20-byte SHA-1 digest.
    static Bytes sha1(ByteView data);

    friend bool operator==(const Crypto&, const Crypto&) = default;

  private:
    Crypto(SharedBytes signData, SharedBytes allData)
        : signData_(std::move(signData)), allData_(std::move(allData)) {}

    // x -> x^power mod modulus; nothing for a zero modulus, which is no key.
    static std::optional<Function> genDecrypt(BigUInt power, BigUInt modulus);

    SharedBytes signData_;
    SharedBytes allData_;
};

}  // namespace vellble::BLEDecoder
