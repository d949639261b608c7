// The frame loop keeps the order of a run and nothing else. Every worker does the whole work of
// one frame at a time:
//
//  1. Claim: under the input lock it takes the next frame the run converts from the source, in
//     order, passing over the others, and the output readies the frame (place).
//  2. Fill: it reads the frame's pixel bytes from the source piece by piece, decodes them and
//     writes the rows to the output, in pieces that stay in the processor's cache.
//  3. Commit: when its turn comes (every earlier claim is settled), the frame stands (settle); the
//     record gets its line. Then it claims the next frame.
//
// One worker does the same on the calling thread. With several, the frames' reading, decoding and
// writing overlap with no frame handed from one thread to another, each worker holds at most one
// unsettled frame, and frames stand strictly in frame order.
//
// The first fault in frame order decides. A frame that cannot be read (a damaged header, a cut,
// a read error) or cannot be stored ends the run at its turn, when every earlier frame stands;
// the worker that finds it stops the run, later frames' workers discard what they wrote, and no
// frame beyond the end of the input is claimed.
#include "frame_loop.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "crew.h"
#include "frame_plan.h"
#include "input_file.h"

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
    FrameEvents* events = nullptr;
    bool converting = false;        // false for --info: every frame is passed over
    RecordFile* record = nullptr;   // --metadata: a line per frame that stands
    FrameOutput* output = nullptr;  // null for --info
    bool paged = false;             // a frame's place is known once it stands: a stack, a store

    // The frames, read in order by whichever worker claims the next frame, under the input lock.
    std::mutex input_mutex;
    std::uint64_t next_frame = 0;  // the frame the next claim looks at
    std::uint64_t next_turn = 0;   // the turn the next claim that needs one gets
    bool input_done = false;       // a claim found the end of the frames, or a fault

    // The claim whose file may be published next. Every converted frame, every frame listed or
    // reported, and the claim that ends the run take one, in frame order.
    Turns turns;
    Outcome outcome;                     // written by the worker that ends the run, before it stops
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
    HisFrameHead head;                        // its header and comment
    HisPixels pixels;                         // where its pixel bytes are
    std::unique_lock<std::mutex> input_lock;  // kept while its pixel bytes come through the stream
    Outcome ending;                           // for `last`: how the run ends
};

// Ends the run with `outcome`; called at the turn of the claim that ends it.
void stop(Shared& s, Outcome outcome) {
    s.outcome = std::move(outcome);
    s.turns.stop();
}

