/*
 * Keeps a TIFF encoder's output in a byte vector: append copies each buffer onto the end in order,
 * and write_at overwrites bytes already appended.
 */
#include "tiff_sink.h"

#include <cstring>
#include <new>

namespace frameburst {

bool TiffMemorySink::append(TiffBuffer* buffers, std::size_t count) {
    try {
        for (std::size_t i = 0; i < count; ++i) {
            const auto* b = static_cast<const std::uint8_t*>(buffers[i].data);
            bytes.insert(bytes.end(), b, b + buffers[i].size);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool TiffMemorySink::write_at(std::uint64_t offset, const void* data, std::size_t size) {
    // Testing offset first keeps bytes.size() - offset from wrapping; a write may end exactly at
    // the end.
    if (offset > bytes.size() || size > bytes.size() - offset) {
        return false;
    }
    if (size > 0) {
        std::memcpy(bytes.data() + offset, data, size);
    }
    return true;
}

}  // namespace frameburst
