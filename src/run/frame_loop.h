// The frame loop: keeps the order of a run. Workers claim the frames of the source in order, fill
// their output (read, decode, write rows) side by side, and each frame is committed at its turn,
// in frame order, with the first fault in frame order ending the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "frame_output.h"
#include "frame_record.h"
#include "his_frame_stream.h"
#include "his_reader.h"
#include "options.h"

namespace frameburst {

// How a frame loop ended, and what it saw.
struct FrameLoopResult {
    // None when the input ended at a frame boundary, or the range did; otherwise what ended the
    // run: a frame that could not be read, memory, a file that could not be stored, or an input
    // that ended before the first frame of --frames (nothing_selected).
    Failure failure;
    Failure also;                        // the output's own failure after another one ended the run
    std::uint64_t fault_frame = 0;       // the frame (from 0) that ended the run, for a fault
    std::uint64_t frames_present = 0;    // whole frames read or passed over before the end
    std::uint64_t names_left_alone = 0;  // --no-clobber: names taken by something else
    bool output_failed = false;          // the output could not be completed: no frame of it stands
    std::uint64_t bytes_passed = 0;  // bytes taken from the stream, up to where the loop stopped
};

// What the loop tells its caller as the run goes.
class FrameEvents {
  public:
    virtual ~FrameEvents() = default;
    // In frame order: a frame whose header, comment and pixel bytes are all present.
    virtual void frame_present(const HIS_Header& header) { (void)header; }
    // At its turn: a frame converted stands in `file`, at `page` (0 for a file of its own).
    virtual void frame_stored(std::string_view file, std::uint64_t page) {
        (void)file;
        (void)page;
    }
    // At its turn, after frame_stored: frame k (from 0), converted, stands.
    virtual void frame_converted(std::uint64_t k) { (void)k; }
    // At its turn: --no-clobber left `name`, taken by something else than the frame's file, alone.
    virtual void name_left_alone(std::string_view name) { (void)name; }
};

// Runs the frame loop for `options` into `output` (null for Action::info, which converts nothing
// and only reads the headers and comments): converts the frames it selects (all of them without a
// selection). Frames it does not convert are passed over without reading their pixel bytes where
// the input is seekable; the loop reads no frame beyond options.last.
//
// Whatever the number of workers, the output and the result are those of one worker: frames are
// committed in frame order, and the first fault in frame order ends the run with exactly the
// frames before it standing; what workers had written of later frames is discarded. Each worker
// has at most one unfinished frame.
//
// With --no-clobber a name that holds this frame's complete TIFF file is kept, one that holds an
// empty, zero-filled or cut file is replaced, and one taken by anything else is left alone (and
// reported to `events`) at its turn; the run goes on (names_left_alone counts them).
//
// With a `record`, the loop adds to it the line of every frame that stands, in frame order: the
// frames it stores, the files --no-clobber kept, and with --info every frame present.
FrameLoopResult run_frame_loop(HisFrameStream& frames, const Options& options, unsigned workers,
                               FrameOutput* output, FrameEvents& events,
                               RecordFile* record = nullptr);

}  // namespace frameburst
