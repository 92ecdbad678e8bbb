/*
 * Serves a recording's bytes from one buffer, whether they arrive plain or compressed. The range
 * from begin_ to end_ in buffer_ holds bytes ready but not yet taken; peek() looks at them, read()
 * takes them, and both call fill() when they run short. fill() moves the rest to the front and
 * adds more, through readRaw() for plain input or inflateMore() for compressed input, which in
 * turn keeps its undecoded bytes in raw_. openStream() puts a stdio stream on top of read(), so
 * its user shares the same position.
 */
#include "recording_input.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "vellble/interop/recording.hpp"

namespace vellble::drive {

namespace {

// Must not be smaller than kMaxPeek: fill() returns true on a full buffer, so a peek larger than
// the buffer would loop for ever.
constexpr std::size_t kBufferBytes = 128 * 1024;
constexpr std::size_t kMaxPeek = 64 * 1024;
constexpr std::size_t kRawBytes = 64 * 1024;
// zlib's window bits, plus 32: a gzip or a zlib header, told apart by zlib.
constexpr int kAnyHeader = 15 + 32;

bool gzipMagic(ByteView bytes) {
    return bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
}

// A zlib header: deflate with a window of at most 32 KiB, and its check bits.
bool zlibHeader(ByteView bytes) {
    // The two bytes, read as one big-endian number, must divide by 31: 0x78 0x9C is 30876, which
    // is 31 * 996.
    return bytes.size() >= 2 && bytes[0] == 0x78 && ((bytes[0] << 8) | bytes[1]) % 31 == 0;
}

}  // namespace

RecordingInput::RecordingInput(std::streambuf& in, std::string name)
    : in_(in), name_(std::move(name)), buffer_(kBufferBytes) {
    // Uncompressed at first: the first bytes say whether to inflate.
    while (end_ < 2 && !rawEnd_) {
        // A read may bring a single byte, so this goes on until there are the two that the checks
        // need, or the input ends. An empty or one-byte input is taken as plain.
        const std::size_t got = readRaw(buffer_.data() + end_, kRawBytes - end_);
        end_ += got;
    }
    const ByteView first(buffer_.data(), end_);
    if (!gzipMagic(first) && !zlibHeader(first)) return;
    compressed_ = true;
    // The bytes read so far are compressed data, so they move over to be inflated, and buffer_
    // starts again empty for the result.
    raw_.assign(first.begin(), first.end());
    // Later reads use raw_.size() as the room they have. Resizing may move the data, so it comes
    // before next_in is set.
    raw_.resize(std::max(raw_.size(), kRawBytes));
    end_ = 0;
    zlib_ = std::make_unique<z_stream>();
    // zlib needs its allocator fields set before the init call; null ones select its own
    // allocator.
    std::memset(zlib_.get(), 0, sizeof(z_stream));
    if (inflateInit2(zlib_.get(), kAnyHeader) != Z_OK) throw std::bad_alloc();
    zlib_->next_in = raw_.data();
    zlib_->avail_in = static_cast<uInt>(first.size());
}

RecordingInput::~RecordingInput() {
    if (zlib_) inflateEnd(zlib_.get());
}

// The end is remembered, so a pipe or terminal that has ended is not asked again.
std::size_t RecordingInput::readRaw(std::uint8_t* out, std::size_t size) {
    if (rawEnd_) return 0;
    const auto n = in_.sgetn(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
    if (n <= 0) {
        rawEnd_ = true;
        return 0;
    }
    return static_cast<std::size_t>(n);
}

// Appends at least one inflated byte at end_, or returns false when there are none left. It goes
// round until then, because one inflate() call may consume input, such as a header, and yield
// nothing.
bool RecordingInput::inflateMore() {
    z_stream& z = *zlib_;
    const std::size_t before = end_;
    while (end_ == before && end_ < buffer_.size()) {
        if (streamEnded_) {
            // Another gzip member may follow (concatenated files); anything
            // else after the end of the data is not read.
            if (z.avail_in < 2 && !rawEnd_) {
                // Fewer than two bytes are left, too few for the magic, so a lone one moves to the
                // front and more are read behind it.
                std::memmove(raw_.data(), z.next_in, z.avail_in);
                z.avail_in +=
                    static_cast<uInt>(readRaw(raw_.data() + z.avail_in, raw_.size() - z.avail_in));
                z.next_in = raw_.data();
            }
            if (!gzipMagic(ByteView(z.next_in, z.avail_in))) return false;
            // Starts the next member with the same state; next_in and avail_in stay as they are,
            // at its header.
            inflateReset(&z);
            streamEnded_ = false;
        }
        if (z.avail_in == 0) {
            z.avail_in = static_cast<uInt>(readRaw(raw_.data(), raw_.size()));
            z.next_in = raw_.data();
            if (z.avail_in == 0) {
                // The input ended while a stream was still open. The bytes inflated so far stay
                // readable.
                compressedCut_ = true;
                return false;
            }
        }
        z.next_out = buffer_.data() + end_;
        z.avail_out = static_cast<uInt>(buffer_.size() - end_);
        const int result = inflate(&z, Z_NO_FLUSH);
        // What inflate() left free gives the new end: 100000 free of 131072 bytes puts end_ at
        // 31072.
        end_ = buffer_.size() - z.avail_out;
        if (result == Z_STREAM_END) {
            streamEnded_ = true;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            throw RecordingError(name_, offset_ + (end_ - begin_),
                                 std::string("compressed data is corrupt (") +
                                     (z.msg ? z.msg : "zlib error " + std::to_string(result)) +
                                     ")");
        }
    }
    return end_ > before;
}

// Returns whether peek() and read() may go on; false means that no further bytes came.
bool RecordingInput::fill() {
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) return true;
    if (compressed_) return inflateMore();
    const std::size_t got = readRaw(buffer_.data() + end_, buffer_.size() - end_);
    end_ += got;
    return got > 0;
}

// The view points into buffer_, so the next call that fills it may move or overwrite the bytes.
ByteView RecordingInput::peek(std::size_t size) {
    size = std::min(size, kMaxPeek);
    while (end_ - begin_ < size && fill()) {
    }
    return ByteView(buffer_.data() + begin_, std::min(size, end_ - begin_));
}

std::size_t RecordingInput::read(std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        // Refills only when all buffered bytes are taken, so nothing has to be moved first.
        if (begin_ == end_ && !fill()) break;
        const std::size_t n = std::min(size - got, end_ - begin_);
        std::memcpy(out + got, buffer_.data() + begin_, n);
        begin_ += n;
        got += n;
    }
    offset_ += got;
    return got;
}

