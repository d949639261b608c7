/*
 * Reads an HIS input frame by frame and cuts each frame's pixel bytes into pieces for workers.
 * HisInput opens a file or the standard input, finds out whether it can be read at offsets, and
 * reads the first header and comment. HisFrameStream::start then decides how pixel bytes travel:
 * small frames come whole through a large stream buffer, larger frames are read at their offsets
 * from a seekable input, and otherwise they come piece by piece through the stream. For each
 * frame, next_frame comes first, then claim_pixels or pass_over. A worker then calls read_piece
 * and PieceBuffers::decode for each FramePiece. position_ counts the input bytes taken so far, and
 * it locates each next header.
 */
#include "his_frame_stream.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace frameburst {
namespace {

constexpr std::size_t STREAM_BUFFER_BYTES = std::size_t{128} << 10;

}  // namespace

std::uint64_t piece_rows(const HisFrameShape& shape) {
    // A frame with no width gets one row per piece, which also keeps the division below from
    // dividing by zero.
    if (shape.width <= 0) {
        return 1;
    }
    const auto width = static_cast<std::uint64_t>(shape.width);
    std::uint64_t rows = std::max<std::uint64_t>(1, PIECE_SAMPLES / width);
    // An odd width times an odd row count gives an odd number of samples, and a piece would then
    // end inside a 3-byte pair of packed 12-bit samples. For example, width 999 gives 131072 / 999
    // = 131 rows, which is lowered to 130; a width above 131072 gives 1 row, which is raised to 2.
    if (width % 2 != 0 && rows % 2 != 0) {
        rows = rows > 1 ? rows - 1 : 2;
    }
    return rows;
}

FramePiece frame_piece(const HisFrameShape& shape, std::uint64_t rows_per_piece,
                       std::uint64_t first_row) {
    const auto width = static_cast<std::uint64_t>(shape.width);
    const auto height = static_cast<std::uint64_t>(shape.height);
    FramePiece p;
    p.first_row = first_row;
    // first_row must not exceed the height. The last piece takes only the rows that are left.
    p.rows = std::min(rows_per_piece, height - first_row);
    p.first_sample = first_row * width;
    p.samples = p.rows * width;
    const bool last = first_row + p.rows == height;
    if (shape.pixel_type == HIS_TYPE_12BIT_PACKED) {
        // Every piece except the last starts at an even sample, so 3 * first_sample / 2 is exact.
        // The last piece takes every byte left in pixel_bytes instead of 3 * samples / 2, which
        // rounds down for an odd count.
        p.byte_offset = 3 * p.first_sample / 2;
        p.bytes = last ? shape.pixel_bytes - p.byte_offset : 3 * p.samples / 2;
    } else {
        p.byte_offset = 2 * p.first_sample;
        p.bytes = 2 * p.samples;
    }
    return p;
}

bool his_needs_decoding(const HisFrameShape& shape) {
    // Only 16-bit samples on a little-endian machine can be used as they lie in the file.
    return shape.pixel_type != HIS_TYPE_16BIT || std::endian::native != std::endian::little;
}

void PieceBuffers::make(const HisFrameShape& shape, std::uint64_t rows_per_piece) {
    const std::uint64_t height = shape.height > 0 ? static_cast<std::uint64_t>(shape.height) : 0;
    const std::uint64_t width = shape.width > 0 ? static_cast<std::uint64_t>(shape.width) : 0;
    const std::uint64_t most_rows = std::min(rows_per_piece, height);
    const std::uint64_t piece_samples = most_rows * width;
    rows.resize(static_cast<std::size_t>(most_rows));
    // Packed 12-bit pieces take 3 bytes per 2 samples and the last one up to 2 bytes more.
    raw.resize(static_cast<std::size_t>(piece_samples + 1));
    if (his_needs_decoding(shape)) {
        samples.resize(static_cast<std::size_t>(piece_samples));
    }
}

