/*
 * Serves every level from libdeflate alone: each Deflater holds one libdeflate compressor, made at
 * construction and reused by bound() and compress() for every strip, which is written in the zlib
 * wrapping.
 */
#include <libdeflate.h>

#include "deflate.h"

namespace frameburst {

bool deflate_available() {
    return true;
}

int deflate_max_level() {
    return 12;
}

Deflater::Deflater(int level) {
    // Levels above 12 are compressed at 12; when libdeflate cannot allocate, state_ stays null and
    // usable() reports false.
    state_ = libdeflate_alloc_compressor(level < 12 ? level : 12);
}

Deflater::~Deflater() {
    if (state_ != nullptr) {
        libdeflate_free_compressor(static_cast<libdeflate_compressor*>(state_));
    }
}

std::size_t Deflater::bound(std::size_t bytes) const {
    return libdeflate_zlib_compress_bound(static_cast<libdeflate_compressor*>(state_), bytes);
}

std::size_t Deflater::compress(const void* in, std::size_t bytes, void* out, std::size_t capacity) {
    return libdeflate_zlib_compress(static_cast<libdeflate_compressor*>(state_), in, bytes, out,
                                    capacity);
}

}  // namespace frameburst