// May have to read from the source, and so can wait on a pipe.
bool RecordingInput::atEnd() {
    return begin_ == end_ && !fill();
}

// An exception (corrupt compressed data) must not cross libpcap's C code: it is
// kept, the stream reports a read error, and rethrowStreamFailure() throws it.
FILE* RecordingInput::openStream() {
    const cookie_io_functions_t functions{
        .read = [](void* cookie, char* out, std::size_t size) -> ssize_t {
            auto& input = *static_cast<RecordingInput*>(cookie);
            try {
                return static_cast<ssize_t>(input.read(reinterpret_cast<std::uint8_t*>(out), size));
            } catch (...) {
                // The previous stdio call just sees -1; the exception waits in failure_ until
                // someone asks for it.
                input.failure_ = std::current_exception();
                return -1;
            }
        },
        .write = nullptr,
        .seek = [](void* cookie, off64_t* position, int whence) -> int {
            // Only ftell(): where the stream is.
            if (whence != SEEK_CUR || *position != 0) return -1;
            *position = static_cast<off64_t>(static_cast<RecordingInput*>(cookie)->offset());
            return 0;
        },
        .close = [](void*) { return 0; },
    };
    // The stream keeps a bare pointer to this object, which must neither move nor be destroyed
    // before the stream is closed.
    FILE* file = fopencookie(this, "r", functions);
    if (!file) throw std::bad_alloc();
    setvbuf(file, nullptr, _IOFBF, kRawBytes);
    return file;
}

void RecordingInput::rethrowStreamFailure() {
    // Cleared as it is thrown, so a second call does nothing.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace vellble::drive
