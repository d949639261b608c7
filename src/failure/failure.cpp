/*
 * Turns each Fault into its message, stream, exit status and return value by looking it up in one
 * constexpr table indexed by the fault's enum value. A compile-time check keeps the rows in the
 * enum's order, so a new fault needs its row at the same position. failure_text() expands the
 * row's placeholders from the Failure's subject, detail, values and error. print_failure() sends
 * the result to the stream the row names and adds the usage line for command-line faults.
 */
#include "failure.h"

#include <cstring>
#include <string_view>

namespace frameburst {
namespace {

// Where a row's text is printed; only input_unopenable goes to standard output.
enum Stream : std::uint8_t { to_err, to_out };

// One fault: its text, where it goes, the run's status, and the return value the line "something
// wrong" shows after a conversion (0: no such line); `opening` is the reader's own code for the
// fault met in the first frame's header and comment.
//
// In a text, {s} is the subject, {d} the detail, {0} to {5} the values, {e} the system's reason for
// the error and {p} an "s" unless value 0 is 1.
struct Row {
    // Must equal the row's index in TABLE, which table_in_order() checks at compile time.
    Fault fault;
    const char* text;
    Stream stream;
    // RUN_OK, RUN_FAILED or RUN_ABORTED, as returned by failure_status().
    int status;
    // 0 for every fault after the input ones, so none of them prints the return-value line; -1 for
    // most input faults, ERR_OPEN for an unopenable input.
    int return_value;
    // Chosen instead of return_value when the fault is met in the first frame's header and
    // comment: comment_short gives -13 there and -1 in a later frame.
    int opening;
};

// The reader's own codes shown for opening faults; ERR_OPEN is also an unopenable input's return
// value either way.
constexpr int ERR_OPEN = -10;
constexpr int ERR_HEADER_SHORT = -21;
constexpr int ERR_COMMENT_ALLOC = -12;
constexpr int ERR_COMMENT_SHORT = -13;

// Row i describes the Fault whose value is i. The texts are kept byte for byte, so their spelling,
// spacing and leading blanks must stay as they are.
constexpr Row TABLE[] = {
    {Fault::none, "", to_err, RUN_OK, 0, 0},
    // The input.
    {Fault::input_unopenable, "can not open {s} for input\n", to_out, RUN_FAILED, ERR_OPEN,
     ERR_OPEN},
    {Fault::first_header_short, "Error [his header 64bytes]t\n", to_err, RUN_FAILED, -1,
     ERR_HEADER_SHORT},
    {Fault::header_short, "EOF in input file (header)\n", to_err, RUN_FAILED, -1, -1},
    {Fault::not_his, "This is not HIS image file.\n", to_err, RUN_FAILED, -1, -1},
    {Fault::comment_length_negative, "Connot allocate memory (HIS_Header.comment)\n", to_err,
     RUN_FAILED, -1, ERR_COMMENT_ALLOC},
    {Fault::comment_short, "EOF found (comment)\n", to_err, RUN_FAILED, -1, ERR_COMMENT_SHORT},
    {Fault::read_error, "Error reading input file: {e}\n", to_err, RUN_FAILED, -1, -1},
    {Fault::pixels_short, " Error reading at {0}\n", to_err, RUN_FAILED, -1, -1},
    {Fault::pixel_type_changed, "Unsupported pixel type {0} in frame header (expected 2 or 6).\n",
     to_err, RUN_FAILED, -1, -1},
    {Fault::frame_changed,
     "Frame of {0} x {1}, pixel type {2}, differs from the first frame ({3} x {4}, pixel type "
     "{5}).\n",
     to_err, RUN_FAILED, -1, -1},
    // The first frame.
    {Fault::height_negative, "cell memory allocation error (1).\n", to_err, RUN_ABORTED, 0, 0},
    {Fault::width_negative, "cell memory allocation error (2).\n", to_err, RUN_ABORTED, 0, 0},
    {Fault::first_frame_empty, "{s}: the first frame is {0} x {1} samples and holds no image.\n",
     to_err, RUN_ABORTED, 0, 0},
    {Fault::first_frame_type,
     "{s}: pixel type {0} is not supported (2: 16-bit, 6: packed 12-bit).\n", to_err, RUN_ABORTED,
     0, 0},
    {Fault::nothing_selected, "{s}: --frames {d} selects no frame: the file holds {0} frame{p}.\n",
     to_err, RUN_ABORTED, 0, 0},
    // The output.
    {Fault::frame_memory, "frame memory allocation error.\n", to_err, RUN_ABORTED, 0, 0},
    {Fault::file_memory, "{s} : no allocatable memory.\n", to_err, RUN_ABORTED, 0, 0},
    {Fault::arguments_memory, "no allocatable memory.\n", to_err, RUN_ABORTED, 0, 0},
    {Fault::not_stored, "{s} : file not stored.\n", to_err, RUN_ABORTED, 0, 0},
    {Fault::image_too_small,
     "{s} : cannot store an image of {0} x {1} samples: width and height must be at least 1.\n",
     to_err, RUN_ABORTED, 0, 0},
    {Fault::bits_unsupported,
     "{s} : cannot store {0} bits per sample: bits per sample must be 1 to 32.\n", to_err,
     RUN_ABORTED, 0, 0},
    {Fault::image_too_large,
     "{s} : cannot store an image of {0} x {1} samples with {2} bits per sample: more than a "
     "TIFF file can hold.\n",
     to_err, RUN_ABORTED, 0, 0},
    {Fault::page_too_large,
     "{s} : a page of {0} x {1} samples does not fit in a TIFF file: use --bigtiff.\n", to_err,
     RUN_ABORTED, 0, 0},
    {Fault::directory_not_synced, "{s} : directory not synced.\n", to_err, RUN_ABORTED, 0, 0},
    {Fault::name_taken, "{s} : not a TIFF file of this frame, left as it stands.\n", to_err,
     RUN_ABORTED, 0, 0},
    {Fault::stack_taken, "{s} : not a TIFF file of these frames, left as it stands.\n", to_err,
     RUN_ABORTED, 0, 0},
    {Fault::store_taken, "{s} : not a Zarr store of these frames, left as it stands.\n", to_err,
     RUN_ABORTED, 0, 0},
    {Fault::report_unwritable, "frameburst: the report cannot be written: {e}\n", to_err,
     RUN_ABORTED, 0, 0},
    // The command line.
    {Fault::unknown_option, "frameburst: unknown option '{s}'\n", to_err, RUN_FAILED, 0, 0},
    {Fault::takes_no_value, "frameburst: option '{s}' takes no value\n", to_err, RUN_FAILED, 0, 0},
    {Fault::needs_value, "frameburst: option '{s}' needs a value\n", to_err, RUN_FAILED, 0, 0},
    {Fault::needs_file_name, "frameburst: option '{s}' needs the name of a file\n", to_err,
     RUN_FAILED, 0, 0},
    {Fault::frames_invalid,
     "frameburst: option '--frames': '{d}' is not a range of frames FIRST-LAST, FIRST- or N, "
     "counted from 1, with FIRST at most LAST\n",
     to_err, RUN_FAILED, 0, 0},
    {Fault::every_invalid,
     "frameburst: option '--every': '{d}' is not a whole number of at least 1\n", to_err,
     RUN_FAILED, 0, 0},
    {Fault::compress_unavailable,
     "frameburst: option '--compress': this build has no Deflate library\n", to_err, RUN_FAILED, 0,
     0},
    {Fault::compress_invalid,
     "frameburst: option '--compress': '{d}' is not a level from 1 to {0}\n", to_err, RUN_FAILED, 0,
     0},
    {Fault::interval_invalid,
     "frameburst: option '--frame-interval': '{d}' is not a number of seconds above 0\n", to_err,
     RUN_FAILED, 0, 0},
    {Fault::info_conflict,
     "frameburst: option '--info' converts nothing and cannot go with '{s}'\n", to_err, RUN_FAILED,
     0, 0},
    {Fault::stack_with_head,
     "frameburst: option '--stack' writes one file and cannot go with the head operand '{d}'\n",
     to_err, RUN_FAILED, 0, 0},
    {Fault::stack_only, "frameburst: option '{s}' goes with '--stack' only\n", to_err, RUN_FAILED,
     0, 0},
    {Fault::stack_not_file, "frameburst: --stack {s}: is not a regular file\n", to_err, RUN_FAILED,
     0, 0},
    {Fault::no_hisfile, "frameburst: no hisfile to read\n", to_err, RUN_FAILED, 0, 0},
    {Fault::input_is_output, "frameburst: hisfile {s}: is an output file's name\n", to_err,
     RUN_FAILED, 0, 0},
    {Fault::record_is_input, "frameburst: --metadata {s}: is the input file\n", to_err, RUN_FAILED,
     0, 0},
    {Fault::record_is_output, "frameburst: --metadata {s}: is an output file's name\n", to_err,
     RUN_FAILED, 0, 0},
    {Fault::stack_is_input, "frameburst: --stack {s}: is the input file\n", to_err, RUN_FAILED, 0,
     0},
    {Fault::record_is_stack, "frameburst: --metadata {s}: is the stack file\n", to_err, RUN_FAILED,
     0, 0},
    {Fault::stack_part_is_input, "frameburst: --stack {s}: its part {d} is the input file\n",
     to_err, RUN_FAILED, 0, 0},
    {Fault::zarr_with_head,
     "frameburst: option '--zarr' writes one store and cannot go with the head operand '{d}'\n",
     to_err, RUN_FAILED, 0, 0},
    {Fault::zarr_conflict, "frameburst: option '--zarr' cannot go with '{s}'\n", to_err, RUN_FAILED,
     0, 0},
    {Fault::zarr_only, "frameburst: option '{s}' goes with '--zarr' only\n", to_err, RUN_FAILED, 0,
     0},
    {Fault::stack_or_zarr_only, "frameburst: option '{s}' goes with '--stack' or '--zarr' only\n",
     to_err, RUN_FAILED, 0, 0},
    {Fault::chunks_invalid,
     "frameburst: option '--chunks': '{d}' is not T or T,Y,X, whole numbers of at least 1\n",
     to_err, RUN_FAILED, 0, 0},
    {Fault::part_invalid,
     "frameburst: option '--part': '{d}' is not K/M, whole numbers with K from 1 to M\n", to_err,
     RUN_FAILED, 0, 0},
    {Fault::part_conflict, "frameburst: option '--part' cannot go with '{s}'\n", to_err, RUN_FAILED,
     0, 0},
    {Fault::part_needs_file,
     "frameburst: option '--part': the hisfile must be a file, not a stream\n", to_err, RUN_FAILED,
     0, 0},
    {Fault::store_not_directory, "frameburst: --zarr {s}: is not a directory\n", to_err, RUN_FAILED,
     0, 0},
    {Fault::store_is_input, "frameburst: --zarr {s}: is the input file\n", to_err, RUN_FAILED, 0,
     0},
    {Fault::store_not_empty,
     "frameburst: --zarr {s}: holds files but no Zarr store, left as it stands\n", to_err,
     RUN_FAILED, 0, 0},
    {Fault::record_in_store, "frameburst: --metadata {s}: lies inside the store\n", to_err,
     RUN_FAILED, 0, 0},
    {Fault::part_store_finished,
     "frameburst: --zarr {s}: --part {d}: holds a finished store; convert again without --part "
     "to replace it\n",
     to_err, RUN_FAILED, 0, 0},
    {Fault::part_store_foreign,
     "frameburst: --zarr {s}: --part {d}: holds a store of another conversion, left as it "
     "stands\n",
     to_err, RUN_FAILED, 0, 0},
};

// Walks every row at compile time and compares its fault's numeric value with its index, so a row
// swapped with another or inserted at the wrong place stops the build instead of printing another
// fault's text.
constexpr bool table_in_order() {
    for (std::size_t i = 0; i < sizeof TABLE / sizeof TABLE[0]; ++i) {
        if (static_cast<std::size_t>(TABLE[i].fault) != i) {
            return false;
        }
    }
    return true;
}
static_assert(table_in_order(), "every fault has its row, in the order of the faults");

// Indexes TABLE directly by the enum's value and relies on the static_assert above for the row to
// be the fault's own.
const Row& row(Fault fault) {
    return TABLE[static_cast<std::size_t>(fault)];
}

}  // namespace

// Only fault and subject are set; detail, values and error keep their defaults (empty, zeros, 0)
// for the caller to fill.
Failure failure(Fault fault, std::string subject) {
    Failure f;
    f.fault = fault;
    f.subject = std::move(subject);
    return f;
}

// Copies the row's text, replacing each three-character "{k}" with its field. For nothing_selected
// with subject "a.his", detail "5-9" and values[0] = 3, the result is "a.his: --frames 5-9 selects
// no frame: the file holds 3 frames.\n".
std::string failure_text(const Failure& f) {
    std::string text;
    const std::string_view t = row(f.fault).text;
    bool shows_error = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // A brace counts as a placeholder only when a closing brace stands two characters on,
        // inside the text; any other brace is copied as it is.
        if (t[i] != '{' || i + 2 >= t.size() || t[i + 2] != '}') {
            text += t[i];
            continue;
        }
        const char key = t[i + 1];
        // Leaves i on the closing brace, which the loop's increment then steps past.
        i += 2;
        if (key == 's') {
            text += f.subject;
        } else if (key == 'd') {
            text += f.detail;
        } else if (key == 'e') {
            text += std::strerror(f.error);
            shows_error = true;
        } else if (key == 'p') {
            // A values[0] of 1 gives "frame", and any other count, 0 included, gives "frames".
            text += f.values[0] == 1 ? "" : "s";
        } else {
            // Any other key is read as a digit 0 to 5 that picks one of the values, printed in
            // decimal.
            text += std::to_string(f.values[key - '0']);
        }
    }
    // A system error that the text does not show is added as a second line from read_error's row.
    // For example, not_stored with an error set gives "x : file not stored.\n" and then "Error
    // reading input file: " with the reason. The nested call does not recurse again, because
    // read_error's text shows {e}.
    if (f.error != 0 && !shows_error) {
        text += failure_text(Failure{Fault::read_error, {}, {}, {}, f.error});
    }
    return text;
}

int failure_status(Fault fault) {
    return row(fault).status;
}

bool failure_on_standard_output(Fault fault) {
    return row(fault).stream == to_out;
}

// With `opening` false, every fault after the input ones gives 0, which means the caller prints no
// return-value line.
int failure_return_value(Fault fault, bool opening) {
    return opening ? row(fault).opening : row(fault).return_value;
}

bool failure_is_usage(Fault fault) {
    // Relies on the command-line faults coming last in the enum: a fault added after
    // unknown_option would be treated as a usage error.
    return fault >= Fault::unknown_option;
}

// The message and the usage line go to the same stream; every usage fault's row names standard
// error, so the usage line always lands on `err`.
void print_failure(const Failure& f, std::FILE* out, std::FILE* err) {
    std::FILE* const to = failure_on_standard_output(f.fault) ? out : err;
    std::fputs(failure_text(f).c_str(), to);
    if (failure_is_usage(f.fault)) {
        std::fputs(USAGE_LINE, to);
    }
}

}  // namespace frameburst
