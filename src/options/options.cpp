/*
 * Turns the command line into an Options value inside a CommandLine, or into a usage error that
 * echoes the offending text shortened. Each argument is an operand, the "--" that ends options, or
 * an option looked up by its name before any "=" in KNOWN_OPTIONS; its value is checked by a small
 * parser, and the switch records what it means. Combinations are judged only after the loop, in a
 * fixed order, so the first rule broken is the one reported whatever order the options came in. A
 * few helpers derive what the rest of the run needs from the parsed options: the frames chosen,
 * their interval and the --frames text.
 */
#include "options.h"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#include "deflate.h"

namespace frameburst {

// Printed for --help; each option it names has an entry in KNOWN_OPTIONS, and each exit status it
// lists is the one the run reports.
const char* const HELP_TEXT =
    "Usage is 'frameburst hisfile (head)'\n"
    "         'frameburst [options] hisfile (head)'\n"
    "Writes every frame of the HIS image sequence hisfile as a 16-bit grayscale TIFF file,\n"
    "uncompressed unless --compress, named head0001.tif, head0002.tif, ... (five digits when\n"
    "the file announces 10000 frames or more); head defaults to 'a', and may begin with a\n"
    "directory that already exists.\n"
    "hisfile '-' reads the standard input (name a file called '-' as './-').\n"
    "\n"
    "Options (before or after the operands; '--' ends them):\n"
    "  --frames FIRST-LAST  convert frames FIRST to LAST only, counted from 1 as in the names;\n"
    "                       FIRST- runs to the end of the file, N alone is frame N\n"
    "  --every N            convert every N-th frame of the range, starting with its first\n"
    "  --no-clobber         keep each frame's complete TIFF file (with --stack, a stack only\n"
    "                       when all of it stands; with --zarr, a store's complete chunks),\n"
    "                       replace an empty, zero-filled or cut one,\n"
    "                       leave anything else alone (status 1); run a conversion that was\n"
    "                       killed or cut by a power cut again with it to convert what is\n"
    "                       missing\n"
    "  --info               convert nothing: print what the file holds and its first fault\n"
    "  --quiet              print nothing on standard output unless the run fails\n"
    "  --compress[=LEVEL]   store every TIFF file (or chunk) compressed, losslessly (Deflate);\n"
    "                       LEVEL 1, the default, is the fastest, 12 the smallest and slowest\n"
    "  --metadata FILE      also write FILE: one JSON line per frame stored (with --info, per\n"
    "                       frame present): its number, file, offset, header bytes, comment\n"
    "                       and, for a comment of KEY=VALUE items, its fields\n"
    "  --sync               put every file on stable storage before it gets its name, and the\n"
    "                       output directories before the run reports success\n"
    "  --progress           show on standard error the frames done, the rate, the time elapsed\n"
    "                       and left (redrawn on a terminal), and a summary line at the end\n"
    "  --stack FILE         write the frames as the pages of the one TIFF file FILE instead, an\n"
    "                       ImageJ stack of time points with the comments as slice labels; past\n"
    "                       4 GiB in parts FILE, FILE.0002.tif, FILE.0003.tif, ...\n"
    "  --bigtiff            with --stack: one BigTIFF file however large, instead of parts\n"
    "  --ome                with --stack: an OME-TIFF, its OME-XML holding the frames' times\n"
    "                       and comments, instead of an ImageJ stack (past 4 GiB, one\n"
    "                       multi-file OME-TIFF of the parts)\n"
    "  --zarr DIR           the frames as one OME-Zarr image (Zarr v2) in directory DIR\n"
    "  --chunks T[,Y,X]     with --zarr: frames (rows, columns) per chunk\n"
    "  --frame-interval SECONDS  with --stack or --zarr: the time between frames, for viewers\n"
    "  --part K/M           convert the K-th of M shares (of a store's chunks, or of the\n"
    "                       frames' files), for M processes on any machines; not with --stack\n"
    "  --help               print this text\n"
    "  --version            print the version\n"
    "\n"
    "Exit status: 0 every frame converted (or chosen); 255 (-1) no argument, a wrong option, or\n"
    "the input is missing or damaged; 1 an output file could not be stored, an output directory\n"
    "could not be synced (--sync), an output name holds no TIFF file of its frames\n"
    "(--no-clobber), memory ran out, the first frame cannot be converted, or --frames chose no\n"
    "frame the file holds.\n";

namespace {

// One per entry of KNOWN_OPTIONS; the switch in parse_command_line has a case for each, so a new
// option needs both.
enum class Name {
    frames,
    every,
    no_clobber,
    info,
    quiet,
    compress,
    metadata,
    sync,
    progress,
    stack,
    bigtiff,
    ome,
    frame_interval,
    zarr,
    chunks,
    part,
    help,
    version
};

// none refuses "=VALUE"; required takes "=VALUE" or else the next argument; optional takes a value
// only after "=", so "--compress 5" leaves 5 to be an operand.
enum class Value { none, required, optional };

struct KnownOption {
    const char* text;
    Name name;
    Value value;
};

// Searched by the whole name before "=": "--compress=3" finds "--compress", while an abbreviation
// such as "--comp" is an unknown option.
constexpr KnownOption KNOWN_OPTIONS[] = {
    {"--frames", Name::frames, Value::required},
    {"--every", Name::every, Value::required},
    {"--no-clobber", Name::no_clobber, Value::none},
    {"--info", Name::info, Value::none},
    {"--quiet", Name::quiet, Value::none},
    {"--compress", Name::compress, Value::optional},
    {"--metadata", Name::metadata, Value::required},
    {"--sync", Name::sync, Value::none},
    {"--progress", Name::progress, Value::none},
    {"--stack", Name::stack, Value::required},
    {"--bigtiff", Name::bigtiff, Value::none},
    {"--ome", Name::ome, Value::none},
    {"--frame-interval", Name::frame_interval, Value::required},
    {"--zarr", Name::zarr, Value::required},
    {"--chunks", Name::chunks, Value::required},
    {"--part", Name::part, Value::required},
    {"--help", Name::help, Value::none},
    {"--version", Name::version, Value::none},
};

// The largest number an option takes.
constexpr std::uint64_t MOST_NUMBER = (std::uint64_t{1} << 63) - 1;

// A whole number of decimal digits; false for anything else. A number of 2^63 or more, far beyond
// any count of frames or level, is taken as 2^63 - 1.
bool parse_number(std::string_view text, std::uint64_t& value) {
    // Unlike parse_count, a too-large number is not refused but capped, which is harmless for
    // --frames and --every; --compress checks its own upper bound.
    constexpr std::uint64_t most = MOST_NUMBER;
    if (text.empty()) {
        return false;
    }
    // Written before the digits are checked, so on false `value` may hold part of the number.
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Saturates instead of overflowing, and stays saturated: for "9223372036854775808" (2^63)
        // the last step finds 922337203685477580 > (MOST_NUMBER - 8) / 10 = 922337203685477579, so
        // the value becomes MOST_NUMBER.
        value = value > (most - digit) / 10 ? most : value * 10 + digit;
    }
    return true;
}

// FIRST-LAST, FIRST- or N, with 1 <= FIRST <= LAST.
bool parse_frames(std::string_view text, Options& o) {
    // The first dash splits; "3-5-7" leaves "5-7" for LAST, which parse_number refuses, and "-5"
    // leaves FIRST empty, refused too.
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        // N alone is both ends: "7" sets first = last = 7; "0" is refused because frames count
        // from 1.
        return parse_number(text, o.first) && o.first >= 1 && ((o.last = o.first), true);
    }
    if (!parse_number(text.substr(0, dash), o.first) || o.first < 1) {
        return false;
    }
    const std::string_view rest = text.substr(dash + 1);
    if (rest.empty()) {
        // An open end; selected_frames later caps it at the frames the file holds.
        o.last = TO_THE_END;
        return true;
    }
    // "5-3" is refused; "5-5" is the one frame 5.
    return parse_number(rest, o.last) && o.last >= o.first;
}

