#include "conversion.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "frame_loop.h"
#include "input_file.h"
#include "processors.h"
#include "terminal.h"
#include "tiff_writer.h"

namespace frameburst {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

constexpr std::size_t SMALL_FRAME_STREAM_BUFFER = std::size_t{128} << 10;

constexpr const char* USAGE_LINE = "Usage is 'frameburst hisfile (head)'\n";
constexpr const char* HELP_TEXT =
    "Usage is 'frameburst hisfile (head)'\n"
    "Writes every frame of the HIS image sequence hisfile as an uncompressed 16-bit grayscale\n"
    "TIFF file named head0001.tif, head0002.tif, ... (five digits when the file announces 10000\n"
    "frames or more); head defaults to 'a', and may begin with a directory that already exists.\n"
    "Exit status: 0 every frame converted; 255 (-1) no argument, or the input is missing or\n"
    "damaged; 246 (-10) the input could not be opened a second time; 1 an output file could not\n"
    "be stored, memory ran out, or the first frame cannot be converted.\n";

}  // namespace

long as_signed32(std::uint64_t value) {
    return static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
}

void frame_name(const char* prefix, std::uint32_t frame_count, std::uint64_t k, std::string& name) {
    // The prefix is text, never a format: it is copied, then the number is appended.
    char digits[32];
    std::snprintf(digits, sizeof digits, frame_count < 10000 ? "%04llu.tif" : "%05llu.tif",
                  static_cast<unsigned long long>(k + 1));
    name.assign(prefix);
    name.append(digits);
}

void frame_description(std::uint32_t frame_count, std::uint64_t k, char* description) {
    std::snprintf(description, DESCRIPTION_BYTES, "frameburst\t%ld\t/\t%ld", as_signed32(k),
                  as_signed32(frame_count));
}

std::uint64_t piece_rows(const HisFrameShape& shape) {
    const auto width = static_cast<std::uint64_t>(shape.width);
    std::uint64_t rows = std::max<std::uint64_t>(1, PIECE_SAMPLES / width);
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
    p.rows = std::min(rows_per_piece, height - first_row);
    p.first_sample = first_row * width;
    p.samples = p.rows * width;
    const bool last = first_row + p.rows == height;
    if (shape.pixel_type == HIS_TYPE_12BIT_PACKED) {
        p.byte_offset = 3 * p.first_sample / 2;
        p.bytes = last ? shape.pixel_bytes - p.byte_offset : 3 * p.samples / 2;
    } else {
        p.byte_offset = 2 * p.first_sample;
        p.bytes = 2 * p.samples;
    }
    return p;
}

bool needs_decoding(const HisFrameShape& shape) {
    return shape.pixel_type != HIS_TYPE_16BIT || std::endian::native != std::endian::little;
}

void PieceBuffers::make(const HisFrameShape& shape, std::uint64_t rows_per_piece) {
    const std::uint64_t most_rows =
        std::min(rows_per_piece, static_cast<std::uint64_t>(shape.height));
    const std::uint64_t piece_samples = most_rows * static_cast<std::uint64_t>(shape.width);
    rows.resize(static_cast<std::size_t>(most_rows));
    // Packed 12-bit pieces take 3 bytes per 2 samples and the last one up to 2 bytes more.
    raw.resize(static_cast<std::size_t>(piece_samples + 1));
    if (needs_decoding(shape)) {
        samples.resize(static_cast<std::size_t>(piece_samples));
    }
}

TiffResult write_piece(const HisFrameShape& shape, const FramePiece& p, const std::uint8_t* pixels,
                       PieceBuffers& b, TiffPieceWriter& writer) {
    const std::uint16_t* first = nullptr;
    if (needs_decoding(shape)) {
        his_decode_samples(shape, pixels, p.first_sample, p.samples, b.samples.data());
        first = b.samples.data();
    } else {
        first = reinterpret_cast<const std::uint16_t*>(pixels);
    }
    const auto width = static_cast<std::size_t>(shape.width);
    for (std::size_t r = 0; r < p.rows; ++r) {
        b.rows[r] = first + r * width;
    }
    return writer.write_rows(b.rows.data(), static_cast<std::int32_t>(p.rows));
}

unsigned run_workers() {
    return std::min(usable_processors(), MAX_WORKERS);
}

