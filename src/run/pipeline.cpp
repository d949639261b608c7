// The frame loop with several workers. Every worker does the whole work of one frame at a time:
//
//  1. It claims the next frame, in order: under the input lock it reads the frame's header and
//     comment from the input stream. A small frame's pixel bytes come along from the stream's
//     buffer; a larger frame's are skipped on the stream, to be read by the worker itself.
//  2. Outside the lock it reads a larger frame's pixel bytes at their offset in the file, in
//     pieces that stay in the processor's cache, decodes each piece and writes it to the frame's
//     file under its temporary name.
//  3. When its turn comes (every earlier frame is published), it publishes the file: renames it
//     into place and prints its progress line. Then it claims the next frame.
//
// So the frames' reading, decoding and writing overlap across the workers with no frame handed
// from one thread to another, each worker holds at most one unpublished file, and files appear
// strictly in frame order.
//
// The first fault in frame order decides. A frame that cannot be read (a damaged header, a cut,
// a read error) or cannot be stored ends the run at its turn, when every earlier frame is
// published; the worker that finds it stops the run, later frames' workers remove what they
// wrote, and no frame beyond the end of the input is claimed. The message is printed once the
// workers are done.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "conversion.h"
#include "frame_loop.h"
#include "input_file.h"
#include "terminal.h"
#include "tiff_writer.h"

namespace frameburst {
namespace {

// The value of Shared::turn once the run has ended.
constexpr std::uint64_t STOPPED = std::numeric_limits<std::uint64_t>::max();

// How long a worker whose turn has not come keeps checking before it sleeps. Workers finish their
// frames one after another, so the wait is usually shorter than putting a thread to sleep and
// waking it up again.
constexpr auto SPIN_LIMIT = std::chrono::microseconds(50);

// How the run ends; decided at the turn of the frame that ends it.
struct Outcome {
    enum Kind { end, read_failure, no_memory, store_failure } kind = end;
    std::string message;
};

struct Shared {
    HisFrameShape shape;
    std::uint32_t frame_count = 0;
    const char* prefix = nullptr;
    std::FILE* in = nullptr;
    std::FILE* out = nullptr;
    bool on_terminal = false;
    // Whether frames come whole with their header (SMALL_FRAME_BYTES); larger ones are read by
    // their worker at their offset.
    bool small = false;
    std::uint64_t rows_per_piece = 0;

    // The input stream, read in frame order by whichever worker claims the next frame.
    std::mutex input_mutex;
    HIS_Header header;             // the header read last
    std::uint64_t next_frame = 0;  // the frame the next claim gets
    std::uint64_t position = 0;    // the stream's offset in the file
    bool input_done = false;       // a claim found the end of the frames, or a fault
    int skip_error = 0;            // errno of a failed skip over pixel bytes

