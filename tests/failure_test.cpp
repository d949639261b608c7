// The one table of the program's messages: every fault's text byte for byte as users and their
// scripts know it, where it goes, the status it ends a run with, and the return value a conversion
// shows after it. The other tests build their expected messages from the table; this one holds it
// to the texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "failure.h"

namespace {

using frameburst::Failure;
using frameburst::Fault;

// One entry of the message table, read against the functions of failure.h for its fault; the table
// rows never include report_unwritable, which the second test covers.
struct Row {
    Fault fault;
    // Since values[0] to values[5] are filled with 1 to 6, a placeholder shows the index of the
    // value it takes: frame_changed's "1 x 2, pixel type 3 ... (4 x 5, pixel type 6)" takes all
    // six in order, while nothing_selected takes values[0] only.
    std::string text;  // with subject "S", detail "D", values 1 to 6
    // Compared with failure_status: in this table, reading and option faults end a run with -1,
    // and faults met after the first frame with 1.
    int status;
    // In this table only input_unopenable goes to standard output; every other fault goes to
    // standard error.
    bool on_standard_output;
    // Compared with failure_return_value(fault, false); the reading faults give -1, or -10 when
    // the input cannot be opened, and the others give 0.
    int return_value;  // after a conversion, 0 for none
    // Compared with failure_return_value(fault, true); for example, first_header_short gives -1
    // later but -21 here, and comment_short gives -13 here.
    int opening;       // the same, met in the first frame's header and comment
};

// Each row is checked on its own against five functions, so a single changed text or code fails
// exactly one traced row.
TEST(Failure, EveryMessageOfTheTable) {
    const Row rows[] = {
        {Fault::input_unopenable, "can not open S for input\n", -1, true, -10, -10},
        {Fault::first_header_short, "Error [his header 64bytes]t\n", -1, false, -1, -21},
        {Fault::header_short, "EOF in input file (header)\n", -1, false, -1, -1},
        {Fault::not_his, "This is not HIS image file.\n", -1, false, -1, -1},
        {Fault::comment_length_negative, "Connot allocate memory (HIS_Header.comment)\n", -1, false,
         -1, -12},
        {Fault::comment_short, "EOF found (comment)\n", -1, false, -1, -13},
        {Fault::pixels_short, " Error reading at 1\n", -1, false, -1, -1},
        {Fault::pixel_type_changed, "Unsupported pixel type 1 in frame header (expected 2 or 6).\n",
         -1, false, -1, -1},
        {Fault::frame_changed,
         "Frame of 1 x 2, pixel type 3, differs from the first frame (4 x 5, pixel type 6).\n", -1,
         false, -1, -1},
        {Fault::height_negative, "cell memory allocation error (1).\n", 1, false, 0, 0},
        {Fault::width_negative, "cell memory allocation error (2).\n", 1, false, 0, 0},
        {Fault::first_frame_empty, "S: the first frame is 1 x 2 samples and holds no image.\n", 1,
         false, 0, 0},
        {Fault::first_frame_type,
         "S: pixel type 1 is not supported (2: 16-bit, 6: packed 12-bit).\n", 1, false, 0, 0},
        {Fault::nothing_selected, "S: --frames D selects no frame: the file holds 1 frame.\n", 1,
         false, 0, 0},
        {Fault::frame_memory, "frame memory allocation error.\n", 1, false, 0, 0},
        {Fault::file_memory, "S : no allocatable memory.\n", 1, false, 0, 0},
        {Fault::arguments_memory, "no allocatable memory.\n", 1, false, 0, 0},
        {Fault::not_stored, "S : file not stored.\n", 1, false, 0, 0},
        {Fault::image_too_small,
         "S : cannot store an image of 1 x 2 samples: width and height must be at least 1.\n", 1,
         false, 0, 0},
        {Fault::bits_unsupported,
         "S : cannot store 1 bits per sample: bits per sample must be 1 to 32.\n", 1, false, 0, 0},
        {Fault::image_too_large,
         "S : cannot store an image of 1 x 2 samples with 3 bits per sample: more than a TIFF "
         "file can hold.\n",
         1, false, 0, 0},
        {Fault::page_too_large,
         "S : a page of 1 x 2 samples does not fit in a TIFF file: use --bigtiff.\n", 1, false, 0,
         0},
        {Fault::directory_not_synced, "S : directory not synced.\n", 1, false, 0, 0},
        {Fault::name_taken, "S : not a TIFF file of this frame, left as it stands.\n", 1, false, 0,
         0},
        {Fault::stack_taken, "S : not a TIFF file of these frames, left as it stands.\n", 1, false,
         0, 0},
        {Fault::unknown_option, "frameburst: unknown option 'S'\n", -1, false, 0, 0},
        {Fault::takes_no_value, "frameburst: option 'S' takes no value\n", -1, false, 0, 0},
        {Fault::needs_value, "frameburst: option 'S' needs a value\n", -1, false, 0, 0},
        {Fault::needs_file_name, "frameburst: option 'S' needs the name of a file\n", -1, false, 0,
         0},
        {Fault::frames_invalid,
         "frameburst: option '--frames': 'D' is not a range of frames FIRST-LAST, FIRST- or N, "
         "counted from 1, with FIRST at most LAST\n",
         -1, false, 0, 0},
        {Fault::every_invalid,
         "frameburst: option '--every': 'D' is not a whole number of at least 1\n", -1, false, 0,
         0},
        {Fault::compress_unavailable,
         "frameburst: option '--compress': this build has no Deflate library\n", -1, false, 0, 0},
        {Fault::compress_invalid,
         "frameburst: option '--compress': 'D' is not a level from 1 to 1\n", -1, false, 0, 0},
        {Fault::interval_invalid,
         "frameburst: option '--frame-interval': 'D' is not a number of seconds above 0\n", -1,
         false, 0, 0},
        {Fault::info_conflict,
         "frameburst: option '--info' converts nothing and cannot go with 'S'\n", -1, false, 0, 0},
        {Fault::stack_with_head,
         "frameburst: option '--stack' writes one file and cannot go with the head operand 'D'\n",
         -1, false, 0, 0},
        {Fault::stack_only, "frameburst: option 'S' goes with '--stack' only\n", -1, false, 0, 0},
        {Fault::stack_not_file, "frameburst: --stack S: is not a regular file\n", -1, false, 0, 0},
        {Fault::no_hisfile, "frameburst: no hisfile to read\n", -1, false, 0, 0},
        {Fault::input_is_output, "frameburst: hisfile S: is an output file's name\n", -1, false, 0,
         0},
        {Fault::record_is_input, "frameburst: --metadata S: is the input file\n", -1, false, 0, 0},
        {Fault::record_is_output, "frameburst: --metadata S: is an output file's name\n", -1, false,
         0, 0},
        {Fault::stack_is_input, "frameburst: --stack S: is the input file\n", -1, false, 0, 0},
        {Fault::record_is_stack, "frameburst: --metadata S: is the stack file\n", -1, false, 0, 0},
        {Fault::stack_part_is_input, "frameburst: --stack S: its part D is the input file\n", -1,
         false, 0, 0},
        {Fault::zarr_with_head,
         "frameburst: option '--zarr' writes one store and cannot go with the head operand 'D'\n",
         -1, false, 0, 0},
        {Fault::zarr_conflict, "frameburst: option '--zarr' cannot go with 'S'\n", -1, false, 0, 0},
        {Fault::zarr_only, "frameburst: option 'S' goes with '--zarr' only\n", -1, false, 0, 0},
        {Fault::stack_or_zarr_only, "frameburst: option 'S' goes with '--stack' or '--zarr' only\n",
         -1, false, 0, 0},
        {Fault::chunks_invalid,
         "frameburst: option '--chunks': 'D' is not T or T,Y,X, whole numbers of at least 1\n", -1,
         false, 0, 0},
        {Fault::part_invalid,
         "frameburst: option '--part': 'D' is not K/M, whole numbers with K from 1 to M\n", -1,
         false, 0, 0},
        {Fault::part_conflict, "frameburst: option '--part' cannot go with 'S'\n", -1, false, 0, 0},
    };
    // Every failure is filled the same way, so the texts in the table depend only on the fault.
    for (const Row& r : rows) {
        // The trace names the expected text, which tells which row failed because the rows have no
        // name field.
        SCOPED_TRACE(r.text);
        Failure f = frameburst::failure(r.fault, "S");
        // The detail is the single character 'D', so a row like frames_invalid shows 'D' where the
        // user's argument would stand.
        f.detail.assign(1, 'D');
        for (int i = 0; i < 6; ++i) {
            // For example, values[2] becomes 3, which is the "3 bits per sample" in
            // image_too_large's text.
            f.values[i] = i + 1;
        }
        // This is a byte-for-byte comparison, including the final newline and leading spaces such
        // as those in pixels_short's " Error reading at 1".
        EXPECT_EQ(frameburst::failure_text(f), r.text);
        EXPECT_EQ(frameburst::failure_status(r.fault), r.status);
        EXPECT_EQ(frameburst::failure_on_standard_output(r.fault), r.on_standard_output);
        // false stands for a fault met after the first frame's header and comment, and true for
        // one met in them; the two can differ for the same fault.
        EXPECT_EQ(frameburst::failure_return_value(r.fault, false), r.return_value);
        EXPECT_EQ(frameburst::failure_return_value(r.fault, true), r.opening);
        // Usage faults are exactly those whose text begins with "frameburst: ", tested by rfind at
        // position 0; report_unwritable carries that prefix but is not a usage fault, as checked
        // further on.
        EXPECT_EQ(frameburst::failure_is_usage(r.fault),
                  r.text.rfind("frameburst: ", 0) == 0 && r.fault != Fault::report_unwritable);
    }
}

// A failure with a system error shows its reason: in its own text, or in the read error's line
// after it. A count of frames other than 1 is in the plural.
TEST(Failure, ReasonsAndPlurals) {
    // The reason text comes from the C library and can differ between platforms, so the expected
    // lines are built from strerror instead of being written out.
    const std::string reason = std::strerror(EIO);
    Failure read = frameburst::failure(Fault::read_error);
    read.error = EIO;
    // read_error's own text ends in the reason of its errno.
    EXPECT_EQ(frameburst::failure_text(read), "Error reading input file: " + reason + "\n");

    Failure cut = frameburst::failure(Fault::pixels_short);
    // values[0] is the number shown after "at", here 77.
    cut.values[0] = 77;
    cut.error = EIO;
    // With an error set, pixels_short gives two lines: its own, then read_error's line with the
    // reason.
    EXPECT_EQ(frameburst::failure_text(cut),
              " Error reading at 77\nError reading input file: " + reason + "\n");

    Failure report = frameburst::failure(Fault::report_unwritable);
    report.error = EIO;
    // The reason follows the prefix, which is why this text still begins with "frameburst: ".
    EXPECT_EQ(frameburst::failure_text(report),
              "frameburst: the report cannot be written: " + reason + "\n");
    EXPECT_FALSE(frameburst::failure_is_usage(Fault::report_unwritable));

    // Each of 0, 2 and 12 takes the plural "frames"; only a count of 1, as in the table, takes
    // "frame".
    for (const long long held : {0LL, 2LL, 12LL}) {
        Failure none = frameburst::failure(Fault::nothing_selected, "in.his");
        // The detail appears verbatim after --frames, so "5-" shows as written.
        none.detail = "5-";
        none.values[0] = held;
        EXPECT_EQ(frameburst::failure_text(none),
                  "in.his: --frames 5- selects no frame: the file "
                  "holds " +
                      std::to_string(held) + " frames.\n");
    }
    // A default Failure has no fault and gives an empty text, which the other tests use to check
    // for success.
    EXPECT_EQ(frameburst::failure_text(Failure{}), "");
}

}  // namespace
