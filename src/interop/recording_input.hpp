#pragma once

// The bytes of a recording, read once from the start: from a file, a pipe or
// standard input alike (nothing seeks), inflated on the way when they are gzip
// or zlib data. The readers tell the format from the first bytes, which they
// look at before reading, and report places as offsets into the (inflated)
// bytes. libpcap reads through a stdio stream over the same bytes.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "vellble/common/bytes.hpp"

namespace vellble::drive {

class RecordingInput {
  public:
    // Reads `in` (not owned, it must outlive this); `name` for the errors.
    RecordingInput(std::streambuf& in, std::string name);
    ~RecordingInput();
    RecordingInput(const RecordingInput&) = delete;
    RecordingInput& operator=(const RecordingInput&) = delete;

    const std::string& name() const { return name_; }
    bool compressed() const { return compressed_; }

    // The next `size` bytes (at most 64 KiB) without taking them; fewer at the
    // end of the input.
    ByteView peek(std::size_t size);
    // Takes up to `size` bytes into `out`; fewer only at the end of the input.
    std::size_t read(std::uint8_t* out, std::size_t size);
    // The bytes taken so far.
    std::uint64_t offset() const { return offset_; }
    // Whether every byte has been taken.
    bool atEnd();
    // Compressed data that stopped before its end (a file copied while it was
    // written): the inflated bytes end there, and this says so.
    bool compressedDataCut() const { return compressedCut_; }

    // A stdio stream reading the bytes from the current place on, for libpcap
    // (which closes it; this input stays open). ftell() on it gives offset().
    FILE* openStream();
    // Throws what made the stream's reading fail, if anything did.
    void rethrowStreamFailure();

  private:
    bool fill();
    std::size_t readRaw(std::uint8_t* out, std::size_t size);
    bool inflateMore();

    std::streambuf& in_;
    std::string name_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t offset_ = 0;
    bool rawEnd_ = false;
    // Inflation, when the input is compressed.
    bool compressed_ = false;
    bool compressedCut_ = false;
    bool streamEnded_ = false;
    std::unique_ptr<z_stream> zlib_;
    std::vector<std::uint8_t> raw_;
    std::exception_ptr failure_;
};

}  // namespace vellble::drive
