// Where TIFF encoding puts its bytes, apart from any file: appended in order, and a few bytes
// written over at an earlier offset, for a value known only once what follows is written (the
// header's first directory offset). A file being published is one sink (tiff_file.h), a stack's
// page another (stack.h); TiffMemorySink keeps the bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace frameburst {

// One piece of the bytes a sink is given.
struct TiffBuffer {
    const void* data;
    std::size_t size;
};

class TiffSink {
  public:
    virtual ~TiffSink() = default;
    // Appends `count` buffers in order; may change the array's entries. False when they could not
    // all be stored.
    virtual bool append(TiffBuffer* buffers, std::size_t count) = 0;
    // Writes `size` bytes at `offset`, over bytes appended before.
    virtual bool write_at(std::uint64_t offset, const void* data, std::size_t size) = 0;
};

// A sink in memory: `bytes` holds everything appended, as a file would. False when memory runs
// out, or when write_at reaches beyond the bytes appended.
class TiffMemorySink final : public TiffSink {
  public:
    bool append(TiffBuffer* buffers, std::size_t count) override;
    bool write_at(std::uint64_t offset, const void* data, std::size_t size) override;
    std::vector<std::uint8_t> bytes;
};

}  // namespace frameburst
