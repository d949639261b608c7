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
#include <atomic>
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
#include "frame_output.h"
#include "frame_plan.h"
#include "frame_record.h"
#include "his_frame_stream.h"
#include "input_file.h"
#include "terminal.h"

namespace frameburst {

namespace {

// How the run ends (no failure: at the end of the frames); decided at the turn of the claim that
// ends it.
struct Outcome {
    Failure failure;
    std::uint64_t frame = 0;  // the frame (from 0) where it ends
};

struct Shared {
    HisFrameStream* frames = nullptr;
    const Options* options = nullptr;
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
    bool on_terminal = false;
    bool converting = false;        // false for --info: every frame is passed over
    RecordFile* record = nullptr;   // --metadata: a line per frame whose file stands
    FrameOutput* output = nullptr;  // the frames' files, or the pages of a stack
    bool stacking = false;          // --stack
    bool paged = false;             // a frame's place is known once it stands: a stack, a store

    // The frames, read in order by whichever worker claims the next frame, under the input lock.
    std::mutex input_mutex;
    HIS_Header header;             // the header read last
    std::uint64_t next_frame = 0;  // the frame the next claim looks at
    std::uint64_t next_turn = 0;   // the turn the next claim that needs one gets
    bool input_done = false;       // a claim found the end of the frames, or a fault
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
    std::unique_ptr<FrameWriter> writer;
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
    OutputFrame out;  // for `frame`: the output's view of it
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

// Ends the run with `outcome`; called at the turn of the claim that ends it.
void stop(Shared& s, Outcome outcome) {
    s.outcome = std::move(outcome);
    s.turns.stop();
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
    HisFrameStream& frames = *s.frames;
    const auto end_with = [&](Failure failure) {
        s.input_done = true;
        c.kind = Claim::last;
        c.k = s.next_frame;
        c.turn = s.next_turn++;
        c.ending = Outcome{std::move(failure), s.next_frame};
        return std::move(c);
    };
    for (;;) {
        const std::uint64_t k = s.next_frame;
        if (k >= o.last) {  // frame k + 1 is beyond the range: read no further
            return end_with({});
        }
        Failure failed;
        std::uint64_t offset = 0;
        const HisFrameResult started = frames.next_frame(s.header, offset, failed);
        switch (started) {
            case HisFrameResult::read:
                break;
            case HisFrameResult::end:
                if (s.converting && k < o.first) {
                    failed = failure(Fault::nothing_selected, o.input);
                    failed.detail = frames_text(o);
                    failed.values[0] = static_cast<long long>(k);
                }
                return end_with(std::move(failed));
            case HisFrameResult::failure:
            case HisFrameResult::no_memory:
                return end_with(std::move(failed));
        }

        const FramePlan plan = plan_frame(o, s.converting, s.record != nullptr,
                                          frames.frame_count(), k, s.header, w.name);
        if (plan.listed || (plan.convert && s.paged)) {
            c.offset = offset;
            c.header = s.header;  // a page's comment is its label
        }
        if (!plan.convert) {
            if (!frames.pass_over(w.buffers, failed)) {
                return end_with(std::move(failed));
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
        c.out.k = k;
        c.out.name = w.name;
        c.out.mode = plan.mode;
        c.out.comment_bytes = s.header.comment.size();
        if (!s.output->place(c.out, failed)) {
            return end_with(std::move(failed));
        }
        switch (frames.pixels()) {
            case PixelSource::whole:
                if (!frames.read_whole(w.buffers.bytes(), failed)) {
                    return end_with(std::move(failed));
                }
                break;
            case PixelSource::at_offset:
                c.pixel_offset = frames.leave_to_worker();
                break;
            case PixelSource::stream:
                // The worker reads the pixel bytes through the stream.
                c.input_lock = std::move(lock);
                break;
        }
        note_comment(s);
        s.next_frame = k + 1;
        c.kind = Claim::frame;
        c.turn = s.next_turn++;
        c.out.turn = c.turn;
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
        c.ending.failure.fault = Fault::frame_memory;
        c.ending.frame = s.next_frame;
        return c;
    }
}

// Writes the claimed frame's file under its temporary name. A frame whose pixel bytes fall short
// leaves no file and its failure in `read_failure`; a file that cannot be stored is reported in
// the result, but only once the frame's pixel bytes have all been read, since a frame that is cut
// short is reported as such first.
TiffResult write_frame(Shared& s, Worker& w, Claim& c, Failure& read_failure) {
    HisFrameStream& frames = *s.frames;
    const HisFrameShape& shape = frames.shape();
    char description[DESCRIPTION_BYTES];
    frame_description(frames.frame_count(), c.k, description);
    TiffResult stored = w.writer->begin(c.out, c.width, c.height, description,
                                        TiffCompression{w.deflater.get(), COMPRESSED_STRIP_BYTES});
    std::uint8_t* const bytes = w.buffers.bytes();
    for (std::uint64_t row = 0; row < static_cast<std::uint64_t>(shape.height);) {
        const FramePiece p = frame_piece(shape, frames.rows_per_piece(), row);
        row += p.rows;
        std::uint64_t got = p.bytes;
        int error = 0;
        if (frames.pixels() == PixelSource::at_offset) {
            got = w.input.read(c.pixel_offset + p.byte_offset, bytes, p.bytes, error);
        } else if (frames.pixels() == PixelSource::stream) {
            got = frames.read_through(bytes, p.bytes, error);
            if (got < p.bytes) {
                s.input_done = true;
            }
        }
        if (got < p.bytes) {
            w.writer->discard();
            read_failure = his_pixels_short(shape, p.byte_offset + got, error);
            break;
        }
        if (stored.ok()) {
            // A small frame lies whole in the buffer; a larger one's piece at its start.
            w.buffers.decode(shape, p,
                             frames.pixels() == PixelSource::whole ? bytes + p.byte_offset : bytes);
            stored = w.writer->write_rows(w.buffers.rows.data(), static_cast<std::int32_t>(p.rows));
        }
    }
    if (c.input_lock.owns_lock()) {
        c.input_lock.unlock();
    }
    return stored;
}

// The frame's line of the record, in the worker's buffer: its file (and page) as `file` and `page`
// say.
void format_record_line(Worker& w, const Claim& c, std::string_view file, std::uint64_t page) {
    std::uint8_t header[HIS_HEADER_SIZE];
    his_encode_header(c.header, header);
    w.record_line.clear();
    record_line(FrameRecord{c.k + 1, file, c.offset, header, c.header.comment, page},
                w.record_line);
}

// Adds the frame's line to the record, at the frame's turn; false when the record cannot be
// written, which ends the run (record_failed).
bool add_record_line(Shared& s, const Worker& w) {
    return s.record == nullptr || s.record->add(w.record_line);
}

void record_failed(Shared& s, const Claim& c) {
    stop(s, Outcome{failure(Fault::not_stored, s.record->name()), c.k});
}

// Ends the run for want of memory, at the claim's turn.
void out_of_memory(Shared& s, Claim& c) {
    if (c.input_lock.owns_lock()) {
        // The stream stops where the frame's pixel bytes begin: nothing more is read from it.
        s.input_done = true;
        c.input_lock.unlock();
    }
    if (s.turns.wait(c.turn)) {
        Outcome ending;  // made without memory
        ending.failure.fault = Fault::frame_memory;
        ending.frame = c.k;
        stop(s, std::move(ending));
    }
}

// Settles claim `c`, at its turn: converts and publishes its frame, lists it in the record, or
// reports its name or the run's end. False when the worker has nothing more to do.
bool settle(Shared& s, Worker& w, Claim& c, Failure& read_failure) {
    if (c.kind == Claim::last) {
        if (s.turns.wait(c.turn)) {
            stop(s, std::move(c.ending));
        }
        return false;
    }
    if (c.kind == Claim::taken) {
        if (!s.turns.wait(c.turn)) {
            return false;
        }
        print_failure(failure(Fault::name_taken, w.name), s.out, s.err);
        ++s.names_left_alone;
        s.turns.pass_to(c.turn + 1);
        return true;
    }
    // A file's line is made before its turn; a page's once its place is known, at its turn.
    if (s.record != nullptr && !s.paged) {
        format_record_line(w, c, w.name, 0);
    }
    if (c.kind == Claim::listed) {
        if (!s.turns.wait(c.turn)) {
            return false;
        }
        if (!add_record_line(s, w)) {
            record_failed(s, c);
            return false;
        }
        s.turns.pass_to(c.turn + 1);
        return true;
    }
    read_failure = Failure{};
    TiffResult stored = write_frame(s, w, c, read_failure);
    if (stored.ok() && !read_failure) {
        // Ended (and with --sync put on the disk) before the wait: the flushes of several
        // workers' files overlap.
        stored = w.writer->finish(s.options->sync);
    }
    if (!s.turns.wait(c.turn)) {
        w.writer->discard();
        return false;
    }
    if (read_failure) {
        stop(s, Outcome{read_failure, c.k});
        return false;
    }
    if (stored.ok()) {
        stored = w.writer->settle(c.out, c.header.comment, s.options->sync);
    }
    if (!stored.ok()) {
        w.writer->discard();
        stop(s, Outcome{std::move(stored.failure), c.k});
        return false;
    }
    if (s.record != nullptr && s.paged) {
        format_record_line(w, c, w.writer->file(), w.writer->page());
    }
    // A file that stands has its progress line, also when the record fails with it.
    const bool recorded = add_record_line(s, w);
    if (!stored.kept) {
        ++s.files_stored;
        if (!s.options->quiet) {
            const std::string_view file = w.writer->file();
            std::fwrite(file.data(), 1, file.size(), s.out);
            if (w.writer->page() != 0) {
                std::fprintf(s.out, " page %llu",
                             static_cast<unsigned long long>(w.writer->page()));
            }
            std::fputs(" \r", s.out);
            if (s.on_terminal) {
                std::fflush(s.out);
            }
        }
    }
    if (!recorded) {
        record_failed(s, c);
        return false;
    }
    s.turns.pass_to(c.turn + 1);
    return true;
}

void work(Shared& s, Worker& w) {
    Failure read_failure;
    for (;;) {
        Claim c = claim(s, w);
        if (c.kind == Claim::none) {
            return;
        }
        // Memory that runs out while a claim is settled (its record line, a message) ends the run
        // at the claim's turn, as a memory error.
        try {
            if (!settle(s, w, c, read_failure)) {
                return;
            }
        } catch (const std::bad_alloc&) {
            w.writer->discard();
            out_of_memory(s, c);
            return;
        }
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

FrameLoopResult run_frame_loop(HisFrameStream& frames, const Options& options, std::FILE* out,
                               std::FILE* err, RecordFile* record, const StackFound& stack_found,
                               ZarrStore* store) {
    Shared s;
    s.err = err;
    s.record = record;
    s.frames = &frames;
    s.options = &options;
    s.out = out;
    s.on_terminal = is_terminal(out);
    s.converting = options.action == Options::Action::convert;
    const HisFrameShape& shape = frames.shape();

    // Pixel bytes that come through the stream under the input lock leave nothing to share out,
    // nor does a run that converts nothing.
    unsigned workers = options.workers != 0 ? options.workers : run_workers();
    if (!s.converting || frames.pixels() == PixelSource::stream) {
        workers = 1;
    }
    // Small uncompressed pages of a stack cost little more than their write each: one worker
    // gathers them into large writes, which several workers taking turns could not (20000 frames
    // of 32 x 32 samples: 0.68 of the time of two workers writing each page).
    const bool gather_pages = !options.stack.empty() && s.converting &&
                              options.compress_level == 0 && frames.pixels() == PixelSource::whole;
    if (gather_pages && options.workers == 0) {
        workers = 1;
    }

    FrameLoopResult result;
    std::unique_ptr<Stack> stack;
    std::unique_ptr<FrameOutput> output;
    std::deque<Worker> crew;  // workers stay where they are made
    try {
        s.stacking = !options.stack.empty() && s.converting;
        if (s.stacking) {
            StackSettings settings;
            settings.name = options.stack;
            settings.form = options.bigtiff ? TiffForm::big : TiffForm::classic;
            settings.part_bytes = options.stack_part_bytes;
            settings.frame_interval = options.frame_interval;
            settings.width = shape.width;
            settings.height = shape.height;
            settings.mode = stack_found.mode;
            settings.replacing = stack_found.replacing;
            settings.last_part_standing = stack_found.last_part;
            settings.input = stack_found.input;
            settings.sync = options.sync;
            settings.pixels_at = options.compress_level > 0 ? 0 : STACK_PIXELS_AT;
            stack = std::make_unique<Stack>(std::move(settings));
            output =
                make_stack_pages(*stack, options.compress_level > 0, gather_pages && workers == 1);
        } else if (store != nullptr && s.converting) {
            output = make_zarr_planes(*store, store->settings().conversion.first,
                                      store->settings().conversion.every);
        } else {
            output = make_frame_files();
        }
        s.output = output.get();
        s.paged = output->paged() && s.converting;
        for (unsigned i = 0; i < workers; ++i) {
            Worker& w = crew.emplace_back(frames.file());
            w.writer = output->make_writer(s.turns);
            w.buffers.make(shape, frames.rows_per_piece());
            w.name.reserve(options.prefix.size() + 16);
            if (options.compress_level > 0 && s.converting) {
                w.deflater = std::make_unique<Deflater>(options.compress_level);
                if (!w.deflater->usable()) {
                    throw std::bad_alloc();
                }
            }
        }
    } catch (const std::bad_alloc&) {
        result.failure = failure(Fault::frame_memory);
        return result;
    }

    run_crew(static_cast<unsigned>(crew.size()),
             [&](unsigned i) { work_guarded(s, crew[static_cast<std::size_t>(i)]); });
    if (s.memory_failed.load() && !s.outcome.failure) {
        s.outcome = Outcome{failure(Fault::frame_memory), s.next_frame};
    }
    // The stack holds the pages before the end, whatever ended the run.
    Failure output_failure;
    if (!output->finish(output_failure)) {
        if (!s.outcome.failure) {
            // A failure that no frame reported (the last pages' write) is the stack's.
            if (!output_failure) {
                output_failure =
                    failure(Fault::not_stored, store != nullptr ? options.zarr : options.stack);
            }
            s.outcome = Outcome{std::move(output_failure), s.next_frame};
        } else {
            result.also = std::move(output_failure);
        }
        result.output_failed = true;
    }

    result.failure = std::move(s.outcome.failure);
    result.fault_frame = s.outcome.frame;
    result.frames_present = s.outcome.frame;
    result.files_stored = s.files_stored;
    result.names_left_alone = s.names_left_alone;
    result.bytes_passed = frames.position();
    if (s.longest_comment >= s.shortest_comment) {
        result.shortest_comment = s.shortest_comment;
        result.longest_comment = s.longest_comment;
    }
    return result;
}

}  // namespace frameburst
