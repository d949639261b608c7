// The frames of an HIS input, read once from start to end: the input opened once (a regular file is
// also read at offsets; anything else, a pipe, a FIFO, a terminal, the standard input, only in
// order), the first frame's header and comment, then frame after frame its header and comment and,
// passed over or read, its pixel bytes; and the pieces a frame's pixel bytes are read and decoded
// in, so that a piece goes from the input to the output while it is in the processor's cache.
//
// The stream is one reader's: callers that share it among threads hold a lock around its calls
// (HisFrameStream), except for the pixel bytes a worker reads at their offset with a reader of its
// own (HisInputAt).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "his_reader.h"
#include "input_file.h"

namespace frameburst {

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
bool his_needs_decoding(const HisFrameShape& shape);

// Allocates blocks that begin 64 bytes past a page boundary, for the buffers pieces are read and
// decoded into. The system copies pixel bytes from the input file's pages into these buffers and
// from them into the output file's pages, and such a copy runs markedly slower (up to 3x) when,
// within a page, its destination lies 1 to 31 bytes ahead of its source. The run's TIFF files have
// their pixel data 26 to 46 bytes into the file, so a buffer at a page boundary would put most
// writes in that range; 64 bytes in, the destination always lies behind the source instead.
template <class T>
struct PieceAllocator {
    using value_type = T;
    static constexpr std::size_t PAGE = 4096;
    static constexpr std::size_t OFFSET = 64;
    PieceAllocator() = default;
    template <class U>
    PieceAllocator(const PieceAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        auto* block = static_cast<unsigned char*>(
            ::operator new (n * sizeof(T) + OFFSET, std::align_val_t{PAGE}));
        return reinterpret_cast<T*>(block + OFFSET);
    }
    void deallocate(T* p, std::size_t) noexcept {
        ::operator delete (reinterpret_cast<unsigned char*>(p) - OFFSET, std::align_val_t{PAGE});
    }
    template <class U>
    bool operator==(const PieceAllocator<U>&) const noexcept {
        return true;
    }
};

// The buffers a worker reads and decodes pieces with.
struct PieceBuffers {
    template <class T>
    using Buffer = std::vector<T, PieceAllocator<T>>;
    Buffer<std::uint16_t> raw;      // a piece's pixel bytes as they lie in the file
    Buffer<std::uint16_t> samples;  // its samples, when they need decoding
    std::vector<const std::uint16_t*> rows;

    // Sizes the buffers for pieces of `rows_per_piece` rows of frames of `shape`; throws
    // std::bad_alloc.
    void make(const HisFrameShape& shape, std::uint64_t rows_per_piece);
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(raw.data()); }
    std::uint64_t byte_capacity() const { return 2 * static_cast<std::uint64_t>(raw.size()); }

    // Decodes piece `p`, whose pixel bytes are at `pixels`, and points `rows` at its rows.
    void decode(const HisFrameShape& shape, const FramePiece& p, const std::uint8_t* pixels);
};

// The input, opened once.
class HisInput {
  public:
    HisInput();
    ~HisInput();
    HisInput(const HisInput&) = delete;
    HisInput& operator=(const HisInput&) = delete;

    // Opens the file `name`, or the standard input; false when it cannot be opened. The standard
    // input is read in order even when it is a file: it may not start at its start.
    bool open(const std::string& name, bool standard_input);
    // Reads the stream `in`, which stays the caller's, in order.
    void adopt(std::FILE* in);

    // Reads the first header and comment: a seekable input at offsets, so that the stream can
    // still be given the buffer that suits the frames; any other through the stream. As
    // his_read_first_header.
    Failure read_first(HIS_Header& first);

    // Reads what is left of an input that cannot seek; returns the bytes.
    std::uint64_t drain();

    std::FILE* file() const { return file_; }
    bool seekable() const { return seekable_; }
    std::uint64_t size() const { return size_; }          // of a seekable input
    std::uint64_t consumed() const { return consumed_; }  // bytes of the first frame read

    // Gives the stream a large buffer: many small frames, or a pipe's chunks, per read request.
    // Without the memory the stream keeps its default buffer. Only before the stream's first use.
    void use_large_buffer();

  private:
    std::vector<char> stream_buffer_;  // outlives the stream, which may use it
    std::FILE* file_ = nullptr;
    bool owned_ = false;
    bool seekable_ = false;
    std::uint64_t size_ = 0;
    std::uint64_t consumed_ = 0;
};

