// The frame loop with worker threads. The calling thread reads the input in order, frame by frame,
// into a ring of blocks; the workers take the frames one at a time, in frame order, decode them
// and write their files under the temporary name, and publish each file (rename it into place and
// print its progress line) when its turn comes: only once every earlier frame is published.
//
// Small frames are handed over a block at a time, so that the workers are woken once per block,
// not once per frame; within a block each worker takes the next frame by counting it off.
//
// The first fault in frame order decides. A file that cannot be stored is found out at its turn,
// so every earlier frame is published by then; the worker stops the run, and later frames'
// workers remove what they wrote. A frame that cannot be read ends the input; the frames before it
// are published, and the message is printed only after the workers are done, when it is known
// that no earlier file failed.
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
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
#include "terminal.h"
#include "tiff_writer.h"

namespace frameburst {
namespace {

// Frames smaller than this go to the workers in blocks of up to this many pixel bytes.
constexpr std::uint64_t BLOCK_BYTES = std::uint64_t{128} << 10;
constexpr std::uint64_t MAX_BLOCK_FRAMES = 64;

// The value of Shared::turn once a file could not be stored.
constexpr std::uint64_t STOPPED = std::numeric_limits<std::uint64_t>::max();

// One frame read: its pixel bytes as they lie in the file and its header's geometry.
struct FrameSlot {
    HisFrameBuffers::Buffer<std::uint16_t> pixels;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct Block {
    std::vector<FrameSlot> frames;
    std::atomic<std::uint64_t> unwritten{0};  // frames of the block whose files are not written
};

// What the reader and the workers share.
struct Shared {
    HisFrameShape shape;
    std::uint32_t frame_count = 0;
    const char* prefix = nullptr;
    std::FILE* out = nullptr;
    bool on_terminal = false;
    bool decode = false;  // whether samples must be decoded from the pixel bytes
    std::uint64_t rows_per_piece = 0;
    std::uint64_t block_frames = 0;
    std::vector<Block> ring;  // frame f lies in block (f / block_frames) % ring.size()

    std::mutex mutex;
    std::condition_variable frames_ready;  // workers wait for frames to be read
    std::condition_variable block_free;    // the reader waits for a block to be written
    std::atomic<std::uint64_t> frames_read{0};
    std::atomic<bool> input_done{false};  // frames_read is final
    std::atomic<std::uint64_t> next_frame{0};
    std::atomic<std::uint64_t> turn{0};  // the next frame to publish, or STOPPED
    std::string store_message;           // set before turn becomes STOPPED
};

// A worker's own buffers, made before the run starts.
struct Worker {
    TiffPieceWriter writer;
    std::vector<const std::uint16_t*> rows;
    HisFrameBuffers::Buffer<std::uint16_t> samples;  // one decoded piece
    std::string name;
};

bool stopped(const Shared& s) {
    return s.turn.load() == STOPPED;
}

void stop(Shared& s, const std::string& message) {
    s.store_message = message;
    s.turn.store(STOPPED);
    s.turn.notify_all();
    {
        // Waiters check `turn` under the lock: taking it here means none misses the wake-up.
        std::lock_guard<std::mutex> lock(s.mutex);
    }
    s.frames_ready.notify_all();
    s.block_free.notify_all();
}

// Writes frame f's file under its temporary name, piece by piece.
TiffResult write_frame(const Shared& s, Worker& w, const FrameSlot& slot, std::uint64_t f) {
    char description[DESCRIPTION_BYTES];
    frame_description(s.frame_count, f, description);
    frame_name(s.prefix, s.frame_count, f, w.name);
    TiffResult r = w.writer.begin(w.name.c_str(), slot.width, slot.height, 16, description);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(slot.pixels.data());
    const auto width = static_cast<std::size_t>(s.shape.width);
    for (std::uint64_t row = 0; r.ok && row < static_cast<std::uint64_t>(s.shape.height);) {
        const FramePiece p = frame_piece(s.shape, s.rows_per_piece, row);
        const std::uint16_t* piece = slot.pixels.data() + p.first_sample;
        if (s.decode) {
            his_decode_samples(s.shape, bytes + p.byte_offset, p.first_sample, p.samples,
                               w.samples.data());
            piece = w.samples.data();
        }
        for (std::size_t i = 0; i < p.rows; ++i) {
            w.rows[i] = piece + i * width;
        }
        r = w.writer.write_rows(w.rows.data(), static_cast<std::int32_t>(p.rows));
        row += p.rows;
    }
    return r;
}

void work(Shared& s, Worker& w) {
    for (;;) {
        const std::uint64_t f = s.next_frame.fetch_add(1);
        if (s.frames_read.load() <= f) {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.frames_ready.wait(lock, [&] {
                return s.frames_read.load() > f || s.input_done.load() || stopped(s);
            });
            if (s.frames_read.load() <= f) {
                return;  // the input ended before frame f, or the run stopped
            }
        }
        Block& block = s.ring[(f / s.block_frames) % s.ring.size()];
        const bool skip = stopped(s);
        TiffResult stored;
        if (!skip) {
            stored = write_frame(s, w, block.frames[f % s.block_frames], f);
        }
        if (block.unwritten.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.block_free.notify_one();
        }
        if (skip) {
            return;
        }

        // Wait for frame f's turn: every earlier frame published, or the run stopped by one.
        std::uint64_t turn = s.turn.load();
        while (turn != f && turn != STOPPED) {
            s.turn.wait(turn);
            turn = s.turn.load();
        }
        if (turn == STOPPED) {
            w.writer.discard();
            return;
        }
        if (stored.ok) {
            stored = w.writer.publish();
        }
        if (!stored.ok) {
            stop(s, stored.message);
            return;
        }
        std::fputs(w.name.c_str(), s.out);
        std::fputs(" \r", s.out);
        if (s.on_terminal) {
            std::fflush(s.out);
        }
        s.turn.store(f + 1);
        s.turn.notify_all();
    }
}

// Reads frames into the ring until the input ends, fails or the run stops; returns how it ended
// (`end`, `failure` or `no_memory` with its message; `read` when the run stopped).
HisFrameResult read_input(Shared& s, std::FILE* in, std::string& message) {
    HIS_Header header;
    for (std::uint64_t block_index = 0;; ++block_index) {
        Block& block = s.ring[block_index % s.ring.size()];
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.block_free.wait(lock, [&] { return block.unwritten.load() == 0 || stopped(s); });
        }
        if (stopped(s)) {
            return HisFrameResult::read;
        }
        HisFrameResult result = HisFrameResult::read;
        std::uint64_t n = 0;
        for (; n < s.block_frames; ++n) {
            FrameSlot& slot = block.frames[n];
            result = his_read_frame_start(in, header, s.shape, message);
            if (result == HisFrameResult::read) {
                result = his_read_frame_pixels(in, s.shape, slot.pixels, message);
            }
            if (result != HisFrameResult::read) {
                break;
            }
            slot.width = header.width;
            slot.height = header.height;
        }
        block.unwritten.store(n);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.frames_read.store(s.frames_read.load() + n);
            if (result != HisFrameResult::read) {
                s.input_done.store(true);
            }
        }
        s.frames_ready.notify_all();
        if (result != HisFrameResult::read) {
            return result;
        }
    }
}

}  // namespace