void PieceBuffers::decode(const HisFrameShape& shape, const FramePiece& p,
                          const std::uint8_t* pixels) {
    const std::uint16_t* first = nullptr;
    if (his_needs_decoding(shape)) {
        his_decode_samples(shape, pixels, p.first_sample, p.samples, samples.data());
        first = samples.data();
    } else {
        // Without decoding, rows point straight into the pixel bytes, so the row pointers are
        // valid only while those bytes are.
        first = reinterpret_cast<const std::uint16_t*>(pixels);
    }
    const auto width = static_cast<std::size_t>(shape.width);
    for (std::size_t r = 0; r < p.rows; ++r) {
        rows[r] = first + r * width;
    }
}

HisInput::HisInput() = default;

HisInput::~HisInput() {
    // Only a file that open opened is closed; the standard input and an adopted stream stay open.
    if (owned_ && file_ != nullptr) {
        std::fclose(file_);
    }
}

bool HisInput::open(const std::string& name, bool standard_input) {
    file_ = standard_input ? his_standard_input() : his_open_input(name.c_str());
    owned_ = !standard_input;
    if (file_ == nullptr) {
        return false;
    }
    const HisInputAt at(file_);
    // The standard input never counts as seekable, and only a seekable input has its size taken.
    // Every other input gets the large buffer now, before any read.
    seekable_ = !standard_input && at.usable();
    if (seekable_) {
        size_ = at.size();
    } else {
        use_large_buffer();
    }
    return true;
}

void HisInput::adopt(std::FILE* in) {
    file_ = in;
    owned_ = false;
    use_large_buffer();
}

void HisInput::use_large_buffer() {
    try {
        stream_buffer_.resize(STREAM_BUFFER_BYTES);
        // setvbuf must come before the stream's first use. If the buffer cannot be allocated, the
        // stream keeps the buffer it has.
        std::setvbuf(file_, stream_buffer_.data(), _IOFBF, stream_buffer_.size());
    } catch (const std::bad_alloc&) {
    }
}

Failure HisInput::read_first(HIS_Header& first) {
    HisInputAt at(file_);
    const HisRead stream = his_stream_read(file_);
    // A seekable input is read at offsets starting at consumed_, which leaves the stream's
    // position untouched. In either case consumed_ counts every byte read, and start later skips
    // those bytes.
    return his_read_first_header(
        [&](void* dest, std::uint64_t bytes, int& error) -> std::uint64_t {
            const std::uint64_t got =
                seekable_ ? at.read(consumed_, dest, bytes, error) : stream(dest, bytes, error);
            consumed_ += got;
            return got;
        },
        first);
}

std::uint64_t HisInput::drain() {
    std::vector<char> buffer(std::size_t{64} << 10);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file_);
        total += n;
        // The loop stops at the first short read, whether it comes from the end of the input or an
        // error.
        if (n < buffer.size()) {
            return total;
        }
    }
}

// Reads headers and comments at their offsets, a block at a time, for runs whose pixel bytes the
// workers read at their offsets: one read request per frame, where the stream would take a seek
// and a read.
class HisFrameStream::HeaderReader {
  public:
    explicit HeaderReader(std::FILE* in) : at_(in) {}

    // As HisInputAt::read.
    std::uint64_t read(std::uint64_t offset, void* dest, std::uint64_t bytes, int& error) {
        error = 0;
        // A hit needs offset to lie inside the cached block and every requested byte to lie within
        // it. The block starts empty, so any read of one byte or more misses at first. Requests as
        // large as the block skip it.
        if (offset < block_offset_ || offset - block_offset_ > block_bytes_ ||
            bytes > block_bytes_ - (offset - block_offset_)) {
            if (bytes >= block_.size()) {
                return at_.read(offset, dest, bytes, error);
            }
            block_offset_ = offset;
            block_bytes_ = at_.read(offset, block_.data(), block_.size(), error);
        }
        // Example: a 4096-byte block at 8192 serves 200 bytes at 9000 from block_[808]. A request
        // for 500 bytes at 12000 would run 212 bytes past the block, so the block is refilled from
        // 12000. A count shorter than bytes means the input ended.
        const std::uint64_t got = std::min(bytes, block_bytes_ - (offset - block_offset_));
        std::memcpy(dest, block_.data() + (offset - block_offset_), static_cast<std::size_t>(got));
        return got;
    }

