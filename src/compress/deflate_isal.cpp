// ISA-L's igzip for the fast levels, libdeflate for the smaller ones.
//
// igzip compresses camera-like frames about twice as fast as libdeflate's fastest level, at about
// the size libtiff's own Deflate gives; libdeflate's higher levels make smaller files at a fraction
// of the speed. The levels of --compress go from the one to the other:
//
//   1        igzip level 2 (the default)
//   2        igzip level 3
//   3 to 12  libdeflate levels 3 to 12 (without libdeflate in the build: as level 2)
//
// igzip's level 1 is left out: 5% faster than its level 2 here, 1.2% larger than libtiff's files.
#include <isa-l.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#ifdef FRAMEBURST_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "deflate.h"

namespace frameburst {

namespace {

// The highest level of --compress that igzip serves.
constexpr int IGZIP_LEVELS = 2;

// A stored block of Deflate holds at most this many bytes behind a 5-byte header.
constexpr std::size_t STORED_BLOCK_BYTES = 65535;
constexpr std::size_t STORED_HEADER_BYTES = 5;
// The zlib wrapping: a 2-byte header and the 4-byte Adler-32 of the data.
constexpr std::size_t ZLIB_WRAPPING_BYTES = 2 + 4;

#ifdef FRAMEBURST_WITH_LIBDEFLATE
struct LibdeflateFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
#endif

struct State {
    int igzip_level = 0;  // 0: libdeflate compresses
    isal_zstream stream{};
    std::unique_ptr<std::uint8_t[]> level_buffer;
    std::uint32_t level_buffer_bytes = 0;
#ifdef FRAMEBURST_WITH_LIBDEFLATE
    std::unique_ptr<libdeflate_compressor, LibdeflateFree> libdeflate;
#endif
};

}  // namespace

bool deflate_available() {
    return true;
}

int deflate_max_level() {
#ifdef FRAMEBURST_WITH_LIBDEFLATE
    return 12;
#else
    return IGZIP_LEVELS;
#endif
}

Deflater::Deflater(int level) {
    auto state = std::unique_ptr<State>(new (std::nothrow) State);
    if (state == nullptr) {
        return;
    }
    if (level > IGZIP_LEVELS) {
#ifdef FRAMEBURST_WITH_LIBDEFLATE
        state->libdeflate.reset(libdeflate_alloc_compressor(level < 12 ? level : 12));
        if (state->libdeflate == nullptr) {
            return;
        }
        state_ = state.release();
        return;
#else
        level = IGZIP_LEVELS;
#endif
    }
    // --compress 1 and 2 are igzip's levels 2 and 3, each with its default buffer.
    state->igzip_level = level + 1;
    state->level_buffer_bytes = level == 1 ? ISAL_DEF_LVL2_DEFAULT : ISAL_DEF_LVL3_DEFAULT;
    state->level_buffer.reset(new (std::nothrow) std::uint8_t[state->level_buffer_bytes]);
    if (state->level_buffer == nullptr) {
        return;
    }
    state_ = state.release();
}

Deflater::~Deflater() {
    delete static_cast<State*>(state_);
}

std::size_t Deflater::bound(std::size_t bytes) const {
#ifdef FRAMEBURST_WITH_LIBDEFLATE
    const auto* s = static_cast<const State*>(state_);
    if (s != nullptr && s->igzip_level == 0) {
        return libdeflate_zlib_compress_bound(s->libdeflate.get(), bytes);
    }
#endif
    // Data that igzip cannot make smaller it stores as it is, in stored blocks (which also makes
    // the bound at least the 8 bytes of output igzip asks for, however little it writes).
    const std::size_t blocks = bytes / STORED_BLOCK_BYTES + 1;
    return bytes + blocks * STORED_HEADER_BYTES + ZLIB_WRAPPING_BYTES;
}

std::size_t Deflater::compress(const void* in, std::size_t bytes, void* out, std::size_t capacity) {
    State& s = *static_cast<State*>(state_);
#ifdef FRAMEBURST_WITH_LIBDEFLATE
    if (s.igzip_level == 0) {
        return libdeflate_zlib_compress(s.libdeflate.get(), in, bytes, out, capacity);
    }
#endif
    // igzip counts in 32 bits; a strip is far smaller.
    constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
    if (bytes > most) {
        return 0;
    }
    isal_zstream& z = s.stream;
    isal_deflate_stateless_init(&z);
    z.level = static_cast<std::uint32_t>(s.igzip_level);
    z.level_buf = s.level_buffer.get();
    z.level_buf_size = s.level_buffer_bytes;
    z.gzip_flag = IGZIP_ZLIB;
    z.flush = NO_FLUSH;
    z.end_of_stream = 1;
    // igzip reads its input through a pointer to non-const bytes, but does not write to it.
    z.next_in = static_cast<std::uint8_t*>(const_cast<void*>(in));
    z.avail_in = static_cast<std::uint32_t>(bytes);
    z.next_out = static_cast<std::uint8_t*>(out);
    z.avail_out = static_cast<std::uint32_t>(capacity < most ? capacity : most);
    if (isal_deflate_stateless(&z) != COMP_OK) {
        return 0;
    }
    return z.total_out;
}

}  // namespace frameburst