// A whole number of decimal digits from 1 to 2^63 - 1; false for anything else, a larger number
// too: a size of --chunks or a share of --part is never taken as another (K past M as M/M).
bool parse_count(std::string_view text, std::uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // from_chars reports numbers past 2^64 - 1 as out of range and refuses signs, and the last
    // test refuses 2^63 to 2^64 - 1, so no value is ever capped.
    return error == std::errc() && at == end && value >= 1 && value <= MOST_NUMBER;
}

// T or T,Y,X: the frames, rows and columns of a chunk; T alone leaves rows and columns at 0, the
// whole frame.
bool parse_chunks(std::string_view text, Options& o) {
    std::uint64_t sizes[3] = {0, 0, 0};
    std::size_t fields = 0;
    while (true) {
        const std::size_t comma = text.find(',');
        // Tested before parsing so a fourth field is refused without writing past sizes; an empty
        // field, as in "8,,4" or a trailing "8,", fails parse_count.
        if (fields == 3 || !parse_count(text.substr(0, comma), sizes[fields])) {
            return false;
        }
        ++fields;
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    // Two fields ("8,512") are refused: rows and columns come together or not at all.
    if (fields != 1 && fields != 3) {
        return false;
    }
    o.chunk_frames = sizes[0];
    o.chunk_rows = sizes[1];
    o.chunk_columns = sizes[2];
    return true;
}

// K/M, with 1 <= K <= M.
bool parse_part(std::string_view text, Options& o) {
    // "2/4" gives part 2 of 4; "5/4", "0/4" and "2/" are refused. A successful parse leaves parts
    // at least 1, which the checks after the loop read as --part given.
    const std::size_t slash = text.find('/');
    return slash != std::string_view::npos && parse_count(text.substr(0, slash), o.part) &&
           parse_count(text.substr(slash + 1), o.parts) && o.part <= o.parts;
}

// A number of seconds above 0, in decimal (1.5, 0.02, 2e-3).
bool parse_seconds(std::string_view text, double& seconds) {
    // A leading sign is refused outright; "inf" and "nan", which from_chars reads, fail isfinite,
    // and "1e400" fails as out of range.
    if (text.empty() || text[0] == '+' || text[0] == '-') {
        return false;
    }
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, seconds);
    return error == std::errc() && at == end && std::isfinite(seconds) && seconds > 0;
}

