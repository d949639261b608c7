/*
 * Reports a build without compression: no level is offered, and every Deflater stays unusable,
 * bounding and writing zero bytes.
 */
#include "deflate.h"

namespace frameburst {

bool deflate_available() {
    return false;
}

int deflate_max_level() {
    return 0;
}

Deflater::Deflater(int) {}

Deflater::~Deflater() = default;

std::size_t Deflater::bound(std::size_t) const {
    return 0;
}

std::size_t Deflater::compress(const void*, std::size_t, void*, std::size_t) {
    return 0;
}

}  // namespace frameburst
