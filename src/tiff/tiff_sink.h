// Where TIFF encoding puts its bytes, apart from any file: appended in order, and a few bytes
// written over at an earlier offset, for a value known only once what follows is written (the
// header's first directory offset). A file being published is one sink; other outputs may be
// others.
#pragma once

#include <cstddef>
#include <cstdint>

#include "output_file.h"

namespace frameburst {

class TiffSink {
  public:
    virtual ~TiffSink() = default;
    // Appends `count` buffers in order; may change the array's entries. False when they could not
    // all be stored.
    virtual bool append(OutputBuffer* buffers, std::size_t count) = 0;
    // Writes `size` bytes at `offset`, over bytes appended before.
    virtual bool write_at(std::uint64_t offset, const void* data, std::size_t size) = 0;
};

}  // namespace frameburst
