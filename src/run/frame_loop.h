// The frame loops behind run_frames, one on the calling thread and one with worker threads, and
// what they share: output names, descriptions and the pieces a frame is decoded and written in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "his_reader.h"
#include "tiff_writer.h"

namespace frameburst {

// Counts are stored unsigned but shown as signed 32-bit numbers.
long as_signed32(std::uint64_t value);

// The output name of frame k (from 0): the prefix, used literally, then k + 1 with four digits,
// or five when the file announces 10000 frames or more, then ".tif".
void frame_name(const char* prefix, std::uint32_t frame_count, std::uint64_t k, std::string& name);

// The description stored in the TIFF file of frame k.
inline constexpr std::size_t DESCRIPTION_BYTES = 150;
void frame_description(std::uint32_t frame_count, std::uint64_t k, char* description);

// Frames below this size are small: a large stream buffer brings many of them per read request,
// and they are decoded and written whole.
inline constexpr std::uint64_t SMALL_FRAME_BYTES = std::uint64_t{16} << 10;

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

// Whether samples must be decoded from the pixel bytes, or already are 16-bit cells in memory.
bool needs_decoding(const HisFrameShape& shape);

// The buffers a frame loop decodes and writes pieces with, each loop or worker its own.
struct PieceBuffers {
    HisFrameBuffers::Buffer<std::uint16_t> raw;  // a piece's pixel bytes as they lie in the file
    HisFrameBuffers::Buffer<std::uint16_t> samples;  // its samples, when they need decoding
    std::vector<const std::uint16_t*> rows;

    // Sizes the buffers for pieces of `rows_per_piece` rows of frames of `shape`; throws
    // std::bad_alloc.
    void make(const HisFrameShape& shape, std::uint64_t rows_per_piece);
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(raw.data()); }
};

// Decodes piece `p`, whose pixel bytes are at `pixels` (in `b.raw`), and hands its rows to
// `writer`.
TiffResult write_piece(const HisFrameShape& shape, const FramePiece& p, const std::uint8_t* pixels,
                       PieceBuffers& b, TiffPieceWriter& writer);

// The two loops; see run_frames.
int run_frames_serial(std::FILE* in, const HisFrameShape& shape, std::uint32_t frame_count,
                      const char* prefix, std::FILE* out, std::FILE* err);
int run_frames_pipeline(std::FILE* in, const HisFrameShape& shape, std::uint32_t frame_count,
                        const char* prefix, std::FILE* out, std::FILE* err, unsigned workers);

}  // namespace frameburst