// Claims the next frame to convert: takes the frames up to it from the source, passing over those
// the run does not convert, and the frame's pixel bytes as the source gives them to the worker.
// Returns `last` with the run's ending when the frames end first.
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
        bool end = false;
        Failure failed = frames.next_frame(c.head, end);
        if (end && s.converting && k < o.first) {
            failed = failure(Fault::nothing_selected, o.input);
            failed.detail = frames_text(o);
            failed.values[0] = static_cast<long long>(k);
        }
        if (end || failed) {
            return end_with(std::move(failed));
        }

        const FramePlan plan = plan_frame(o, s.converting, s.record != nullptr,
                                          frames.frame_count(), k, c.head.header, w.name);
        if (!plan.convert) {
            if (Failure passed = frames.pass_over(w.buffers)) {
                return end_with(std::move(passed));
            }
            s.events->frame_present(c.head.header);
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
        c.out.k = k;
        c.out.count = frames.frame_count();
        c.out.name = w.name;
        c.out.mode = plan.mode;
        c.out.comment = c.head.header.comment;
        if (Failure placed = s.output->place(*w.writer, c.out)) {
            return end_with(std::move(placed));
        }
        if (Failure claimed = frames.claim_pixels(c.pixels, w.buffers)) {
            return end_with(std::move(claimed));
        }
        if (frames.holds_stream()) {
            c.input_lock = std::move(lock);  // the worker reads the pixel bytes through the stream
        }
        s.events->frame_present(c.head.header);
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

// Fills the claimed frame into the output. A frame whose pixel bytes fall short leaves nothing
// and its failure in `read_failure`; a failure to store is returned, but only once the frame's
// pixel bytes have all been read, since a frame that is cut short is reported as such first.
Failure fill_frame(Shared& s, Worker& w, Claim& c, Failure& read_failure) {
    HisFrameStream& frames = *s.frames;
    const HisFrameShape& shape = frames.shape();
    Failure stored = w.writer->begin(c.out);
    for (std::uint64_t row = 0; row < static_cast<std::uint64_t>(shape.height);) {
        const FramePiece p = frame_piece(shape, frames.rows_per_piece(), row);
        row += p.rows;
        const std::uint8_t* bytes = nullptr;
        read_failure = frames.read_piece(c.pixels, w.input, p, w.buffers, bytes);
        if (read_failure) {
            if (c.input_lock.owns_lock()) {
                s.input_done = true;  // the stream stops within the frame
            }
            w.writer->discard();
            break;
        }
        if (!stored) {
            w.buffers.decode(shape, p, bytes);
            stored = w.writer->write_rows(w.buffers.rows.data(), p.rows);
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
    w.record_line.clear();
    record_line(
        FrameRecord{c.k + 1, file, c.head.offset, c.head.bytes.data(), c.head.header.comment, page},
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
        s.events->name_left_alone(w.name);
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
    c.out.comment = c.head.header.comment;  // where the claim now lies
    read_failure = Failure{};
    Failure stored = fill_frame(s, w, c, read_failure);
    if (!stored && !read_failure) {
        // Ended (and with --sync put on the disk) before the wait: the flushes of several
        // workers' files overlap.
        stored = w.writer->finish();
    }
    if (!s.turns.wait(c.turn)) {
        w.writer->discard();
        return false;
    }
    if (read_failure) {
        stop(s, Outcome{read_failure, c.k});
        return false;
    }
    bool kept = false;
    if (!stored) {
        stored = w.writer->settle(c.out, kept);
    }
    if (stored) {
        w.writer->discard();
        stop(s, Outcome{std::move(stored), c.k});
        return false;
    }
    if (s.record != nullptr && s.paged) {
        format_record_line(w, c, w.writer->file(), w.writer->page());
    }
    // A frame that stands is told of, also when the record fails with it.
    const bool recorded = add_record_line(s, w);
    if (!kept) {
        s.events->frame_stored(w.writer->file(), w.writer->page());
        s.events->frame_converted(c.k);
    }
    if (!recorded) {
        record_failed(s, c);
        return false;
    }
    s.turns.pass_to(c.turn + 1);
    w.writer->after_turn();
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

FrameLoopResult run_frame_loop(HisFrameStream& frames, const Options& options, unsigned workers,
                               FrameOutput* output, FrameEvents& events, RecordFile* record) {
    Shared s;
    s.record = record;
    s.frames = &frames;
    s.options = &options;
    s.events = &events;
    s.output = output;
    s.converting = output != nullptr;
    s.paged = output != nullptr && output->paged();
    const HisFrameShape& shape = frames.shape();

    FrameLoopResult result;
    std::deque<Worker> crew;  // workers stay where they are made
    try {
        const WaitTurn wait_turn = [&s](std::uint64_t turn) { return s.turns.wait(turn); };
        for (unsigned i = 0; i < std::max(workers, 1u); ++i) {
            Worker& w = crew.emplace_back(frames.file());
            if (output != nullptr) {
                w.writer = output->make_writer(wait_turn);
            }
            w.buffers.make(shape, frames.rows_per_piece());
            w.name.reserve(options.prefix.size() + 16);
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
    // The output holds the frames before the end, whatever ended the run.
    if (output != nullptr) {
        if (Failure failed = output->finish()) {
            if (!s.outcome.failure) {
                s.outcome = Outcome{std::move(failed), s.next_frame};
            } else if (failed.fault != s.outcome.failure.fault ||
                       failed.subject != s.outcome.failure.subject) {
                result.also = std::move(failed);  // told once, where it happened
            }
            result.output_failed = true;
        }
    }

    result.failure = std::move(s.outcome.failure);
    result.fault_frame = s.outcome.frame;
    result.frames_present = s.outcome.frame;
    result.names_left_alone = s.names_left_alone;
    result.bytes_passed = frames.position();
    return result;
}

}  // namespace frameburst
