#include "conversion.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "frame_loop.h"
#include "his_frame_stream.h"
#include "his_reader.h"
#include "input_file.h"
#include "processors.h"
#include "publish.h"

namespace frameburst {
namespace {

// Why the first frame cannot be converted; none when it can (the "IM" mark is left to the frame
// loop).
Failure first_frame_refusal(const Options& options, const HIS_Header& first) {
    // Negative sizes are requests for buffers that cannot exist.
    if (first.height < 0) {
        return failure(Fault::cell_memory_rows);
    }
    if (first.width < 0 && first.height > 0) {
        return failure(Fault::cell_memory_columns);
    }
    if (!his_has_id(first)) {
        return {};
    }
    Failure f;
    if (first.width == 0 || first.height == 0) {
        f = failure(Fault::first_frame_empty, options.input);
        f.values[0] = first.width;
        f.values[1] = first.height;
    } else if (!his_shape_supported(first)) {
        f = failure(Fault::first_frame_type, options.input);
        f.values[0] = first.pixel_type;
    }
    return f;
}

const char* sample_bits(const HIS_Header& first) {
    return first.pixel_type == HIS_TYPE_12BIT_PACKED ? "12"
           : first.pixel_type == HIS_TYPE_16BIT      ? "16"
                                                     : "unsupported";
}

// Writes `text`, the whole product of --info, --help or --version, to `out`. Text that cannot be
// written is reported, and turns status 0 into 1.
int put_report(const std::string& text, std::FILE* out, std::FILE* err, int status) {
    if (std::fputs(text.c_str(), out) < 0 || std::fflush(out) != 0) {
        Failure f = failure(Fault::report_unwritable);
        f.error = errno;
        print_failure(f, out, err);
        return status == RUN_OK ? failure_status(f.fault) : status;
    }
    return status;
}

// How the run's opening steps went: reading the first header and comment, refusing a first frame
// that cannot be converted, readying the frames after it.
struct Opened {
    enum Step {
        unreadable,  // the first header or comment: `failure`
        refused,     // the first frame cannot be converted: `failure`
        unready,     // the frames cannot be readied (a read error): `failure`
        ready,       // the frame stream is ready
    } step = ready;
    Failure failure;
};

// The opening steps of a conversion and of --info alike; `on_first` sees the first header as soon
// as it is read.
Opened open_frames(const Options& options, HisInput& input, HisFrameStream& frames,
                   const std::function<void(const HIS_Header&)>& on_first) {
    Opened o;
    HIS_Header first;
    o.failure = input.read_first(first);
    if (o.failure) {
        o.step = Opened::unreadable;
        return o;
    }
    on_first(first);
    o.failure = first_frame_refusal(options, first);
    if (o.failure) {
        o.step = Opened::refused;
    } else if (!frames.start(input, std::move(first))) {
        o.step = Opened::unready;
        o.failure = his_read_error(errno);
    }
    return o;
}

// --info: what the input holds, in `key: value` lines, and the status a conversion would end with.
int run_info(const Options& options, HisInput& input, std::FILE* out, std::FILE* err,
             RecordFile* record) {
    std::string lines = "input: " + options.input + "\n";
    const auto add = [&lines](const char* key, const std::string& value) {
        lines += std::string(key) + ": " + value + "\n";
    };
    Failure fault;
    std::uint64_t fault_frame = 0;
    std::uint64_t frames = 0;
    std::uint64_t passed = 0;
    std::string comments[2] = {"none", "none"};
    int status = RUN_OK;

    HisFrameStream stream;
    const Opened opened = open_frames(options, input, stream, [&](const HIS_Header& first) {
        add("pixel type", std::to_string(first.pixel_type));
        add("sample bits", sample_bits(first));
        add("width", std::to_string(first.width));
        add("height", std::to_string(first.height));
        add("announced frames", std::to_string(as_signed32(his_frame_count(first))));
    });
    fault = opened.failure;
    switch (opened.step) {
        case Opened::unreadable:
        case Opened::refused:
            passed = input.consumed();
            break;
        case Opened::unready:
            break;
        case Opened::ready: {
            const FrameLoopResult r = run_frame_loop(stream, options, out, err, record);
            frames = r.frames_present;
            fault_frame = r.fault_frame;
            passed = r.bytes_passed;
            if (frames > 0) {
                comments[0] = std::to_string(r.shortest_comment);
                comments[1] = std::to_string(r.longest_comment);
            }
            fault = r.failure;
            break;
        }
    }
    if (fault) {
        status = failure_status(fault.fault);
    }
    add("frames present", std::to_string(frames));
    add("shortest comment", comments[0]);
    add("longest comment", comments[1]);
    // A stream's size is what it holds to its end; after a fault, the rest of a device, which may
    // never end, is not read.
    if (input.seekable()) {
        add("input bytes", std::to_string(input.size()));
    } else if (fault && his_input_is_device(input.file())) {
        add("input bytes", "at least " + std::to_string(passed));
    } else {
        add("input bytes", std::to_string(passed + input.drain()));
    }
    if (!fault) {
        add("fault", "none");
    } else {
        // The conversion's message, line by line.
        const std::string text = failure_text(fault);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            add("fault", text.substr(at, end - at));
            at = end + 1;
        }
        add("fault frame", std::to_string(fault_frame + 1));
    }
    return put_report(lines, out, err, status);
}

// With --quiet, the lines that open a run are printed only when it fails; they are left in
// `opening` for a failure found after the run.
int run_conversion(const Options& options, HisInput& input, std::FILE* out, std::FILE* err,
                   RecordFile* record, std::string& opening) {
    // `opened`: the failure was met in the first frame's header and comment.
    const auto fail = [&](const Failure& f, bool opened = false) {
        if (options.quiet) {
            std::fputs(opening.c_str(), out);
        }
        print_failure(f, out, err);
        const int value = failure_return_value(f.fault, opened);
        if (value != 0) {
            std::fprintf(out, RETURN_VALUE_LINE, value);
        }
        return failure_status(f.fault);
    };

    HisFrameStream frames;
    HIS_Header first_header;
    const Opened opened = open_frames(options, input, frames, [&](const HIS_Header& first) {
        first_header.width = first.width;
        first_header.height = first.height;
        char line[64];
        if (first.pixel_type == HIS_TYPE_12BIT_PACKED || first.pixel_type == HIS_TYPE_16BIT) {
            std::snprintf(line, sizeof line, "%s bits %ld images\n", sample_bits(first),
                          as_signed32(his_frame_count(first)));
            opening = line;
        }
        opening += "reading " + options.input + ".\n";
        if (!options.quiet) {
            std::fputs(opening.c_str(), out);
        }
    });
    if (opened.step != Opened::ready) {
        return fail(opened.failure, opened.step == Opened::unreadable);
    }

    if (!options.stack.empty() && options.no_clobber) {
        // A stack that stands is kept whole; one cut short is replaced.
        switch (output_standing(options.stack, first_header, true)) {
            case Standing::complete:
                if (!options.quiet) {
                    std::fputs("\n", out);
                }
                return RUN_OK;
            case Standing::taken:
                return fail(failure(Fault::stack_taken, options.stack));
            case Standing::none:
            case Standing::cut:
                break;
        }
    }

    FrameLoopResult r = run_frame_loop(frames, options, out, err, record);
    if (r.output_failed && record != nullptr) {
        record->discard();  // it would list pages of a stack that does not stand
    }
    if (r.failure) {
        const int status = fail(r.failure);
        print_failure(r.also, out, err);
        return status;
    }
    if (!options.quiet) {
        std::fputs("\n", out);
    } else if (r.names_left_alone > 0) {
        std::fputs(opening.c_str(), out);
    }
    // Names that --no-clobber left alone hold no file of their frames.
    return r.names_left_alone > 0 ? failure_status(Fault::name_taken) : RUN_OK;
}

// The directory part of an output name, for messages.
std::string directory_of(const std::string& name) {
    const std::size_t slash = name.find_last_of(PUBLISH_DIRECTORY_SEPARATORS);
    return slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
}

// The last component of a name; empty for a name that ends with a separator.
std::string base_of(const std::string& name) {
    const std::size_t slash = name.find_last_of(PUBLISH_DIRECTORY_SEPARATORS);
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Whether two name components are the same name: letter case aside on Windows, whose file systems
// ignore it.
bool same_component(std::string_view a, std::string_view b) {
#ifdef _WIN32
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
#else
    return a == b;
#endif
}

// Whether `entry`, the last component of a name in the TIFF files' directory, has the form of
// their names: the prefix's last component, 4 digits or more, ".tif".
bool has_output_form(std::string_view entry, std::string_view start) {
    if (entry.size() < start.size() + 8 || !same_component(entry.substr(0, start.size()), start) ||
        !same_component(entry.substr(entry.size() - 4), ".tif")) {
        return false;
    }
    for (std::size_t i = start.size(); i < entry.size() - 4; ++i) {
        if (entry[i] < '0' || entry[i] > '9') {
            return false;
        }
    }
    return true;
}

// Whether `stem`, of a temporary name, is the stem of one of the run's TIFF file names.
bool is_output_stem(std::string_view stem, std::string_view start) {
    if (has_output_form(stem, start)) {
        return true;
    }
    // A hashed stem (a long prefix) ends with the name's end: its digits give the name.
    if (stem.size() < 13 || stem[8] != '-' ||
        !same_component(stem.substr(stem.size() - 4), ".tif")) {
        return false;
    }
    // The prefix may end with digits too: every split that leaves the number 4 digits or more is
    // tried.
    const std::size_t end = stem.size() - 4;
    for (std::size_t from = end; from > 9 && stem[from - 1] >= '0' && stem[from - 1] <= '9';) {
        --from;
        if (end - from >= 4) {
            const std::string name =
                std::string(start) + std::string(stem.substr(from, end - from)) + ".tif";
            if (has_output_form(name, start) && publish_temporary_stem(name) == stem) {
                return true;
            }
        }
    }
    return false;
}

// Whether `name` has the form of the run's TIFF files' names in the prefix's directory.
bool names_an_output(const std::string& name, const std::string& prefix) {
    return has_output_form(base_of(name), base_of(prefix)) &&
           output_file_identity(directory_of(name).c_str()) ==
               output_file_identity(directory_of(prefix + "0").c_str());
}

// What the TIFF files' directory holds that concerns the run, found in one listing: whether an
// entry with the form of the run's names is the input itself, and the temporary files of those
// names that runs which could not clean up left.
struct OutputDirectory {
    bool holds_input = false;
    std::vector<std::string> strays;
};

OutputDirectory survey_output_directory(const Options& options, const FileIdentity& input) {
    OutputDirectory found;
    const std::string directory = directory_of(options.prefix + "0");
    const std::string start = base_of(options.prefix);
    const std::string dir_prefix = directory == "." ? std::string() : directory;
    output_file_list(directory.c_str(), [&](const char* entry, std::uint64_t index) {
        const std::string_view e(entry);
        std::string_view stem;
        if (has_output_form(e, start)) {
            if (!found.holds_input && input.known && (index == 0 || index == input.index)) {
                found.holds_input =
                    output_file_entry_identity((dir_prefix + entry).c_str()) == input;
            }
        } else if (publish_temporary_parts(e, stem) && is_output_stem(stem, start)) {
            found.strays.push_back(dir_prefix + entry);
        }
    });
    return found;
}

// The usage error of a run that would put a file in the place of its input: a TIFF file under a
// name that is the input (by its form, or by identity however the input was reached: a link, the
// standard input), or the record under the input or a TIFF file's name or the stack's; a stack in
// the place of its input, or of anything but a file. None when there is none.
Failure replacement_refusal(const Options& options, const FileIdentity& input,
                            const OutputDirectory& outputs) {
    const bool converting = options.action == Options::Action::convert;
    if (!options.stack.empty()) {
        if (output_file_identity(options.stack.c_str()) == input) {
            return failure(Fault::stack_is_input, options.stack);
        }
        if (options.metadata == options.stack || (output_file_identity(options.metadata.c_str()) ==
                                                  output_file_identity(options.stack.c_str()))) {
            return failure(Fault::record_is_stack, options.metadata);
        }
    } else if (converting &&
               ((!options.from_stdin && names_an_output(options.input, options.prefix)) ||
                outputs.holds_input)) {
        return failure(Fault::input_is_output, options.input);
    }
    if (options.metadata.empty()) {
        return {};
    }
    // A record written into a stream (a device, a FIFO) replaces nothing, whatever it reads from.
    if (output_file_kind(options.metadata.c_str()) != OutputKind::stream &&
        output_file_identity(options.metadata.c_str()) == input) {
        return failure(Fault::record_is_input, options.metadata);
    }
    // A link is published at its target: that is the name that must not be a TIFF file's.
    std::string target;
    if (!output_file_resolve_links(options.metadata.c_str(), target)) {
        target = options.metadata;
    }
    if (converting && options.stack.empty() &&
        (names_an_output(options.metadata, options.prefix) ||
         (target != options.metadata && names_an_output(target, options.prefix)))) {
        return failure(Fault::record_is_output, options.metadata);
    }
    return {};
}

// Runs a conversion or --info on the open input, then publishes the record and, with --sync, puts
// the output directories on stable storage. A record or directory that fails turns a run that
// succeeded into a failure to store (status 1); a run that failed keeps its status. A run that
// lists no frame in the record (an unusable first frame, no frame selected, a first frame cut
// short) leaves an existing record alone.
int run_on(const Options& given, HisInput& input, std::FILE* out, std::FILE* err) {
    Options options = given;
    if (!options.stack.empty()) {
        // A stack is written at offsets and published under its name: into a file, never into a
        // directory or a device. A link is published at its target, as the record is.
        std::string target;
        const bool resolved = output_file_resolve_links(options.stack.c_str(), target);
        const OutputKind kind = resolved ? output_file_kind(target.c_str()) : OutputKind::other;
        if (kind != OutputKind::none && kind != OutputKind::regular) {
            const Failure f = failure(Fault::stack_not_file, options.stack);
            print_failure(f, out, err);
            return failure_status(f.fault);
        }
        options.stack = target;
    }
    RecordFile record;
    RecordFile* const kept = options.metadata.empty() ? nullptr : &record;
    const FileIdentity input_identity = output_file_identity(input.file());
    OutputDirectory outputs;
    const bool stacking = !options.stack.empty();
    if (options.action == Options::Action::convert && !stacking) {
        outputs = survey_output_directory(options, input_identity);
    }
    const Failure refusal = replacement_refusal(options, input_identity, outputs);
    if (refusal) {
        print_failure(refusal, out, err);
        return failure_status(refusal.fault);
    }
    for (const std::string& stray : outputs.strays) {
        publish_remove_stray(stray);
    }
    if (stacking) {
        publish_remove_strays(options.stack);
    }
    if (kept != nullptr && !record.create(options.metadata)) {
        const Failure f = failure(Fault::not_stored, options.metadata);
        print_failure(f, out, err);
        return failure_status(f.fault);
    }
    std::string opening;
    int status = options.action == Options::Action::info
                     ? run_info(options, input, out, err, kept)
                     : run_conversion(options, input, out, err, kept, opening);
    if (kept != nullptr && record.lines() == 0) {
        record.discard();
    }
    const auto failed = [&](const Failure& f) {
        if (status == RUN_OK) {
            if (options.quiet) {
                std::fputs(opening.c_str(), out);
            }
            status = failure_status(f.fault);
        }
        print_failure(f, out, err);
    };
    if (kept != nullptr && !record.done() && !record.publish(options.sync)) {
        failed(failure(Fault::not_stored, options.metadata));
    }
    if (options.sync) {
        // The TIFF files' directory, and the record's when it is another.
        std::vector<std::string> names;
        if (options.action == Options::Action::convert) {
            names.push_back(stacking ? options.stack : options.prefix + "0");
        }
        if (kept != nullptr && record.published_as_file() &&
            (names.empty() || directory_of(record.target()) != directory_of(names[0]))) {
            names.push_back(record.target());
        }
        for (const std::string& name : names) {
            if (!publish_sync_directory(name)) {
                failed(failure(Fault::directory_not_synced, directory_of(name)));
            }
        }
    }
    return status;
}

}  // namespace

unsigned run_workers() {
    return std::min(usable_processors(), MAX_WORKERS);
}

int run_frameburst(const Options& options, std::FILE* out, std::FILE* err) {
    switch (options.action) {
        case Options::Action::help:
            return put_report(HELP_TEXT, out, err, RUN_OK);
        case Options::Action::version:
            return put_report("frameburst " FRAMEBURST_VERSION "\n", out, err, RUN_OK);
        case Options::Action::info:
        case Options::Action::convert:
            break;
    }
    HisInput input;
    if (!input.open(options.input, options.from_stdin)) {
        const Failure f = failure(Fault::input_unopenable, options.input);
        print_failure(f, out, err);
        std::fprintf(out, RETURN_VALUE_LINE, failure_return_value(f.fault, true));
        return failure_status(f.fault);
    }
    return run_on(options, input, out, err);
}

int run_frameburst(std::FILE* in, const Options& options, std::FILE* out, std::FILE* err) {
    HisInput input;
    input.adopt(in);
    return run_on(options, input, out, err);
}

int run_frameburst(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    const CommandLine cl = parse_command_line(argc, argv);
    switch (cl.kind) {
        case CommandLine::Kind::no_arguments:
            std::fputs(USAGE_LINE, out);
            return RUN_FAILED;
        case CommandLine::Kind::usage_error:
            print_failure(cl.error, out, err);
            return failure_status(cl.error.fault);
        case CommandLine::Kind::run:
            break;
    }
    return run_frameburst(cl.options, out, err);
}

}  // namespace frameburst