// What the stream read of a frame, in order: where it lies, its header as it lies in the input,
// and the header decoded with its comment.
struct HisFrameHead {
    std::uint64_t offset = 0;  // of its header in the input
    std::array<std::uint8_t, HIS_HEADER_SIZE> bytes{};
    HIS_Header header;
};

// Where a claimed frame's pixel bytes are for the worker that claimed it (see claim_pixels).
struct HisPixels {
    enum class Source {
        buffer,     // small frames: read with the header into the worker's buffers
        at_offset,  // by the worker at `offset` in the file, with its reader
        stream,     // through the stream, by the worker, before the next claim
    } source = Source::buffer;
    std::uint64_t offset = 0;
};

// The frames after the first header and comment, in order.
class HisFrameStream {
  public:
    HisFrameStream();
    ~HisFrameStream();
    HisFrameStream(const HisFrameStream&) = delete;
    HisFrameStream& operator=(const HisFrameStream&) = delete;

    // Readies the frames of `input`, whose first header and comment `first` read_first gave: the
    // stream just after the first comment, with the buffer that suits the frames. Frames under
    // SMALL_FRAME_BYTES come many per read request through a large stream buffer; a seekable
    // input's larger frames are read at their offsets, and its headers and comments a block at a
    // time at theirs. False when the stream cannot be positioned (errno says why).
    bool start(HisInput& input, HIS_Header first);

    const HIS_Header& first() const { return first_; }
    const HisFrameShape& shape() const { return shape_; }       // of the first frame; every frame's
    std::uint32_t frame_count() const { return frame_count_; }  // announced by the first header
    std::FILE* file() const { return in_; }
    std::uint64_t rows_per_piece() const { return rows_per_piece_; }
    std::uint64_t position() const { return position_; }  // bytes taken from the input so far

    // Whether frames are read whole into a worker's buffers at their claim (small frames).
    bool frames_whole() const { return pixels_ == HisPixels::Source::buffer; }
    // Whether a claimed frame's pixel bytes come through the stream: the worker that claims it
    // reads them before anyone reads on (it keeps the callers' lock), and several workers gain
    // nothing.
    bool holds_stream() const { return pixels_ == HisPixels::Source::stream; }

    // Reads the next frame's header and comment (the first frame's, already read, for the first
    // call) and checks the frame against the first. As his_read_frame_start: no failure, with
    // `end` set at the end of the input, between frames.
    [[nodiscard]] Failure next_frame(HisFrameHead& head, bool& end);

    // Passes over the current frame's pixel bytes: skips them where the input is seekable (a
    // frame that the file's size cuts short is found without reading), reads and drops them
    // into `b` elsewhere. A failure when they are not all there.
    [[nodiscard]] Failure pass_over(PieceBuffers& b);

    // Claims the current frame's pixel bytes for the worker whose buffers are `b`: a small
    // frame's are read into them now; a larger one's are left at their offset for the worker's
    // reader, or, where the input cannot be read at offsets, in the stream (holds_stream()).
    // A failure when they are not all there.
    [[nodiscard]] Failure claim_pixels(HisPixels& pixels, PieceBuffers& b);

    // Reads piece `p` of a claimed frame's pixel bytes for its worker, whose reader is `at` and
    // buffers `b`: `bytes` points at them. A failure when they are not all there.
    [[nodiscard]] Failure read_piece(const HisPixels& pixels, const HisInputAt& at,
                                     const FramePiece& p, PieceBuffers& b,
                                     const std::uint8_t*& bytes);

  private:
    class HeaderReader;
    std::FILE* in_ = nullptr;
    HIS_Header first_;
    HisFrameShape shape_;
    std::uint32_t frame_count_ = 0;
    bool seekable_ = false;
    std::uint64_t size_ = 0;
    HisPixels::Source pixels_ = HisPixels::Source::buffer;
    std::uint64_t rows_per_piece_ = 0;
    std::uint64_t position_ = 0;
    bool first_given_ = false;
    std::unique_ptr<HeaderReader>
        headers_;  // for pixel bytes at offsets: headers read at theirs too
};

// Counts the frames of the HIS file `name` from its start, as far as `most` frames, passing over
// their pixel bytes without reading them: the headers and comments are read and checked as a
// conversion reads them. False when the file cannot be read at offsets (not a regular file) or a
// frame within the count is not whole: a conversion would meet the same fault.
bool his_count_frames(const std::string& name, std::uint64_t most, std::uint64_t& frames);

}  // namespace frameburst
