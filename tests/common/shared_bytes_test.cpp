/*
 * Checks SharedBytes, a view of a byte buffer that its parts hold in common. part() points into
 * the same buffer instead of copying, so the buffer must live until the last holder is gone.
 * Comparison goes by content, bounds are checked on each call, and moving out of a value leaves it
 * empty.
 */
#include "vellble/common/shared_bytes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <utility>

namespace vellble {
namespace {

const Bytes digits{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(SharedBytes, PartsShareTheBufferAndKeepItAlive) {
    // The optional lets the test destroy the first holder at a chosen moment, while its parts are
    // still in use.
    std::optional<SharedBytes> whole(std::in_place, digits);
    const SharedBytes middle = whole->part(3, 4);
    const SharedBytes tail = whole->part(7);
    EXPECT_EQ(middle.data(), whole->data() + 3) << "a part is a view, not a copy";
    whole.reset();
    // The buffer lives on in its parts (the sanitizer build reads freed memory
    // as a failure).
    EXPECT_EQ(middle, (Bytes{'3', '4', '5', '6'}));
    EXPECT_EQ(tail, (Bytes{'7', '8', '9'}));
    EXPECT_EQ(middle.part(1, 2).bytes(), (Bytes{'4', '5'}));
}

TEST(SharedBytes, ComparesBytesNotBuffers) {
    const SharedBytes a(digits);
    const SharedBytes b(digits);
    EXPECT_NE(a.data(), b.data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, ByteView(digits));
    EXPECT_EQ(a.part(0, 0), SharedBytes());
    EXPECT_NE(a, a.part(0, 9));
    EXPECT_NE(a.part(0, 2), a.part(1, 2));
    EXPECT_EQ(SharedBytes(Bytes{}), Bytes{});
}

TEST(SharedBytes, APartOutsideTheBytesIsRefused) {
    const SharedBytes bytes(digits);
    struct Case {
        std::size_t offset, size;
    };
    // An offset past the end is refused even for no bytes, while offset 10, the exact end, gives
    // an empty part. In the last case 1 + SIZE_MAX wraps to 0, so a check of the sum would pass;
    // the size has to be compared with what remains after the offset.
    for (const Case c : {Case{11, 0}, Case{10, 1}, Case{4, 7}, Case{1, SIZE_MAX}}) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
        EXPECT_THROW(bytes.part(c.offset, c.size), std::out_of_range);
        // The unnamed copy calls part() on an rvalue, the form that empties its source in the next
        // test.
        EXPECT_THROW(SharedBytes(bytes).part(c.offset, c.size), std::out_of_range);
    }
    EXPECT_THROW(bytes.part(11), std::out_of_range);
    EXPECT_TRUE(bytes.part(10).empty());
}

TEST(SharedBytes, AValueMovedFromOrIntoAPartIsLeftEmpty) {
    SharedBytes source(digits);
    const SharedBytes part = std::move(source).part(8);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): its state is specified
    EXPECT_EQ(source.data(), nullptr);
    EXPECT_EQ(part, (Bytes{'8', '9'}));

    SharedBytes moved = part;
    const SharedBytes target = std::move(moved);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target, part);
}

}  // namespace
}  // namespace vellble
