// Deflate in the zlib wrapping (RFC 1950), which TIFF's compression 8 stores in every strip.
// One small seam over well-kept libraries, chosen by CMake: deflate_isal.cpp where ISA-L is found
// (its igzip for the fast levels, libdeflate for the others where that is found too),
// deflate_libdeflate.cpp with libdeflate alone, deflate_zlib.cpp with zlib (the Windows build).
// Builds with none of them have no compression (deflate_none.cpp).
#pragma once

#include <cstddef>

namespace frameburst {

// Whether this build can compress at all.
bool deflate_available();

// The levels the library offers: 1 (fastest) to deflate_max_level() (smallest). A Deflater asked
// for a higher level compresses at this one.
int deflate_max_level();

// A compressor for one thread, kept from one strip to the next.
class Deflater {
  public:
    // A compressor at `level` (1 or more; above deflate_max_level(), at that level).
    explicit Deflater(int level);
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Whether the compressor could be made (memory).
    bool usable() const { return state_ != nullptr; }

    // The most bytes compress() may write for `bytes` bytes of input.
    std::size_t bound(std::size_t bytes) const;

    // Compresses `bytes` bytes at `in` into `out`, which holds at least bound(bytes) bytes;
    // returns the bytes written, 0 on failure.
    std::size_t compress(const void* in, std::size_t bytes, void* out, std::size_t capacity);

  private:
    void* state_ = nullptr;
};

}  // namespace frameburst
