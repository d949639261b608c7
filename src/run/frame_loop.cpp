// The frame loop. Every worker does the whole work of one frame at a time:
//
//  1. It claims the next frame to convert, in order: under the input lock it reads the frame's
//     header and comment. Frames the run does not convert are passed over on the way, their pixel
//     bytes skipped where the input is seekable. Small frames are read through the input stream,
//     pixel bytes and all, from its buffer. A larger frame's header and comment are read at their
//     offset in the file and its pixel bytes by the worker itself at theirs, or, where the input
//     cannot be read at offsets, all through the stream while the worker keeps the input lock.
//  2. It reads, decodes and writes the frame's pixel bytes to the frame's file under its
//     temporary name, in pieces that stay in the processor's cache.
//  3. When its turn comes (every earlier claim is settled), it publishes the file: renames it
//     into place and prints its progress line. Then it claims the next frame.
//
// One worker does the same on the calling thread. With several, the frames' reading, decoding and
// writing overlap with no frame handed from one thread to another, each worker holds at most one
// unpublished file, and files appear strictly in frame order.
//
// The first fault in frame order decides. A frame that cannot be read (a damaged header, a cut,
// a read error) or cannot be stored ends the run at its turn, when every earlier frame is
// published; the worker that finds it stops the run, later frames' workers remove what they
// wrote, and no frame beyond the end of the input is claimed.
#include "frame_loop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "conversion.h"
#include "crew.h"
#include "frame_plan.h"
#include "frame_record.h"
#include "input_file.h"
#include "terminal.h"

namespace frameburst {

std::uint64_t piece_rows(const HisFrameShape& shape) {
    if (shape.width <= 0) {
        return 1;
    }
    const auto width = static_cast<std::uint64_t>(shape.width);
    std::uint64_t rows = std::max<std::uint64_t>(1, PIECE_SAMPLES / width);
    if (width % 2 != 0 && rows % 2 != 0) {
        rows = rows > 1 ? rows - 1 : 2;
    }
    return rows;
}

namespace {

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

// Whether samples must be decoded from the pixel bytes, or already are 16-bit cells in memory.
bool needs_decoding(const HisFrameShape& shape) {
    return shape.pixel_type != HIS_TYPE_16BIT || std::endian::native != std::endian::little;
}

// The buffers a worker decodes and writes pieces with.
struct PieceBuffers {
    HisFrameBuffers::Buffer<std::uint16_t> raw;  // a piece's pixel bytes as they lie in the file
    HisFrameBuffers::Buffer<std::uint16_t> samples;  // its samples, when they need decoding
    std::vector<const std::uint16_t*> rows;

    // Sizes the buffers for pieces of `rows_per_piece` rows of frames of `shape`; throws
    // std::bad_alloc.
    void make(const HisFrameShape& shape, std::uint64_t rows_per_piece) {
        const std::uint64_t height =
            shape.height > 0 ? static_cast<std::uint64_t>(shape.height) : 0;
        const std::uint64_t width = shape.width > 0 ? static_cast<std::uint64_t>(shape.width) : 0;
        const std::uint64_t most_rows = std::min(rows_per_piece, height);
        const std::uint64_t piece_samples = most_rows * width;
        rows.resize(static_cast<std::size_t>(most_rows));
        // Packed 12-bit pieces take 3 bytes per 2 samples and the last one up to 2 bytes more.
        raw.resize(static_cast<std::size_t>(piece_samples + 1));
        if (needs_decoding(shape)) {
            samples.resize(static_cast<std::size_t>(piece_samples));
        }
    }
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(raw.data()); }
    std::uint64_t byte_capacity() const { return 2 * static_cast<std::uint64_t>(raw.size()); }
};

// Decodes piece `p`, whose pixel bytes are at `pixels`, and hands its rows to `writer`.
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

using Ending = FrameLoopResult::Ending;

// How the run ends; decided at the turn of the claim that ends it.
struct Outcome {
    Ending ending = Ending::end;
    std::string message;
    std::uint64_t frame = 0;  // the frame (from 0) where it ends
};

// Where a converted frame's pixel bytes come from.
enum class PixelSource {
    whole,      // small frames: read with the header, through the stream's buffer
    at_offset,  // read by the worker at their offset in the file
    stream,     // read through the stream by the worker, which keeps the input lock meanwhile
};

// Reads headers and comments at their offsets, a block at a time, for runs whose pixel bytes the
// workers read at their offsets: one read request per frame, where the stream would take a seek
// and a read.
class HeaderReader {
  public:
    explicit HeaderReader(std::FILE* in) : at_(in) {}

