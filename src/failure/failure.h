// What went wrong, as one value, and every text the program prints for it.
//
// Library code reports a failure to its caller as a Failure: what failed (the Fault), the subject
// it concerns (a file's name, an option, the input), the numbers its message shows and the
// system's error, when there is one. Only the run prints failures, with failure_text(), and ends
// with the exit status the table gives. Every message text is in the table of failure.cpp, once,
// byte for byte as users and their scripts know it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace frameburst {

// Exit statuses (as the process ends: 255 for -1).
inline constexpr int RUN_OK = 0;
inline constexpr int RUN_FAILED = -1;  // usage, or the input could not be opened or read
inline constexpr int RUN_ABORTED = 1;  // memory, an unusable first frame, an output file, or a
                                       // choice of frames the file does not hold

enum class Fault : std::uint8_t {
    none,
    // The input (status -1; the line "something wrong -- return value is R" follows on standard
    // output after a conversion).
    input_unopenable,         // subject: the input
    first_header_short,       // the first frame's 64 header bytes
    header_short,             // a later frame's
    not_his,                  // no "IM" mark
    comment_length_negative,  // a negative comment length
    comment_short,            // the comment ends early
    read_error,               // a read error (error)
    pixels_short,             // values[0]: where the pixel data ended (samples, or packed bytes)
    pixel_type_changed,       // values[0]: the pixel type
    frame_changed,            // values: width, height, type; the first frame's width, height, type
    // The first frame (status 1).
    height_negative,    // a negative height
    width_negative,     // a negative width
    first_frame_empty,  // subject: the input; values: width, height
    first_frame_type,   // subject: the input; values[0]: the pixel type
    nothing_selected,   // subject: the input; detail: --frames; values[0]: frames held
    // The output (status 1).
    frame_memory,          // memory for a frame ran out
    file_memory,           // memory for a file's buffers ran out; subject: the file
    arguments_memory,      // the command line could not be copied (Windows)
    not_stored,            // subject: the file
    image_too_small,       // subject: the file; values: width, height
    bits_unsupported,      // subject: the file; values[0]: bits per sample
    image_too_large,       // subject: the file; values: width, height, bits per sample
    page_too_large,        // subject: the stack's part; values: width, height
    directory_not_synced,  // subject: the directory
    name_taken,            // subject: the frame's file name (the run goes on)
    stack_taken,           // subject: the stack's name
    store_taken,           // subject: the store's name (--no-clobber: another conversion's)
    report_unwritable,     // --info, --help, --version: standard output failed (error)
    // The command line (status -1; the usage line follows). These come last: failure_is_usage
    // takes every fault from unknown_option on for a usage error.
    unknown_option,        // subject: the option as given
    takes_no_value,        // subject: the option
    needs_value,           // subject: the option
    needs_file_name,       // subject: the option
    frames_invalid,        // detail: the value
    every_invalid,         // detail: the value
    compress_unavailable,  // no Deflate library in this build
    compress_invalid,      // detail: the value; values[0]: the highest level
    interval_invalid,      // detail: the value
    info_conflict,         // subject: the option --info cannot go with
    stack_with_head,       // detail: the head operand
    stack_only,            // subject: the option that needs --stack
    stack_not_file,        // subject: the stack's name, where a directory or a device stands
    no_hisfile,
    input_is_output,      // subject: the input
    record_is_input,      // subject: the record's name
    record_is_output,     // subject: the record's name
    stack_is_input,       // subject: the stack's name
    record_is_stack,      // subject: the record's name
    stack_part_is_input,  // subject: the stack's name; detail: the part's name
    zarr_with_head,       // detail: the head operand
    zarr_conflict,        // subject: the option --zarr cannot go with
    zarr_only,            // subject: the option that needs --zarr
    stack_or_zarr_only,   // subject: the option that needs --stack or --zarr
    chunks_invalid,       // detail: the value
    part_invalid,         // detail: the value
    part_conflict,        // subject: the option --part cannot go with
    part_needs_file,      // the input is a stream
    store_not_directory,  // subject: the store's name, where a file or a device stands
    store_is_input,       // subject: the store's name
    store_not_empty,      // subject: the store's name: a directory that holds no store
    record_in_store,      // subject: the record's name
    part_store_finished,  // subject: the store's name; detail: --part's value
    part_store_foreign,   // subject: the store's name; detail: --part's value
};

struct Failure {
    Fault fault = Fault::none;
    std::string subject;
    std::string detail;
    long long values[6] = {};
    int error = 0;  // the system's error (an errno value), 0 for none

    explicit operator bool() const { return fault != Fault::none; }
};

// A failure of `fault` concerning `subject`.
Failure failure(Fault fault, std::string subject = {});

// The failure's message, every line ending in "\n": the fault's text, then, for a failure with a
// system error whose own text does not show it, the line of the read error.
std::string failure_text(const Failure& f);

// The exit status a run that the failure ends takes (RUN_FAILED or RUN_ABORTED).
int failure_status(Fault fault);

// Whether the message goes to standard output rather than standard error.
bool failure_on_standard_output(Fault fault);

// The value the line "something wrong -- return value is R" shows after the message, for a
// conversion that fails on its input; 0 when the line is not printed. `opening`: the failure was
// met reading the first frame's header and comment, where the reader's own codes are shown.
int failure_return_value(Fault fault, bool opening);

// Whether the failure is a usage error: the usage line follows its message.
bool failure_is_usage(Fault fault);

// The line that follows the message of a conversion that fails on its input (no newline).
inline constexpr const char* RETURN_VALUE_LINE = "something wrong -- return value is %d";

// The usage line, printed alone when no argument is given.
inline constexpr const char* USAGE_LINE = "Usage is 'frameburst hisfile (head)'\n";

// Prints the failure's message on `out` or `err`, as the table says, and the usage line after a
// usage error.
void print_failure(const Failure& f, std::FILE* out, std::FILE* err);

}  // namespace frameburst
