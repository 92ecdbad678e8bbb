#include "vellble/common/big_uint.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <climits>
#include <new>

namespace vellble {

namespace {

std::shared_ptr<const BIGNUM> own(BIGNUM* value) {
    if (value == nullptr) throw std::bad_alloc();
    return std::shared_ptr<const BIGNUM>(value,
                                         [](const BIGNUM* v) { BN_free(const_cast<BIGNUM*>(v)); });
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

BigUInt::BigUInt() : value_(own(BN_new())) {}

BigUInt::BigUInt(std::shared_ptr<const BIGNUM> value) : value_(std::move(value)) {}

std::optional<BigUInt> BigUInt::fromHex(std::string_view text) {
    // BN_hex2bn accepts a sign and stops at the first non-digit, so the text is
    // checked first; its length is limited to what it can count.
    if (text.empty() || text.size() > INT_MAX / 4 ||
        !std::all_of(text.begin(), text.end(), isHexDigit))
        return std::nullopt;
    const std::string digits(text);
    BIGNUM* value = nullptr;
    if (BN_hex2bn(&value, digits.c_str()) != static_cast<int>(digits.size())) {
        BN_free(value);
        return std::nullopt;
    }
    return BigUInt(own(value));
}

BigUInt BigUInt::fromBytes(ByteView bytes) {
    if (bytes.size() > INT_MAX) throw std::bad_alloc();
    return BigUInt(own(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)));
}

Bytes BigUInt::toBytes() const {
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(value_.get())));
    BN_bn2bin(value_.get(), bytes.data());
    return bytes;
}

std::string BigUInt::toHex() const {
    return vellble::toHex(toBytes());
}

bool BigUInt::isZero() const {
    return BN_is_zero(value_.get()) != 0;
}

std::optional<BigUInt> BigUInt::modExp(const BigUInt& power, const BigUInt& modulus) const {
    if (modulus.isZero()) return std::nullopt;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    if (!context) throw std::bad_alloc();
    auto result = own(BN_new());
    if (BN_mod_exp(const_cast<BIGNUM*>(result.get()), value_.get(), power.value_.get(),
                   modulus.value_.get(), context.get()) != 1)
        return std::nullopt;
    return BigUInt(std::move(result));
}

bool operator==(const BigUInt& a, const BigUInt& b) {
    return BN_cmp(a.value_.get(), b.value_.get()) == 0;
}

}  // namespace vellble