int run_frames_pipeline(std::FILE* in, const HisFrameShape& shape, std::uint32_t frame_count,
                        const char* prefix, std::FILE* out, std::FILE* err, unsigned workers) {
    Shared s;
    s.shape = shape;
    s.frame_count = frame_count;
    s.prefix = prefix;
    s.out = out;
    s.on_terminal = is_terminal(out);
    s.decode = shape.pixel_type != HIS_TYPE_16BIT || std::endian::native != std::endian::little;
    // Samples that need no decoding go out straight from the frame, all rows in one piece.
    s.rows_per_piece = s.decode ? piece_rows(shape) : static_cast<std::uint64_t>(shape.height);
    s.block_frames = std::clamp<std::uint64_t>(
        BLOCK_BYTES / std::max<std::uint64_t>(shape.pixel_bytes, 1), 1, MAX_BLOCK_FRAMES);
    std::vector<Worker> crew;
    try {
        // One block for each worker and one for the reader to fill meanwhile.
        s.ring = std::vector<Block>(workers + 1);
        for (Block& block : s.ring) {
            block.frames.resize(static_cast<std::size_t>(s.block_frames));
        }
        crew = std::vector<Worker>(workers);
        const std::uint64_t rows =
            std::min(s.rows_per_piece, static_cast<std::uint64_t>(shape.height));
        for (Worker& w : crew) {
            w.rows.resize(static_cast<std::size_t>(rows));
            if (s.decode) {
                w.samples.resize(
                    static_cast<std::size_t>(rows * static_cast<std::uint64_t>(shape.width)));
            }
            w.name.reserve(std::strlen(prefix) + 16);
        }
    } catch (const std::bad_alloc&) {
        std::fputs("frame memory allocation error.\n", err);
        return RUN_ABORTED;
    }

    std::vector<std::thread> threads;
    try {
        for (Worker& w : crew) {
            threads.emplace_back(work, std::ref(s), std::ref(w));
        }
    } catch (const std::system_error&) {
        // Without threads the run goes on with the workers it has, or on this thread alone.
        if (threads.empty()) {
            return run_frames_serial(in, shape, frame_count, prefix, out, err);
        }
    }
    std::string message;
    const HisFrameResult result = read_input(s, in, message);
    for (std::thread& t : threads) {
        t.join();
    }

    if (stopped(s)) {
        std::fputs(s.store_message.c_str(), err);
        return RUN_ABORTED;
    }
    switch (result) {
        case HisFrameResult::read:  // not reached: only a stopped run ends the reading early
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
    return RUN_FAILED;
}

}  // namespace frameburst
