#include "conversion.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_files.h"
#include "frame_loop.h"
#include "his_frame_stream.h"
#include "his_reader.h"
#include "input_file.h"
#include "make_output.h"
#include "output_names.h"
#include "processors.h"
#include "publish.h"
#include "run_report.h"
#include "stack_standing.h"
#include "store_plan.h"
#include "terminal.h"

namespace frameburst {
namespace {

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
    o.failure = his_first_frame_refusal(first, options.input);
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
            CommentLengths lengths;
            const FrameLoopResult r = run_frame_loop(stream, options, 1, nullptr, lengths, record);
            frames = r.frames_present;
            fault_frame = r.fault_frame;
            passed = r.bytes_passed;
            if (frames > 0 && lengths.any()) {
                comments[0] = std::to_string(lengths.shortest());
                comments[1] = std::to_string(lengths.longest());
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

// --progress: the meter, and whether standard output ends inside a line (after the line of a
// return value), where the summary begins a line of its own on a terminal they share.
struct RunProgress {
    RunProgress(std::FILE* err, ProgressStyle style, std::chrono::steady_clock::duration interval)
        : meter(err, style, std::chrono::steady_clock::now, interval) {}
    ProgressMeter meter;
    bool out_inside_line = false;
};

// With --quiet, the lines that open a run are printed only when it fails; they are left in
// `opening` for a failure found after the run. With `progress`, the meter is told of the frames.
int run_conversion(const Options& options, HisInput& input, std::FILE* out, std::FILE* err,
                   RecordFile* record, std::uint64_t stack_last_part, std::string& opening,
                   RunProgress* progress) {
    // `opened`: the failure was met in the first frame's header and comment.
    const auto fail = [&](const Failure& f, bool opened = false) {
        if (options.quiet) {
            std::fputs(opening.c_str(), out);
        }
        print_failure(f, out, err);
        const int value = failure_return_value(f.fault, opened);
        if (value != 0) {
            std::fprintf(out, RETURN_VALUE_LINE, value);
            if (progress != nullptr) {
                progress->out_inside_line = true;
            }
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

    std::unique_ptr<ZarrStore> store;
    const Options* loop_options = &options;
    StorePlan store_plan;
    if (options.parts != 0 || !options.zarr.empty()) {
        // A store, or a share of the frames' files.
        store_plan =
            options.zarr.empty()
                ? plan_frame_share(options, input)
                : plan_store(options, input, static_cast<std::uint64_t>(first_header.width),
                             static_cast<std::uint64_t>(first_header.height), frames.frame_count());
        switch (store_plan.step) {
            case StorePlan::refused:
                return fail(store_plan.refusal);
            case StorePlan::nothing:
                if (!options.quiet) {
                    std::fputs("\n", out);
                }
                return RUN_OK;
            case StorePlan::run:
                break;
        }
        loop_options = &store_plan.loop;
    }
    if (!options.zarr.empty()) {
        store = std::make_unique<ZarrStore>(store_plan.settings);
        if (store_plan.settings.shared) {
            if (Failure f = store->join()) {
                return fail(f);
            }
        }
    }

    StackFound stack_found;
    stack_found.last_part = stack_last_part;
    stack_found.input = output_file_identity(input.file());
    if (!options.stack.empty() && options.no_clobber) {
        // A stack that stands whole is kept; one torn is replaced; a name that is free is taken
        // only if it still is at the end.
        const auto count_pages = [&](std::uint64_t& pages) {
            std::uint64_t frames_held = 0;
            if (options.from_stdin || !input.seekable() ||
                !his_count_frames(options.input, options.last, frames_held)) {
                return false;
            }
            pages = selected_frames(options, frames_held);
            return pages > 0;
        };
        switch (
            stack_standing(options.stack, first_header.width, first_header.height, count_pages)) {
            case StackStanding::whole:
                if (!options.quiet) {
                    std::fputs("\n", out);
                }
                return RUN_OK;
            case StackStanding::foreign:
                return fail(failure(Fault::stack_taken, options.stack));
            case StackStanding::none:
                stack_found.mode = PublishMode::keep_existing;
                break;
            case StackStanding::torn:
                stack_found.replacing = output_file_entry_identity(options.stack.c_str());
                break;
        }
    }

    // Pixel bytes that come through the stream under the input lock leave nothing to share out.
    unsigned workers = options.workers != 0 ? options.workers : run_workers();
    if (frames.holds_stream()) {
        workers = 1;
    }
    std::unique_ptr<FrameOutput> output;
    try {
        output = make_output(*loop_options, frames.shape(), frames.frame_count(), stack_found,
                             std::move(store), frames.frames_whole(), workers);
    } catch (const std::bad_alloc&) {
        return fail(failure(Fault::frame_memory));
    }
    ProgressLines lines(out, err, options.quiet);
    FrameEvents* events = &lines;
    std::optional<MeteredProgress> metered;
    if (progress != nullptr) {
        // The announced count, within the selection; a stream's cannot be trusted, nor a count
        // the header gives as none or as negative.
        if (!options.from_stdin && input.seekable() && as_signed32(frames.frame_count()) > 0) {
            progress->meter.set_total(selected_frames(*loop_options, frames.frame_count()));
        }
        // 16-bit samples, as they are written.
        const std::uint64_t frame_bytes = 2 * frames.shape().sample_count;
        events = &metered.emplace(lines, progress->meter, *loop_options, frame_bytes);
    }
    const FrameLoopResult r =
        run_frame_loop(frames, *loop_options, workers, output.get(), *events, record);
    if (progress != nullptr) {
        progress->meter.clear();
    }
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

// Runs a conversion or --info on the open input, then publishes the record and, with --sync, puts
// the output directories on stable storage. A record or directory that fails turns a run that
// succeeded into a failure to store (status 1); a run that failed keeps its status. A run that
// lists no frame in the record (an unusable first frame, no frame selected, a first frame cut
// short) leaves an existing record alone.
int run_checked(const Options& given, HisInput& input, std::FILE* out, std::FILE* err,
                RunProgress* progress) {
    // Every output name is resolved and checked before anything is read.
    RunOutputs outputs;
    const Failure refusal = resolve_run_outputs(given, output_file_identity(input.file()), outputs);
    if (refusal) {
        print_failure(refusal, out, err);
        return failure_status(refusal.fault);
    }
    // A store's directory that holds something else, and a share of a stream, are refused as
    // well before anything is read.
    Failure early;
    if (given.parts != 0 && given.from_stdin) {
        early = failure(Fault::part_needs_file);
    } else if (!given.zarr.empty() &&
               zarr_standing(given.zarr, ZarrConversion{}) == ZarrStanding::not_store) {
        early = failure(Fault::store_not_empty, given.zarr);
    }
    if (early) {
        print_failure(early, out, err);
        return failure_status(early.fault);
    }
    Options options = given;
    const bool stacking = !options.stack.empty();
    if (stacking) {
        options.stack = outputs.stack.path;  // a link is published at its target
    }
    for (const std::string& stray : outputs.strays) {
        publish_remove_stray(stray);
    }
    RecordFile record;
    RecordFile* const kept = options.metadata.empty() ? nullptr : &record;
    if (kept != nullptr && !record.create(options.metadata)) {
        const Failure f = failure(Fault::not_stored, options.metadata);
        print_failure(f, out, err);
        return failure_status(f.fault);
    }
    std::string opening;
    int status = options.action == Options::Action::info
                     ? run_info(options, input, out, err, kept)
                     : run_conversion(options, input, out, err, kept, outputs.stack_last_part,
                                      opening, progress);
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
            names.push_back(stacking                ? options.stack
                            : !options.zarr.empty() ? options.zarr + "/.zgroup"
                                                    : options.prefix + "0");
        }
        if (kept != nullptr && record.published_as_file() &&
            (names.empty() || name_directory(record.target()) != name_directory(names[0]))) {
            names.push_back(record.target());
        }
        for (const std::string& name : names) {
            if (!publish_sync_directory(name)) {
                failed(failure(Fault::directory_not_synced, name_directory(name)));
            }
        }
    }
    return status;
}

// As run_checked; a conversion with --progress ends with the summary on `err`, after whatever
// the run printed, whether it succeeded or not.
int run_on(const Options& options, HisInput& input, std::FILE* out, std::FILE* err) {
    if (!options.progress || options.action != Options::Action::convert) {
        return run_checked(options, input, out, err, nullptr);
    }
    const TerminalEscapes escapes(err);
    RunProgress progress(err, progress_style(out, err, options.quiet, escapes.on()),
                         options.progress_every_frame ? std::chrono::steady_clock::duration::zero()
                                                      : std::chrono::seconds(-1));
    const int status = run_checked(options, input, out, err, &progress);
    // The run's own lines come first where the two streams share a terminal.
    std::fflush(out);
    if (progress.out_inside_line && same_terminal(out, err)) {
        std::fputs("\n", err);
    }
    progress.meter.summary();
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
