// The frame loops behind run_frames, one on the calling thread and one with worker threads, and
// what they share: output names, descriptions and the pieces a frame is decoded and written in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "his_reader.h"

namespace frameburst {

// Counts are stored unsigned but shown as signed 32-bit numbers.
long as_signed32(std::uint64_t value);

// The output name of frame k (from 0): the prefix, used literally, then k + 1 with four digits,
// or five when the file announces 10000 frames or more, then ".tif".
void frame_name(const char* prefix, std::uint32_t frame_count, std::uint64_t k, std::string& name);

// The description stored in the TIFF file of frame k.
inline constexpr std::size_t DESCRIPTION_BYTES = 150;
void frame_description(std::uint32_t frame_count, std::uint64_t k, char* description);

// Frames are decoded and written in pieces of about this many samples (256 KiB of 16-bit
// samples), so that a piece goes from the input to the output while it is in the processor's
// cache instead of through main memory.
inline constexpr std::uint64_t PIECE_SAMPLES = std::uint64_t{128} << 10;

// Rows per piece for frames of `shape`: at least 1, and even when rows have an odd number of
// samples, so that every piece but the last ends on a whole group of packed 12-bit samples.
std::uint64_t piece_rows(const HisFrameShape& shape);

// Rows `first_row` to `first_row + rows - 1` of a frame, and where their pixel bytes lie in it.
struct FramePiece {
    std::uint64_t first_row = 0;
    std::uint64_t rows = 0;
    std::uint64_t first_sample = 0;
    std::uint64_t samples = 0;
    std::uint64_t byte_offset = 0;  // of the piece's pixel bytes within the frame's
    std::uint64_t bytes = 0;        // pixel bytes of the piece (the last one ends with the frame)
};
FramePiece frame_piece(const HisFrameShape& shape, std::uint64_t rows_per_piece,
                       std::uint64_t first_row);

// The two loops; see run_frames.
int run_frames_serial(std::FILE* in, const HisFrameShape& shape, std::uint32_t frame_count,
                      const char* prefix, std::FILE* out, std::FILE* err);
int run_frames_pipeline(std::FILE* in, const HisFrameShape& shape, std::uint32_t frame_count,
                        const char* prefix, std::FILE* out, std::FILE* err, unsigned workers);

}  // namespace frameburst