// The most bytes of a value a message echoes: a line a terminal shows whatever was given.
constexpr std::size_t ECHOED_BYTES = 64;

// `text` as a message echoes it: whole up to ECHOED_BYTES bytes, else its first ECHOED_BYTES bytes
// then "...", fewer when they would end inside a UTF-8 character (of at most 4 bytes).
std::string echoed(std::string_view text) {
    if (text.size() <= ECHOED_BYTES) {
        return std::string(text);
    }
    const auto continuation = [&text](std::size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    std::size_t end = ECHOED_BYTES;
    // Steps back over at most 3 continuation bytes to land on the lead byte of the character cut
    // at ECHOED_BYTES: a 4-byte character in bytes 62 to 65 finds bytes 64 and 63 continuations
    // and stops at 62, keeping 62 bytes. text[64] exists because the text is longer than 64 bytes.
    while (end > ECHOED_BYTES - 3 && continuation(end)) {
        --end;
    }
    if (continuation(end)) {
        end = ECHOED_BYTES;  // no UTF-8 character there: the bytes as they come
    }
    return std::string(text.substr(0, end)) + "...";
}

}  // namespace

// The time between the frames actually converted: with --frame-interval 0.02 and --every 5, 0.1 s.
// A product that overflows to infinity becomes the largest double, as put_seconds also writes it.
double converted_frame_interval(const Options& options) {
    const double interval = options.frame_interval * static_cast<double>(options.every);
    return std::isfinite(interval) ? interval : std::numeric_limits<double>::max();
}

// Counts first, first + every, ... up to the smaller of the file's frames and LAST: held 100,
// frames "3-", every 10 gives (100 - 3) / 10 + 1 = 10 frames, 3 to 93; 0 when FIRST lies past the
// file.
std::uint64_t selected_frames(const Options& options, std::uint64_t held) {
    const std::uint64_t last = std::min(held, options.last);
    return last < options.first ? 0 : (last - options.first) / options.every + 1;
}

