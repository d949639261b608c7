// The frame loop: reads the frames of an HIS input in order and writes the chosen ones as TIFF
// files, with one worker or several, and the pieces a frame is decoded and written in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame_plan.h"
#include "frame_record.h"
#include "his_frame_stream.h"
#include "his_reader.h"
#include "options.h"
#include "tiff_writer.h"
#include "zarr_store.h"

namespace frameburst {

// With --compress, strips hold about this many bytes of 16-bit samples before compression. On
// camera-like 12-bit frames, 64 KiB strips at level 1 came to 0.619 of the pixel bytes at 173 MB/s
// per core with libdeflate; 8 KiB strips to 0.643 (larger than libtiff's own Deflate at its
// default level) and 256 KiB to 0.611 at 163 MB/s. Every strip decodes on its own.
inline constexpr std::uint64_t COMPRESSED_STRIP_BYTES = std::uint64_t{64} << 10;

// Where an uncompressed stack's pixel data begins: on a page of memory of its own. Each frame's
// pixel bytes are then copied into whole pages of the file; at offset 8, right after the header,
// 2000 frames of 256 x 256 samples took 1.07 to 1.10 times as long on tmpfs.
inline constexpr std::uint64_t STACK_PIXELS_AT = 4096;

// How a frame loop ended, and what it saw.
struct FrameLoopResult {
    // None when the input ended at a frame boundary, or the range did; otherwise what ended the
    // run: a frame that could not be read, memory, a file that could not be stored, or an input
    // that ended before the first frame of --frames (nothing_selected).
    Failure failure;
    Failure also;                      // the output's own failure after another one ended the run
    std::uint64_t fault_frame = 0;     // the frame (from 0) that ended the run, for a fault
    std::uint64_t frames_present = 0;  // whole frames read or passed over before the end
    std::uint64_t files_stored = 0;
    std::uint64_t names_left_alone = 0;  // --no-clobber: names taken by something else
    bool output_failed = false;          // a stack could not be completed: no frame of it stands
    std::uint64_t bytes_passed = 0;  // bytes taken from the stream, up to where the loop stopped
    std::uint64_t shortest_comment = 0;  // over the whole frames present
    std::uint64_t longest_comment = 0;
};

// Runs the frame loop for `options`: converts the frames it selects (all of them for
// Action::convert without a selection; none for Action::info, which only reads the headers and
// comments) and prints a progress line on `out` for every file stored, unless options.quiet.
// Frames it does not convert are passed over without reading their pixel bytes where the input
// is seekable; the loop reads no frame beyond options.last.
//
// Whatever the number of workers, the files and the result are those of one worker: files are
// published (renamed into place) in frame order, each progress line follows its file, and the
// first fault in frame order ends the run with exactly the files before it stored; files of later
// frames that workers had written are removed. Each worker has at most one unfinished file.
//
// With --no-clobber a name that holds this frame's complete TIFF file is kept, one that holds an
// empty, zero-filled or cut file is replaced, and one taken by anything else is left alone and
// named on `err`, at its turn; the run goes on (names_left_alone counts them).
//
// With a `record`, the loop adds to it the line of every frame whose file stands, in frame order:
// the files it stores, those --no-clobber kept, and with --info every frame present.
//
// What the run found under a stack's names before it began.
struct StackFound {
    // How the stack is published: PublishMode::keep_existing when --no-clobber found its name
    // free, so that a stack another run publishes meanwhile stays.
    PublishMode mode = PublishMode::replace;
    // With PublishMode::replace, when known: the stack it replaces (another one standing there by
    // then stays).
    FileIdentity replacing;
    // The highest number of a part standing: parts beyond the new stack's last go once it stands.
    std::uint64_t last_part = 0;
    // The input, which no part may replace, whatever name reaches it.
    FileIdentity input;
};

// A stack is published as `stack_found` says.
// With a `store`, the frames converted are planes of its array instead (--zarr).
FrameLoopResult run_frame_loop(HisFrameStream& frames, const Options& options, std::FILE* out,
                               std::FILE* err, RecordFile* record = nullptr,
                               const StackFound& stack_found = {}, ZarrStore* store = nullptr);

}  // namespace frameburst
