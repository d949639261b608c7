#include <zlib.h>

#include <new>

#include "deflate.h"

namespace frameburst {

bool deflate_available() {
    return true;
}

int deflate_max_level() {
    return 9;
}

// zlib keeps no compressor between calls of compress2(); a z_stream is kept and reset instead,
// so that its tables are not allocated for every strip.
Deflater::Deflater(int level) {
    auto* stream = new (std::nothrow) z_stream{};
    if (stream != nullptr && deflateInit(stream, level < 9 ? level : 9) != Z_OK) {
        delete stream;
        stream = nullptr;
    }
    state_ = stream;
}

Deflater::~Deflater() {
    if (state_ != nullptr) {
        auto* stream = static_cast<z_stream*>(state_);
        deflateEnd(stream);
        delete stream;
    }
}

std::size_t Deflater::bound(std::size_t bytes) const {
    return deflateBound(static_cast<z_stream*>(state_), static_cast<uLong>(bytes));
}

std::size_t Deflater::compress(const void* in, std::size_t bytes, void* out, std::size_t capacity) {
    auto* stream = static_cast<z_stream*>(state_);
    if (deflateReset(stream) != Z_OK) {
        return 0;
    }
    stream->next_in = static_cast<Bytef*>(const_cast<void*>(in));
    stream->avail_in = static_cast<uInt>(bytes);
    stream->next_out = static_cast<Bytef*>(out);
    stream->avail_out = static_cast<uInt>(capacity);
    if (deflate(stream, Z_FINISH) != Z_STREAM_END) {
        return 0;
    }
    return capacity - stream->avail_out;
}

}  // namespace frameburst