  private:
    HisInputAt at_;
    std::array<std::uint8_t, 4096> block_{};
    std::uint64_t block_offset_ = 0;
    std::uint64_t block_bytes_ = 0;  // of the block at block_offset_
};

HisFrameStream::HisFrameStream() = default;

HisFrameStream::~HisFrameStream() = default;

bool HisFrameStream::start(HisInput& input, HIS_Header first) {
    in_ = input.file();
    shape_ = his_frame_shape(first);
    frame_count_ = his_frame_count(first);
    seekable_ = input.seekable();
    size_ = input.size();
    // Small frames use the stream on any input. Larger frames are read at offsets when the input
    // is seekable, and through the stream otherwise.
    const bool small = shape_.pixel_bytes < SMALL_FRAME_BYTES;
    pixels_ = small       ? HisPixels::Source::buffer
              : seekable_ ? HisPixels::Source::at_offset
                          : HisPixels::Source::stream;
    // A small frame is decoded and written whole.
    rows_per_piece_ =
        small ? static_cast<std::uint64_t>(std::max(shape_.height, 0)) : piece_rows(shape_);
    position_ = HIS_HEADER_SIZE + first.comment.size();
    first_ = std::move(first);
    first_given_ = false;
    if (seekable_) {
        if (small) {
            input.use_large_buffer();
        }
        // read_first read a seekable input at offsets, so the stream has not moved yet. The skip
        // carries it past those bytes, after any new buffer has been given.
        if (!his_input_skip(in_, input.consumed())) {
            return false;
        }
    }
    if (pixels_ == HisPixels::Source::at_offset) {
        try {
            headers_ = std::make_unique<HeaderReader>(in_);
        } catch (const std::bad_alloc&) {
            // errno is set so the caller can report this failure the same way as a failed skip.
            errno = ENOMEM;
            return false;
        }
    }
    return true;
}

Failure HisFrameStream::next_frame(HisFrameHead& head, bool& end) {
    end = false;
    HIS_Header& header = head.header;
    if (!first_given_) {
        // The first header and comment were read already.
        first_given_ = true;
        head.offset = 0;
        // The first frame's header is handed out as a copy, so first() keeps it. Its offset is 0
        // because it is the input's first frame.
        header = first_;
        his_encode_header(header, head.bytes.data());
        if (!his_has_id(header)) {
            return failure(Fault::not_his);
        }
        return his_check_frame(header, shape_);
    }
    head.offset = position_;
    std::uint64_t taken = 0;
    Failure started;
    // With a header reader, the header and comment are read at offsets from position_ and the
    // stream never moves. Otherwise they come through the stream in order.
    if (headers_) {
        std::uint64_t next = position_;
        started = his_read_frame_start(
            [&](void* dest, std::uint64_t bytes, int& error) {
                const std::uint64_t got = headers_->read(next, dest, bytes, error);
                next += got;
                return got;
            },
            header, shape_, end, &taken, head.bytes.data());
    } else {
        started = his_read_frame_start(his_stream_read(in_), header, shape_, end, &taken,
                                       head.bytes.data());
    }
    position_ += taken;
    return started;
}

