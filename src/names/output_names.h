// Output names: every name a run writes to, worked out in one place, and resolved and compared
// before anything is read.
//
//   frame files  the prefix (used literally, its directory included), the frame's number from 1
//                in 4 digits, or 5 when the file announces 10000 frames or more, then ".tif":
//                a0001.tif, out/x0002.tif
//   a stack      FILE, and past 4 GiB its parts FILE.0002.tif, FILE.0003.tif, ... in FILE's
//                directory (the number in 4 digits or more)
//   the record   its name
//
// A name is resolved as the system will publish it: the last component followed when it is a
// symbolic link (a dangling one to the name it gives), and its directory resolved (absolute,
// without links, "." or ".."). Two resolved names are the same file when both stand and have one
// identity, and otherwise when their resolved directories and last components are equal. The
// input, the record, the stack and every name a part of the stack can take must be distinct, or
// the run is refused before it reads anything, with the names as the user typed them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "options.h"
#include "output_file.h"
#include "publish.h"

namespace frameburst {

// The directory part of a name as it begins the name: empty for none, else ending in a separator.
std::string name_directory_part(const std::string& name);
// The directory of a name, for messages and the system: "." for none.
std::string name_directory(const std::string& name);
// The last component of a name; empty for a name that ends with a separator.
std::string name_component(const std::string& name);

// The output name of frame k (from 0): the prefix, used literally, then k + 1 with four digits,
// or five when the file announces 10000 frames or more, then ".tif".
void frame_name(const std::string& prefix, std::uint32_t frame_count, std::uint64_t k,
                std::string& name);

// The name of part `part` (from 1) of the stack `name`: `name` itself for the first.
std::string stack_part_name(const std::string& name, std::uint64_t part);

// The number of the part whose last component is `component`, of the stack whose last component
// is `stack`; 0 when it is no later part's (numbers from 2, as stack_part_name writes them).
std::uint64_t stack_part_number(std::string_view component, std::string_view stack);

// A name resolved as the system will publish it.
struct OutputName {
    std::string given;                // as the command line gives it
    std::string path;                 // where it is published: the last component's links followed
    std::string directory;            // of `path`, resolved; as `path` gives it when it cannot be
    std::string component;            // the last component of `path`
    FileIdentity directory_identity;  // of the directory of `path`
    OutputKind kind = OutputKind::none;  // what stands at `path`, links followed
    FileIdentity identity;               // of what stands there
    bool links_end = true;               // false: the links make a loop or cannot be read
};

OutputName resolve_output_name(const std::string& given);

// Whether two resolved names are the same file, and whether they lie in the same directory.
bool same_output(const OutputName& a, const OutputName& b);
bool same_directory(const OutputName& a, const OutputName& b);

// The outputs of a run, resolved.
struct RunOutputs {
    OutputName stack;                   // with --stack
    OutputName record;                  // with --metadata
    std::uint64_t stack_last_part = 0;  // the highest number of a part of the stack standing
    // The temporary files of the run's names that runs which could not clean up left: removed
    // before the run, when no process holds them.
    std::vector<std::string> strays;
};

// Resolves the outputs of a run of `options` that reads the input of identity `input`, and finds
// its refusal: a stack that cannot be a file (a directory, a device, a stream, a link loop); an
// output that is the input (a frame file's name, the stack, a name of its parts, the record); the
// record under the stack's name or a name of its parts, or a frame file's. None when there is
// none.
Failure resolve_run_outputs(const Options& options, const FileIdentity& input, RunOutputs& outputs);

}  // namespace frameburst