// One frame after another on the calling thread. Each frame is read, decoded and written piece
// by piece: its file is created once its header has been read, and a frame whose pixel data ends
// early leaves nothing. A file that cannot be stored is reported only once the frame has been
// read whole, as a frame cut short is reported first.
int run_frames_serial(std::FILE* in, const HisFrameShape& shape, std::uint32_t frame_count,
                      const char* prefix, std::FILE* out, std::FILE* err) {
    const std::uint64_t rows_per_piece = piece_rows(shape);
    PieceBuffers buffers;
    try {
        buffers.make(shape, rows_per_piece);
    } catch (const std::bad_alloc&) {
        std::fputs("frame memory allocation error.\n", err);
        return RUN_ABORTED;
    }
    const bool on_terminal = is_terminal(out);
    std::string name;
    std::string message;
    char description[DESCRIPTION_BYTES];
    HIS_Header header;
    TiffPieceWriter writer;

    for (std::uint64_t k = 0;; ++k) {
        switch (his_read_frame_start(in, header, shape, message)) {
            case HisFrameResult::read:
                break;
            case HisFrameResult::end:
                std::fputs("\n", out);
                return RUN_OK;
            case HisFrameResult::failure:
                std::fputs(message.c_str(), err);
                std::fprintf(out, "something wrong -- return value is %d", RUN_FAILED);
                return RUN_FAILED;
            case HisFrameResult::no_memory:
                std::fputs(message.c_str(), err);
                return RUN_ABORTED;
        }
        frame_description(frame_count, k, description);
        frame_name(prefix, frame_count, k, name);
        TiffResult stored =
            writer.begin(name.c_str(), header.width, header.height, 16, description);

        for (std::uint64_t row = 0; row < static_cast<std::uint64_t>(shape.height);) {
            const FramePiece p = frame_piece(shape, rows_per_piece, row);
            row += p.rows;
            const std::uint64_t got = his_read_pixel_bytes(in, buffers.bytes(), p.bytes);
            if (got < p.bytes) {
                writer.discard();
                std::fputs(his_pixels_short_message(in, shape, p.byte_offset + got).c_str(), err);
                std::fprintf(out, "something wrong -- return value is %d", RUN_FAILED);
                return RUN_FAILED;
            }
            if (stored.ok) {
                stored = write_piece(shape, p, buffers.bytes(), buffers, writer);
            }
        }
        if (stored.ok) {
            stored = writer.publish();
        }
        if (!stored.ok) {
            std::fputs(stored.message.c_str(), err);
            return RUN_ABORTED;
        }

        std::fputs(name.c_str(), out);
        std::fputs(" \r", out);
        if (on_terminal) {
            std::fflush(out);
        }
    }
}

int run_frames(std::FILE* in, const HisFrameShape& shape, std::uint32_t frame_count,
               const char* prefix, std::FILE* out, std::FILE* err, const RunOptions& options) {
    const unsigned workers = options.workers != 0 ? options.workers : run_workers();
    if (workers <= 1) {
        return run_frames_serial(in, shape, frame_count, prefix, out, err);
    }
    return run_frames_pipeline(in, shape, frame_count, prefix, out, err, workers);
}

int run_frameburst(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
                   const RunOptions& options) {
    if (argc < 2) {
        std::fputs(USAGE_LINE, out);
        return RUN_FAILED;
    }
    // The options count only as the first argument; a file of such a name is named with a path.
    if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(HELP_TEXT, out);
        return RUN_OK;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::fputs("frameburst " FRAMEBURST_VERSION "\n", out);
        return RUN_OK;
    }
    const char* const path = argv[1];
    const char* const prefix = argc >= 3 ? argv[2] : DEFAULT_PREFIX;

    HIS_Header first;
    const int status = his_read_header(path, first, out, err);
    if (status != HIS_OK) {
        std::fprintf(out, "something wrong -- return value is %d", status);
        return RUN_FAILED;
    }
    const std::uint32_t frame_count = his_frame_count(first);
    if (first.pixel_type == HIS_TYPE_12BIT_PACKED) {
        std::fprintf(out, "12 bits %ld images\n", as_signed32(frame_count));
    } else if (first.pixel_type == HIS_TYPE_16BIT) {
        std::fprintf(out, "16 bits %ld images\n", as_signed32(frame_count));
    }
    std::fprintf(out, "reading %s.\n", path);

    // Negative sizes are requests for buffers that cannot exist.
    if (first.height < 0) {
        std::fputs("cell memory allocation error (1).\n", err);
        return RUN_ABORTED;
    }
    if (first.width < 0 && first.height > 0) {
        std::fputs("cell memory allocation error (2).\n", err);
        return RUN_ABORTED;
    }
    // A file without the "IM" mark is reported by the frame loop as not being an HIS file.
    if (his_has_id(first)) {
        if (first.width == 0 || first.height == 0) {
            std::fprintf(err, "%s: the first frame is %d x %d samples and holds no image.\n", path,
                         first.width, first.height);
            return RUN_ABORTED;
        }
        if (!his_shape_supported(first)) {
            std::fprintf(err, "%s: pixel type %d is not supported (2: 16-bit, 6: packed 12-bit).\n",
                         path, first.pixel_type);
            return RUN_ABORTED;
        }
    }

    std::vector<char> stream_buffer;  // outlives `in`, which may use it
    std::unique_ptr<std::FILE, FileCloser> in(his_open_input(path));
    if (!in) {
        std::fprintf(out, "can not open %s for input\n", path);
        return RUN_OPEN_FAILED;
    }
    const HisFrameShape shape = his_frame_shape(first);
    if (shape.pixel_bytes < SMALL_FRAME_BYTES) {
        // Small frames: a large stream buffer brings many frames per read request. (Larger
        // frames keep the default buffer: their pixel bytes bypass it and go straight to the
        // frame buffer, where a large stream buffer would add a copy.) Without the memory the
        // stream simply keeps its default buffer.
        try {
            stream_buffer.resize(SMALL_FRAME_STREAM_BUFFER);
            std::setvbuf(in.get(), stream_buffer.data(), _IOFBF, stream_buffer.size());
        } catch (const std::bad_alloc&) {
        }
    }
    return run_frames(in.get(), shape, frame_count, prefix, out, err, options);
}

}  // namespace frameburst
