// The command line: what a run is asked to do, in one record, from one parser.
//
//   frameburst [options] hisfile [head]
//
// Options are long options in the GNU manner, written in full: they may stand before, between
// or after the operands; a value follows as the next argument or after "=" (--frames=1-10); "--"
// ends the options, so that every later argument is an operand. "-" alone is an operand: the
// standard input as hisfile. --help and --version work wherever they stand; the first of them,
// or the first error, decides.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "failure.h"

namespace frameburst {

// The Deflate levels of --compress: the same on every system (a library with fewer levels
// compresses the highest ones as its highest), and the level without one. Level 1 is the one fast
// enough to keep compression near the speed of the disk on two processors (173 MB/s per core on
// camera-like frames, against 115 MB/s at level 2 and 70 MB/s at level 6), and at 64 KiB strips
// it already comes out smaller than libtiff's Deflate at its default level.
inline constexpr int MAX_COMPRESS_LEVEL = 12;
inline constexpr int DEFAULT_COMPRESS_LEVEL = 1;

// The prefix of the output names when the command line gives none.
inline constexpr const char* DEFAULT_PREFIX = "a";

// The most bytes of one part of a stack in classic TIFF, whose offsets have 32 bits.
inline constexpr std::uint64_t STACK_PART_BYTES = std::uint64_t{1} << 32;

// The last frame of a range that runs to the end of the file.
inline constexpr std::uint64_t TO_THE_END = std::numeric_limits<std::uint64_t>::max();

struct Options {
    enum class Action { convert, info, help, version };
    Action action = Action::convert;

    std::string input;        // as the command line gives it
    bool from_stdin = false;  // hisfile is "-": read the standard input
    std::string prefix = DEFAULT_PREFIX;

    // --frames FIRST-LAST: frame numbers counted from 1, as in the output names.
    std::uint64_t first = 1;
    std::uint64_t last = TO_THE_END;
    std::uint64_t every = 1;   // --every N: frames first, first + N, ... of the range
    std::string frames_given;  // the value of --frames as the command line gives it

    bool no_clobber = false;  // --no-clobber: a name already taken keeps what stands under it
    bool quiet = false;       // --quiet: nothing on standard output for a run that succeeds
    std::string metadata;     // --metadata FILE: the record of the frames' headers and comments
    int compress_level = 0;   // --compress[=LEVEL]: Deflate at this level; 0: no compression
    bool sync = false;        // --sync: every file on stable storage before it gets its name
    bool progress = false;    // --progress: how far the run is, on standard error

    // --stack FILE: every frame converted becomes a page of the one TIFF file FILE (and of the
    // parts that follow it past 4 GiB) instead of a file of its own.
    std::string stack;
    bool bigtiff = false;       // --bigtiff: the stack as one BigTIFF file, however large
    bool ome = false;           // --ome: the stack as an OME-TIFF instead of ImageJ's
    double frame_interval = 0;  // --frame-interval SECONDS: a stack's or store's time step; 0: none
    std::uint64_t stack_part_bytes = STACK_PART_BYTES;  // not on the command line: tests choose

    // --zarr DIR: the frames converted become the array of one OME-Zarr image in directory DIR
    // instead of files of their own.
    std::string zarr;
    // --chunks T[,Y,X]: the store's chunks, in frames, rows and columns; 0: the default (T alone
    // given: whole frames).
    std::uint64_t chunk_frames = 0;
    std::uint64_t chunk_rows = 0;
    std::uint64_t chunk_columns = 0;
    // --part K/M: this process converts the K-th of M shares (K from 1); 0/0: the whole.
    std::uint64_t part = 0;
    std::uint64_t parts = 0;
    std::string part_given;  // the value of --part as the command line gives it

    // Not on the command line. Workers, each reading, decoding and writing one frame at a time,
    // the calling thread among them: 0 takes run_workers(); 1 does everything on the calling
    // thread. Tests choose.
    unsigned workers = 0;
    // Not on the command line: --progress draws its line at every frame, whatever the time (tests
    // choose).
    bool progress_every_frame = false;

    // Whether frame number n (counting from 1) is one the run converts.
    bool selects(std::uint64_t n) const {
        return n >= first && n <= last && (n - first) % every == 0;
    }
    // Whether frames were chosen at all.
    bool selecting() const { return first != 1 || last != TO_THE_END || every != 1; }
};

struct CommandLine {
    enum class Kind {
        run,           // `options` is what to do
        no_arguments,  // nothing at all was given: the usage line alone, as ever
        usage_error,   // `error` is the line that names the option and what is wrong
    };
    Kind kind = Kind::run;
    Options options;
    Failure error;  // a usage error
};

// Reads argv[1] to argv[argc - 1].
CommandLine parse_command_line(int argc, const char* const* argv);

// The range of --frames as the command line gives it ("1000-2000", "1000-", "7"), or as it would
// write `first` and `last`.
std::string frames_text(const Options& options);

// The time between the frames a run converts, in seconds: --frame-interval is the time between
// consecutive frames of the sequence, and --every N keeps one frame in N, so N times it (the
// largest double when that is beyond what a double holds); 0 without --frame-interval.
double converted_frame_interval(const Options& options);

// How many of the first `held` frames of a file `options` selects.
std::uint64_t selected_frames(const Options& options, std::uint64_t held);

// The text of --help.
extern const char* const HELP_TEXT;

}  // namespace frameburst