    // As HisInputAt::read.
    std::uint64_t read(std::uint64_t offset, void* dest, std::uint64_t bytes, int& error) {
        error = 0;
        if (offset < block_offset_ || offset - block_offset_ > block_bytes_ ||
            bytes > block_bytes_ - (offset - block_offset_)) {
            if (bytes >= block_.size()) {
                return at_.read(offset, dest, bytes, error);
            }
            block_offset_ = offset;
            block_bytes_ = at_.read(offset, block_.data(), block_.size(), error);
        }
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

struct Shared {
    FrameSource* source = nullptr;
    const Options* options = nullptr;
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
    bool on_terminal = false;
    bool converting = false;       // false for --info: every frame is passed over
    RecordFile* record = nullptr;  // --metadata: a line per frame whose file stands
    PixelSource pixels = PixelSource::whole;
    std::uint64_t rows_per_piece = 0;

    // The input stream, read in frame order by whichever worker claims the next frame.
    std::mutex input_mutex;
    HIS_Header header;                      // the header read last
    std::uint64_t next_frame = 0;           // the frame the next claim looks at
    std::uint64_t next_turn = 0;            // the turn the next claim that needs one gets
    std::uint64_t position = 0;             // where the frames not yet claimed begin in the input
    std::uint64_t frame_offset = 0;         // the offset of the header read last
    bool input_done = false;                // a claim found the end of the frames, or a fault
    std::unique_ptr<HeaderReader> headers;  // for PixelSource::at_offset, instead of the stream
    std::uint64_t shortest_comment = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t longest_comment = 0;

    // The claim whose file may be published next. Every converted frame, every frame listed or
    // reported, and the claim that ends the run take one, in frame order.
    Turns turns;
    Outcome outcome;                     // written by the worker that ends the run, before it stops
    std::uint64_t files_stored = 0;      // counted by the worker whose turn it is
    std::uint64_t names_left_alone = 0;  // --no-clobber: taken by something else; at turns
    // Memory ran out where no turn was known: the run ends as soon as it can.
    std::atomic<bool> memory_failed{false};
};

// A worker's own buffers and files, made before the run starts.
struct Worker {
    explicit Worker(std::FILE* in) : input(in) {}
    HisInputAt input;
    TiffPieceWriter writer;
    PieceBuffers buffers;
    std::string name;
    std::string record_line;
    std::unique_ptr<Deflater> deflater;  // --compress
};

// What a claim gives a worker.
struct Claim {
    enum Kind {
        none,    // nothing left to do
        frame,   // a frame to convert
        listed,  // a frame not converted whose line goes into the record
        taken,   // --no-clobber: a name taken by something other than this frame's TIFF file
        last,    // the end of the run
    } kind = none;
    PublishMode mode = PublishMode::replace;  // for `frame`
    std::uint64_t k = 0;
    std::uint64_t turn = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t offset = 0;                 // where the frame's header lies in the input
    HIS_Header header;                        // its header and comment, for the record
    std::uint64_t pixel_offset = 0;           // where the frame's pixel bytes lie in the input
    std::unique_lock<std::mutex> input_lock;  // kept for PixelSource::stream
    Outcome ending;                           // for `last`: how the run ends
};

bool wait_turn(Shared& s, std::uint64_t t) {
    return s.turns.wait(t);
}

void set_turn(Shared& s, std::uint64_t t) {
    s.turns.pass_to(t);
}

// Ends the run with `outcome`; called at the turn of the claim that ends it.
void stop(Shared& s, Outcome outcome) {
    s.outcome = std::move(outcome);
    s.turns.stop();
}

std::string read_error_message(int error) {
    return std::string("Error reading input file: ") + std::strerror(error) + "\n";
}

// Passes over the current frame's pixel bytes, which begin at s.position: skips them where the
// input is seekable (a frame that the file's size cuts short is found without reading), reads
// and drops them elsewhere. False with the frame's message when they are not all there.
bool pass_over(Shared& s, Worker& w, std::string& message) {
    const HisFrameShape& shape = s.source->shape;
    const std::uint64_t bytes = shape.pixel_bytes;
    if (s.source->seekable) {
        const std::uint64_t size = s.source->size;
        if (s.position > size || size - s.position < bytes) {
            message = his_pixels_short_message(shape, size > s.position ? size - s.position : 0, 0);
            return false;
        }
        if (!s.headers && !his_input_skip(s.source->in, bytes)) {
            message = read_error_message(errno != 0 ? errno : EIO);
            return false;
        }
        s.position += bytes;
        return true;
    }
    std::uint64_t got = 0;
    while (got < bytes) {
        const std::uint64_t want = std::min(bytes - got, w.buffers.byte_capacity());
        const std::uint64_t n = his_read_pixel_bytes(s.source->in, w.buffers.bytes(), want);
        got += n;
        s.position += n;
        if (n < want) {
            message = his_pixels_short_message(s.source->in, shape, got);
            return false;
        }
    }
    return true;
}

void note_comment(Shared& s) {
    const std::uint64_t length = s.header.comment.size();
    s.shortest_comment = std::min(s.shortest_comment, length);
    s.longest_comment = std::max(s.longest_comment, length);
}

// Claims the next frame to convert: reads the headers and comments of the frames up to it,
// passing over those the run does not convert, and a small frame's pixel bytes into the worker's
// buffer. Returns `last` with the run's ending when the frames end first.
Claim claim_frame(Shared& s, Worker& w) {
    Claim c;
    std::unique_lock<std::mutex> lock(s.input_mutex);
    if (s.input_done || s.turns.stopped()) {
        return c;
    }
    const Options& o = *s.options;
    const HisFrameShape& shape = s.source->shape;
    const auto end_with = [&](Ending ending, std::string message) {
        s.input_done = true;
        c.kind = Claim::last;
        c.k = s.next_frame;
        c.turn = s.next_turn++;
        c.ending = Outcome{ending, std::move(message), s.next_frame};
        return std::move(c);
    };
    for (;;) {
        const std::uint64_t k = s.next_frame;
        if (k >= o.last) {  // frame k + 1 is beyond the range: read no further
            return end_with(Ending::end, {});
        }
        std::string message;
        HisFrameResult started = HisFrameResult::read;
        s.frame_offset = k == 0 ? 0 : s.position;
        if (k == 0) {
            // The run has read the first header and comment already.
            s.header = s.source->first;
            if (!his_has_id(s.header)) {
                message = "This is not HIS image file.\n";
                started = HisFrameResult::failure;
            } else {
                started = his_check_frame(s.header, shape, message);
            }
        } else {
            std::uint64_t taken = 0;
            if (s.headers) {
                std::uint64_t next = s.position;
                started = his_read_frame_start(
                    [&](void* dest, std::uint64_t bytes, int& error) {
                        const std::uint64_t got = s.headers->read(next, dest, bytes, error);
                        next += got;
                        return got;
                    },
                    s.header, shape, message, &taken);
            } else {
                started = his_read_frame_start(s.source->in, s.header, shape, message, &taken);
            }
            s.position += taken;
        }
        switch (started) {
            case HisFrameResult::read:
                break;
            case HisFrameResult::end:
                return end_with(
                    s.converting && k < o.first ? Ending::nothing_selected : Ending::end, {});
            case HisFrameResult::failure:
                return end_with(Ending::read_failure, std::move(message));
            case HisFrameResult::no_memory:
                return end_with(Ending::no_memory, std::move(message));
        }

        const FramePlan plan = plan_frame(o, s.converting, s.record != nullptr,
                                          s.source->frame_count, k, s.header, w.name);
        c.mode = plan.mode;
        if (plan.listed) {
            c.offset = s.frame_offset;
            c.header = s.header;
        }
        const bool convert = plan.convert;
        if (!convert) {
            if (!pass_over(s, w, message)) {
                return end_with(Ending::read_failure, std::move(message));
            }
            note_comment(s);
            s.next_frame = k + 1;
            if (plan.listed || plan.taken) {
                c.k = k;
                c.kind = plan.listed ? Claim::listed : Claim::taken;
                c.turn = s.next_turn++;
                return c;
            }
            continue;
        }

        c.k = k;
        c.width = s.header.width;
        c.height = s.header.height;
        c.pixel_offset = s.position;
        switch (s.pixels) {
            case PixelSource::whole: {
                const std::uint64_t got =
                    his_read_pixel_bytes(s.source->in, w.buffers.bytes(), shape.pixel_bytes);
                s.position += got;
                if (got < shape.pixel_bytes) {
                    return end_with(Ending::read_failure,
                                    his_pixels_short_message(s.source->in, shape, got));
                }
                break;
            }
            case PixelSource::at_offset:
                // The worker reads them; the next header is read at its offset.
                s.position += shape.pixel_bytes;
                break;
            case PixelSource::stream:
                // The worker reads the pixel bytes through the stream and counts them.
                c.input_lock = std::move(lock);
                break;
        }
        note_comment(s);
        s.next_frame = k + 1;
        c.kind = Claim::frame;
        c.turn = s.next_turn++;
        return c;
    }
}

// As claim_frame; memory that runs out on the way (a name, a copy of a comment) ends the run at
// the frame the claim looked at, as a memory error.
Claim claim(Shared& s, Worker& w) {
    try {
        return claim_frame(s, w);
    } catch (const std::bad_alloc&) {
        const std::lock_guard<std::mutex> lock(s.input_mutex);
        s.input_done = true;
        Claim c;
        c.kind = Claim::last;
        c.k = s.next_frame;
        c.turn = s.next_turn++;
        c.ending.ending = Ending::no_memory;  // the message is added once memory is back
        c.ending.frame = s.next_frame;
        return c;
    }
}

// Writes the claimed frame's file under its temporary name. A frame whose pixel bytes fall short
// leaves no file and its message in `read_message`; a file that cannot be stored is reported in
// the result, but only once the frame's pixel bytes have all been read, since a frame that is cut
// short is reported as such first.
TiffResult write_frame(Shared& s, Worker& w, Claim& c, std::string& read_message) {
    const HisFrameShape& shape = s.source->shape;
    char description[DESCRIPTION_BYTES];
    frame_description(s.source->frame_count, c.k, description);
    TiffResult stored = w.writer.begin(w.name.c_str(), c.width, c.height, 16, description,
                                       TiffCompression{w.deflater.get(), COMPRESSED_STRIP_BYTES});
    std::uint8_t* const bytes = w.buffers.bytes();
    for (std::uint64_t row = 0; row < static_cast<std::uint64_t>(shape.height);) {
        const FramePiece p = frame_piece(shape, s.rows_per_piece, row);
        row += p.rows;
        std::uint64_t got = p.bytes;
        int error = 0;
        if (s.pixels == PixelSource::at_offset) {
            got = w.input.read(c.pixel_offset + p.byte_offset, bytes, p.bytes, error);
        } else if (s.pixels == PixelSource::stream) {
            got = his_read_pixel_bytes(s.source->in, bytes, p.bytes);
            s.position += got;
            if (got < p.bytes) {
                error = std::ferror(s.source->in) != 0 ? errno : 0;
                s.input_done = true;
            }
        }
        if (got < p.bytes) {
            w.writer.discard();
            read_message = his_pixels_short_message(shape, p.byte_offset + got, error);
            break;
        }
        if (stored.ok) {
            // A small frame lies whole in the buffer; a larger one's piece at its start.
            const std::uint8_t* pixels =
                s.pixels == PixelSource::whole ? bytes + p.byte_offset : bytes;
            stored = write_piece(shape, p, pixels, w.buffers, w.writer);
        }
    }
    if (c.input_lock.owns_lock()) {
        c.input_lock.unlock();
    }
    return stored;
}

// The frame's line of the record, in the worker's buffer.
void format_record_line(Worker& w, const Claim& c) {
    std::uint8_t header[HIS_HEADER_SIZE];
    his_encode_header(c.header, header);
    w.record_line.clear();
    record_line(FrameRecord{c.k + 1, w.name, c.offset, header, c.header.comment}, w.record_line);
}

// Adds the frame's line to the record, at the frame's turn; false when the record cannot be
// written, which ends the run (record_failed).
bool add_record_line(Shared& s, const Worker& w) {
    return s.record == nullptr || s.record->add(w.record_line);
}

void record_failed(Shared& s, const Claim& c) {
    stop(s, Outcome{Ending::store_failure, s.record->name() + " : file not stored.\n", c.k});
}

// Ends the run for want of memory, at the claim's turn.
void out_of_memory(Shared& s, Claim& c) {
    if (c.input_lock.owns_lock()) {
        // The stream stops where the frame's pixel bytes begin: nothing more is read from it.
        s.input_done = true;
        c.input_lock.unlock();
    }
    if (wait_turn(s, c.turn)) {
        stop(s, Outcome{Ending::no_memory, {}, c.k});  // the message is added at the end
    }
}

void work(Shared& s, Worker& w) {
    std::string read_message;
    for (;;) {
        Claim c = claim(s, w);
        if (c.kind == Claim::none) {
            return;
        }
        if (c.kind == Claim::last) {
            if (wait_turn(s, c.turn)) {
                stop(s, std::move(c.ending));
            }
            return;
        }
        if (c.kind == Claim::taken) {
            if (!wait_turn(s, c.turn)) {
                return;
            }
            std::fprintf(s.err, "%s : not a TIFF file of this frame, left as it stands.\n",
                         w.name.c_str());
            ++s.names_left_alone;
            set_turn(s, c.turn + 1);
            continue;
        }
        try {
            if (s.record != nullptr) {
                format_record_line(w, c);
            }
        } catch (const std::bad_alloc&) {
            out_of_memory(s, c);
            return;
        }
        if (c.kind == Claim::listed) {
            if (!wait_turn(s, c.turn)) {
                return;
            }
            if (!add_record_line(s, w)) {
                record_failed(s, c);
                return;
            }
            set_turn(s, c.turn + 1);
            continue;
        }
        read_message.clear();
        TiffResult stored = write_frame(s, w, c, read_message);
        if (stored.ok && read_message.empty()) {
            // Ended (and with --sync put on the disk) before the wait: the flushes of several
            // workers' files overlap.
            stored = w.writer.finish(s.options->sync);
        }
        if (!wait_turn(s, c.turn)) {
            w.writer.discard();
            return;
        }
        if (!read_message.empty()) {
            stop(s, Outcome{Ending::read_failure, read_message, c.k});
            return;
        }
        if (stored.ok) {
            stored = w.writer.publish(c.mode, s.options->sync);
        }
        if (!stored.ok) {
            w.writer.discard();
            stop(s, Outcome{stored.no_memory ? Ending::no_memory : Ending::store_failure,
                            stored.message, c.k});
            return;
        }
        // A file that stands has its progress line, also when the record fails with it.
        const bool recorded = add_record_line(s, w);
        if (!stored.kept) {
            ++s.files_stored;
            if (!s.options->quiet) {
                std::fputs(w.name.c_str(), s.out);
                std::fputs(" \r", s.out);
                if (s.on_terminal) {
                    std::fflush(s.out);
                }
            }
        }
        if (!recorded) {
            record_failed(s, c);
            return;
        }
        set_turn(s, c.turn + 1);
    }
}

// A worker's thread: memory that runs out where the worker knows no turn (a thread's own
// start-up, say) ends the run at once rather than the process.
void work_guarded(Shared& s, Worker& w) {
    try {
        work(s, w);
    } catch (const std::bad_alloc&) {
        s.memory_failed.store(true);
        s.turns.stop();
    }
}

}  // namespace

FrameLoopResult run_frame_loop(FrameSource& source, const Options& options, std::FILE* out,
                               std::FILE* err, RecordFile* record) {
    Shared s;
    s.err = err;
    s.record = record;
    s.source = &source;
    s.options = &options;
    s.out = out;
    s.on_terminal = is_terminal(out);
    s.converting = options.action == Options::Action::convert;
    const HisFrameShape& shape = source.shape;
    const bool small = shape.pixel_bytes < SMALL_FRAME_BYTES;
    s.pixels = small             ? PixelSource::whole
               : source.seekable ? PixelSource::at_offset
                                 : PixelSource::stream;
    // A small frame is decoded and written whole.
    s.rows_per_piece =
        small ? static_cast<std::uint64_t>(std::max(shape.height, 0)) : piece_rows(shape);
    s.position = HIS_HEADER_SIZE + source.first.comment.size();

    // Pixel bytes that come through the stream under the input lock leave nothing to share out,
    // nor does a run that converts nothing.
    unsigned workers = options.workers != 0 ? options.workers : run_workers();
    if (!s.converting || s.pixels == PixelSource::stream) {
        workers = 1;
    }

    FrameLoopResult result;
    std::deque<Worker> crew;  // workers stay where they are made
    try {
        if (s.pixels == PixelSource::at_offset) {
            s.headers = std::make_unique<HeaderReader>(source.in);
        }
        for (unsigned i = 0; i < workers; ++i) {
            Worker& w = crew.emplace_back(source.in);
            w.buffers.make(shape, s.rows_per_piece);
            w.name.reserve(options.prefix.size() + 16);
            if (options.compress_level > 0 && s.converting) {
                w.deflater = std::make_unique<Deflater>(options.compress_level);
                if (!w.deflater->usable()) {
                    throw std::bad_alloc();
                }
            }
        }
    } catch (const std::bad_alloc&) {
        result.ending = Ending::no_memory;
        result.message = "frame memory allocation error.\n";
        return result;
    }

    run_crew(static_cast<unsigned>(crew.size()),
             [&](unsigned i) { work_guarded(s, crew[static_cast<std::size_t>(i)]); });
    if (s.memory_failed.load()) {
        s.outcome = Outcome{Ending::no_memory, {}, s.next_frame};
    }
    if (s.outcome.ending == Ending::no_memory && s.outcome.message.empty()) {
        s.outcome.message = "frame memory allocation error.\n";
    }

    result.ending = s.outcome.ending;
    result.message = std::move(s.outcome.message);
    result.fault_frame = s.outcome.frame;
    result.frames_present = s.outcome.frame;
    result.files_stored = s.files_stored;
    result.names_left_alone = s.names_left_alone;
    result.bytes_passed = s.position;
    if (s.longest_comment >= s.shortest_comment) {
        result.shortest_comment = s.shortest_comment;
        result.longest_comment = s.longest_comment;
    }
    return result;
}

}  // namespace frameburst
