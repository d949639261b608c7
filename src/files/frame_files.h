// Every frame converted as a TIFF file of its own, published at its turn under the name the run
// gave it: uncompressed, or compressed in strips of COMPRESSED_STRIP_BYTES (tiff_writer.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame_output.h"

namespace frameburst {

// The description stored in the TIFF file of frame k of an input announcing `frame_count` frames.
inline constexpr std::size_t DESCRIPTION_BYTES = 150;
void frame_description(std::uint32_t frame_count, std::uint64_t k, char* description);

// Counts are stored unsigned but shown as signed 32-bit numbers.
long as_signed32(std::uint64_t value);

struct FrameFilesSettings {
    std::int32_t width = 0;
    std::int32_t height = 0;
    int compress_level = 0;  // Deflate; 0: uncompressed
    bool sync = false;       // every file on stable storage before it gets its name
};

std::unique_ptr<FrameOutput> make_frame_files(const FrameFilesSettings& settings);

}  // namespace frameburst
