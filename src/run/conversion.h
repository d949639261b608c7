// The conversion run: one HIS file in, one 16-bit TIFF file per frame out, named from a prefix
// (by default "a", so a0001.tif, a0002.tif, ... in the current working directory).
#pragma once

#include <cstdio>

#include "his_reader.h"

namespace frameburst {

// Exit statuses of a run.
inline constexpr int RUN_OK = 0;
inline constexpr int RUN_FAILED = -1;        // usage, or the input could not be read
inline constexpr int RUN_OPEN_FAILED = -10;  // the input could not be opened a second time
inline constexpr int RUN_ABORTED = 1;        // memory, an unusable first frame, or an output file

// The prefix of the output names when the command line gives none.
inline constexpr const char* DEFAULT_PREFIX = "a";

// How a run is carried out. The program always runs with the defaults; tests choose.
struct RunOptions {
    // Workers, each reading, decoding and writing one frame at a time, the calling thread among
    // them: 0 takes run_workers(); 1 does everything on the calling thread, frame after frame.
    unsigned workers = 0;
};

// The most workers a run uses, whatever the number of processors. Creating and renaming files
// takes the directory's lock and files are published in order, so that part of every frame's
// cost does not shrink with more workers: on two processors two workers took 0.6 to 0.7 of the
// time of one, which puts the gain of a fifth worker over four below a tenth.
inline constexpr unsigned MAX_WORKERS = 4;

// The number of workers of a run with the default options: the processors the process may run
// on, at most MAX_WORKERS.
unsigned run_workers();

// Runs the whole conversion for the command line `argv` (argv[0] is the program's name): the input
// name, then optionally the prefix of the output names; "--help" or "--version" as the first
// argument print their text instead. Console lines go to `out`, failure messages to `err`. Returns
// the exit status; never ends the process.
int run_frameburst(int argc, const char* const* argv, std::FILE* out = stdout,
                   std::FILE* err = stderr, const RunOptions& options = {});

// The frame loop alone, on an input stream already open and positioned at the first frame:
// reads every frame, writes PREFIX0001.tif, PREFIX0002.tif, ... (five digits when `frame_count`
// is 10000 or more; the prefix is used literally) and prints the progress lines and the closing
// newline on `out`. `shape` is the geometry of the first frame. Returns the exit status.
//
// Whatever the number of workers, the run's files, its lines on `out` and on `err` and its
// status are those of the run on one thread: files are published (renamed into place) in frame
// order, each progress line follows its file, and the first fault in frame order ends the run
// with exactly the frames before it stored; files of later frames that workers had written are
// removed. Each worker has at most one unfinished file at a time.
int run_frames(std::FILE* in, const HisFrameShape& shape, std::uint32_t frame_count,
               const char* prefix, std::FILE* out = stdout, std::FILE* err = stderr,
               const RunOptions& options = {});

}  // namespace frameburst
