#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>

#include "vellble/common/bytes.hpp"

namespace vellble {

// Immutable bytes that the values read from one buffer share. A copy shares the
// buffer instead of copying its bytes, and a part is a view of the same buffer
// that keeps it alive, so a decoded message and everything read from it hold
// one buffer between them. Compared byte for byte, like Bytes; as a contiguous
// range it converts to ByteView wherever one is read.
class SharedBytes {
  public:
    using value_type = std::uint8_t;
    using const_iterator = const std::uint8_t*;
    using iterator = const_iterator;

    SharedBytes() = default;
    SharedBytes(const SharedBytes&) = default;
    SharedBytes& operator=(const SharedBytes&) = default;
    // A value moved from is empty.
    SharedBytes(SharedBytes&& other) noexcept
        : buffer_(std::move(other.buffer_)),
          data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)) {}
    SharedBytes& operator=(SharedBytes&& other) noexcept {
        buffer_ = std::move(other.buffer_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    // A buffer of its own holding a copy of `bytes`.
    explicit SharedBytes(ByteView bytes) {
        auto [shared, room] = make(bytes.size());
        put(room.data(), bytes);
        *this = std::move(shared);
    }

    // A new buffer of `size` bytes, and the room to write them in. The bytes
    // are undefined until written; write them all before sharing the buffer.
    static std::pair<SharedBytes, std::span<std::uint8_t>> make(std::size_t size) {
        std::shared_ptr<std::uint8_t[]> buffer =
            std::make_shared_for_overwrite<std::uint8_t[]>(size);
        std::span<std::uint8_t> room(buffer.get(), size);
        return {SharedBytes(std::move(buffer), room.data(), size), room};
    }

    // `size` bytes from `offset` on, in the same buffer. Throws
    // std::out_of_range when they do not lie within these bytes. Taken from a
    // value about to go, the part takes its share of the buffer over.
    SharedBytes part(std::size_t offset, std::size_t size) const& {
        check(offset, size);
        return SharedBytes(buffer_, data_ + offset, size);
    }
    SharedBytes part(std::size_t offset, std::size_t size) && {
        check(offset, size);
        const std::uint8_t* start = std::exchange(data_, nullptr) + offset;
        size_ = 0;
        return SharedBytes(std::move(buffer_), start, size);
    }
    // The bytes from `offset` to the end.
    SharedBytes part(std::size_t offset) const& { return part(offset, rest(offset)); }
    SharedBytes part(std::size_t offset) && { return std::move(*this).part(offset, rest(offset)); }

    // Copies `bytes` to `out` (room from make()) and returns where they end.
    static std::uint8_t* put(std::uint8_t* out, ByteView bytes) {
        if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
        return out + bytes.size();
    }

    ByteView view() const { return {data_, size_}; }
    // An owned copy.
    Bytes bytes() const { return Bytes(begin(), end()); }

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const_iterator begin() const { return data_; }
    const_iterator end() const { return data_ + size_; }
    std::uint8_t operator[](std::size_t index) const { return data_[index]; }

    friend bool operator==(const SharedBytes& a, ByteView b) {
        return a.size_ == b.size() && (a.data_ == b.data() || a.size_ == 0 ||
                                       std::memcmp(a.data_, b.data(), a.size_) == 0);
    }
    friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a == b.view(); }
    friend bool operator==(const SharedBytes& a, const Bytes& b) { return a == ByteView(b); }

  private:
    SharedBytes(std::shared_ptr<const std::uint8_t[]> buffer, const std::uint8_t* data,
                std::size_t size)
        : buffer_(std::move(buffer)), data_(data), size_(size) {}

    void check(std::size_t offset, std::size_t size) const {
        if (offset > size_ || size > size_ - offset)
            throw std::out_of_range("SharedBytes::part outside the bytes");
    }
    std::size_t rest(std::size_t offset) const {
        if (offset > size_) throw std::out_of_range("SharedBytes::part outside the bytes");
        return size_ - offset;
    }

    std::shared_ptr<const std::uint8_t[]> buffer_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vellble