    // Publishing: the next frame whose file may be renamed into place, or STOPPED.
    std::atomic<std::uint64_t> turn{0};
    std::mutex turn_mutex;
    std::condition_variable turn_changed;
    Outcome outcome;  // written by the worker that ends the run, before turn becomes STOPPED
};

// A worker's own buffers and files, made before the run starts.
struct Worker {
    explicit Worker(std::FILE* in) : input(in) {}
    HisInputAt input;
    TiffPieceWriter writer;
    PieceBuffers buffers;
    std::string name;
};

// What a claim gives a worker.
struct Claim {
    enum Kind { none, frame, last } kind = none;
    std::uint64_t k = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t pixel_offset = 0;  // where a larger frame's pixel bytes lie in the file
    Outcome ending;                  // for `last`: how the run ends at frame k
};

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void set_turn(Shared& s, std::uint64_t value) {
    {
        // Sleepers check `turn` under the lock: storing it under the lock means none misses it.
        std::lock_guard<std::mutex> lock(s.turn_mutex);
        s.turn.store(value);
    }
    s.turn_changed.notify_all();
}

// Waits until frame k's turn; false when the run ended first.
bool wait_turn(Shared& s, std::uint64_t k) {
    const auto spin_end = std::chrono::steady_clock::now() + SPIN_LIMIT;
    for (unsigned i = 1;; ++i) {
        const std::uint64_t t = s.turn.load();
        if (t == k || t == STOPPED) {
            return t == k;
        }
        cpu_relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() > spin_end) {
            break;
        }
    }
    std::unique_lock<std::mutex> lock(s.turn_mutex);
    s.turn_changed.wait(lock, [&] {
        const std::uint64_t t = s.turn.load();
        return t == k || t == STOPPED;
    });
    return s.turn.load() == k;
}

// Ends the run with `outcome`; called at the turn of the frame that ends it.
void stop(Shared& s, Outcome outcome) {
    s.outcome = std::move(outcome);
    set_turn(s, STOPPED);
}

// Claims the next frame: reads its header and comment from the input stream, and a small frame's
// pixel bytes into the worker's buffer.
Claim claim(Shared& s, Worker& w) {
    Claim c;
    std::lock_guard<std::mutex> lock(s.input_mutex);
    if (s.input_done || s.turn.load() == STOPPED) {
        return c;
    }
    c.k = s.next_frame++;
    if (s.skip_error != 0) {
        s.input_done = true;
        c.kind = Claim::last;
        c.ending.kind = Outcome::read_failure;
        c.ending.message =
            std::string("Error reading input file: ") + std::strerror(s.skip_error) + "\n";
        return c;
    }
    const HisFrameResult started = his_read_frame_start(s.in, s.header, s.shape, c.ending.message);
    if (started != HisFrameResult::read) {
        s.input_done = true;
        c.kind = Claim::last;
        c.ending.kind = started == HisFrameResult::end       ? Outcome::end
                        : started == HisFrameResult::failure ? Outcome::read_failure
                                                             : Outcome::no_memory;
        return c;
    }
    c.width = s.header.width;
    c.height = s.header.height;
    s.position += HIS_HEADER_SIZE + static_cast<std::uint64_t>(s.header.comment_length);
    c.pixel_offset = s.position;
    s.position += s.shape.pixel_bytes;
    if (s.small) {
        const std::uint64_t got =
            his_read_pixel_bytes(s.in, w.buffers.bytes(), s.shape.pixel_bytes);
        if (got < s.shape.pixel_bytes) {
            s.input_done = true;
            c.kind = Claim::last;
            c.ending.kind = Outcome::read_failure;
            c.ending.message = his_pixels_short_message(s.in, s.shape, got);
            return c;
        }
    } else if (!his_input_skip(s.in, s.shape.pixel_bytes)) {
        // The stream cannot go on past the pixel bytes: the next claim ends the run there.
        s.skip_error = errno != 0 ? errno : EIO;
    }
    c.kind = Claim::frame;
    return c;
}

// Writes the claimed frame's file under its temporary name. A frame whose pixel bytes fall short
// leaves no file and its message in `read_message`; a file that cannot be stored is reported in
// the result, but only once the frame's pixel bytes have all been read, since a frame that is cut
// short is reported as such first.
TiffResult write_frame(const Shared& s, Worker& w, const Claim& c, std::string& read_message) {
    char description[DESCRIPTION_BYTES];
    frame_description(s.frame_count, c.k, description);
    frame_name(s.prefix, s.frame_count, c.k, w.name);
    TiffResult stored = w.writer.begin(w.name.c_str(), c.width, c.height, 16, description);
    std::uint8_t* const bytes = w.buffers.bytes();
    for (std::uint64_t row = 0; row < static_cast<std::uint64_t>(s.shape.height);) {
        const FramePiece p = frame_piece(s.shape, s.rows_per_piece, row);
        row += p.rows;
        if (!s.small) {
            int error = 0;
            const std::uint64_t got =
                w.input.read(c.pixel_offset + p.byte_offset, bytes, p.bytes, error);
            if (got < p.bytes) {
                w.writer.discard();
                read_message = his_pixels_short_message(s.shape, p.byte_offset + got, error);
                return stored;
            }
        }
        if (stored.ok) {
            // A small frame lies whole in the buffer; a larger one's piece at its start.
            const std::uint8_t* pixels = s.small ? bytes + p.byte_offset : bytes;
            stored = write_piece(s.shape, p, pixels, w.buffers, w.writer);
        }
    }
    return stored;
}

void work(Shared& s, Worker& w) {
    std::string read_message;
    for (;;) {
        Claim c = claim(s, w);
        if (c.kind == Claim::none) {
            return;
        }
        if (c.kind == Claim::last) {
            if (wait_turn(s, c.k)) {
                stop(s, std::move(c.ending));
            }
            return;
        }
        read_message.clear();
        TiffResult stored = write_frame(s, w, c, read_message);
        if (!wait_turn(s, c.k)) {
            w.writer.discard();
            return;
        }
        if (!read_message.empty()) {
            stop(s, Outcome{Outcome::read_failure, read_message});
            return;
        }
        if (stored.ok) {
            stored = w.writer.publish();
        }
        if (!stored.ok) {
            w.writer.discard();
            stop(s, Outcome{Outcome::store_failure, stored.message});
            return;
        }
        std::fputs(w.name.c_str(), s.out);
        std::fputs(" \r", s.out);
        if (s.on_terminal) {
            std::fflush(s.out);
        }
        set_turn(s, c.k + 1);
    }
}

}  // namespace

int run_frames_pipeline(std::FILE* in, const HisFrameShape& shape, std::uint32_t frame_count,
                        const char* prefix, std::FILE* out, std::FILE* err, unsigned workers) {
    Shared s;
    s.shape = shape;
    s.frame_count = frame_count;
    s.prefix = prefix;
    s.in = in;
    s.out = out;
    s.on_terminal = is_terminal(out);
    s.small = shape.pixel_bytes < SMALL_FRAME_BYTES;
    // A small frame is decoded and written whole.
    s.rows_per_piece = s.small ? static_cast<std::uint64_t>(shape.height) : piece_rows(shape);

    std::deque<Worker> crew;  // workers stay where they are made
    try {
        for (unsigned i = 0; i < workers; ++i) {
            Worker& w = crew.emplace_back(in);
            if (!s.small && !w.input.usable()) {
                // An input that cannot be read at offsets (a pipe, say) is read on one thread.
                crew.clear();
                return run_frames_serial(in, shape, frame_count, prefix, out, err);
            }
            w.buffers.make(shape, s.rows_per_piece);
            w.name.reserve(std::strlen(prefix) + 16);
        }
    } catch (const std::bad_alloc&) {
        std::fputs("frame memory allocation error.\n", err);
        return RUN_ABORTED;
    }

    // This thread is a worker too.
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 1; i < crew.size(); ++i) {
            threads.emplace_back(work, std::ref(s), std::ref(crew[i]));
        }
    } catch (const std::system_error&) {
        // The run goes on with the workers it has.
    }
    work(s, crew[0]);
    for (std::thread& t : threads) {
        t.join();
    }

    switch (s.outcome.kind) {
        case Outcome::end:
            std::fputs("\n", out);
            return RUN_OK;
        case Outcome::read_failure:
            std::fputs(s.outcome.message.c_str(), err);
            std::fprintf(out, "something wrong -- return value is %d", RUN_FAILED);
            return RUN_FAILED;
        case Outcome::no_memory:
        case Outcome::store_failure:
            std::fputs(s.outcome.message.c_str(), err);
            return RUN_ABORTED;
    }
    return RUN_FAILED;
}

}  // namespace frameburst