Failure HisFrameStream::pass_over(PieceBuffers& b) {
    const std::uint64_t bytes = shape_.pixel_bytes;
    if (seekable_) {
        // A frame that the file's size cuts short is found from the size alone. The count reported
        // is what remains after position_, or 0 past the end.
        if (position_ > size_ || size_ - position_ < bytes) {
            return his_pixels_short(shape_, size_ > position_ ? size_ - position_ : 0, 0);
        }
        // Inputs that have a header reader never move the stream, so only small frames, which are
        // read through the stream, need this skip.
        if (!headers_ && !his_input_skip(in_, bytes)) {
            return his_read_error(errno != 0 ? errno : EIO);
        }
        position_ += bytes;
        return {};
    }
    std::uint64_t got = 0;
    while (got < bytes) {
        // Chunks are no larger than b's buffer and are thrown away after reading, so b must
        // already be sized by make here.
        const std::uint64_t want = std::min(bytes - got, b.byte_capacity());
        const std::uint64_t n = his_read_pixel_bytes(in_, b.bytes(), want);
        got += n;
        position_ += n;
        if (n < want) {
            return his_pixels_short(in_, shape_, got);
        }
    }
    return {};
}

Failure HisFrameStream::claim_pixels(HisPixels& pixels, PieceBuffers& b) {
    pixels.source = pixels_;
    pixels.offset = position_;
    switch (pixels_) {
        case HisPixels::Source::buffer: {
            // b must be sized for rows_per_piece(), which for a small frame is its whole height,
            // so the whole frame fits.
            const std::uint64_t got = his_read_pixel_bytes(in_, b.bytes(), shape_.pixel_bytes);
            position_ += got;
            if (got < shape_.pixel_bytes) {
                return his_pixels_short(in_, shape_, got);
            }
            return {};
        }
        case HisPixels::Source::at_offset:
            // The worker reads them; the next header is read at its offset.
            position_ += shape_.pixel_bytes;
            return {};
        case HisPixels::Source::stream:
            return {};  // read piece by piece by the worker, before the next claim
    }
    return {};
}

Failure HisFrameStream::read_piece(const HisPixels& pixels, const HisInputAt& at,
                                   const FramePiece& p, PieceBuffers& b,
                                   const std::uint8_t*& bytes) {
    std::uint64_t got = p.bytes;
    int error = 0;
    switch (pixels.source) {
        case HisPixels::Source::buffer:
            // A small frame lies whole in the buffer.
            bytes = b.bytes() + p.byte_offset;
            return {};
        case HisPixels::Source::at_offset:
            // Each worker reads at the frame's offset plus the piece's offset, into the start of
            // its own buffer.
            got = at.read(pixels.offset + p.byte_offset, b.bytes(), p.bytes, error);
            break;
        case HisPixels::Source::stream:
            // Through the stream the bytes come in order whatever p.byte_offset is, so pieces must
            // be read in order. position_ advances with them.
            got = his_read_pixel_bytes(in_, b.bytes(), p.bytes);
            position_ += got;
            // errno is reported only for a stream error, not for a plain end of the input.
            error = got < p.bytes && std::ferror(in_) != 0 ? errno : 0;
            break;
    }
    bytes = b.bytes();
    if (got < p.bytes) {
        return his_pixels_short(shape_, p.byte_offset + got, error);
    }
    return {};
}

bool his_count_frames(const std::string& name, std::uint64_t most, std::uint64_t& frames) {
    frames = 0;
    HisInput input;
    // Counting needs a seekable file, because pixel bytes are then skipped by size alone and the
    // empty buffers below are never read into.
    if (!input.open(name, false) || !input.seekable()) {
        return false;
    }
    HIS_Header first;
    if (input.read_first(first)) {
        return false;
    }
    HisFrameStream stream;
    if (!stream.start(input, std::move(first))) {
        return false;
    }
    PieceBuffers unused;  // a file's pixel bytes are passed over without being read
    HisFrameHead head;
    while (frames < most) {
        bool end = false;
        if (stream.next_frame(head, end) || (!end && stream.pass_over(unused))) {
            return false;
        }
        // A frame cut short fails above, so end only comes between frames. Reaching most also
        // returns true, with frames equal to most.
        if (end) {
            return true;
        }
        ++frames;
    }
    return true;
}

}  // namespace frameburst
