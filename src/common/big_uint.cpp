#include "vellble/common/big_uint.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <new>

namespace vellble {

// The number, and its Montgomery form once it has served as an odd modulus.
struct BigUInt::Rep {
    explicit Rep(BIGNUM* v) : value(v) {
        if (value == nullptr) throw std::bad_alloc();
    }
    ~Rep() {
        BN_MONT_CTX_free(montgomery);
        BN_free(value);
    }
    Rep(const Rep&) = delete;
    Rep& operator=(const Rep&) = delete;

    // The Montgomery form, made once; null when it cannot be made. Once made it
    // is read without taking the once flag.
    const BN_MONT_CTX* montgomeryForm(BN_CTX* context) const {
        if (made.load(std::memory_order_acquire)) return montgomery;
        std::call_once(once, [&] {
            BN_MONT_CTX* form = BN_MONT_CTX_new();
            if (form != nullptr && BN_MONT_CTX_set(form, value, context) != 1) {
                BN_MONT_CTX_free(form);
                form = nullptr;
            }
            montgomery = form;
            made.store(true, std::memory_order_release);
        });
        return montgomery;
    }

    BIGNUM* value;
    mutable std::once_flag once;
    mutable std::atomic<bool> made = false;
    mutable BN_MONT_CTX* montgomery = nullptr;
};

namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The scratch space of the arithmetic, one per thread and kept: OpenSSL's, and
// the three numbers of powerEquals.
struct Scratch {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context{BN_CTX_new(), BN_CTX_free};
    Number base{BN_new(), BN_free}, result{BN_new(), BN_free}, expected{BN_new(), BN_free};
};

Scratch& scratch() {
    thread_local Scratch space;
    if (!space.context || !space.base || !space.result || !space.expected) throw std::bad_alloc();
    return space;
}

}  // namespace

BigUInt::BigUInt() : rep_(std::make_shared<const Rep>(BN_new())) {}

BigUInt::BigUInt(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

const BIGNUM* BigUInt::get() const {
    return rep_->value;
}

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
    return BigUInt(std::make_shared<const Rep>(value));
}

BigUInt BigUInt::fromBytes(ByteView bytes) {
    if (bytes.size() > INT_MAX) throw std::bad_alloc();
    return BigUInt(std::make_shared<const Rep>(
        BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)));
}

Bytes BigUInt::toBytes() const {
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(get())));
    BN_bn2bin(get(), bytes.data());
    return bytes;
}

std::string BigUInt::toHex() const {
    return vellble::toHex(toBytes());
}

bool BigUInt::isZero() const {
    return BN_is_zero(get()) != 0;
}

std::optional<BigUInt> BigUInt::modExp(const BigUInt& power, const BigUInt& modulus) const {
    if (modulus.isZero()) return std::nullopt;
    BN_CTX* context = scratch().context.get();
    auto result = std::make_shared<const Rep>(BN_new());
    BIGNUM* r = result->value;
    // An odd modulus has a Montgomery form, kept with it; an even one is rare
    // (no key) and takes BN_mod_exp's own way.
    const BN_MONT_CTX* form =
        BN_is_odd(modulus.get()) ? modulus.rep_->montgomeryForm(context) : nullptr;
    const int ok = form != nullptr ? BN_mod_exp_mont(r, get(), power.get(), modulus.get(), context,
                                                     const_cast<BN_MONT_CTX*>(form))
                                   : BN_mod_exp(r, get(), power.get(), modulus.get(), context);
    if (ok != 1) return std::nullopt;
    return BigUInt(std::move(result));
}

bool BigUInt::powerEquals(ByteView base, const BigUInt& power, const BigUInt& modulus,
                          ByteView expected) {
    if (modulus.isZero()) return false;
    if (base.size() > INT_MAX || expected.size() > INT_MAX) throw std::bad_alloc();
    Scratch& space = scratch();
    BN_CTX* context = space.context.get();
    BIGNUM* b = space.base.get();
    BIGNUM* r = space.result.get();
    BIGNUM* x = space.expected.get();
    if (BN_bin2bn(base.data(), static_cast<int>(base.size()), b) == nullptr ||
        BN_bin2bn(expected.data(), static_cast<int>(expected.size()), x) == nullptr)
        throw std::bad_alloc();
    const BN_MONT_CTX* form =
        BN_is_odd(modulus.get()) ? modulus.rep_->montgomeryForm(context) : nullptr;
    const int ok = form != nullptr ? BN_mod_exp_mont(r, b, power.get(), modulus.get(), context,
                                                     const_cast<BN_MONT_CTX*>(form))
                                   : BN_mod_exp(r, b, power.get(), modulus.get(), context);
    return ok == 1 && BN_cmp(r, x) == 0;
}

bool operator==(const BigUInt& a, const BigUInt& b) {
    return BN_cmp(a.get(), b.get()) == 0;
}

}  // namespace vellble
