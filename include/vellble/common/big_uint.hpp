#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vellble/common/bytes.hpp"
#include "vellble/export.hpp"

struct bignum_st;

namespace vellble {

// An unsigned integer of any length (OpenSSL BIGNUM underneath).
//
// Values are immutable and share their representation, so copying is cheap;
// every operation makes a new value. A value used as an odd modulus keeps its
// Montgomery form (made on first use), so the powers modulo one key value cost
// only their arithmetic.
class VELLBLE_EXPORT BigUInt {
  public:
    BigUInt();  // zero

    // From hexadecimal text of any length, either case; nothing when the text is
    // empty or holds any other character (no sign, no prefix, no blanks).
    static std::optional<BigUInt> fromHex(std::string_view text);
    // From bytes read big-endian (the first byte is the most significant); no
    // bytes give zero.
    static BigUInt fromBytes(ByteView bytes);

    // Big-endian bytes without leading zero bytes; zero gives no bytes.
    Bytes toBytes() const;
    // Lower-case hexadecimal text of toBytes(), two digits per byte (so zero
    // gives the empty text).
    std::string toHex() const;

    bool isZero() const;

    // This value raised to `power`, modulo `modulus`; nothing when the modulus
    // is zero.
    std::optional<BigUInt> modExp(const BigUInt& power, const BigUInt& modulus) const;

    // Whether `base` raised to `power` modulo `modulus` equals `expected`, both
    // read as big-endian bytes like fromBytes: the same as comparing
    // fromBytes(base).modExp(power, modulus) with fromBytes(expected), without
    // making the values (the thread's scratch numbers are used). False when the
    // modulus is zero.
    static bool powerEquals(ByteView base, const BigUInt& power, const BigUInt& modulus,
                            ByteView expected);

    friend VELLBLE_EXPORT bool operator==(const BigUInt& a, const BigUInt& b);

  private:
    struct Rep;
    explicit BigUInt(std::shared_ptr<const Rep> rep);
    const bignum_st* get() const;
    std::shared_ptr<const Rep> rep_;
};

}  // namespace vellble