// The --frames value as the user typed it when one was given, else rebuilt as "FIRST-" or
// "FIRST-LAST".
std::string frames_text(const Options& o) {
    if (!o.frames_given.empty()) {
        return o.frames_given;
    }
    std::string text = std::to_string(o.first) + "-";
    if (o.last != TO_THE_END) {
        text += std::to_string(o.last);
    }
    return text;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine cl;
    Options& o = cl.options;
    // Every value of the command line a usage error echoes goes through here, shortened.
    const auto fail = [&cl](Fault fault, std::string_view subject = {},
                            std::string_view detail = {}) {
        cl.kind = CommandLine::Kind::usage_error;
        cl.error = failure(fault, echoed(subject));
        cl.error.detail = echoed(detail);
        return cl;
    };
    // No argument at all is its own kind, apart from a usage error, which the help text gives its
    // own exit status with the usage errors.
    if (argc < 2) {
        cl.kind = CommandLine::Kind::no_arguments;
        return cl;
    }

    int operands = 0;
    bool options_ended = false;
    const KnownOption* info_with = nullptr;  // an option that --info cannot go with
    // An option that goes with --stack only (--bigtiff, --ome), or with --stack or --zarr
    // (--frame-interval): the last one given.
    const KnownOption* stack_with = nullptr;
    const KnownOption* zarr_with = nullptr;  // an option that goes with --zarr only
    bool info = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A lone "-" is an operand, the standard input; after "--" even "-x" is an operand. Any
        // other argument starting with '-' must be a known option.
        const bool is_option = !options_ended && arg.size() > 1 && arg[0] == '-';
        if (!is_option) {
            if (operands == 0) {
                o.input = std::string(arg);
                o.from_stdin = arg == "-";
            } else if (operands == 1) {
                o.prefix = std::string(arg);
            }
            ++operands;  // a third operand is ignored
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        const KnownOption* option = nullptr;
        for (const KnownOption& k : KNOWN_OPTIONS) {
            if (name == k.text) {
                option = &k;
            }
        }
        if (option == nullptr) {
            // Echoes only the name, not any "=VALUE" that followed it.
            return fail(Fault::unknown_option, arg.substr(0, equals));
        }
        std::string_view value;
        const bool has_value = equals != std::string_view::npos;
        if (has_value) {
            // A flag given a value, such as "--sync=1", is refused rather than ignored.
            if (option->value == Value::none) {
                return fail(Fault::takes_no_value, option->text);
            }
            // The value after "=" may be empty: "--stack=" is then refused as lacking a file name,
            // "--compress=" as an invalid level.
            value = arg.substr(equals + 1);
        } else if (option->value == Value::required) {
            // A required value may also be the next argument; an optional one only follows "=".
            if (i + 1 >= argc) {
                return fail(Fault::needs_value, option->text);
            }
            // The next argument is taken whatever it looks like: "--stack --ome" makes "--ome" the
            // stack's name.
            value = argv[++i];
        }
        switch (option->name) {
            // Acts at once, ignoring the arguments after it and any conflict; an invalid option
            // before it has already failed.
            case Name::help:
                o.action = Options::Action::help;
                return cl;
            case Name::version:
                o.action = Options::Action::version;
                return cl;
            case Name::frames:
                if (!parse_frames(value, o)) {
                    return fail(Fault::frames_invalid, {}, value);
                }
                o.frames_given = std::string(value);
                // Only the last option --info refuses is kept, and that one is named in the error.
                info_with = option;
                break;
            case Name::every:
                if (!parse_number(value, o.every) || o.every < 1) {
                    return fail(Fault::every_invalid, {}, value);
                }
                info_with = option;
                break;
            case Name::no_clobber:
                o.no_clobber = true;
                info_with = option;
                break;
            case Name::quiet:
                o.quiet = true;
                info_with = option;
                break;
            case Name::info:
                info = true;
                break;
            case Name::compress: {
                std::uint64_t level = DEFAULT_COMPRESS_LEVEL;
                // Checked before the level, so a build without Deflate reports that even for
                // "--compress=99".
                if (!deflate_available()) {
                    return fail(Fault::compress_unavailable);
                }
                constexpr auto most = static_cast<std::uint64_t>(MAX_COMPRESS_LEVEL);
                if (has_value && (!parse_number(value, level) || level < 1 || level > most)) {
                    CommandLine refused = fail(Fault::compress_invalid, {}, value);
                    // Carries the highest level into the message.
                    refused.error.values[0] = MAX_COMPRESS_LEVEL;
                    return refused;
                }
                o.compress_level = static_cast<int>(level);
                info_with = option;
                break;
            }
            case Name::metadata:
                // "-" is the standard input as the hisfile; no option writes to it.
                if (value.empty() || value == "-") {
                    return fail(Fault::needs_file_name, option->text);
                }
                // --metadata and --sync leave info_with alone: they are allowed with --info.
                o.metadata = std::string(value);
                break;
            case Name::sync:
                o.sync = true;
                break;
            case Name::progress:
                o.progress = true;
                info_with = option;
                break;
            case Name::stack:
                if (value.empty() || value == "-") {
                    return fail(Fault::needs_file_name, option->text);
                }
                o.stack = std::string(value);
                info_with = option;
                break;
            case Name::bigtiff:
                o.bigtiff = true;
                stack_with = option;
                info_with = option;
                break;
            case Name::ome:
                o.ome = true;
                stack_with = option;
                info_with = option;
                break;
            case Name::frame_interval:
                if (!parse_seconds(value, o.frame_interval)) {
                    return fail(Fault::interval_invalid, {}, value);
                }
                // Kept in stack_with, like --bigtiff and --ome, but the check after the loop also
                // lets it go with --zarr.
                stack_with = option;
                info_with = option;
                break;
            case Name::zarr:
                if (value.empty() || value == "-") {
                    return fail(Fault::needs_file_name, option->text);
                }
                o.zarr = std::string(value);
                info_with = option;
                break;
            case Name::chunks:
                if (!parse_chunks(value, o)) {
                    return fail(Fault::chunks_invalid, {}, value);
                }
                zarr_with = option;
                info_with = option;
                break;
            case Name::part:
                if (!parse_part(value, o)) {
                    return fail(Fault::part_invalid, {}, value);
                }
                o.part_given = std::string(value);
                info_with = option;
                break;
        }
    }
    // Judged after the loop, so "--quiet --info" and "--info --quiet" are refused alike.
    if (info) {
        if (info_with != nullptr) {
            return fail(Fault::info_conflict, info_with->text);
        }
        o.action = Options::Action::info;
    }
    // Options alone, such as "--quiet", still need a hisfile, unless --help or --version already
    // returned.
    if (operands == 0) {
        return fail(Fault::no_hisfile);
    }
    // With --stack or --zarr the output is named by that option, so a second operand (head) is
    // refused, echoed as given.
    if (!o.stack.empty() && operands > 1) {
        return fail(Fault::stack_with_head, {}, o.prefix);
    }
    if (!o.zarr.empty() && operands > 1) {
        return fail(Fault::zarr_with_head, {}, o.prefix);
    }
    if (!o.zarr.empty() && !o.stack.empty()) {
        return fail(Fault::zarr_conflict, "--stack");
    }
    if (!o.zarr.empty() && o.bigtiff) {
        return fail(Fault::zarr_conflict, "--bigtiff");
    }
    if (!o.zarr.empty() && o.ome) {
        return fail(Fault::zarr_conflict, "--ome");
    }
    // --part goes with frame files or --zarr only.
    if (o.parts != 0 && !o.stack.empty()) {
        return fail(Fault::part_conflict, "--stack");
    }
    // Only the last of --bigtiff, --ome and --frame-interval is judged here: "--ome
    // --frame-interval 1" with neither --stack nor --zarr is reported as --frame-interval needing
    // --stack or --zarr.
    if (o.stack.empty() && stack_with != nullptr) {
        if (stack_with->name == Name::bigtiff || stack_with->name == Name::ome) {
            return fail(Fault::stack_only, stack_with->text);
        }
        if (o.zarr.empty()) {
            return fail(Fault::stack_or_zarr_only, stack_with->text);
        }
    }
    // --chunks without --zarr is refused, naming --chunks.
    if (o.zarr.empty() && zarr_with != nullptr) {
        return fail(Fault::zarr_only, zarr_with->text);
    }
    return cl;
}

}  // namespace frameburst
